// The mouse from the terminal's bytes to the model: SGR mouse reports go
// through the real decoder into the mouse handler, which reads what the real
// main screen drew. Between events the screen is drawn again, as the loop
// does. The clipboard is a fake that records what each way received.
#include "tui/loop/mouse_dispatch.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "loop_fixture.hpp"
#include "term/osc52.hpp"
#include "tui/app/commands.hpp"
#include "tui/view/main_screen.hpp"
#include "tui/view/view_fixture.hpp"
#include "widgets/theme.hpp"

namespace zarno::tui::loop {
namespace {

using view::testing::answer;
using view::testing::tool;
using view::testing::user;

struct Cell {
  int x = 0;
  int y = 0;
};

// SGR reports take 1-based cells.
std::string press(Cell c) { return "\x1b[<0;" + std::to_string(c.x + 1) + ";" + std::to_string(c.y + 1) + "M"; }
std::string drag(Cell c) { return "\x1b[<32;" + std::to_string(c.x + 1) + ";" + std::to_string(c.y + 1) + "M"; }
std::string release(Cell c) { return "\x1b[<0;" + std::to_string(c.x + 1) + ";" + std::to_string(c.y + 1) + "m"; }
std::string wheel_down(Cell c) { return "\x1b[<65;" + std::to_string(c.x + 1) + ";" + std::to_string(c.y + 1) + "M"; }
std::string wheel_up(Cell c) { return "\x1b[<64;" + std::to_string(c.x + 1) + ";" + std::to_string(c.y + 1) + "M"; }

struct FakeClipboard {
  std::vector<std::string> programs;  // texts the local programs received
  std::string terminal;               // bytes written to the terminal
  bool programs_work = true;
  bool terminal_works = true;

  Clipboard seam() {
    Clipboard c;
    c.programs = [this](const std::string& text) {
      programs.push_back(text);
      return programs_work;
    };
    c.terminal = [this](const std::string& bytes) {
      if (!terminal_works) throw std::runtime_error("write: broken pipe");
      terminal += bytes;
    };
    return c;
  }
};

struct Mouse : ::testing::Test {
  App app = view::testing::make_app();
  view::ViewState view;
  FakeClipboard clipboard;
  term::Buffer frame{100, 30};
  KeyOutcome last;

  void draw() {
    frame = term::Buffer(100, 30);
    view::draw_main_screen(frame, app, view);
  }
  // Feeds terminal bytes through the decoder; each mouse event is handled
  // and the screen drawn again.
  void feed(const std::string& bytes) {
    term::InputDecoder decoder;
    auto events = decoder.feed(bytes);
    ASSERT_FALSE(events.empty()) << "no event decoded";
    for (auto& e : events) {
      auto* mouse = std::get_if<term::MouseEvent>(&e);
      ASSERT_NE(mouse, nullptr);
      const Clipboard seam = clipboard.seam();
      last = handle_mouse(app, view, *mouse, seam);
      draw();
    }
  }
  // The cell where `text` starts on the screen (first occurrence).
  Cell find(const std::string& text) const {
    for (int y = 0; y < frame.height(); ++y)
      for (int x = 0; x + static_cast<int>(text.size()) <= frame.width(); ++x) {
        bool all = true;
        for (std::size_t i = 0; i < text.size() && all; ++i)
          all = frame.at(x + static_cast<int>(i), y).symbol == std::string(1, text[i]);
        if (all) return Cell{x, y};
      }
    ADD_FAILURE() << "\"" << text << "\" is not on the screen";
    return Cell{};
  }
  // The symbols of the cells painted as selected, in reading order.
  std::string highlighted() const {
    const auto accent = widgets::theme_color(widgets::Role::Accent, app.theme);
    std::string out;
    for (int y = 0; y < frame.height(); ++y)
      for (int x = 0; x < frame.width(); ++x)
        if (frame.at(x, y).style.bg == accent && frame.at(x, y).style.fg == widgets::colors::kBackground)
          out += frame.at(x, y).symbol;
    return out;
  }
  std::string toast() const { return app.toast ? app.toast->text : ""; }
};

TEST_F(Mouse, DraggingOverThreeWordsOfAnAnswerCopiesExactlyThem) {
  app.shown().messages = {user("tell me"), answer("The quick brown fox jumps over the lazy dog")};
  draw();
  const Cell quick = find("quick");
  const Cell fox = find("fox");
  ASSERT_EQ(quick.y, fox.y);
  feed(press(quick));
  feed(drag(Cell{fox.x + 1, fox.y}));
  feed(drag(Cell{fox.x + 2, fox.y}));  // the last column of "fox", included
  EXPECT_EQ(highlighted(), "quick brown fox");  // the painted cells are the characters copied
  feed(release(Cell{fox.x + 2, fox.y}));

  EXPECT_EQ(clipboard.programs, std::vector<std::string>{"quick brown fox"});
  EXPECT_EQ(clipboard.terminal, term::osc52_copy("quick brown fox", false));
  EXPECT_EQ(toast(), "Copied to clipboard");
  EXPECT_EQ(app.toast->level, ToastLevel::Info);
  // The selection stays shown after the release, no longer dragging.
  EXPECT_FALSE(app.selection.dragging);
  EXPECT_TRUE(app.selection.anchor && app.selection.cursor);
}

TEST_F(Mouse, CopyReportsOnlyWhatHappened) {
  app.shown().messages = {user("tell me"), answer("one two three")};
  draw();
  const Cell one = find("one");
  const Cell two = find("two");

  // A blank selection (the gap between two words) copies nothing and says nothing.
  feed(press(Cell{one.x + 3, one.y}));
  feed(release(Cell{one.x + 3, one.y}));
  EXPECT_TRUE(clipboard.programs.empty());
  EXPECT_TRUE(clipboard.terminal.empty());
  EXPECT_EQ(toast(), "");

  // No clipboard program, but the terminal took the request: copied.
  clipboard.programs_work = false;
  feed(press(two));
  feed(drag(Cell{two.x + 2, two.y}));
  feed(release(Cell{two.x + 2, two.y}));
  EXPECT_EQ(clipboard.terminal, term::osc52_copy("two", false));
  EXPECT_EQ(toast(), "Copied to clipboard");

  // Neither way: "Failed to copy", the reasons in the activity log, the selection kept.
  clipboard.terminal_works = false;
  app.toast.reset();
  feed(press(two));
  feed(drag(Cell{two.x + 2, two.y}));
  feed(release(Cell{two.x + 2, two.y}));
  EXPECT_EQ(toast(), "Failed to copy");
  EXPECT_EQ(app.toast->level, ToastLevel::Error);
  ASSERT_FALSE(app.logs.empty());
  EXPECT_EQ(app.logs.back().text,
            "clipboard > no clipboard program took the text; the terminal could not be written: write: broken pipe");
  EXPECT_TRUE(app.selection.anchor.has_value());
  EXPECT_TRUE(app.selection.cursor.has_value());
}

TEST_F(Mouse, AClickOnAToolGroupHeaderExpandsItAndOtherLinesStartASelection) {
  app.shown().messages = {user("go"), tool("get_ticker", true, "{}"), tool("get_ticker", false, "ok"),
                          tool("get_chart", true, "{}"), answer("done")};
  draw();
  const Cell header = find("View (2 tools)");
  feed(press(header));
  EXPECT_EQ(toast(), "Toggled tool details");
  EXPECT_FALSE(app.selection.anchor.has_value());
  EXPECT_TRUE(app.shown().messages[1].group_expanded);
  find("[-] View (2 tools)");  // the next frame shows it open
  find("get_chart");

  // A press on the answer's line starts a selection there.
  const Cell done = find("done");
  feed(press(done));
  ASSERT_TRUE(app.selection.anchor.has_value());
  EXPECT_TRUE(app.selection.dragging);
  EXPECT_EQ(app.selection.anchor, app.selection.cursor);
}

TEST_F(Mouse, PaletteClosesOnAPressOutsideAndRunsTheRowPressedInside) {
  app.open_overlay(Overlay::CommandCenter);
  app.palette_query = "side";
  draw();
  ASSERT_FALSE(view.palette_targets.empty());
  feed(press(Cell{0, 0}));
  EXPECT_EQ(app.overlay, Overlay::None);
  EXPECT_EQ(app.palette_query, "");

  // Inside: the row's action runs as if chosen with Enter.
  app.open_overlay(Overlay::CommandCenter);
  app.palette_query = "sidebar";
  draw();
  const Cell toggle = find("Toggle sidebar");
  const bool was_visible = app.sidebar_visible;
  feed(press(toggle));
  EXPECT_EQ(app.sidebar_visible, !was_visible);
  EXPECT_EQ(app.overlay, Overlay::None);

  // The Quit row ends the run as Enter on it does.
  app.open_overlay(Overlay::CommandCenter);
  app.palette_query = "quit";
  draw();
  feed(press(find("Quit")));
  EXPECT_TRUE(std::holds_alternative<command::Quit>(last));
  EXPECT_FALSE(app.running);
  EXPECT_FALSE(app.quit_requested);
}

using testing::trade;

TEST_F(Mouse, TheApprovalDialogIgnoresPressesOutsideAndOnlyHighlightsItsButtons) {
  app.approvals.push("t1", trade("a1"));
  app.show_next_approval();
  draw();
  ASSERT_EQ(app.overlay, Overlay::TradeApproval);
  ASSERT_EQ(app.approval_button, 1u);
  const term::Rect dialog = view.overlay_rect;

  feed(press(Cell{0, 0}));
  EXPECT_EQ(app.overlay, Overlay::TradeApproval);
  EXPECT_EQ(app.approvals.size(), 1u);

  // A press anywhere in the dialog but on a button changes nothing: the left
  // half used to choose Execute, and the next Enter executed.
  const Cell symbol_row = find("symbol");
  for (const Cell at : {symbol_row, Cell{dialog.x + 2, dialog.y + dialog.height / 2}, Cell{dialog.x + 1, dialog.y + 1}}) {
    feed(press(at));
    EXPECT_EQ(app.approval_button, 1u) << at.x << "," << at.y;
  }

  // A press on " Execute " chooses it, and decides nothing.
  const Cell execute = find("Execute");
  feed(press(execute));
  EXPECT_EQ(app.approval_button, 0u);
  EXPECT_TRUE(std::holds_alternative<command::None>(last));
  EXPECT_EQ(app.approvals.size(), 1u);
  EXPECT_EQ(app.overlay, Overlay::TradeApproval);
  // The next frame paints it as the chosen button.
  EXPECT_EQ(frame.at(execute.x, execute.y).style.bg, widgets::colors::kPositive);

  // A press on the row beside the buttons, between them, chooses neither.
  feed(press(Cell{execute.x + 11, execute.y}));
  EXPECT_EQ(app.approval_button, 0u);

  // " Cancel ".
  feed(press(find("Cancel")));
  EXPECT_EQ(app.approvals.size(), 1u);
  const Cell cancel = find("Cancel");
  EXPECT_EQ(frame.at(cancel.x, cancel.y).style.bg, widgets::colors::kNegative);
  EXPECT_NE(frame.at(execute.x, execute.y).style.bg, widgets::colors::kPositive);
}


// A transcript far longer than the chat area (30 rows of screen: 18 of chat).
std::vector<ChatMessage> long_transcript() {
  std::string text;
  for (int i = 1; i <= 60; ++i) text += (i > 1 ? "\n" : "") + std::string("row ") + std::to_string(i);
  return {user(text)};
}

TEST_F(Mouse, TheWheelScrollsTheChatTheSidebarOrThePortfolio) {
  app.sidebar_visible = true;
  app.shown().messages = long_transcript();
  draw();
  const std::size_t bottom = view.bottom_offset();
  ASSERT_GT(bottom, 4u);
  const Cell chat{view.chat_rect.x + 5, view.chat_rect.y + 3};

  feed(wheel_up(chat));  // "follow" counts as the largest offset
  EXPECT_EQ(app.shown().scroll, bottom - 2);
  feed(wheel_up(chat));
  EXPECT_EQ(app.shown().scroll, bottom - 4);
  feed(wheel_down(chat));
  feed(wheel_down(chat));  // back at the end: it follows the end again, as the keys do
  EXPECT_EQ(app.shown().scroll, kScrollFollow);

  const Cell sidebar{view.sidebar_rect.x + 3, view.sidebar_rect.y + 5};
  feed(wheel_up(sidebar));
  EXPECT_EQ(app.sidebar_scroll, 0);
  feed(wheel_down(sidebar));
  EXPECT_EQ(app.sidebar_scroll, 2);
  EXPECT_EQ(app.shown().scroll, kScrollFollow);  // the chat did not move

  // Horizontal steps and presses of other buttons do nothing.
  feed("\x1b[<66;10;5M\x1b[<67;10;5M\x1b[<2;10;5M\x1b[<1;10;5M");
  EXPECT_EQ(app.shown().scroll, kScrollFollow);
  EXPECT_FALSE(app.selection.anchor.has_value());

  // With an empty transcript the wheel moves the portfolio selection.
  app.shown().messages.clear();
  app.spot_rows = {{"BTC", "binance", 1, 2}, {"ETH", "binance", 1, 2}, {"SOL", "binance", 1, 2}};
  draw();
  feed(wheel_down(chat));
  feed(wheel_down(chat));
  feed(wheel_down(chat));
  EXPECT_EQ(app.portfolio_selection, 2u);
  feed(wheel_up(chat));
  EXPECT_EQ(app.portfolio_selection, 1u);
}

TEST_F(Mouse, TheChatScrollbarJumpsAndDrags) {
  app.shown().messages = long_transcript();
  draw();
  const term::Rect bar = view.scrollbar_rect;
  ASSERT_GT(view.total_lines, view.visible_lines);

  // A press at the track's top centres the thumb there: the first line.
  feed(press(Cell{bar.x, bar.y}));
  EXPECT_TRUE(app.chat_scrollbar_drag);
  EXPECT_EQ(app.shown().scroll, 0u);
  EXPECT_FALSE(app.selection.anchor.has_value());
  // Dragging to the track's last row reaches the end, which follows again.
  feed(drag(Cell{bar.x, bar.y + bar.height - 1}));
  EXPECT_EQ(app.shown().scroll, kScrollFollow);
  feed(drag(Cell{bar.x, bar.y}));
  EXPECT_EQ(app.shown().scroll, 0u);
  feed(release(Cell{bar.x, bar.y}));
  EXPECT_FALSE(app.chat_scrollbar_drag);
  EXPECT_EQ(app.chat_drag_offset, 0);
  EXPECT_TRUE(clipboard.programs.empty());  // a scrollbar drag copies nothing

  // A press on the thumb keeps the pointer's distance to its top: the view does not jump.
  feed(press(Cell{bar.x, bar.y + 1}));
  EXPECT_EQ(app.shown().scroll, 0u);
  EXPECT_EQ(app.chat_drag_offset, 1);
  feed(release(Cell{bar.x, bar.y + 1}));
}

TEST_F(Mouse, DraggingASelectionPastTheBottomScrollsOneLinePerEvent) {
  app.shown().messages = long_transcript();
  app.shown().scroll = 0;
  draw();
  const term::Rect chat = view.chat_rect;
  const Cell start = find("row 2");
  feed(press(start));
  const Cell below{chat.x + 8, chat.y + chat.height + 2};
  feed(drag(below));
  feed(drag(below));
  EXPECT_EQ(app.shown().scroll, 2u);
  ASSERT_TRUE(app.selection.cursor.has_value());
  EXPECT_EQ(app.selection.cursor->line, 2u + static_cast<std::size_t>(chat.height) - 1);
  feed(release(below));
  ASSERT_EQ(clipboard.programs.size(), 1u);
  EXPECT_TRUE(clipboard.programs[0].starts_with("row 2\n│ row 3\n")) << clipboard.programs[0];
}

TEST_F(Mouse, PickerClicksAddTheListsScrollOffset) {
  for (int i = 0; i < 20; ++i)
    app.sessions.push_back({"t" + std::to_string(i), "Session " + std::to_string(100 + i), 0, 1});
  app.open_sessions();
  app.overlay_scroll = 6;
  draw();
  ASSERT_GT(view.overlay_max_scroll, 0u);
  feed(press(find("Session 107")));
  EXPECT_EQ(app.session_selection, 7u);
  feed(press(find("Sessions")));  // the header selects nothing
  EXPECT_EQ(app.session_selection, 7u);
  EXPECT_EQ(app.overlay, Overlay::Sessions);

  app.close_overlay();
  for (int i = 0; i < 40; ++i)
    app.providers.push_back({"p" + std::to_string(i), "Provider " + std::to_string(100 + i), {}, true});
  app.open_providers();
  app.overlay_scroll = 9;
  draw();
  ASSERT_GT(view.overlay_max_scroll, 0u);
  feed(press(find("Provider 115")));
  EXPECT_EQ(app.provider_selection, 15u);

  app.close_overlay();
  app.provider_selection = 0;
  for (int i = 0; i < 40; ++i) app.providers[0].models.push_back("model-" + std::to_string(100 + i));
  app.open_models();
  app.overlay_scroll = 12;
  draw();
  ASSERT_GT(view.overlay_max_scroll, 0u);
  feed(press(find("model-120")));
  EXPECT_EQ(app.model_selection, 20u);
}

TEST_F(Mouse, SidebarTabsAndRowsTakeTheFocusAndSelect) {
  app.sidebar_visible = true;
  app.spot_rows = {{"BTC", "binance", 1, 2}, {"ETH", "binance", 1, 2}, {"SOL", "binance", 1, 2}};
  app.watchlist_tickers = {{"BTC/USDT", 1, 1}, {"ETH/USDT", 1, 1}, {"SOL/USDT", 1, 1}};
  app.watchlist_symbols = {"BTC/USDT", "ETH/USDT", "SOL/USDT"};
  draw();
  ASSERT_FALSE(widgets::is_empty(view.sidebar_tabs));

  const term::Rect tabs = view.sidebar_tabs;
  feed(press(Cell{tabs.x + tabs.width / 2, tabs.y}));
  EXPECT_EQ(app.sidebar_tab, SidebarTab::Perps);
  EXPECT_FALSE(app.input_focused);
  feed(press(Cell{tabs.x, tabs.y}));
  EXPECT_EQ(app.sidebar_tab, SidebarTab::Spot);

  const term::Rect rows = view.sidebar_portfolio_rows;
  feed(press(Cell{rows.x + 2, rows.y + 1}));
  EXPECT_EQ(app.portfolio_selection, 1u);
  feed(press(Cell{rows.x + 2, rows.y + rows.height - 1}));  // below the last row: the last row
  EXPECT_EQ(app.portfolio_selection, 2u);

  const term::Rect market = view.sidebar_market_rows;
  feed(press(Cell{market.x + 2, market.y + 2}));
  EXPECT_EQ(app.watchlist_selection, 2u);

  // A press in the chat area gives the input the focus back.
  app.input = "draft";
  app.input_cursor = 0;
  feed(press(Cell{view.main_rect.x + 3, view.main_rect.y + 2}));
  EXPECT_TRUE(app.input_focused);
  EXPECT_EQ(app.input_cursor, 5u);
}

TEST_F(Mouse, TheSidebarScrollbarJumpsAndDrags) {
  app.sidebar_visible = true;
  draw();
  const term::Rect bar = view.sidebar_scrollbar;
  ASSERT_FALSE(widgets::is_empty(bar)) << "the sidebar does not scroll at this height";
  feed(press(Cell{bar.x, bar.y + bar.height - 1}));
  EXPECT_TRUE(app.sidebar_scrollbar_drag);
  EXPECT_FALSE(app.input_focused);
  EXPECT_EQ(app.sidebar_scroll, view.sidebar_max_scroll);
  feed(drag(Cell{bar.x, bar.y - 3}));
  EXPECT_EQ(app.sidebar_scroll, 0);
  feed(release(Cell{bar.x, bar.y}));
  EXPECT_FALSE(app.sidebar_scrollbar_drag);
}

TEST_F(Mouse, TheStartScreenHasNothingToSelectOrScroll) {
  // A transcript drawn once, then cleared: the view still holds its lines.
  app.shown().messages = long_transcript();
  draw();
  const term::Rect bar = view.scrollbar_rect;
  app.clear_transcript();
  draw();
  ASSERT_FALSE(view.plain_lines().empty());
  feed(press(Cell{view.chat_rect.x + 4, view.chat_rect.y + 2}));
  feed(drag(Cell{view.chat_rect.x + 20, view.chat_rect.y + 6}));
  feed(release(Cell{view.chat_rect.x + 20, view.chat_rect.y + 6}));
  EXPECT_FALSE(app.selection.anchor.has_value());
  EXPECT_TRUE(clipboard.programs.empty());
  feed(press(Cell{bar.x, bar.y}));
  EXPECT_FALSE(app.chat_scrollbar_drag);
  EXPECT_TRUE(app.input_focused);
}

TEST_F(Mouse, AThemeRowIsChosenAndStored) {
  app.open_theme_picker();
  draw();
  feed(press(find("Mint")));
  EXPECT_EQ(app.theme, 3);
  EXPECT_EQ(app.theme_cursor, 3u);
  EXPECT_EQ(app.overlay, Overlay::None);
  ASSERT_TRUE(std::holds_alternative<command::SaveTheme>(last));
  EXPECT_EQ(std::get<command::SaveTheme>(last).theme, 3);

  app.open_theme_picker();
  draw();
  feed(press(find("Theme")));  // the header chooses nothing
  EXPECT_EQ(app.overlay, Overlay::Theme);
  EXPECT_TRUE(std::holds_alternative<command::None>(last));
}

}  // namespace
}  // namespace zarno::tui::loop
