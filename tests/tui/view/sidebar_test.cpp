// The sidebar drawn from fake data, compared as whole text frames, with the
// colours checked where they carry meaning.
#include "tui/view/sidebar.hpp"

#include <functional>
#include <tuple>

#include "tui/app/sidebar_state.hpp"
#include "tui/view/sidebar_rows.hpp"
#include "view_fixture.hpp"
#include "widgets/theme.hpp"

namespace zarno::tui::view::testing {
namespace {

using widgets::Role;
using widgets::theme_color;
namespace colors = widgets::colors;

// The full width of the sidebar; the expected frames and the fixed x positions in the tests below
// depend on it.
constexpr int kWidth = 42;

// Maps foreground colours to the letters of the expected colour frames. The role colours are those
// of theme 0, so a test that sets another theme has to compare colours directly, as the focus test
// does.
Legend legend() {
  return {{'A', theme_color(Role::Accent, 0)}, {'O', theme_color(Role::Ok, 0)},   {'W', theme_color(Role::Warn, 0)},
          {'E', theme_color(Role::Error, 0)},  {'m', colors::kMuted},             {'d', colors::kDimmed},
          {'n', colors::kText},                {'u', colors::kBorder},            {'k', colors::kBlack}};
}

// An App with the sidebar shown, its data loaded and empty.
App sidebar_app() {
  App app = make_app();
  app.sidebar_visible = true;
  // With a loading flag still set, a section without rows would show the spinner instead of its
  // empty state.
  app.spot_loading = app.perps_loading = app.watchlist_loading = false;
  app.rpc_connected = true;
  app.mcp_connected = true;
  app.tools_count = 42;
  return app;
}

// Drawing also records in the view where the sections, tabs, rows and scrollbar ended up. The
// tests read those rectangles afterwards to cut their area out of the frame, so the view must be
// the one of the latest draw.
term::Buffer draw_side(const App& app, ViewState& view, int height) {
  term::Buffer frame(kWidth, height);
  draw_sidebar(frame, app, frame.area(), view);
  return frame;
}

// A spot portfolio of two assets, three tickers, one log line and the
// metrics of a smooth second: every section fits in 43 rows.
App loaded_app() {
  App app = sidebar_app();
  app.spot_rows = {{"BTC", "binance", 0.5, 31000}, {"USDT", "binance", 25, 25}};
  // The total is a field of its own, shown as it stands and not summed from the rows by the
  // drawing code's caller; here it is kept equal to 31000 + 25.
  app.spot_total_usd = 31025;
  // The values exercise the rounding: 62000.5 is shown as 62000 and 123.45 as 123.5, while the
  // changes of 1.26 and -1.26 both read 1.3% and differ only in arrow and colour.
  app.watchlist_tickers = {{"BTC/USDT", 62000.5, 1.26}, {"ETH/USDT", 123.45, -1.26}, {"SOL/USDT", 0.5, 3}};
  app.push_log(LogLevel::Ok, "session > loaded");
  app.metrics.fps = 60;
  app.metrics.tps = 60;
  app.metrics.avg_draw_ms = 1.234;
  app.metrics.avg_loop_ms = 0.5;
  // Twelve and a half units of 1048576 bytes, shown as 12.5MB.
  app.metrics.memory_bytes = 12 * 1048576 + 1048576 / 2;
  // An exact tie between 3.2 and 3.3, which the frame shows as 3.2%.
  app.metrics.cpu_percent = 3.25;
  app.metrics.dropped_frames = 2;
  return app;
}

TEST(Sidebar, SpotTabWithTwoRowsReservesFourAndEverySectionFits) {
  App app = loaded_app();
  ViewState view;
  // The sections take 4 + 8 + 1 + 5 + 5 + 7 + 1 + 6 = 37 rows. Two border rows and four free rows
  // at the bottom make 43, so this is the smallest height at which nothing scrolls.
  auto frame = draw_side(app, view, 43);
  EXPECT_FRAME(frame_text(frame), R"(
┌ZARNO AGENTS v0.7.7  ● ○ ○ ○ ○ ○────────┐
│             ─ Portfolio ─              │
│           Spot Perps Predict           │
│                                        │
│                                        │
│┌──────────────────────────────────────┐│
││● BTC     0.5000 $31000.00 binance    ││
││● USDT   25.0000 $   25.00 binance    ││
││                                      ││
││                                      ││
││                                      ││
││SPOT  Total: $31025.00                ││
│└──────────────────────────────────────┘│
│                                        │
│┌ Market ──────────────────────────────┐│
││BTC                      62000  ▲ 1.3%││
││ETH                      123.5  ▼ 1.3%││
││SOL                     0.5000  ▲ 3.0%││
│└──────────────────────────────────────┘│
│┌ Connections ─────────────────────────┐│
││● mcp connected (42 tools)            ││
││● rpc connected                       ││
││                                      ││
│└──────────────────────────────────────┘│
│┌ Activity (1) [ok:1 err:0] ───────────┐│
││00:00  OK  session > loaded           ││
││                                      ││
││                                      ││
││                                      ││
││                                      ││
│└──────────────────────────────────────┘│
│                                        │
│┌ Debug Metrics ───────────────────────┐│
││SMOOTH  FPS 60  TPS 60                ││
││draw 1.23ms  loop tick 0.50ms         ││
││drop 2  mem 12.5MB                    ││
││perf cpu 3.2%                         ││
│└──────────────────────────────────────┘│
│                                        │
│                                        │
│                                        │
│                                        │
└────────────────────────────────────────┘
)");
  // Only foregrounds appear here, so the OK badge reads "kk" for its black letters; its background
  // is checked in the activity test. The first portfolio row has the accent marker because it is
  // the selected one by default, and the second is dimmed.
  EXPECT_FRAME(frame_colours(frame, legend()), R"(
uAAAAA AAAAAA AAAAAA  A A A A A Auuuuuuuuu
u             m mmmmmmmmm m              u
u           AAAA mmmmm mmmmmmm           u
u                                        u
u                                        u
uuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuu
uuA AAA     nnnnnn nnnnnnnnn mmmmmmm    uu
uud nnnn   nnnnnnn n   nnnnn mmmmmmm    uu
uu                                      uu
uu                                      uu
uu                                      uu
uummmm  mmmmmm nnnnnnnnn                uu
uuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuu
u                                        u
uu mmmmmm uuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuu
uunnn                      mmmmm  O OOOOuu
uunnn                      mmmmm  E EEEEuu
uunnn                     mmmmmm  O OOOOuu
uuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuu
uu mmmmmmmmmmm uuuuuuuuuuuuuuuuuuuuuuuuuuu
uuO OOO OOOOOOOOO OOO OOOOOO            uu
uuO OOO OOOOOOOOO                       uu
uu                                      uu
uuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuu
uu mmmmmmmm mmm mmmmm mmmmmm uuuuuuuuuuuuu
uummmmm  kk  nnnnnnn n nnnnnn           uu
uu                                      uu
uu                                      uu
uu                                      uu
uu                                      uu
uuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuu
u                                        u
uu mmmmm mmmmmmm uuuuuuuuuuuuuuuuuuuuuuuuu
uuOOOOOO  mmm OO  mmm nn                uu
uummmm nnnnnn  mmmm mmmm nnnnnn         uu
uummmm n  mmm nnnnnn                    uu
uummmm nnn nnnn                         uu
uuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuu
u                                        u
u                                        u
u                                        u
u                                        u
uuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuu
)");
  // Nothing scrolls: no scrollbar, the eight sections and the parts the
  // mouse needs are where they were drawn.
  EXPECT_EQ(view.sidebar_scrollbar.width, 0);
  EXPECT_EQ(view.sidebar_max_scroll, 0);
  // An ASSERT, because the lines below index into the vector. The other tests rely on the same
  // order: 1 is the portfolio table, 3 the market, 4 the connections, 5 the activity and 7 the
  // metrics.
  ASSERT_EQ(view.sidebar_sections.size(), 8u);
  EXPECT_EQ(std::tie(view.sidebar_sections[1].y, view.sidebar_sections[1].height), std::make_tuple(5, 8));
  // The tab band is wider than its words: the 18 columns of "Spot Perps Predict" start at x 12,
  // and the band reaches 5 columns past them on both sides, from 7 to 34.
  EXPECT_EQ(std::tie(view.sidebar_tabs.x, view.sidebar_tabs.y, view.sidebar_tabs.width), std::make_tuple(7, 2, 28));
  // The row area leaves out the border and the total line. It has four rows although only two
  // assets exist, so the table keeps its height with few rows.
  EXPECT_EQ(std::tie(view.sidebar_portfolio_rows.y, view.sidebar_portfolio_rows.height), std::make_tuple(6, 4));
  EXPECT_EQ(std::tie(view.sidebar_market_rows.y, view.sidebar_market_rows.height), std::make_tuple(15, 3));
}

TEST(Sidebar, PerpsTabShowsANegativePnlInTheErrorColour) {
  App app = loaded_app();
  app.sidebar_tab = SidebarTab::Perps;
  app.perps_rows = {{"BTC/USDT:USDT (long)", "binance", 0.01, 2.5}, {"ETH (short)", "binance", 1.5, -3.25}};
  app.perps_total = 1234.5;
  // Moves the accent marker to the second row, which leaves the first one dimmed.
  app.portfolio_selection = 1;
  ViewState view;
  auto frame = draw_side(app, view, 43);
  // The exchange has no column on this tab. "BTC/USDT:USDT (long)" has 20 characters for 16
  // columns, so 13 of them stay and three dots follow.
  EXPECT_FRAME(area_text(frame, view.sidebar_sections[1]), R"(
┌──────────────────────────────────────┐
│● BTC/USDT:USDT...    0.010     2.50% │
│● ETH (short)         1.500    -3.25% │
│                                      │
│                                      │
│                                      │
│PERPS  Total: $1234.50                │
└──────────────────────────────────────┘
)");
  // The colour rows are counted from the top of the whole frame: the table starts at y 5, so its
  // first position is row 6.
  EXPECT_EQ(frame_colours(frame, legend()).at(6), "uud nnnnnnnnnnnnnnnn    nnnnn     OOOOO uu");
  // The selected row is marked in accent; the negative percentage is red.
  EXPECT_EQ(frame_colours(frame, legend()).at(7), "uuA AAA AAAAAAA         nnnnn    EEEEEE uu");
}

TEST(Sidebar, PortfolioTableStates) {
  struct Case {
    const char* name;
    std::function<void(App&)> set;
    std::string first_row;
  };
  // Each change is applied to a loaded app that already has two spot rows. That is why the loading
  // case must clear them to see the spinner, and why the error case proves that an error is shown
  // in place of existing rows.
  const std::vector<Case> cases = {
      {"predict", [](App& a) { a.sidebar_tab = SidebarTab::Predict; }, "│Coming soon"},
      {"spot loading", [](App& a) { a.spot_rows.clear(); a.spot_loading = true; }, "│⠋ Loading"},
      {"loading with rows shows the rows", [](App& a) { a.spot_loading = true; },
       "│● BTC     0.5000 $31000.00 binance"},
      {"spot error wins", [](App& a) { a.spot_error = "connection refused"; }, "│! connection refused"},
      {"perps error", [](App& a) { a.sidebar_tab = SidebarTab::Perps; a.perps_error = "timed out"; }, "│! timed out"},
  };
  for (const auto& c : cases) {
    // A fresh app for each case, so that a tab or an error set by one does not leak into the next.
    App app = loaded_app();
    c.set(app);
    ViewState view;
    auto frame = draw_side(app, view, 43);
    auto rows = area_text(frame, view.sidebar_sections[1]);
    // Cuts off the right border, found as the last "│", and then the padding before it. The left
    // border stays and is part of the expected text.
    std::string row = rows.at(1).substr(0, rows.at(1).rfind("│"));
    row.erase(row.find_last_not_of(' ') + 1);
    EXPECT_EQ(row, c.first_row) << c.name;
  }
}

TEST(Sidebar, MarketSectionLoadingNoDataAndFiveTickers) {
  App app = loaded_app();
  app.watchlist_tickers.clear();
  // Loading is visible only because the tickers were cleared first; the same empty list without
  // the flag then reads "No data".
  app.watchlist_loading = true;
  ViewState view;
  auto frame = draw_side(app, view, 43);
  EXPECT_EQ(area_text(frame, view.sidebar_sections[3]).at(1), "│              ⠋ Loading               │");
  app.watchlist_loading = false;
  frame = draw_side(app, view, 43);
  EXPECT_EQ(area_text(frame, view.sidebar_sections[3]).at(1), "│               No data                │");
  // Row 15 is the first one inside the market border, and x 17 is the "N" of "No data".
  EXPECT_EQ(frame.at(17, 15).style.fg, colors::kDimmed);

  // One ticker for each number of decimals, and two changes that round to zero. The arrow follows
  // the value before rounding: -0.04 still points down at 0.0%, while an exact 0 points up.
  app.watchlist_tickers = {{"BTC/USDT", 12345.678, 0},        {"ETH/USDT", 123.45, -1.26},
                           {"SOL/USDT", 0.5, 1.3},            {"PEPE/USDT", 0.001234, 12.04},
                           {"VERYLONGNAME/USDT", 2.5, -0.04}};
  // Two more tickers make the column 39 rows high. A frame of 43 has room for 37, so the taller
  // one is needed to keep the section unscrolled.
  frame = draw_side(app, view, 49);
  EXPECT_FRAME(area_text(frame, view.sidebar_sections[3]), R"(
┌ Market ──────────────────────────────┐
│BTC                      12346  ▲ 0.0%│
│ETH                      123.5  ▼ 1.3%│
│SOL                     0.5000  ▲ 1.3%│
│PEPE                  0.001234 ▲ 12.0%│
│VERY...                   2.50  ▼ 0.0%│
└──────────────────────────────────────┘
)");
  const auto colours = frame_colours(frame, legend());
  EXPECT_EQ(colours.at(16), "uunnn                      mmmmm  E EEEEuu");  // -1.26: red, bold arrow
  // Column 36 holds the first digit of the percentage, and column 2 below the first letter of the
  // name.
  EXPECT_EQ(frame.at(36, 16).style.flags & term::kBold, term::kBold);
  EXPECT_EQ(frame.at(2, 16).style.flags & term::kBold, term::kBold);
}

TEST(Sidebar, PriceDecimalsAndChangeArrow) {
  // From 10000 up there are no decimals, from 100 one, from 1 two, from 0.01 four, and below that
  // six. The value before rounding decides: 99.999 is under 100, so it gets two decimals and reads
  // "100.00" rather than "100.0".
  const std::vector<std::pair<double, std::string>> prices = {
      {12345.678, "12346"}, {10000, "10000"}, {9999.5, "9999.5"}, {123.45, "123.5"}, {100, "100.0"},
      {99.999, "100.00"},   {1, "1.00"},      {0.5, "0.5000"},     {0.01, "0.0100"},  {0.001234, "0.001234"}};
  for (const auto& [price, text] : prices) EXPECT_EQ(format_price(price), text) << price;
  // The arrow alone carries the sign; the number is printed without a minus.
  EXPECT_EQ(format_change(-1.26), "▼ 1.3%");
  EXPECT_EQ(format_change(0), "▲ 0.0%");
  EXPECT_EQ(format_change(1.3), "▲ 1.3%");
}

TEST(Sidebar, DotsCut) {
  // A text that fits is left whole. Otherwise the three dots count towards the space: 6 columns
  // keep 6 - 3 = 3 letters. With less than 3 columns only as many dots as fit remain, and with 0
  // nothing does.
  const std::vector<std::tuple<std::string, int, std::string>> cases = {
      {"binance", 7, "binance"}, {"binance", 6, "bin..."}, {"binance", 4, "b..."},
      {"binance", 3, "..."},     {"binance", 1, "."},      {"binance", 0, ""}};
  for (const auto& [text, space, cut] : cases) EXPECT_EQ(cut_dots(text, space), cut) << space;
}

TEST(Sidebar, ConnectionsBothWays) {
  App app = loaded_app();
  ViewState view;
  auto frame = draw_side(app, view, 43);
  auto rows = area_text(frame, view.sidebar_sections[4]);
  EXPECT_EQ(rows.at(1), "│● mcp connected (42 tools)            │");
  EXPECT_EQ(rows.at(2), "│● rpc connected                       │");
  // Row 21 is the rpc line, the second inside the border, and x 2 is its dot.
  EXPECT_EQ(frame.at(2, 21).style.fg, theme_color(Role::Ok, 0));
  app.mcp_connected = false;
  app.rpc_connected = false;
  frame = draw_side(app, view, 43);
  rows = area_text(frame, view.sidebar_sections[4]);
  EXPECT_EQ(rows.at(1), "│○ mcp disconnected                    │");
  EXPECT_EQ(rows.at(2), "│○ rpc disconnected                    │");
  EXPECT_EQ(frame.at(2, 21).style.fg, theme_color(Role::Error, 0));
  // The third row stays reserved while there is nothing to report, so the sections below do not
  // move when the order log warning appears in it.
  EXPECT_EQ(rows.at(3), "│                                      │");

  // An order log the core cannot write is in sight under the connections.
  app.order_log_unavailable = true;
  frame = draw_side(app, view, 43);
  rows = area_text(frame, view.sidebar_sections[4]);
  EXPECT_EQ(rows.at(3), "│○ order log unavailable               │");
}

TEST(Sidebar, ActivityLogCountsAndShowsTheNewestEntries) {
  App app = loaded_app();
  // The loaded app comes with one log line, which would spoil both the empty state and the counts
  // below.
  app.logs.clear();
  ViewState view;
  auto frame = draw_side(app, view, 43);
  EXPECT_FRAME(area_text(frame, view.sidebar_sections[5]), R"(
┌ Activity ────────────────────────────┐
│No activity yet                       │
│                                      │
│                                      │
│                                      │
│                                      │
└──────────────────────────────────────┘
)");
  // Twelve entries for five rows, so the last call, the warning and the three errors remain, the
  // oldest of them on top. The title counts the whole log: its 12 includes the warning, which has
  // no count of its own next to ok:8 and err:3.
  for (int i = 0; i < 8; ++i) app.push_log(LogLevel::Ok, "tools > get_ticker call " + std::to_string(i));
  app.push_log(LogLevel::Warn, "provider > switching model/provider...");
  for (int i = 0; i < 3; ++i) app.push_log(LogLevel::Error, "portfolio.getSpot > " + std::to_string(i) + "ms");
  frame = draw_side(app, view, 43);
  EXPECT_FRAME(area_text(frame, view.sidebar_sections[5]), R"(
┌ Activity (12) [ok:8 err:3] ──────────┐
│00:00  OK  tools > get_ticker call 7  │
│00:00  WRN  provider > switching mod..│
│00:00  ERR  portfolio.getSpot > 0ms   │
│00:00  ERR  portfolio.getSpot > 1ms   │
│00:00  ERR  portfolio.getSpot > 2ms   │
└──────────────────────────────────────┘
)");
  // Badges in black on their level's colour; the source before " > " bold.
  const int y = view.sidebar_sections[5].y + 2;
  EXPECT_EQ(frame.at(9, y).style, (term::Style{colors::kBlack, theme_color(Role::Warn, 0), term::kBold}));
  // The source "provider" covers columns 14 to 21, so 22 is the first cell after it and no longer
  // bold.
  EXPECT_EQ(frame.at(14, y).style.flags & term::kBold, term::kBold);
  EXPECT_EQ(frame.at(22, y).style.flags & term::kBold, 0);
  EXPECT_EQ(frame.at(9, y - 1).style.bg, theme_color(Role::Ok, 0));
  EXPECT_EQ(frame.at(9, y + 1).style.bg, theme_color(Role::Error, 0));
}

TEST(Sidebar, DebugMetricsStateWord) {
  struct Case {
    std::uint32_t fps, tps;
    std::string first_line;
    Role word_role, fps_role;
  };
  // The word depends on both rates, but in these cases its colour goes with the TPS and the colour
  // of the FPS number with the FPS. The two middle cases tell them apart: both say OK, one in the
  // ok colour and the other in the warning colour.
  const std::vector<Case> cases = {
      {60, 60, "│SMOOTH  FPS 60  TPS 60", Role::Ok, Role::Ok},
      {40, 60, "│OK  FPS 40  TPS 60", Role::Ok, Role::Warn},
      {60, 45, "│OK  FPS 60  TPS 45", Role::Warn, Role::Ok},
      {20, 29, "│LAG  FPS 20  TPS 29", Role::Error, Role::Error},
  };
  for (const auto& c : cases) {
    App app = loaded_app();
    app.metrics.fps = c.fps;
    app.metrics.tps = c.tps;
    ViewState view;
    auto frame = draw_side(app, view, 43);
    const auto rows = area_text(frame, view.sidebar_sections[7]);
    // Keeps the row up to the first double space after "TPS", which is where the padding begins;
    // the value itself follows a single space.
    EXPECT_EQ(rows.at(1).substr(0, rows.at(1).find("  ", rows.at(1).find("TPS"))), c.first_line) << c.tps;
    const int y = view.sidebar_sections[7].y + 1;
    EXPECT_EQ(frame.at(2, y).style.fg, theme_color(c.word_role, 0)) << c.tps;
    // The row starts with the border "│" (three bytes, one column).
    const int fps_x = view.sidebar_sections[7].x + static_cast<int>(rows.at(1).find("FPS ")) - 2 + 4;
    EXPECT_EQ(frame.at(fps_x, y).style.fg, theme_color(c.fps_role, 0)) << c.fps;
  }
}

TEST(Sidebar, ScrolledColumnClipsSectionsAndShowsTheScrollbar) {
  App app = loaded_app();
  // Skips six rows of the column, so what stood at y 7 of the unscrolled frame, the USDT row, now
  // comes first.
  app.sidebar_scroll = 6;  // inside the portfolio table
  ViewState view;
  auto frame = draw_side(app, view, 24);  // 18 rows for 37
  // The 24 rows less two borders and four free rows show 18, so the column can move by 37 - 18 =
  // 19.
  EXPECT_EQ(view.sidebar_max_scroll, 19);
  // The scrollbar takes a column from the sections: they are 39 wide instead of 40, and their
  // right-aligned values move one column to the left.
  EXPECT_FRAME(frame_text(frame), R"(
┌ZARNO AGENTS v0.7.7  ● ○ ○ ○ ○ ○────────┐
││● USDT   25.0000 $   25.00 binance   │▲│
││                                     │ │
││                                     │ │
││                                     │ │
││SPOT  Total: $31025.00               │┃│
│└─────────────────────────────────────┘┃│
│                                       ┃│
│┌ Market ─────────────────────────────┐┃│
││BTC                     62000  ▲ 1.3%│┃│
││ETH                     123.5  ▼ 1.3%│┃│
││SOL                    0.5000  ▲ 3.0%│┃│
│└─────────────────────────────────────┘ │
│┌ Connections ────────────────────────┐ │
││● mcp connected (42 tools)           │ │
││● rpc connected                      │ │
││                                     │ │
│└─────────────────────────────────────┘ │
│                                       ▼│
│                                        │
│                                        │
│                                        │
│                                        │
└────────────────────────────────────────┘
)");
  // The title and tabs are not wholly visible: not drawn, no tab band for
  // the mouse; the table shows its visible rows without its top border.
  EXPECT_EQ(view.sidebar_sections[0].height, 0);
  EXPECT_EQ(view.sidebar_tabs.width, 0);
  EXPECT_EQ(std::tie(view.sidebar_scrollbar.x, view.sidebar_scrollbar.y, view.sidebar_scrollbar.height),
            std::make_tuple(40, 1, 18));
  // Row 5 is the first cell of the scrollbar's thumb.
  EXPECT_EQ(frame.at(40, 5).style.fg, theme_color(Role::Accent, 0));

  // A scroll beyond the end is taken as the largest.
  app.sidebar_scroll = 500;
  frame = draw_side(app, view, 24);
  // At the largest offset of 19 the last of the 37 rows lands on y 18, the last visible one. It is
  // the bottom border of the metrics; the 39 columns leave out the scrollbar.
  EXPECT_EQ(area_text(frame, term::Rect{1, 18, 39, 1}).at(0), "└─────────────────────────────────────┘");
}

TEST(Sidebar, FocusedSidebarHasTheAccentBorderAndSelectsTheWatchlistRow) {
  App app = loaded_app();
  // The sidebar counts as focused when the input is not.
  app.input_focused = false;
  app.watchlist_selection = 1;
  app.theme = 2;
  ViewState view;
  auto frame = draw_side(app, view, 43);
  EXPECT_EQ(frame.at(0, 10).style.fg, theme_color(Role::Accent, 2));
  EXPECT_EQ(frame.at(41, 42).style.fg, theme_color(Role::Accent, 2));
  // The highlight covers the full inner width of the row, blanks included. Index 1 is the second
  // ticker, at y 16, and the row above it checks that nothing spills over.
  for (int x = 2; x < 40; ++x) {
    EXPECT_EQ(frame.at(x, 16).style.bg, colors::kRowHighlight) << x;  // ETH
    EXPECT_EQ(frame.at(x, 15).style.bg, colors::kBackground) << x;
  }
  // The selection index is left at 1, so the missing highlight comes from the focus alone.
  app.input_focused = true;
  frame = draw_side(app, view, 43);
  EXPECT_EQ(frame.at(0, 10).style.fg, colors::kBorder);
  EXPECT_EQ(frame.at(5, 16).style.bg, colors::kBackground);  // no selection without the focus
}

TEST(Sidebar, TitleDotsBounceWithTheSpinnerFrame) {
  App app = loaded_app();
  ViewState view;
  // The lit dot goes from the first at frame 0 to the sixth at 5 and is back at 10. The cycle is
  // longer than ten frames: 12 lights the second dot, where a cycle of ten would light the third.
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "● ○ ○ ○ ○ ○"}, {5, "○ ○ ○ ○ ○ ●"}, {6, "○ ○ ○ ○ ● ○"}, {10, "● ○ ○ ○ ○ ○"}, {12, "○ ● ○ ○ ○ ○"}};
  for (const auto& [spin, dots] : cases) {
    app.spinner_frame = static_cast<std::uint8_t>(spin);
    auto frame = draw_side(app, view, 43);
    // The border line starts right after the dots, so cutting at the first "─" leaves the title
    // and the dots.
    EXPECT_EQ(frame_text(frame)[0].substr(0, frame_text(frame)[0].find("─")), "┌ZARNO AGENTS v0.7.7  " + dots) << spin;
  }
}

// A core whose Binance account is simulated says so in the spot portfolio;
// the title then carries PAPER on a warning badge, and loses it when a later
// answer no longer does.
TEST(Sidebar, TitleSaysPaperWhileTheAccountIsSimulated) {
  App app = loaded_app();
  ViewState view;
  wire::PortfolioResponse spot;
  spot.total_usd = 10000;
  spot.assets.push_back(wire::AssetBalance{"USDT", 10000, 10000, "", std::string("binance"), std::nullopt});
  spot.paper_trading = {"binance"};
  // Goes through the code that takes over a portfolio answer instead of setting the app's fields,
  // so the step from the answer to the title is tested too.
  apply_spot(app, spot);
  auto frame = draw_side(app, view, 43);
  const std::string title = frame_text(frame)[0];
  EXPECT_EQ(title.substr(0, title.find("─")), "┌ZARNO AGENTS v0.7.7  PAPER  ● ○ ○ ○ ○ ○") << title;
  // One column for the corner and 20 for the title with its blank give x 21. The badge is 7 cells
  // wide, from 21 to 27, because PAPER has a coloured blank on both sides.
  const int badge = 1 + static_cast<int>(std::string_view("ZARNO AGENTS v0.7.7 ").size());
  for (int x = badge; x < badge + 7; ++x) {
    EXPECT_EQ(frame.at(x, 0).style.bg, widgets::theme_color(widgets::Role::Warn, app.theme)) << x;
    EXPECT_EQ(frame.at(x, 0).style.fg, colors::kBlack) << x;
  }
  EXPECT_NE(frame.at(badge - 1, 0).style.bg, widgets::theme_color(widgets::Role::Warn, app.theme));

  spot.paper_trading.clear();
  // The same view and app are used again, so this proves that an answer without the mark takes it
  // back.
  apply_spot(app, spot);
  frame = draw_side(app, view, 43);
  EXPECT_EQ(frame_text(frame)[0].find("PAPER"), std::string::npos) << frame_text(frame)[0];
}

TEST(Sidebar, HiddenSidebarLeavesNoRectangles) {
  App app = loaded_app();
  ViewState view;
  // The first draw fills the rectangles. Without it the checks below would pass on a new view even
  // if hiding the sidebar cleared nothing, and old rectangles would still react to the mouse.
  draw(app, view, 120, 45);
  EXPECT_EQ(view.sidebar_sections.size(), 8u);
  EXPECT_GT(view.sidebar_tabs.width, 0);
  app.sidebar_visible = false;
  auto frame = draw(app, view, 120, 45);
  EXPECT_EQ(view.sidebar_rect.width, 0);
  EXPECT_TRUE(view.sidebar_sections.empty());
  EXPECT_EQ(view.sidebar_tabs.width, 0);
  EXPECT_EQ(view.sidebar_market_rows.width, 0);
  for (const auto& row : frame_text(frame)) EXPECT_EQ(row.find("ZARNO AGENTS"), std::string::npos);
}

}  // namespace
}  // namespace zarno::tui::view::testing
