/*
 * Builds the text of the picker or the symbol input from the app's state, then fits a centred box
 * around it and draws it. The line builders know only the inner width; draw_watchlist_overlay
 * measures their result, limits the height and decides which lines are shown. It depends on their
 * fixed order, with four head lines first and two tail lines last, so a line added to either
 * builder changes the scrolling or the cursor's row. The app is only read, and what was drawn is
 * reported through the view.
 */
#include "tui/view/watchlist_overlays.hpp"

#include <algorithm>

#include "tui/view/sidebar_rows.hpp"
#include "widgets/render.hpp"
#include "widgets/theme.hpp"

namespace zarno::tui::view {

using widgets::Line;
using widgets::Role;
using widgets::Style;
using widgets::theme_color;
namespace colors = widgets::colors;

namespace {

constexpr int kInnerWidth = 37;
// Includes the border, so 10 rows remain inside.
constexpr int kPickerHeightCap = 12;
constexpr int kPickerHead = 4;  // header, separator, prompt, separator
constexpr int kTail = 2;        // separator, hint line

Style fg(term::Rgb c, std::uint16_t flags = 0) { return Style{c, std::nullopt, flags}; }

Line header(int theme) {
  Line l;
  l.push(" ★ ", fg(theme_color(Role::Accent, theme), term::kBold));
  l.push(" Watchlist", fg(colors::kText, term::kBold));
  return l;
}

Line separator(int width) {
  std::string run;
  for (int i = 0; i < width; ++i) run += "─";
  return Line(run, fg(colors::kBorder));
}

Line hints(const std::vector<std::pair<std::string, std::string>>& pairs, int theme) {
  Line l;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    l.push(pairs[i].first + " ", fg(theme_color(Role::Accent, theme)));
    l.push(pairs[i].second + (i + 1 < pairs.size() ? "  " : ""), fg(colors::kMuted));
  }
  return l;
}

// The 2 columns are the border: a frame of 30 columns gives 28, and one narrower than 2 gives 0.
int inner_width_for(const term::Buffer& frame) { return std::max(0, std::min(kInnerWidth, frame.width() - 2)); }

// Counts characters rather than bytes. next_utf8_char moves `i` forward itself, so the loop header
// has no step for it.
std::size_t char_length(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) term::next_utf8_char(s, i);
  return n;
}

// Walks from the start, because characters differ in byte length, and cuts between characters. A
// range past the end gives a shorter or empty string.
std::string char_slice(std::string_view s, std::size_t from, std::size_t count) {
  std::size_t i = 0, n = 0;
  while (n < from && i < s.size()) term::next_utf8_char(s, i), ++n;
  const std::size_t start = i;
  n = 0;
  while (n < count && i < s.size()) term::next_utf8_char(s, i), ++n;
  return std::string(s.substr(start, i - start));
}

}  // namespace

std::vector<Line> watchlist_picker_lines(const App& app, int inner_width) {
  std::vector<Line> lines;
  lines.push_back(header(app.theme));
  lines.push_back(separator(inner_width));
  const char* prompt = !app.watchlist_picker_kind                                   ? "  Select symbol"
                       : *app.watchlist_picker_kind == WatchlistPickerKind::Edit ? "  Select symbol to edit"
                                                                                  : "  Select symbol to delete";
  lines.push_back(Line(prompt, fg(colors::kMuted)));
  lines.push_back(separator(inner_width));
  if (app.watchlist_symbols.empty()) {
    lines.push_back(Line("  No symbols in watchlist", fg(colors::kMuted)));
  } else {
    // The stored selection may lie past the end of the list: 5 with three symbols marks index 2.
    // The subtraction relies on the list not being empty here.
    const std::size_t selected = std::min(app.watchlist_picker_selection, app.watchlist_symbols.size() - 1);
    for (std::size_t i = 0; i < app.watchlist_symbols.size(); ++i) {
      const bool on = i == selected;
      const Style style = on ? Style{theme_color(Role::Accent, app.theme), colors::kRowHighlight, 0} : fg(colors::kText);
      Line row(on ? "▸ " : "  ", style);
      row.push(app.watchlist_symbols[i], style);
      lines.push_back(std::move(row));
    }
  }
  lines.push_back(separator(inner_width));
  const char* action = !app.watchlist_picker_kind                                   ? "select"
                       : *app.watchlist_picker_kind == WatchlistPickerKind::Edit ? "edit"
                                                                                  : "delete";
  Line hint = hints({{"↑↓", "select"}, {"↵", action}}, app.theme);
  hint.push("  esc ", fg(theme_color(Role::Accent, app.theme))).push("back", fg(colors::kMuted));
  lines.push_back(std::move(hint));
  return lines;
}

std::vector<Line> watchlist_input_lines(const App& app, int inner_width) {
  std::vector<Line> lines;
  lines.push_back(header(app.theme));
  lines.push_back(separator(inner_width));
  lines.push_back(Line(app.watchlist_editing ? "  Edit symbol (e.g. BTC/USDT)" : "  Add symbol (e.g. BTC/USDT)",
                       fg(colors::kMuted)));
  lines.push_back(separator(inner_width));
  // The 4 columns are the "  > " prefix, so an inner width of 37 leaves 33. At least 1 is kept so
  // that the window start below cannot pass the cursor.
  const auto room = static_cast<std::size_t>(std::max(1, inner_width - 4));
  Line input("  > ", fg(theme_color(Role::Accent, app.theme)));
  if (app.watchlist_input.empty()) {
    input.push(cut_dots("BTC/USDT", static_cast<int>(room)), fg(colors::kMuted));
  } else {
    const std::size_t cursor = std::min(app.watchlist_input_cursor, char_length(app.watchlist_input));
    // Scrolls the text so that the cursor stays in the window: cursor 40 with room for 33 starts
    // at 40 - 33 + 1 = 8, which puts the cursor in column 32, the last one. draw_watchlist_overlay
    // repeats this sum when it places the terminal cursor, so both have to change together.
    const std::size_t start = cursor >= room ? cursor - room + 1 : 0;
    input.push(char_slice(app.watchlist_input, start, room), fg(colors::kText));
  }
  lines.push_back(std::move(input));
  lines.push_back(separator(inner_width));
  lines.push_back(hints({{"↵", "save"}, {"esc", "cancel"}}, app.theme));
  return lines;
}

void draw_watchlist_overlay(term::Buffer& frame, const App& app, ViewState& view) {
  const bool picker = app.overlay == Overlay::WatchlistPicker;
  if (!picker && app.overlay != Overlay::WatchlistInput) return;
  const int inner_width = inner_width_for(frame);
  auto lines = picker ? watchlist_picker_lines(app, inner_width) : watchlist_input_lines(app, inner_width);

  int widest = 0;
  // Measured rather than taken from the inner width, since a long symbol can be wider than the
  // separators; the box then grows up to the frame's width.
  for (const auto& l : lines) widest = std::max(widest, l.width());
  const int width = std::min(widest + 2, frame.width());
  // Leaves 4 rows of the frame free. A frame of 4 rows or fewer gets no box, and `view` stays as
  // it was.
  int cap = std::max(0, frame.height() - 4);
  if (picker) cap = std::min(cap, kPickerHeightCap);
  if (width <= 0 || cap <= 0) return;
  const int height = std::min(static_cast<int>(lines.size()) + 2, cap);
  const term::Rect box{(frame.width() - width) / 2, (frame.height() - height) / 2, width, height};

  // The picker keeps its head and tail and scrolls its symbol rows so that
  // the selection stays in view.
  std::vector<const Line*> shown;
  const int inner_rows = height - 2;
  const int total = static_cast<int>(lines.size());
  // Lines that fit, and boxes too low for a scrolling part, take the plain branch, which shows
  // lines from the top.
  if (picker && inner_rows >= 5 && total > kPickerHead + kTail && total > inner_rows) {
    const int rows = std::max(1, inner_rows - kPickerHead - kTail);
    const int body = total - kPickerHead - kTail;
    const int selected = static_cast<int>(std::min(app.watchlist_picker_selection, app.watchlist_symbols.size() - 1));
    // Moves the window just far enough to put the selection on its last row: ten symbols in 4 rows
    // with selection 5 give clamp(5 - 4 + 1, 0, 6) = 2, so symbols 2 to 5 are shown.
    const int first = std::clamp(selected - rows + 1, 0, std::max(0, body - rows));
    // The pointers refer into `lines`, which must not grow or shrink until the rows are drawn.
    for (int i = 0; i < kPickerHead; ++i) shown.push_back(&lines[static_cast<std::size_t>(i)]);
    for (int i = 0; i < rows && first + i < body; ++i)
      shown.push_back(&lines[static_cast<std::size_t>(kPickerHead + first + i)]);
    for (int i = total - kTail; i < total; ++i) shown.push_back(&lines[static_cast<std::size_t>(i)]);
  } else {
    for (int i = 0; i < std::min(total, std::max(0, inner_rows)); ++i) shown.push_back(&lines[static_cast<std::size_t>(i)]);
  }

  widgets::clear_area(frame, box, Style{colors::kText, colors::kRaised, 0});
  widgets::Block block;
  block.border_style = fg(theme_color(Role::Accent, app.theme));
  block.background = Style{std::nullopt, colors::kRaised, 0};
  block.render(frame, box);
  const term::Rect inner = block.inner(box);
  for (std::size_t i = 0; i < shown.size() && static_cast<int>(i) < inner.height; ++i)
    widgets::render_line(frame, inner.x, inner.y + static_cast<int>(i), inner.width, *shown[i]);
  view.overlay_rect = box;

  // The input line is the fifth content line, at index 4, so the cursor is placed only when the
  // box has that row.
  if (!picker && inner.width > 0 && inner.height > 4) {
    const auto room = static_cast<std::size_t>(std::max(1, inner_width - 4));
    const std::size_t cursor = std::min(app.watchlist_input_cursor, char_length(app.watchlist_input));
    // Once the text has scrolled, the cursor stays in the last column of the window.
    const std::size_t column = cursor >= room ? room - 1 : cursor;
    const int x = std::min(inner.x + 4 + static_cast<int>(column), inner.x + inner.width - 1);
    view.overlay_cursor = term::CursorCell{x, inner.y + 4};
  }
}

}  // namespace zarno::tui::view
