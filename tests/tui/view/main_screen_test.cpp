// Whole frames of the main screen at fixed sizes, compared as text, with the
// colours checked where they carry meaning.
#include "tui/view/main_screen.hpp"

#include "view_fixture.hpp"
#include "widgets/theme.hpp"

namespace zarno::tui::view::testing {
namespace {

using widgets::Role;
using widgets::theme_color;
namespace colors = widgets::colors;

// Capitals are theme roles, whose colours follow the theme number; small letters are fixed
// colours. The number passed in must equal app.theme of the frame being checked, or its themed
// cells would be looked up against another theme's values.
Legend theme_legend(int theme) {
  return {{'A', theme_color(Role::Accent, theme)},   {'L', theme_color(Role::AccentLight, theme)},
          {'D', theme_color(Role::AccentDim, theme)}, {'O', theme_color(Role::Ok, theme)},
          {'W', theme_color(Role::Warn, theme)},      {'E', theme_color(Role::Error, theme)},
          {'m', colors::kMuted},                      {'d', colors::kDimmed},
          {'b', colors::kBright},                     {'n', colors::kText},
          {'k', colors::kKey},                        {'p', colors::kProgress},
          {'g', colors::kBackground},                 {'r', colors::kRaised},
          {'u', colors::kBorder}};
}

// With no messages the chat area shows the particles, with the banner drawn over them. Glyphs and
// colours are compared separately at the same positions, so a moved glyph and a wrong colour show
// up in different comparisons.
TEST(MainScreen, EmptyTranscriptShowsParticlesAndTheBanner) {
  App app = make_app();
  ViewState view;
  app.theme = 3;
  // Particle positions lie in a field of 80 by 30 whose y axis points up, scaled here to 60
  // columns and the 17 rows above the tip's blank line. So x 10 gives 10 * 60 / 80 = 7.5, column
  // 7, and x 79.9 gives column 59; y 0 lands on row 16 and y 29.9 on row 0.
  app.particles = {Particle{0, 0, 0.1, "·"}, Particle{10, 15, 0.1, "o"}, Particle{79.9, 29.9, 0.1, "●"},
                   Particle{40, 15, 0.1, "o"}};  // the last one lies under the banner
  auto frame = draw(app, view, 60, 24);
  EXPECT_FRAME(frame_text(frame), R"(
                                                           ●




        ███████╗ █████╗ ██████╗ ███╗   ██╗ ██████╗
        ╚══███╔╝██╔══██╗██╔══██╗████╗  ██║██╔═══██╗
          ███╔╝ ███████║██████╔╝██╔██╗ ██║██║   ██║
       o ███╔╝  ██╔══██║██╔══██╗██║╚██╗██║██║   ██║
        ███████╗██║  ██║██║  ██║██║ ╚████║╚██████╔╝
        ╚══════╝╚═╝  ╚═╝╚═╝  ╚═╝╚═╝  ╚═══╝ ╚═════╝





·

 tip: show my balances
 ──────────────────────────────────────────────────────────
  > Type a message or use / for commands...
 ──────────────────────────────────────────────────────────
 test-model                     /quit exit  ctrl+p commands

)");
  // Particles by glyph, banner rows by their index (the empty first line is
  // index 0), footer in its fixed colours.
  EXPECT_FRAME(frame_colours(frame, theme_legend(3)), R"(
                                                           L




        LLLLLLLL LLLLLL LLLLLLL LLLL   LLL LLLLLLL
        AAAAAAAAAAAAAAAAAAAAAAAAAAAAA  AAAAAAAAAAAA
          AAAAA AAAAAAAAAAAAAAAAAAAAAA AAAAAA   AAA
       A DDDDD  DDDDDDDDDDDDDDDDDDDDDDDDDDDDD   DDD
        DDDDDDDDDDD  DDDDDD  DDDDDD DDDDDDDDDDDDDDD
        DDDDDDDDDDD  DDDDDD  DDDDDD  DDDDD DDDDDDD





D

 mmmm mmmm mm mmmmmmmm
 AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA
  A mmmm m mmmmmmm mm mmm m mmm mmmmmmmmmmm
 AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA
 LLLLLLLLLL                     mmmmm nnnn  kkkkkk nnnnnnnn

)");
  // The whole frame stands on the background colour.
  for (int y = 0; y < frame.height(); ++y)
    for (int x = 0; x < frame.width(); ++x) ASSERT_EQ(frame.at(x, y).style.bg, colors::kBackground) << x << "," << y;
}

// The message wraps between words: its first row holds 41 characters, and adding " today?" would
// make 48, which with the three columns of bar and margin is 51, past the 50 of the frame. The
// short transcript starts at row 0 even though the scroll follows the end.
TEST(MainScreen, UserMessageAndTheInputLineWithItsCursor) {
  App app = make_app();
  ViewState view;
  app.theme = 1;
  app.shown().messages = {user("hello there, what is the price of bitcoin today?", "09:41:07")};
  app.shown().scroll = kScrollFollow;
  app.input = "buy 0.1 BTC";
  app.input_cursor = 4;
  auto frame = draw(app, view, 50, 18);
  EXPECT_FRAME(frame_text(frame), R"(
 │ 09:41:07
 │ hello there, what is the price of bitcoin
 │ today?









 tip: show my balances
 ────────────────────────────────────────────────
  > buy 0.1 BTC
 ────────────────────────────────────────────────
 test-model           /quit exit  ctrl+p commands

)");
  auto colours = frame_colours(frame, theme_legend(1));
  // Only the message's own three rows are compared: the bar in the accent, the time muted, the
  // text in the light accent, on the wrapped row as well.
  EXPECT_FRAME(std::vector<std::string>(colours.begin(), colours.begin() + 3), R"(
 A mmmmmmmm
 A LLLLL LLLLLL LLLL LL LLL LLLLL LL LLLLLLL
 A LLLLLL
)");
  // Column 1 is the bar; column 0 is the blank margin.
  EXPECT_TRUE(frame.at(1, 0).style.flags & term::kBold);
  // The cursor sits on "0": text row x (2) + the prompt (2) + 4 characters, on the box's middle row.
  EXPECT_EQ(main_screen_cursor(app, view), (CursorCell{8, 14}));
  // Without the focus the input line has no cursor to place, whatever input_cursor holds.
  app.input_focused = false;
  EXPECT_EQ(main_screen_cursor(app, view), std::nullopt);
}

// The input row shows a window of the text. It begins at the start while the text before the
// cursor fits in the room less one column, and otherwise drops characters from the front, so that
// the cursor has a cell of its own after the last character.
TEST(MainScreen, InputWindowKeepsTheCursorVisible) {
  App app = make_app();
  ViewState view;
  app.input = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJ";  // 46 characters, room 26
  // The byte count serves as the cursor only because this text is ASCII; input_cursor counts
  // characters, as the wide character test shows.
  app.input_cursor = app.input.size();
  auto frame = draw(app, view, 32, 20);
  // Of the 46 characters the last 25 remain, from index 21, the "l". They start at column 4, so
  // the cursor after them stands at 4 + 25 = 29, the last of the 26 columns.
  EXPECT_EQ(frame_text(frame)[16], "  > lmnopqrstuvwxyzABCDEFGHIJ");
  EXPECT_EQ(main_screen_cursor(app, view), (CursorCell{29, 16}));  // clamped to the row's right end
  // Three characters before the cursor fit easily, so the window goes back to the start and fills
  // all 26 columns, "0" to "p". The column kept free at the end is needed only when the cursor
  // stands there.
  app.input_cursor = 3;
  frame = draw(app, view, 32, 20);
  EXPECT_EQ(frame_text(frame)[16], "  > 0123456789abcdefghijklmnop");
  EXPECT_EQ(main_screen_cursor(app, view), (CursorCell{7, 16}));
}

// Room is measured in columns but the cursor in characters. A window counted in characters would
// take these 16 for a text that leaves ten columns free, and the cursor would come out too far
// left.
TEST(MainScreen, InputWindowCountsWideCharactersAsTwoColumns) {
  App app = make_app();
  ViewState view;
  app.input = "价格是多少？BTC和ETH的价格";  // 16 characters, 26 columns; room 26
  app.input_cursor = 16;
  auto frame = draw(app, view, 32, 20);
  // The text before the cursor must fit in 25 columns: the first character goes.
  EXPECT_EQ(frame_text(frame)[16], "  > 格是多少？BTC和ETH的价格");
  // Dropping the first character frees two columns, which leaves 24 before the cursor: 4 + 24 =
  // 28. The last column stays empty, since a wide character can't be cut in half.
  EXPECT_EQ(main_screen_cursor(app, view), (CursorCell{28, 16}));
  app.input_cursor = 2;  // after "价格"
  frame = draw(app, view, 32, 20);
  // Only four columns precede the cursor now, so the whole text shows and takes exactly the 26
  // columns. The cursor is at 4 + 2 * 2 = 8.
  EXPECT_EQ(frame_text(frame)[16], "  > 价格是多少？BTC和ETH的价格");
  EXPECT_EQ(main_screen_cursor(app, view), (CursorCell{8, 16}));
}

// While an answer streams its markdown stays raw, so the asterisks around the number are still in
// the frame; the next test shows a completed answer with them rendered. The spinner has a row of
// its own below the text.
TEST(MainScreen, StreamingAnswerWithItsSpinner) {
  App app = make_app();
  ViewState view;
  app.theme = 2;
  app.shown().messages = {user("price?"), streaming("Bitcoin trades at **97,000**")};
  // Both marks of a running turn are set: the last message is a streaming one and the thread
  // itself is streaming. The key band then offers "esc stop" beside the model name.
  app.shown().streaming = true;
  app.spinner_frame = 13;
  app.shown().scroll = kScrollFollow;
  auto frame = draw(app, view, 50, 18);
  EXPECT_FRAME(frame_text(frame), R"(
 │ 10:00:00
 │ price?

   Bitcoin trades at **97,000**
   ⠸







 tip: show my balances
 ────────────────────────────────────────────────
  > Type a message or use / for commands...
 ────────────────────────────────────────────────
 test-model esc stop  /quit exit  ctrl+p commands

)");
  auto colours = frame_colours(frame, theme_legend(2));
  EXPECT_EQ(colours[3], "   bbbbbbb bbbbbb bb bbbbbbbbbb");
  // The spinner sits at the text's indent, in the warning colour and italic, while the answer
  // keeps the bright body colour.
  EXPECT_EQ(colours[4], "   W");
  EXPECT_TRUE(frame.at(3, 4).style.flags & term::kItalic);
  // "esc stop" is in the progress colour, apart from the muted and key colours of the keys beside
  // it.
  EXPECT_EQ(colours[16], " LLLLLLLLLL ppp pppp  mmmmm nnnn  kkkkkk nnnnnnnn");
}

TEST(MainScreen, CompletedMarkdownAnswerWithItsCompletionLine) {
  App app = make_app();
  ViewState view;
  app.theme = 3;
  // One answer covers heading, list, strong text, table and code block, so the blank rows between
  // the blocks are checked along with the blocks. Its usage appears twice: as 1.5k/320 on the
  // completion line, and summed in the key band, 1500 + 320 = 1820, shown as 1.8k.
  app.shown().messages = {user("hi"), answer("## Market summary\n\n- BTC up **2%**\n- ETH flat\n\n"
                                     "| Coin | Price |\n|------|------:|\n| BTC  | 97000 |\n\n"
                                     "```\nprint(\"hi\")\n```\n",
                                     "claude - 4s", usage(1500, 320))};
  app.shown().scroll = kScrollFollow;
  auto frame = draw(app, view, 50, 30);
  EXPECT_FRAME(frame_text(frame), R"(
 │ 10:00:00
 │ hi

   Market summary

   • BTC up 2%
   • ETH flat

   ┌──────┬───────┐
   │ Coin │ Price │
   ├──────┼───────┤
   │ BTC  │ 97000 │
   └──────┴───────┘

    print("hi")
  claude - 4s  |  1.5k/320








 tip: show my balances
 ────────────────────────────────────────────────
  > Type a message or use / for commands...
 ────────────────────────────────────────────────
 test-model           /quit exit  ctrl+p commands
  1.8k tokens
)");
  auto fg = frame_colours(frame, theme_legend(3));
  EXPECT_EQ(fg[3], "   AAAAAA AAAAAAA");                      // heading
  EXPECT_EQ(fg[5], "   A bbb bb LL");                         // bullet, body text, strong
  EXPECT_EQ(fg[9], "   d bbbb d bbbbb d");                    // table borders, cells
  EXPECT_EQ(fg[15], "  mmmmmm m mm  m  mmmmmmmm");            // muted meta and counts
  // Column 1 is a blank cell that still carries the outcome's colour, Ok here and Error in the
  // failed turn's test. The text comparison can't see it, so it is read from the cell.
  EXPECT_EQ(frame.at(1, 15).style.fg, theme_color(Role::Ok, 3));  // the space before them
  EXPECT_TRUE(frame.at(2, 15).style.flags & term::kItalic);
  // The raised colour covers columns 3 to 45, 43 cells, although the code itself is only 11
  // characters long. Blank cells therefore have to appear in this background map.
  auto bg = frame_colours(frame, theme_legend(3), Layer::Background, false);
  EXPECT_EQ(bg[14].substr(0, 48), "ggg" + std::string(43, 'r') + "gg");  // code block on the raised colour
}

// Consecutive tool entries form one group. A call and its result count as one tool, so the three
// entries at indices 1 to 3 give "2 tools". The test draws the group closed, then open, with the
// same view.
TEST(MainScreen, ToolGroupsCollapsedAndExpanded) {
  App app = make_app();
  ViewState view;
  app.shown().messages = {user("price?"), tool("get_ticker", true, "{\"symbol\":\"BTC/USDT\"}"),
                  tool("get_ticker", false, "{\"last\":97000}"), tool("get_chart", true, "{}"), answer("Done.")};
  app.shown().scroll = kScrollFollow;
  auto frame = draw(app, view, 50, 20);
  EXPECT_FRAME(frame_text(frame), R"(
 │ 10:00:00
 │ price?

   [+] View (2 tools)

   Done.
  completed







 tip: show my balances
 ────────────────────────────────────────────────
  > Type a message or use / for commands...
 ────────────────────────────────────────────────
 test-model           /quit exit  ctrl+p commands

)");
  auto fg = frame_colours(frame, theme_legend(0));
  EXPECT_EQ(fg[3], "   mmm dddd dd dddddd");
  EXPECT_TRUE(frame.at(7, 3).style.flags & term::kItalic);
  // The target ties row 3 to message 1 and to the group's entries 1 to 3. The last field is true
  // for the group's own header and false for a single tool, as the targets of the expanded frame
  // show.
  EXPECT_EQ(view.click_targets(), (std::vector<ClickTarget>{{1, 3, 3, 1, 3, true, true}}));

  // The flag is set on each of the group's three entries, as the group is one thing on screen.
  // Details are opened on the get_ticker call alone: that shows its result too, and get_chart
  // keeps its [+].
  for (std::size_t i = 1; i <= 3; ++i) app.shown().messages[i].group_expanded = true;
  app.shown().messages[1].details_expanded = true;
  // The messages were edited in place after a draw, so the revision goes up by hand, as the layout
  // cache's tests do after each edit. The view keeps its layout facts between draws and is reused
  // below.
  ++app.shown().revision;
  frame = draw(app, view, 50, 20);
  EXPECT_FRAME(frame_text(frame), R"(
 │ 10:00:00
 │ price?

   [-] View (2 tools)
     [-] get_ticker
       [CALL]
          {"symbol":"BTC/USDT"}
       [RESULT]
          {"last":97000}
     [+] get_chart

   Done.
  completed

 tip: show my balances
 ────────────────────────────────────────────────
  > Type a message or use / for commands...
 ────────────────────────────────────────────────
 test-model           /quit exit  ctrl+p commands

)");
  EXPECT_EQ(view.plain_lines()[4], "    [-] get_ticker");
  // An open tool's target spans all its rows, 4 to 8 for get_ticker with call and result, while
  // the closed get_chart has row 9 only. Its first field is 3, the index of its call, because
  // message 2 is the result belonging to get_ticker.
  EXPECT_EQ(view.click_targets(), (std::vector<ClickTarget>{{1, 3, 3, 1, 3, true, true},
                                                         {1, 4, 8, 1, 3, true, false},
                                                         {3, 9, 9, 1, 3, true, false}}));
}

// A turn that failed ends with "failed" in the error colour, under the one
// "Error: " of its text; the answer before it keeps its muted line.
TEST(MainScreen, AFailedTurnEndsWithAFailedLineInTheErrorColour) {
  App app = make_app();
  ViewState view;
  app.shown().messages = {user("price?"), answer("97k.", "test-model - 2s")};
  app.begin_turn("and now?");
  app.apply_error("Error: model unreachable");
  // The failed turn's messages come from the app and not from the fixture, so their times are set
  // to the fixture's value before the draw; otherwise the frame would depend on the clock.
  for (auto& m : app.shown().messages) m.timestamp = "10:00:00";
  auto frame = draw(app, view, 50, 18);
  EXPECT_FRAME(frame_text(frame), R"(
 │ 10:00:00
 │ price?

   97k.
  test-model - 2s

 │ 10:00:00
 │ and now?

   Error: model unreachable
  failed

 tip: show my balances
 ────────────────────────────────────────────────
  > Type a message or use / for commands...
 ────────────────────────────────────────────────
 test-model           /quit exit  ctrl+p commands

)");
  auto fg = frame_colours(frame, theme_legend(0));
  EXPECT_EQ(fg[4], "  mmmmmmmmmm m mm");
  // The error's text keeps the body colour of an ordinary answer. Only the closing line turns to
  // the error colour.
  EXPECT_EQ(fg[9], "   bbbbbb bbbbb bbbbbbbbbbb");
  EXPECT_EQ(fg[10], "  EEEEEE");
  EXPECT_EQ(frame.at(1, 10).style.fg, theme_color(Role::Error, 0));  // the space before it
  EXPECT_TRUE(frame.at(2, 10).style.flags & term::kItalic);
}

// One view draws three times: sidebar shown, sidebar focused, sidebar hidden. Reusing it also
// checks that each draw replaces the rectangles of the one before.
TEST(MainScreen, SidebarHiddenGivesTheMainColumnTheFullWidth) {
  // The rule character takes several bytes in UTF-8, so std::string(n, c), which repeats a single
  // char, can't build the line.
  auto rule = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "─";
    return s;
  };
  App app = make_app();
  ViewState view;
  app.shown().messages = {user("hi")};
  app.sidebar_visible = true;
  auto frame = draw(app, view, 110, 20);
  // The 110 columns split into 68 for the main column and 42 for the sidebar, which starts at x
  // 68. The input box is inset by one column on each side, hence 66.
  EXPECT_EQ(std::tie(view.main_rect.width, view.chat_rect.width, view.input_rect.width), std::make_tuple(68, 68, 66));
  EXPECT_EQ(std::tie(view.sidebar_rect.x, view.sidebar_rect.width, view.sidebar_rect.height), std::make_tuple(68, 42, 20));
  auto text = frame_text(frame);
  // The panel's frame around the sidebar's own contents (sidebar tests).
  EXPECT_EQ(text[0].substr(0, text[0].find("┌")), " │ 10:00:00" + std::string(57, ' '));
  EXPECT_EQ(text[19], std::string(68, ' ') + "└" + rule(40) + "┘");
  EXPECT_EQ(text[18].substr(0, text[18].find("│")),
            " test-model" + std::string(17, ' ') + "tab toggle  /quit exit  ctrl+p commands ");
  for (int y = 1; y < 19; ++y) {
    EXPECT_EQ(frame.at(68, y).symbol, "│") << y;
    EXPECT_EQ(frame.at(109, y).symbol, "│") << y;
  }
  // Unfocused panel border; the sidebar takes the accent colour with the focus.
  EXPECT_EQ(frame.at(68, 5).style.fg, colors::kBorder);
  EXPECT_EQ(frame.at(69, 5).style.bg, colors::kBackground);
  // Taking the focus from the input gives it to the sidebar: the two borders swap their colours,
  // and the key band adds the "←→ switch" hint. The right-aligned keys grow to the left, so the
  // gap after the model name shrinks from 17 columns to 6.
  app.input_focused = false;
  frame = draw(app, view, 110, 20);
  EXPECT_EQ(frame.at(68, 5).style.fg, theme_color(Role::Accent, 0));
  EXPECT_EQ(frame.at(2, 15).style.fg, colors::kBorder);  // the input box lost the focus
  text = frame_text(frame);
  EXPECT_EQ(text[18].substr(0, text[18].find("│")),
            " test-model      tab toggle  ←→ switch  /quit exit  ctrl+p commands ");

  app.sidebar_visible = false;
  app.input_focused = true;
  frame = draw(app, view, 90, 20);
  EXPECT_EQ(std::tie(view.main_rect.width, view.chat_rect.width, view.input_rect.x, view.input_rect.width),
            std::make_tuple(90, 90, 1, 88));
  // The view still held the sidebar's 42 columns from the last draw; the width must fall to 0, or
  // a click on the main column could be taken for one on a sidebar no longer drawn.
  EXPECT_EQ(view.sidebar_rect.width, 0);
  EXPECT_EQ(std::tie(view.scrollbar_rect.x, view.scrollbar_rect.width, view.scrollbar_rect.height),
            std::make_tuple(88, 1, 13));
  text = frame_text(frame);
  EXPECT_EQ(text[15], " " + rule(88));  // the input box spans the inset width
  EXPECT_EQ(text[16], "  > Type a message or use / for commands...");
  EXPECT_EQ(text[18], " test-model" + std::string(51, ' ') + "/quit exit  ctrl+p commands");
}

// A usage with a total counts by that total, one without by input plus output. The first case is
// 1500 + 320 + 1000 = 2820, shown as 2.8k. A sum of zero and a transcript with no usage both leave
// the row blank.
TEST(MainScreen, KeyBandCountsTheTokensOfTheWholeTranscript) {
  struct Case {
    std::vector<std::optional<TokenUsage>> usages;
    std::string shown;
  };
  for (const auto& c : std::vector<Case>{
           {{usage(1500, 320), usage(std::nullopt, std::nullopt, 1000)}, "  2.8k tokens"},
           {{usage(100, std::nullopt)}, "  100 tokens"},  // no total: input + output sums
           {{usage(std::nullopt, std::nullopt, 0)}, ""},
           {{std::nullopt}, ""}}) {
    App app = make_app();
    ViewState view;
    for (const auto& u : c.usages) app.shown().messages.push_back(answer("x", std::nullopt, u));
    auto frame = draw(app, view, 50, 20);
    EXPECT_EQ(frame_text(frame)[19], c.shown);
  }
}

}  // namespace
}  // namespace zarno::tui::view::testing

namespace zarno::tui::view::testing {
namespace {

// Puts as much on the screen at once as the size test needs: wide characters and an emoji, an open
// tool, a table, a streaming answer, a toast, a long input line, the sidebar and particles at the
// edges of their field.
App busy_app() {
  App app = make_app();
  app.shown().messages = {user("hello 价格 🚀"), tool("get_ticker", true, "{}"), tool("get_ticker", false, "{}"),
                  answer("## h\n\n| a | b |\n|---|---|\n| 1 | 2 |\n", "m - 1s", usage(1, 2)),
                  streaming("partial")};
  for (auto i : {1, 2}) app.shown().messages[static_cast<std::size_t>(i)].group_expanded = true;
  app.shown().messages[1].details_expanded = true;
  app.shown().streaming = true;
  app.shown().scroll = kScrollFollow;
  app.selection.anchor = TextPosition{0, 0};
  // Far past the end of the text, so drawing the selection has to stop at the rows and columns
  // that exist.
  app.selection.cursor = TextPosition{500, 500};
  app.toast = StatusToast{"Theme: Mint", Instant{}, ToastLevel::Info};
  app.input = "an input line that is longer than the box";
  app.input_cursor = 10;
  app.sidebar_visible = true;
  app.particles = {Particle{79.9, 0, 0.1, "o"}, Particle{0, 29.9, 0.1, "●"}};
  return app;
}

TEST(MainScreen, AnySizeDrawsInsideTheFrame) {
  struct Size {
    int width, height;
  };
  for (auto size : std::vector<Size>{{0, 0}, {1, 1}, {3, 2}, {10, 5}, {25, 9}, {39, 16}, {81, 17}, {82, 40}}) {
    for (bool empty : {false, true}) {
      App app = busy_app();
      ViewState view;
      // Without messages the start screen is drawn instead, the one that shows the particles; the
      // selection and the streaming flag stay set with nothing behind them.
      if (empty) app.shown().messages.clear();
      term::Buffer frame(size.width, size.height);
      draw_main_screen(frame, app, view);
      for (const auto& r : {view.main_rect, view.chat_rect, view.input_rect, view.sidebar_rect, view.scrollbar_rect}) {
        // An empty rectangle covers no cells, so its position means nothing and isn't checked.
        if (widgets::is_empty(r)) continue;
        EXPECT_GE(r.x, 0);
        EXPECT_LE(r.x + r.width, std::max(size.width, 0)) << size.width << "x" << size.height;
        EXPECT_LE(r.y + r.height, std::max(size.height, 0)) << size.width << "x" << size.height;
      }
      // The cursor names a cell and must lie strictly below the width and height, whereas a
      // rectangle's x + width is one past its last column and may equal the frame's width.
      if (auto cursor = main_screen_cursor(app, view)) {
        EXPECT_LT(cursor->x, size.width);
        EXPECT_LT(cursor->y, size.height);
      }
      // Every row holds exactly the frame's width in cells.
      for (const auto& row : frame.lines()) EXPECT_EQ(widgets::display_width(row), size.width) << row;
    }
  }
}

TEST(MainScreen, ControlSequencesInAnyTextNeverReachACell) {
  // Holds a colour sequence, a title sequence ended by BEL, the single-byte form of CSI (0x9b), CR
  // LF and DEL. The literal is split after \x9b because a hex escape takes every hex digit that
  // follows, and would swallow the 2.
  const std::string evil = "a\x1b[31mred\x1b]0;title\x07 b\x9b" "2J\r\nc\x7f";
  App app = make_app();
  ViewState view;
  app.shown().messages = {user(evil, "10:\x1b[2J00"), tool(evil, true, evil), answer(evil, evil, std::nullopt),
                  streaming(evil)};
  app.shown().messages[1].group_expanded = true;
  app.shown().messages[1].details_expanded = true;
  app.shown().streaming = true;
  app.toast = StatusToast{evil, Instant{}, ToastLevel::Error};
  app.input = evil;
  app.input_cursor = 3;
  app.tip = evil;
  app.current_model = evil;
  auto frame = draw(app, view, 80, 30);
  // Bytes from 0x80 up pass this check, since the UTF-8 of borders and other glyphs is made of
  // them. It catches the C0 controls, ESC among them, and DEL.
  for (int y = 0; y < frame.height(); ++y)
    for (int x = 0; x < frame.width(); ++x)
      for (unsigned char c : frame.at(x, y).symbol)
        ASSERT_TRUE(c >= 0x20 && c != 0x7f) << "cell " << x << "," << y << " holds byte " << int(c);
  // The words around the sequences are still shown.
  EXPECT_NE(frame_text(frame)[1].find("ared"), std::string::npos);
}

// No messages are set, so the toast lies over the start screen. Its text row is row 1, and the box
// starts at column 35.
TEST(MainScreen, ToastOnTheStartScreenToo) {
  App app = make_app();
  ViewState view;
  app.toast = StatusToast{"Theme: Mint", Instant{}, ToastLevel::Info};
  auto frame = draw(app, view, 60, 24);
  auto text = frame_text(frame);
  EXPECT_EQ(text[1], std::string(35, ' ') + "│ Theme: Mint          │");
}

}  // namespace
}  // namespace zarno::tui::view::testing
