/*
 * Draws the sidebar in two passes: the sections are painted at full height into a scratch buffer,
 * then the rows inside the scroll window are copied into the panel on the frame. The section
 * heights fix both the scratch size and each section's place, so the height list, the section
 * indices and the whole-only table must keep the same order. Drawing also records in the view
 * state where things landed, moved from scratch to frame coordinates, and that record must match
 * what was copied.
 */
#include "tui/view/sidebar.hpp"

#include <algorithm>

#include "tui/app/version.hpp"
#include "tui/view/sidebar_rows.hpp"
#include "tui/view/transcript.hpp"
#include "widgets/render.hpp"
#include "widgets/theme.hpp"

namespace zarno::tui::view {

using term::Rect;
using widgets::Role;
using widgets::Style;
using widgets::theme_color;
namespace colors = widgets::colors;

namespace {

constexpr const char* kTitle = "ZARNO AGENTS v" ZARNO_VERSION_TEXT "  ";
// The dot walks right and back again. The first and last entries are equal, so it rests two frames
// at the left end when the index wraps.
constexpr const char* kDots[11] = {"● ○ ○ ○ ○ ○", "○ ● ○ ○ ○ ○", "○ ○ ● ○ ○ ○", "○ ○ ○ ● ○ ○",
                                   "○ ○ ○ ○ ● ○", "○ ○ ○ ○ ○ ●", "○ ○ ○ ○ ● ○", "○ ○ ○ ● ○ ○",
                                   "○ ○ ● ○ ○ ○", "○ ● ○ ○ ○ ○", "● ○ ○ ○ ○ ○"};
constexpr int kTabBandWidth = 28;
// Must equal the number of heights returned by sidebar_section_heights and the entries of
// kWholeOnly, since one index runs through all three. Sections 2 and 6 are one-row gaps that
// nothing draws into.
constexpr int kSectionCount = 8;
// Sections drawn only when wholly visible.
constexpr bool kWholeOnly[kSectionCount] = {true, false, false, false, true, true, false, true};

Style fg(term::Rgb c, std::uint16_t flags = 0) { return Style{c, std::nullopt, flags}; }
Style muted_bold() { return fg(colors::kMuted, term::kBold); }

// A section's rows before they came: the core is still starting, or they
// are on their way.
widgets::Line waiting_line(const App& app) {
  // The link state picks the word: while the core is connecting no request can be the reason for
  // the wait, so "Loading" is kept for every other state.
  return widgets::Line(std::string(spinner_glyph(app.spinner_frame)) +
                           (app.core_link == CoreLink::Connecting ? " Connecting" : " Loading"),
                       fg(colors::kMuted));
}

widgets::Block section_block(std::string_view title) {
  widgets::Block b;
  b.border_style = fg(colors::kBorder);
  b.background = Style{std::nullopt, colors::kBackground, 0};
  if (!title.empty()) b.title = widgets::Line(title, muted_bold());
  return b;
}

// A line wider than the row starts at its left edge and is limited to the row's width. When the
// spare columns are odd, the extra one falls on the right.
void centred(term::Buffer& buf, const Rect& row, const widgets::Line& line) {
  const int w = std::min(line.width(), row.width);
  widgets::render_line(buf, row.x + (row.width - w) / 2, row.y, w, line);
}

// Predict has no rows of its own and would get the spot rows here, so callers test for Predict
// before they use the result.
const std::vector<PortfolioRow>& tab_rows(const App& app) {
  return app.sidebar_tab == SidebarTab::Perps ? app.perps_rows : app.spot_rows;
}

// Where the parts of the column were drawn in the scratch buffer.
struct Parts {
  // These stay in scratch coordinates until draw_sidebar passes them through visible_part.
  Rect tabs, portfolio_rows, market_rows;
};

void draw_title_and_tabs(term::Buffer& buf, const App& app, const Rect& area, Parts& parts) {
  centred(buf, Rect{area.x, area.y, area.width, 1}, widgets::Line("─ Portfolio ─", muted_bold()));
  const int band_width = std::min(kTabBandWidth, area.width);
  // The band is wider than the tab names, which take 18 columns, and is centred by itself: in a
  // column 39 wide it starts at (39 - 28) / 2 = 5. It is the rectangle that is later stored as the
  // tab area.
  parts.tabs = Rect{area.x + (area.width - band_width) / 2, area.y + 1, band_width, 1};
  widgets::Line tabs;
  const std::pair<const char*, SidebarTab> kTabs[] = {
      {"Spot", SidebarTab::Spot}, {"Perps", SidebarTab::Perps}, {"Predict", SidebarTab::Predict}};
  for (const auto& [name, tab] : kTabs) {
    if (!tabs.spans.empty()) tabs.push(" ");
    const bool on = app.sidebar_tab == tab;
    tabs.push(name, on ? fg(theme_color(Role::Accent, app.theme), term::kBold) : fg(colors::kMuted));
  }
  centred(buf, parts.tabs, tabs);
}

// The section holds the rows, then an empty row and the total on the last inner row. An error
// hides the rows and the total, even when older rows are still held.
void draw_portfolio(term::Buffer& buf, const App& app, const Rect& area, Parts& parts) {
  auto block = section_block("");
  block.render(buf, area);
  const Rect inner = block.inner(area);
  // Two inner rows are kept back for the gap and the total. This is set before the early returns,
  // so the area is also reported when only a message is drawn.
  parts.portfolio_rows = Rect{inner.x, inner.y, inner.width, std::max(0, inner.height - 2)};
  if (inner.width <= 0 || inner.height <= 0) return;
  if (app.sidebar_tab == SidebarTab::Predict) {
    widgets::render_line(buf, inner.x, inner.y, inner.width, widgets::Line("Coming soon", fg(colors::kMuted)));
    return;
  }
  const bool spot = app.sidebar_tab == SidebarTab::Spot;
  const auto& error = spot ? app.spot_error : app.perps_error;
  const bool loading = spot ? app.spot_loading : app.perps_loading;
  const auto& rows = tab_rows(app);
  if (error) {
    widgets::render_line(buf, inner.x, inner.y, inner.width,
                         widgets::Line(cut_dots("! " + *error, inner.width), fg(theme_color(Role::Error, app.theme))));
    return;
  }
  // The waiting line needs an empty table: during a refresh the rows already held stay on screen
  // instead of flickering away.
  if (loading && rows.empty()) {
    widgets::render_line(buf, inner.x, inner.y, inner.width, waiting_line(app));
    return;
  }
  const int shown = parts.portfolio_rows.height;
  for (int i = 0; i < shown; ++i) {
    // The table's own scroll picks the first row; it is separate from the scroll of the whole
    // column, which is applied when the scratch buffer is copied.
    const std::size_t index = app.portfolio_scroll + static_cast<std::size_t>(i);
    if (index >= rows.size()) break;
    const bool selected = index == app.portfolio_selection;
    auto line = spot ? spot_row(rows[index], inner.width, selected, app.theme)
                     : perps_row(rows[index], inner.width, selected, app.theme);
    widgets::render_line(buf, inner.x, inner.y + i, inner.width, line);
  }
  widgets::Line total(spot ? "SPOT  Total: " : "PERPS  Total: ", fg(colors::kMuted));
  total.push("$" + fixed(spot ? app.spot_total_usd : app.perps_total, 2), fg(colors::kText, term::kBold));
  widgets::render_line(buf, inner.x, inner.y + inner.height - 1, inner.width, total);
}

void draw_market(term::Buffer& buf, const App& app, const Rect& area, Parts& parts) {
  auto block = section_block(" Market ");
  block.render(buf, area);
  const Rect inner = block.inner(area);
  parts.market_rows = inner;
  if (inner.width <= 0 || inner.height <= 0) return;
  if (app.watchlist_tickers.empty()) {
    const widgets::Line text = app.watchlist_loading ? waiting_line(app) : widgets::Line("No data", fg(colors::kDimmed));
    centred(buf, Rect{inner.x, inner.y, inner.width, 1}, text);
    return;
  }
  for (int i = 0; i < inner.height && static_cast<std::size_t>(i) < app.watchlist_tickers.size(); ++i) {
    const Rect row{inner.x, inner.y + i, inner.width, 1};
    // The selection is marked only while the input box lacks the focus, and the fill spans the
    // full row, not just the text.
    if (!app.input_focused && static_cast<std::size_t>(i) == app.watchlist_selection)
      buf.fill(row, Style{std::nullopt, colors::kRowHighlight, 0});
    widgets::render_line(buf, row.x, row.y, row.width,
                         market_row(app.watchlist_tickers[static_cast<std::size_t>(i)], inner.width, app.theme));
  }
}

void draw_connections(term::Buffer& buf, const App& app, const Rect& area) {
  if (area.height < 3 || area.width < 8) return;
  auto block = section_block(" Connections ");
  block.render(buf, area);
  const Rect inner = block.inner(area);
  const Style ok = fg(theme_color(Role::Ok, app.theme));
  const Style bad = fg(theme_color(Role::Error, app.theme));
  widgets::Line mcp = app.mcp_connected
                          ? widgets::Line("● mcp connected (" + std::to_string(app.tools_count) + " tools)", ok)
                          : widgets::Line("○ mcp disconnected", bad);
  // The order of the tests matters: a live rpc connection wins over whatever the core link says,
  // and only then do connecting and failed replace the plain disconnected text.
  widgets::Line rpc = app.rpc_connected                      ? widgets::Line("● rpc connected", ok)
                      : app.core_link == CoreLink::Connecting ? widgets::Line("◌ rpc connecting", fg(colors::kMuted))
                      : app.core_link == CoreLink::Failed     ? widgets::Line("○ core not running", bad)
                                                              : widgets::Line("○ rpc disconnected", bad);
  widgets::render_line(buf, inner.x, inner.y, inner.width, mcp);
  if (inner.height > 1) widgets::render_line(buf, inner.x, inner.y + 1, inner.width, rpc);
  if (inner.height > 2 && app.order_log_unavailable) {
    widgets::render_line(buf, inner.x, inner.y + 2, inner.width, widgets::Line("○ order log unavailable", bad));
  }
}

void draw_activity(term::Buffer& buf, const App& app, const Rect& area) {
  // Warnings get no count of their own but are part of the total: 5 entries with 3 ok and 1 error
  // read "(5) [ok:3 err:1]".
  std::size_t ok = 0, err = 0;
  for (const auto& e : app.logs) {
    if (e.level == LogLevel::Ok) ++ok;
    if (e.level == LogLevel::Error) ++err;
  }
  const std::string title = app.logs.empty() ? " Activity "
                                             : " Activity (" + std::to_string(app.logs.size()) + ") [ok:" +
                                                   std::to_string(ok) + " err:" + std::to_string(err) + "] ";
  auto block = section_block(title);
  block.render(buf, area);
  const Rect inner = block.inner(area);
  if (inner.width <= 0 || inner.height <= 0) return;
  if (app.logs.empty()) {
    widgets::render_line(buf, inner.x, inner.y, inner.width, widgets::Line("No activity yet", fg(colors::kDimmed)));
    return;
  }
  const std::size_t shown = std::min(app.logs.size(), static_cast<std::size_t>(inner.height));
  // The newest entries are kept, with the latest at the bottom: 12 entries in 5 rows start at
  // index 7 and end at 11.
  const std::size_t first = app.logs.size() - shown;
  for (std::size_t i = 0; i < shown; ++i) {
    const LogEntry& e = app.logs[first + i];
    const Role role = e.level == LogLevel::Ok ? Role::Ok : e.level == LogLevel::Warn ? Role::Warn : Role::Error;
    const char* badge = e.level == LogLevel::Ok ? " OK " : e.level == LogLevel::Warn ? " WRN " : " ERR ";
    widgets::Line line(e.time, fg(colors::kMuted));
    line.push(" ");
    line.push(badge, Style{colors::kBlack, theme_color(role, app.theme), term::kBold});
    line.push(" ");
    const std::string text = cut_dots(e.text, std::max(0, inner.width - 11));
    // The text before the first " > " is bold, and the separator goes with the plain rest: "buy >
    // filled" gives a bold "buy". The search runs on the cut text, so a separator lost in the cut
    // leaves the whole line plain.
    const auto split = text.find(" > ");
    if (split == std::string::npos) {
      line.push(text, fg(colors::kText));
    } else {
      line.push(text.substr(0, split), fg(colors::kText, term::kBold));
      line.push(text.substr(split), fg(colors::kText));
    }
    widgets::render_line(buf, inner.x, inner.y + static_cast<int>(i), inner.width, line);
  }
}

// Below 30 is an error, 30 to 49 a warning, 50 and up is ok. The metrics use the same limits for
// their state word.
Role rate_role(std::uint32_t rate) { return rate < 30 ? Role::Error : rate < 50 ? Role::Warn : Role::Ok; }

void draw_metrics(term::Buffer& buf, const App& app, const Rect& area) {
  auto block = section_block(" Debug Metrics ");
  block.render(buf, area);
  const Rect inner = block.inner(area);
  if (inner.width <= 0 || inner.height <= 0) return;
  const Metrics& m = app.metrics;
  // A low tps alone gives LAG, while SMOOTH needs both rates at 50 or more. The word's colour
  // follows tps only: tps 60 with fps 40 shows "OK" in the ok colour beside an fps number in the
  // warning colour.
  const char* state = m.tps < 30 ? "LAG" : (m.tps >= 50 && m.fps >= 50) ? "SMOOTH" : "OK";
  const Style label = fg(colors::kMuted);
  const Style value = fg(colors::kText);
  std::vector<widgets::Line> lines(4);
  lines[0].push(state, fg(theme_color(rate_role(m.tps), app.theme), term::kBold));
  lines[0].push("  FPS ", label).push(std::to_string(m.fps), fg(theme_color(rate_role(m.fps), app.theme)));
  lines[0].push("  TPS ", label).push(std::to_string(m.tps), value);
  lines[1].push("draw ", label).push(fixed(m.avg_draw_ms, 2) + "ms", value);
  lines[1].push("  loop tick ", label).push(fixed(m.avg_loop_ms, 2) + "ms", value);
  lines[2].push("drop ", label).push(std::to_string(m.dropped_frames), value);
  lines[2].push("  mem ", label).push(fixed(static_cast<double>(m.memory_bytes) / 1048576.0, 1) + "MB", value);
  lines[3].push("perf ", label).push("cpu " + fixed(m.cpu_percent, 1) + "%", value);
  for (int i = 0; i < inner.height && i < 4; ++i) widgets::render_line(buf, inner.x, inner.y + i, inner.width, lines[i]);
}

// The part of `r` (scratch coordinates) inside rows [top, top + rows),
// moved to the frame.
Rect visible_part(const Rect& r, int top, int rows, int dx, int dy) {
  // Takes the overlap of two row ranges, then shifts it. A rectangle at row 2 with 10 rows, seen
  // through top 5 and 20 rows with dy 3, keeps rows 5 to 11 and lands at row 3 with height 7. No
  // overlap gives an empty rectangle.
  const int from = std::max(r.y, top), to = std::min(r.y + r.height, top + rows);
  if (to <= from || r.width <= 0) return Rect{};
  return Rect{r.x + dx, from - top + dy, r.width, to - from};
}

}  // namespace

std::vector<int> sidebar_section_heights(const App& app) {
  const int r = std::max(kPortfolioMinRows, app.sidebar_tab == SidebarTab::Predict
                                                ? 0
                                                : static_cast<int>(tab_rows(app).size()));
  const int t = std::max(kMarketMinRows, static_cast<int>(app.watchlist_tickers.size()));
  // The added rows are borders, plus the gap and the total for the portfolio. With 6 spot rows and
  // 2 tickers the heights are 4, 10, 1, 5, 5, 7, 1 and 6, in all 39.
  return {4, r + 4, 1, t + 2, 5, 7, 1, 6};
}

void draw_sidebar(term::Buffer& frame, const App& app, const Rect& area, ViewState& view) {
  // The record is emptied before the early returns, so a panel too small to draw leaves no
  // rectangles from an earlier frame for the mouse to hit.
  view.sidebar_sections.clear();
  view.sidebar_tabs = view.sidebar_portfolio_rows = view.sidebar_market_rows = view.sidebar_scrollbar = Rect{};
  view.sidebar_max_scroll = 0;

  widgets::Block panel;
  panel.border_style = fg(app.input_focused ? colors::kBorder : theme_color(Role::Accent, app.theme));
  panel.background = Style{std::nullopt, colors::kBackground, 0};
  const Style title_style = fg(theme_color(Role::Accent, app.theme), term::kBold);
  if (app.paper_trading) {
    // "ZARNO AGENTS v0.7.7  PAPER  ● ○ ..." with PAPER on a warning badge.
    panel.title = widgets::Line(std::string(kTitle).substr(0, std::string_view(kTitle).size() - 1), title_style);
    panel.title.push(" PAPER ", Style{colors::kBlack, theme_color(Role::Warn, app.theme), term::kBold});
    panel.title.push(" ", title_style);
  } else {
    panel.title = widgets::Line(kTitle, title_style);
  }
  panel.title.push(kDots[app.spinner_frame % 11], title_style);
  panel.render(frame, area);
  const Rect inner = panel.inner(area);
  // The last four inner rows are never given to the sections and keep the panel's background.
  const int available = inner.height - 4;
  if (inner.width <= 0 || available <= 0) return;

  const auto heights = sidebar_section_heights(app);
  int total = 0;
  for (int h : heights) total += h;
  const bool scrolls = total > available;
  const int largest = scrolls ? total - available : 0;
  // The stored scroll may be too large after the rows shrink or the window grows, so it is limited
  // for this frame without changing the app: 39 rows in 30 give a largest scroll of 9.
  const int scroll = std::min<int>(app.sidebar_scroll, largest);
  view.sidebar_max_scroll = static_cast<std::uint16_t>(std::min(largest, 0xFFFF));
  // The scrollbar takes its column from the sections only when it is needed, so they are one
  // column narrower while the column scrolls.
  const int width = scrolls ? inner.width - 1 : inner.width;
  if (width <= 0) return;

  // The whole column is drawn into a scratch buffer, then the visible rows
  // are copied into the frame.
  term::Buffer column(width, total);
  column.fill(column.area(), Style{std::nullopt, colors::kBackground, 0});
  std::vector<Rect> sections;
  // y must advance before i does. In the other order each section would be placed by the next
  // one's height, and the last step would read past the end of the list.
  for (int i = 0, y = 0; i < kSectionCount; y += heights[static_cast<std::size_t>(i)], ++i)
    sections.push_back(Rect{0, y, width, heights[static_cast<std::size_t>(i)]});
  Parts parts;
  draw_title_and_tabs(column, app, sections[0], parts);
  draw_portfolio(column, app, sections[1], parts);
  draw_market(column, app, sections[3], parts);
  draw_connections(column, app, sections[4]);
  draw_activity(column, app, sections[5]);
  draw_metrics(column, app, sections[7]);

  for (int i = 0; i < kSectionCount; ++i) {
    const Rect& s = sections[static_cast<std::size_t>(i)];
    // With scroll 9 and 30 rows available the window is rows 9 to 38: metrics at rows 33 to 38
    // count as whole, the title at rows 0 to 3 does not.
    const bool whole = s.y >= scroll && s.y + s.height <= scroll + available;
    if (kWholeOnly[i] && !whole) {
      // An empty rectangle holds the skipped section's place, so the index in the view state
      // remains the section's number.
      view.sidebar_sections.push_back(Rect{});
      continue;
    }
    const Rect shown = visible_part(s, scroll, available, inner.x, inner.y);
    view.sidebar_sections.push_back(shown);
    // The source row undoes the shift made by visible_part: the row inside the panel plus the
    // scroll. Sections start at scratch column 0, so x needs no shift.
    for (int y = 0; y < shown.height; ++y)
      for (int x = 0; x < shown.width; ++x) frame.at(shown.x + x, shown.y + y) = column.at(x, shown.y - inner.y + scroll + y);
  }
  // The tab row can lie inside the window while its section is skipped: at scroll 1 the title row
  // is gone but row 1 is not. Without this the undrawn tabs would still be reported.
  if (!view.sidebar_sections[0].height) parts.tabs = Rect{};
  view.sidebar_tabs = parts.tabs.width ? visible_part(parts.tabs, scroll, available, inner.x, inner.y) : Rect{};
  view.sidebar_portfolio_rows = visible_part(parts.portfolio_rows, scroll, available, inner.x, inner.y);
  view.sidebar_market_rows = visible_part(parts.market_rows, scroll, available, inner.x, inner.y);

  if (scrolls) {
    view.sidebar_scrollbar = Rect{inner.x + width, inner.y, 1, available};
    widgets::render_scrollbar(frame, view.sidebar_scrollbar, total, available, scroll,
                              fg(theme_color(Role::Accent, app.theme)), fg(colors::kMuted));
  }
}

}  // namespace zarno::tui::view
