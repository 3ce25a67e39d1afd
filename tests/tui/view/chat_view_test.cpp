// The chat area drawn from an App: scrolling, scrollbar, toast, selection,
// wide characters and the render cache.
#include "tui/view/chat_view.hpp"

#include "tui/view/chat_parts.hpp"
#include "tui/view/screen_layout.hpp"
#include "tui/view/transcript.hpp"
#include "view_fixture.hpp"
#include "widgets/text.hpp"
#include "widgets/theme.hpp"

namespace zarno::tui::view::testing {
namespace {

using widgets::Role;
using widgets::theme_color;
namespace colors = widgets::colors;

// A user entry that lays out to exactly `lines` lines (header included).
ChatMessage user_of_lines(std::size_t lines) {
  std::string text;
  for (std::size_t i = 1; i < lines; ++i) text += (i > 1 ? "\n" : "") + std::string("l") + std::to_string(i);
  return user(text);
}

term::Buffer chat_frame(App& app, ViewState& view, term::Rect chat, int width, int height) {
  term::Buffer frame(width, height);
  draw_chat(frame, chat, app, view);
  return frame;
}

std::string column(const term::Buffer& frame, int x) {
  std::string out;
  for (int y = 0; y < frame.height(); ++y) out += frame.at(x, y).symbol;
  return out;
}

TEST(ChatScrollbar, ShownOnlyWhenTheTranscriptIsTallerThanTheArea) {
  struct Case {
    int height;
    std::size_t lines;
    const char* bar;  // the scrollbar column, top to bottom, when following the end
  };
  // Chat area 12 wide: inner 10, text 7, scrollbar in column 10.
  for (const auto& c : std::vector<Case>{{6, 5, "      "},
                                         {6, 6, "      "},
                                         {6, 7, "▲ ┃┃┃▼"},  // T = 4, thumb 3: all but one cell
                                         {10, 11, "▲ ┃┃┃┃┃┃┃▼"},
                                         {6, 12, "▲  ┃┃▼"},
                                         {2, 3, " ┃"},  // below three rows the track is the whole column
                                         {1, 2, "┃"}}) {
    App app = make_app();
    ViewState view;
    app.shown().messages = {user_of_lines(c.lines)};
    app.shown().scroll = kScrollFollow;
    auto frame = chat_frame(app, view, term::Rect{0, 0, 12, c.height}, 12, c.height);
    EXPECT_EQ(column(frame, 10), c.bar) << c.height << " rows, " << c.lines << " lines";
    EXPECT_EQ(view.total_lines, c.lines);
    EXPECT_EQ(view.visible_lines, static_cast<std::size_t>(c.height));
    EXPECT_EQ(view.scroll_offset, c.lines > static_cast<std::size_t>(c.height) ? c.lines - c.height : 0);
    EXPECT_EQ(app.shown().scroll, kScrollFollow) << "drawing never changes the model";
  }
}

TEST(ChatScrollbar, ThumbInTheAccentColourAtTheOffset) {
  App app = make_app();
  ViewState view;
  app.theme = 4;
  app.shown().messages = {user_of_lines(12)};
  app.shown().scroll = 0;
  auto frame = chat_frame(app, view, term::Rect{0, 0, 12, 6}, 12, 6);
  EXPECT_EQ(column(frame, 10), "▲┃┃  ▼");
  EXPECT_EQ(frame.at(10, 1).style.fg, theme_color(Role::Accent, 4));
  EXPECT_EQ(frame_text(frame)[0], " │ 10:00  ▲");  // cut at the text region's 7 columns
}

TEST(ChatScroll, FollowKeepsTheLastLineInViewAndANumberStays) {
  App app = make_app();
  ViewState view;
  term::Rect chat{0, 0, 20, 4};
  app.shown().messages = {user_of_lines(6)};
  app.shown().scroll = kScrollFollow;
  auto frame = chat_frame(app, view, chat, 20, 4);
  EXPECT_EQ(frame_text(frame), rows(R"(
 │ l2             ▲
 │ l3
 │ l4             ┃
 │ l5             ▼
)"));
  EXPECT_EQ(view.scroll_offset, 2u);
  EXPECT_EQ(view.bottom_offset(), 2u);
  EXPECT_EQ(app.shown().scroll, kScrollFollow);

  // Scrolled up by one line, a longer transcript does not move the view.
  app.shown().scroll = 1;
  app.shown().messages = {user_of_lines(8)};
  ++app.shown().revision;
  frame = chat_frame(app, view, chat, 20, 4);
  EXPECT_EQ(frame_text(frame)[0], " │ l1             ▲");
  EXPECT_EQ(view.scroll_offset, 1u);
  EXPECT_EQ(app.shown().scroll, 1u);

  // Following again shows the new last line; an offset past the end draws the end.
  app.shown().scroll = kScrollFollow;
  const auto following = frame_text(chat_frame(app, view, chat, 20, 4));
  EXPECT_EQ(following[3], " │ l7             ▼");
  app.shown().scroll = 99;
  EXPECT_EQ(frame_text(chat_frame(app, view, chat, 20, 4)), following);
  EXPECT_EQ(view.scroll_offset, 4u);
}

TEST(ChatToast, BoxInTheTopRightCornerWithItsLevelColour) {
  App app = make_app();
  ViewState view;
  app.theme = 3;
  app.shown().messages = {user("hi")};
  app.toast = StatusToast{"Copied 3 lines", Instant{}, ToastLevel::Info};
  auto frame = chat_frame(app, view, term::Rect{0, 0, 40, 5}, 40, 5);
  // 14 characters + 4 is below the minimum of 24; one free column on the right.
  EXPECT_EQ(frame_text(frame), rows(R"(
 │ 10:00:00    ┌──────────────────────┐
 │ hi          │ Copied 3 lines       │
               └──────────────────────┘


)"));
  EXPECT_EQ(frame.at(15, 0).style.fg, theme_color(Role::Ok, 3));
  EXPECT_EQ(frame.at(17, 1).style.fg, colors::kBright);
  EXPECT_EQ(frame.at(30, 1).style.bg, colors::kBackground);

  app.toast->level = ToastLevel::Error;
  frame = chat_frame(app, view, term::Rect{0, 0, 40, 5}, 40, 5);
  EXPECT_EQ(frame.at(15, 0).style.fg, theme_color(Role::Warn, 3));
}

TEST(ChatToast, WidthBetweenTwentyFourAndTheAreaLessTwo) {
  struct Case {
    int chat_width;
    int chat_height;
    std::string text;
    std::optional<term::Rect> box;
  };
  std::string long_text(60, 'x');
  for (const auto& c : std::vector<Case>{{30, 10, long_text, term::Rect{1, 0, 28, 3}},
                                         {30, 10, "ok", term::Rect{5, 0, 24, 3}},
                                         {60, 10, "twenty-five characters!!", term::Rect{31, 0, 28, 3}},
                                         {22, 10, "ok", term::Rect{1, 0, 20, 3}},
                                         {19, 10, "ok", std::nullopt},
                                         {30, 2, "ok", std::nullopt}}) {
    auto box = toast_rect(term::Rect{0, 0, c.chat_width, c.chat_height}, c.text);
    ASSERT_EQ(box.has_value(), c.box.has_value()) << c.chat_width << "x" << c.chat_height;
    if (!box) continue;
    EXPECT_EQ(std::tie(box->x, box->y, box->width, box->height),
              std::tie(c.box->x, c.box->y, c.box->width, c.box->height))
        << c.chat_width << " " << c.text;
  }
}

TEST(ChatToast, InAThirtyColumnChatAreaAtMostTwentyEightWide) {
  App app = make_app();
  ViewState view;
  app.shown().messages = {user("hi")};
  app.toast = StatusToast{"Failed to load sessions: connection refused", Instant{}, ToastLevel::Error};
  auto frame = draw(app, view, 30, 20);  // sidebar hidden: the chat area is the whole width
  ASSERT_EQ(view.chat_rect.width, 30);
  auto text = frame_text(frame);
  // The box covers the first rows of the transcript; its text is cut inside the border.
  EXPECT_EQ(std::vector<std::string>(text.begin(), text.begin() + 4), rows(R"(
 ┌──────────────────────────┐
 │ Failed to load sessions: │
 └──────────────────────────┘

)"));
}

TEST(ChatSelection, HighlightsFromTheAnchorToTheCursorInReadingOrder) {
  App app = make_app();
  ViewState view;
  app.theme = 2;
  app.shown().messages = {user("first line\nsecond")};
  app.shown().scroll = kScrollFollow;
  // Cursor before anchor: the order is restored. Columns count from the
  // text's first column (one in from the area's edge), and the paint stays
  // within the text region (11 columns here).
  app.selection.anchor = TextPosition{2, 4};
  app.selection.cursor = TextPosition{1, 6};
  auto frame = chat_frame(app, view, term::Rect{0, 0, 16, 4}, 16, 4);
  Legend legend{{'A', theme_color(Role::Accent, 2)}};
  EXPECT_EQ(frame_colours(frame, legend, Layer::Background, false), rows(R"(
................
.......AAAAA....
.AAAAA..........
................
)"));
  EXPECT_EQ(frame.at(8, 1).style.fg, colors::kBackground);

  // Lines scrolled out of view are not painted; the visible part still is.
  app.shown().messages = {user_of_lines(9)};
  ++app.shown().revision;
  app.shown().scroll = 5;
  app.selection.anchor = TextPosition{0, 0};
  app.selection.cursor = TextPosition{5, 1};
  frame = chat_frame(app, view, term::Rect{0, 0, 16, 4}, 16, 4);
  EXPECT_EQ(frame_colours(frame, legend, Layer::Background, false)[0], ".AA.............");
  EXPECT_EQ(frame_colours(frame, legend, Layer::Background, false)[1], "................");
}

TEST(ChatSelection, AtMostTwoHundredColumnsOfALine) {
  App app = make_app();
  ViewState view;
  app.shown().messages = {user("x")};
  app.selection.anchor = TextPosition{0, 150};
  app.selection.cursor = TextPosition{1, 260};
  auto frame = chat_frame(app, view, term::Rect{0, 0, 300, 3}, 300, 3);
  auto accent = theme_color(Role::Accent, 0);
  auto painted = [&](int y) {
    std::vector<int> cols;
    for (int x = 0; x < frame.width(); ++x)
      if (frame.at(x, y).style.bg == accent) cols.push_back(x);
    return cols.empty() ? std::make_pair(-1, -1) : std::make_pair(cols.front(), cols.back());
  };
  EXPECT_EQ(painted(0), std::make_pair(151, 200));
  EXPECT_EQ(painted(1), std::make_pair(1, 200));
  EXPECT_EQ(painted(2), std::make_pair(-1, -1));
}

TEST(ChatWideText, WideCharactersAndEmojiNeverLeaveTheTextRegion) {
  const std::string text = "价格 🚀 BTC 👍🏽 ひらがなテスト 🇯🇵 数据 data 😀😀😀😀😀😀😀😀 终";
  // From a wrap width of 2 up: every cluster fits a line of its own.
  for (int width = 11; width <= 30; ++width) {
    App app = make_app();
    ViewState view;
    app.shown().messages = {user(text), answer(text)};
    app.shown().scroll = 0;
    term::Rect chat{0, 0, width, 30};
    term::Buffer frame(width, 30);
    draw_chat(frame, chat, app, view);
    auto geo = chat_geometry(chat);
    // Between the text region and the scrollbar, and right of the scrollbar, nothing is written.
    for (int y = 0; y < frame.height(); ++y)
      for (int x = geo.text.x + geo.text.width; x < width; ++x)
        if (x != geo.scrollbar.x) {
          EXPECT_EQ(frame.at(x, y).symbol, " ") << "width " << width << " row " << y << " column " << x;
        }
    // Every laid-out line fits its wrap width, and nothing of the text is lost.
    int wrap = std::max(0, geo.content_width - 4);
    std::string shown;
    for (std::size_t i = 1; i < view.plain_lines().size() && view.plain_lines()[i].starts_with("│ "); ++i) {
      std::string row = view.plain_lines()[i].substr(std::string("│ ").size());
      EXPECT_LE(widgets::display_width(row), wrap) << "width " << width << ": " << row;
      shown += row;
    }
    std::string expected = text;
    std::erase(expected, ' ');
    std::erase(shown, ' ');
    EXPECT_EQ(shown, expected) << "width " << width;
  }
}

TEST(ChatCache, SameKeyReusesTheCachedLines) {
  App app = make_app();
  ViewState view;
  app.shown().messages = {user("hello")};
  app.shown().scroll = 0;
  term::Rect chat{0, 0, 30, 4};
  chat_frame(app, view, chat, 30, 4);

  // A cache for this key that says something else is drawn as it is: the
  // transcript was not laid out again.
  auto mark = [&] {
    view.layout_cache.rendered_for_test().lines = {widgets::Line("from the cache")};
  };
  mark();
  auto frame = chat_frame(app, view, chat, 30, 4);
  EXPECT_EQ(frame_text(frame)[0], " from the cache");
  EXPECT_EQ(view.plain_lines(), (std::vector<std::string>{"from the cache"}));
  EXPECT_EQ(view.total_lines, 1u);

  // Each part of the key invalidates it: a changed entry, the shown thread,
  // the width, the theme.
  struct Change {
    const char* what;
    std::function<void(App&, term::Rect&)> apply;
  };
  for (const auto& c : std::vector<Change>{{"entry", [](App& a, term::Rect&) {
                                              a.shown().messages[0].content = "hello";  // same text, new stamp
                                              a.shown().messages[0].timestamp = "10:00:09";
                                              a.shown().mark_changed();
                                            }},
                                           {"shown thread", [](App& a, term::Rect&) {
                                              // Another session's transcript at the same revision.
                                              const Transcript copy = a.shown();
                                              a.current_thread = "other";
                                              a.shown() = copy;
                                            }},
                                           {"width", [](App&, term::Rect& r) { r.width = 28; }},
                                           {"theme", [](App& a, term::Rect&) { a.theme = 5; }}}) {
    term::Rect area = chat;
    mark();
    c.apply(app, area);
    app.shown().scroll = 0;
    frame = chat_frame(app, view, area, 30, 4);
    EXPECT_EQ(frame_text(frame)[1], " │ hello") << c.what;
    // The new theme reaches the cached lines too.
    EXPECT_EQ(frame.at(1, 1).style.fg, theme_color(Role::Accent, app.theme)) << c.what;
  }
}

TEST(ChatCache, StreamingMovesTheSpinnerWithTheRevisionUnchanged) {
  App app = make_app();
  ViewState view;
  app.shown().messages = {user("hi"), streaming("Thinking...")};
  app.shown().streaming = true;
  app.shown().scroll = 0;
  term::Rect chat{0, 0, 30, 5};
  for (std::uint8_t frame_no : {0, 1, 2}) {
    app.spinner_frame = frame_no;
    auto frame = chat_frame(app, view, chat, 30, 5);
    // The spinner moves with the frame counter although nothing else changed.
    EXPECT_EQ(frame_text(frame)[3], std::string("   ") + spinner_glyph(frame_no));
    EXPECT_EQ(view.plain_lines().size(), 4u);
    EXPECT_EQ(view.plain_lines()[3], std::string("  ") + spinner_glyph(frame_no) + " ");
  }
}

}  // namespace
}  // namespace zarno::tui::view::testing

namespace zarno::tui::view::testing {
namespace {

// The model's own operations acting on what the chat view wrote back.
TEST(ChatWithTheModel, ClickTargetsDrawnAreTheOnesTheToggleReads) {
  App app = make_app();
  ViewState view;
  app.shown().messages = {user("go"), tool("get_ticker", true, "{}"), tool("get_ticker", false, "ok"),
                  tool("get_chart", true, "{}")};
  term::Rect chat{0, 0, 40, 12};
  auto frame = chat_frame(app, view, chat, 40, 12);
  ASSERT_EQ(frame_text(frame)[3], "   [+] View (2 tools)");

  // A click on the header line opens the group; the next frame shows its tools.
  ASSERT_TRUE(app.shown().toggle_tool_details(3, view.click_targets()));
  frame = chat_frame(app, view, chat, 40, 12);
  EXPECT_EQ(frame_text(frame)[4], "     [+] get_ticker");
  EXPECT_EQ(frame_text(frame)[5], "     [+] get_chart");

  // A tool line opens its call and result together.
  ASSERT_TRUE(app.shown().toggle_tool_details(4, view.click_targets()));
  frame = chat_frame(app, view, chat, 40, 12);
  EXPECT_EQ(area_text(frame, term::Rect{0, 4, 40, 6}), rows(R"(
     [-] get_ticker
       [CALL]
          {}
       [RESULT]
          ok
     [+] get_chart
)"));
  // A line inside the opened block is not the first line of its target.
  EXPECT_FALSE(app.shown().toggle_tool_details(6, view.click_targets()));
}

TEST(ChatWithTheModel, StreamedTokensKeepTheLastLineInView) {
  App app = make_app();
  ViewState view;
  app.begin_turn("hello");
  term::Rect chat{0, 0, 30, 4};
  term::Rect text{0, 0, 28, 4};  // left of the scrollbar
  auto frame = chat_frame(app, view, chat, 30, 4);
  EXPECT_EQ(area_text(frame, text)[3], "   ⠋");
  for (const char* token : {"one\n", "two\n", "three\n", "four"}) {
    app.shown().last_flush.reset();  // each token is copied into the transcript at once
    app.apply_token(token);
    frame = chat_frame(app, view, chat, 30, 4);
    EXPECT_EQ(area_text(frame, text)[3], "   ⠋") << token;
  }
  EXPECT_EQ(area_text(frame, text)[2], "   four");
  app.apply_done("", std::nullopt);
  frame = chat_frame(app, view, chat, 30, 4);
  EXPECT_EQ(area_text(frame, text)[3], "  test-model - 1s");
}

}  // namespace
}  // namespace zarno::tui::view::testing
