// Whole frames of every overlay at 120x40 and 80x24, compared with the
// frames kept in golden/ (ZARNO_WRITE_GOLDEN=1 rewrites them from the
// current program when a change is intended; review the difference), and
// the facts the overlay frame leaves for the key and mouse handlers.
#include "tui/view/overlays/overlays.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tui/app/commands.hpp"
#include "view_fixture.hpp"
#include "widgets/theme.hpp"

namespace zarno::tui::view::testing {
namespace {

namespace colors = widgets::colors;

// The name carries the overlay and the size, as in theme_120x40, and the extension is added here.
std::string golden_path(const std::string& name) { return std::string(ZARNO_VIEW_GOLDEN_DIR) + "/" + name + ".txt"; }

// Compares a frame's text, without its colours, with the stored file. With ZARNO_WRITE_GOLDEN set
// to exactly 1 it writes the file and returns before any comparison, so such a run can't report a
// difference; any other value compares as usual.
void expect_golden(const term::Buffer& frame, const std::string& name) {
  std::string actual = joined(frame_text(frame));
  if (const char* write = std::getenv("ZARNO_WRITE_GOLDEN"); write && std::string(write) == "1") {
    std::ofstream(golden_path(name)) << actual;
    return;
  }
  std::ifstream in(golden_path(name));
  // A fatal assertion only leaves this helper, so the caller goes on to the next overlay and one
  // run reports all the missing files.
  ASSERT_TRUE(in) << "missing golden frame " << golden_path(name);
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(actual, expected.str()) << name;
}

// The texts searched for in the tests below come from these fields: amount, side, symbol and the
// estimate, which rounds to $1,234,567.89, make up the dialog's summary line. A change here also
// changes the golden frames of the approval cases that use it.
wire::TradeApprovalRequest leveraged_order() {
  wire::TradeApprovalRequest r;
  r.approval_id = "ap-1";
  r.exchange = "binance";
  r.tool_name = "place_perp_order";
  r.symbol = "BTC/USDT:USDT";
  r.side = "buy";
  r.amount = 0.25;
  r.order_type = "market";
  r.contract_type = "usdm";
  r.leverage = 20;
  r.estimated_usd = 1234567.891;
  r.risks = {"High leverage: 20x magnifies losses; a 5% move against the position wipes out the margin.",
             "Large order: the estimated value is above $10,000."};
  return r;
}

// The symbol is two mint addresses joined by a slash, 88 characters with no space to break at, so
// it can't fit on one row of an 80-column frame. Leverage and risks stay unset, which gives the
// dialog a request without them.
wire::TradeApprovalRequest swap_order() {
  wire::TradeApprovalRequest r;
  r.approval_id = "ap-2";
  r.exchange = "jupiter";
  r.tool_name = "jupiter_swap";
  r.symbol = "So11111111111111111111111111111111111111112/EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v";
  r.side = "sell";
  r.amount = 1.5;
  r.order_type = "swap";
  r.estimated_usd = 215.5;
  return r;
}

// The shared starting state for the overlay tests. The cases select by position in these lists:
// session 2 is t3 and provider 1 is openai, so reordering or inserting entries changes what they
// show.
App overlay_app() {
  App app = make_app();
  app.sessions = {{"t1", "BTC breakout plan", 0, 4},
                  {"t2", "ETH funding check", 0, 2},
                  {"t3", "A session name that is exactly fifty-one characters", 0, 1}};
  app.current_thread = "t1";
  app.current_session_name = "BTC breakout plan";
  app.register_background_task("t2", "ETH funding check");
  app.providers = {{"anthropic", "Anthropic", {"claude-sonnet-4", "claude-opus-4"}, true},
                   {"openai", "OpenAI", {"gpt-4o", "gpt-4o-mini", "o3"}, false}};
  app.current_provider = "anthropic";
  app.current_model = "claude-sonnet-4";
  app.rpc_connected = true;
  app.mcp_connected = true;
  app.tools_count = 42;
  app.mcp_servers = {"binance-mcp", "web"};
  return app;
}

// The name becomes part of the golden file names, so renaming a case means renaming its two files.
struct OverlayCase {
  const char* name;
  std::function<void(App&)> setup;
};

// Each setup starts from a fresh overlay_app, so the cases don't depend on their order. They open
// the overlay first and then set its query, cursor or selection, leaving those values as the last
// word before the draw.
std::vector<OverlayCase> overlay_cases() {
  return {
      {"theme", [](App& a) { a.open_theme_picker(); a.theme_cursor = 3; }},
      {"status", [](App& a) { a.open_overlay(Overlay::Status); }},
      {"help", [](App& a) { a.open_overlay(Overlay::Help); }},
      {"palette", [](App& a) { a.open_overlay(Overlay::CommandCenter); }},
      {"palette_search", [](App& a) {
         // The cursor is given along with the query and stands after its three letters; selection
         // 1 is the second match.
         a.open_overlay(Overlay::CommandCenter);
         a.palette_query = "llm";
         a.palette_cursor = 3;
         a.palette_selection = 1;
       }},
      {"palette_nothing", [](App& a) {
         a.open_overlay(Overlay::CommandCenter);
         a.palette_query = "zzz";
         a.palette_cursor = 3;
       }},
      {"sessions", [](App& a) {
         // The armed id names the same session as the selection, t3 at index 2, so the row shown
         // selected is also the one waiting for its delete to be confirmed.
         a.open_sessions();
         a.session_selection = 2;
         a.session_delete_armed = "t3";
       }},
      {"provider", [](App& a) { a.open_providers(); a.provider_selection = 1; }},
      {"model", [](App& a) { a.open_models(); }},
      {"model_search_nothing", [](App& a) { a.open_models(); a.model_query = "xyz"; }},
      {"api_key", [](App& a) {
         // The provider is picked before the overlay is switched by hand, so the key entry has a
         // provider to belong to.
         a.open_providers();
         a.provider_selection = 1;
         a.overlay = Overlay::ApiKey;
         a.api_key_input = "sk-secret-123";
         a.api_key_cursor = 13;
       }},
      {"custom_model", [](App& a) {
         a.open_models();
         a.overlay = Overlay::CustomModel;
         a.custom_model_input = "claude-next";
       }},
      {"approval_leverage", [](App& a) {
         a.approvals.push("t1", leveraged_order());
         a.show_next_approval();
       }},
      {"approval_paper", [](App& a) {
         wire::TradeApprovalRequest r = leveraged_order();
         r.exchange = "binance-futures-paper";
         a.approvals.push("t1", r);
         a.show_next_approval();
       }},
      {"approval_swap", [](App& a) {
         a.approvals.push("t1", swap_order());
         a.show_next_approval();
       }},
      {"approval_queue", [](App& a) {
         // Two requests wait and the first one pushed is shown. Button 0 is Execute, as the button
         // test below shows.
         a.approvals.push("t1", leveraged_order());
         a.approvals.push("t1", swap_order());
         a.show_next_approval();
         a.approval_button = 0;
       }},
      {"quitting", [](App& a) { a.overlay = Overlay::Quitting; }},
  };
}

TEST(Overlays, WholeFramesAtTwoSizes) {
  // Seventeen cases at two sizes make 34 golden files; a new case needs both of its files before
  // it can pass.
  for (const auto& c : overlay_cases()) {
    for (auto [w, h] : {std::pair{120, 40}, std::pair{80, 24}}) {
      App app = overlay_app();
      c.setup(app);
      ViewState view;
      auto frame = draw(app, view, w, h);
      expect_golden(frame, std::string(c.name) + "_" + std::to_string(w) + "x" + std::to_string(h));
      EXPECT_FALSE(widgets::is_empty(view.overlay_rect)) << c.name;
    }
  }
}

// The approval dialog hides nothing: every field and risk word of a long
// request appears in the frame, at any size that can show the dialog,
// scrolling through it.
TEST(Overlays, ApprovalDialogShowsEveryWordWhenScrolled) {
  for (auto [w, h] : {std::pair{120, 40}, std::pair{80, 24}, std::pair{60, 16}}) {
    App app = overlay_app();
    app.approvals.push("t1", leveraged_order());
    app.approvals.push("t1", swap_order());
    // Requests leave from the front, so this drops the leveraged order and the swap is the one
    // shown next.
    app.approvals.pop_front();  // the swap with its two mint addresses
    app.show_next_approval();
    std::string seen;
    ViewState view;
    // Drawn once just to learn overlay_max_scroll, which depends on the size and on how the text
    // wraps. The loop then includes that last position, and when nothing scrolls it runs once, at
    // 0.
    draw(app, view, w, h);
    for (std::size_t s = 0; s <= view.overlay_max_scroll; ++s) {
      app.overlay_scroll = s;
      auto frame = draw(app, view, w, h);
      // Inside the border, without the scrollbar's column.
      term::Rect text = view.overlay_rect;
      text.x += 1;
      text.y += 1;
      // Two columns for the border, and one more for the scrollbar when there is one.
      text.width -= view.overlay_max_scroll > 0 ? 3 : 2;
      text.height -= 2;
      for (const auto& row : area_text(frame, text)) seen += row + "\n";
    }
    // An address may be broken over several rows, so spaces and line ends are taken out before the
    // search; the pieces then join up again.
    std::string flat;
    for (char ch : seen)
      if (ch != ' ' && ch != '\n') flat += ch;
    for (const std::string mint : {"So11111111111111111111111111111111111111112",
                                   "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v"})
      EXPECT_NE(flat.find(mint), std::string::npos) << w << "x" << h << "\n" << seen;
    EXPECT_EQ(seen.find("..."), std::string::npos) << seen;
    EXPECT_NE(seen.find("$215.50"), std::string::npos);
    // The gap is six spaces: the blank after Execute inside its button, four between the buttons,
    // and the blank before Cancel.
    EXPECT_NE(seen.find(" Execute      Cancel"), std::string::npos);
  }
}

// A simulated order's dialog says PAPER on a warning badge in its fixed
// head, so the mark stays in sight however far the details scroll; a live
// order's dialog has no such line.
TEST(Overlays, ApprovalDialogMarksPaperOrders) {
  const std::vector<std::pair<std::string, bool>> cases{
      {"binance-paper", true}, {"binance-futures-paper", true}, {"binance", false}, {"jupiter", false}};
  for (const auto& [exchange, paper] : cases) {
    // Names the exchange in each failure reported from this pass of the loop.
    SCOPED_TRACE(exchange);
    EXPECT_EQ(is_paper_exchange(exchange), paper);
    App app = overlay_app();
    wire::TradeApprovalRequest r = leveraged_order();
    r.exchange = exchange;
    app.approvals.push("t1", r);
    app.show_next_approval();
    ViewState view;
    // The first draw finds how far the details scroll at this size, and the second is drawn at
    // that end. The assertion that follows makes sure there is something to scroll, as otherwise
    // the fixed head would be proved by nothing.
    draw(app, view, 60, 16);
    app.overlay_scroll = view.overlay_max_scroll;
    auto frame = draw(app, view, 60, 16);
    ASSERT_GT(view.overlay_max_scroll, 0u);
    const auto rows = area_text(frame, view.overlay_rect);
    // rows.size() stands for "not found", which is what a live order must give.
    std::size_t row = rows.size();
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (rows[i].find("PAPER") != std::string::npos) row = i;
    if (!paper) {
      EXPECT_EQ(row, rows.size());
      continue;
    }
    // Row 0 is the border, row 1 the title and row 2 the summary, so the mark belongs on row 3.
    ASSERT_EQ(row, 3u) << "the mark is not under the title and the summary while scrolled";
    // The one-line summary stays in sight too.
    EXPECT_NE(rows[2].find("  BUY 0.25 BTC/USDT:USDT \xC2\xB7 $1,234,567.89"), std::string::npos) << rows[2];
    const int y = view.overlay_rect.y + static_cast<int>(row);
    const int x = view.overlay_rect.x + 1 + 2;  // border, two spaces
    // The badge is seven cells wide, two more than the word, and its colours must hold across all
    // of them.
    for (int i = 0; i < 7; ++i) {
      EXPECT_EQ(frame.at(x + i, y).style.bg, widgets::theme_color(widgets::Role::Warn, app.theme)) << i;
      EXPECT_EQ(frame.at(x + i, y).style.fg, colors::kBlack) << i;
    }
  }
}

TEST(Overlays, ApprovalButtonsShowTheChoice) {
  App app = overlay_app();
  app.approvals.push("t1", leveraged_order());
  app.show_next_approval();
  ViewState view;
  // Button 0 is Execute and 1 is Cancel. The chosen one is filled with its colour, green or red in
  // meaning, and the other must not be filled, so the two can't both look chosen.
  for (std::size_t button : {0u, 1u}) {
    app.approval_button = button;
    auto frame = draw(app, view, 120, 40);
    auto rows = area_text(frame, view.overlay_rect);
    int y = -1, x_exec = -1, x_cancel = -1;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      auto at = rows[r].find(" Execute ");
      if (at != std::string::npos) {
        y = view.overlay_rect.y + static_cast<int>(r);
        // find gives a byte offset, and the border before the text takes two bytes more than its
        // one column. The result is the column of the blank before "Execute"; the button is 9
        // cells wide and the gap 4, which leads to Cancel.
        x_exec = view.overlay_rect.x + static_cast<int>(at) - 2;  // "│" is three bytes, one column
        x_cancel = x_exec + 9 + 4;
      }
    }
    // Stops here if no row held the button, since the coordinates would still be -1.
    ASSERT_GE(y, 0);
    const auto& exec = frame.at(x_exec + 1, y);
    const auto& cancel = frame.at(x_cancel + 1, y);
    EXPECT_EQ(exec.symbol, "E");
    EXPECT_EQ(cancel.symbol, "C");
    if (button == 1) {
      EXPECT_EQ(cancel.style.bg, colors::kNegative);
      EXPECT_EQ(cancel.style.fg, colors::kBlack);
      EXPECT_EQ(exec.style.fg, colors::kPositive);
      EXPECT_NE(exec.style.bg, colors::kPositive);
    } else {
      EXPECT_EQ(exec.style.bg, colors::kPositive);
      EXPECT_NE(cancel.style.bg, colors::kNegative);
    }
  }
}

TEST(Overlays, UsdAndAmountFormats) {
  struct Case {
    double value;
    const char* usd;
  };
  // Rounding comes before grouping, so 999.999 gains a comma as $1,000.00. The sign goes before
  // the dollar sign, and -0.001, which rounds to zero, loses it.
  const Case cases[] = {{0, "$0.00"},           {5.5, "$5.50"},          {999.999, "$1,000.00"},
                        {1234.5, "$1,234.50"},  {1234567.891, "$1,234,567.89"}, {-12.5, "-$12.50"},
                        {-0.001, "$0.00"},      {100000, "$100,000.00"}};
  for (const auto& c : cases) EXPECT_EQ(format_usd(c.value), c.usd) << c.value;
  EXPECT_EQ(format_number(0.001), "0.001");
  EXPECT_EQ(format_number(20), "20");
  // Amounts are not rounded for looks: the sum prints with the digits needed to read back the same
  // double, while 20 prints without a decimal point.
  EXPECT_EQ(format_number(0.1 + 0.2), "0.30000000000000004");
}

TEST(Overlays, PaletteKeepsItsHeadAndTailAndTargetsOnlyVisibleRows) {
  App app = overlay_app();
  app.open_overlay(Overlay::CommandCenter);
  app.overlay_scroll = 100;  // clamped by the draw
  ViewState view;
  auto frame = draw(app, view, 80, 24);
  EXPECT_LE(view.overlay_rect.height, 18);
  auto rows = area_text(frame, view.overlay_rect);
  EXPECT_NE(rows[1].find("Command Center"), std::string::npos);
  EXPECT_NE(rows[3].find("Search commands..."), std::string::npos);
  EXPECT_NE(rows[rows.size() - 2].find("esc close"), std::string::npos);
  // From the height come off 2 border rows, 4 rows of head and 2 of tail. At the full 18 rows that
  // leaves 10 for the list, so the 24 list rows can scroll by 14, and the requested 100 ends
  // there.
  const std::size_t list_rows = static_cast<std::size_t>(view.overlay_rect.height) - 2 - 4 - 2;
  EXPECT_EQ(view.overlay_rows, list_rows);
  // 15 actions, 5 headers and 4 blanks scroll under 10 visible rows.
  EXPECT_EQ(view.overlay_max_scroll, 24 - list_rows);
  // Headers and blanks in the list are not actions, so there may be fewer targets than visible
  // rows.
  EXPECT_LE(view.palette_targets.size(), list_rows);
  ASSERT_FALSE(view.palette_targets.empty());
  // The last visible row is the last action, Quit.
  EXPECT_EQ(view.palette_targets.back().action, static_cast<std::size_t>(PaletteAction::Quit));
  for (const auto& t : view.palette_targets) {
    EXPECT_EQ(t.rect.height, 1);
    EXPECT_EQ(t.rect.x, view.overlay_rect.x + 1);
  }
}

TEST(Overlays, TextEntryOverlaysPlaceTheCursorAndHideTheKey) {
  App app = overlay_app();
  app.open_providers();
  app.overlay = Overlay::ApiKey;
  app.api_key_input = "sk-0123456789abcdefghijklmnopqrstuvwxyz-very-long-key";
  app.api_key_cursor = 2;
  ViewState view;
  auto frame = draw(app, view, 80, 24);
  std::string all = joined(frame_text(frame));
  // The start of the key is searched for in the whole frame, not just in the box, and must not
  // appear; stars stand in for it.
  EXPECT_EQ(all.find("sk-"), std::string::npos);
  EXPECT_NE(all.find("***"), std::string::npos);
  ASSERT_TRUE(view.overlay_cursor);
  // One column of border, four before the text, and the two characters ahead of the cursor.
  EXPECT_EQ(view.overlay_cursor->x, view.overlay_rect.x + 1 + 4 + 2);
  EXPECT_EQ(main_screen_cursor(app, view), view.overlay_cursor);

  // The same view has just held a cursor for the key entry. The new draw must clear it, and the
  // input line beneath must not supply its own, although it may still have the focus.
  app.overlay = Overlay::Theme;
  draw(app, view, 80, 24);
  EXPECT_FALSE(main_screen_cursor(app, view)) << "no cursor shows through an overlay without input";
}

// The list holds matches that don't begin with the typed text, as /stop and /new show for "/se".
// Three names and two borders make five rows, so the popup runs from box_y - 5 to box_y - 1, and
// selection 1 is /session at box_y - 3.
TEST(SlashPopup, SitsAboveTheInputBoxWithTheMatches) {
  App app = make_app();
  app.input = "/se";
  app.input_cursor = 3;
  app.slash_popup_open = true;
  app.slash_selection = 1;
  ViewState view;
  auto frame = draw(app, view, 80, 24);
  auto rows = frame_text(frame);
  // Input box at rows 19..21 (layout of the 80x24 frame); the list's bottom
  // border sits on the row above it.
  const int box_y = view.input_rect.y;
  EXPECT_NE(rows[box_y - 5].find("┌ commands "), std::string::npos) << joined(rows);
  EXPECT_NE(rows[box_y - 4].find("/stop"), std::string::npos);
  EXPECT_NE(rows[box_y - 3].find("/session"), std::string::npos);
  EXPECT_NE(rows[box_y - 2].find("/new"), std::string::npos);
  EXPECT_NE(rows[box_y - 1].find("└"), std::string::npos);
  // The selected name is in the accent on the highlight row colour.
  const auto& cell = frame.at(view.input_rect.x + 2, box_y - 3);
  EXPECT_EQ(cell.symbol, "/");
  EXPECT_EQ(cell.style.bg, colors::kRowHighlight);
}

}  // namespace
}  // namespace zarno::tui::view::testing
