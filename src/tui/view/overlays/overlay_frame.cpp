/*
 * Turns a list of styled lines into a centred, bordered, scrollable box. Content builders assemble
 * the lines with the small helpers here and hand them over with indices that mark separators,
 * palette rows, buttons and the cursor. The frame routine fixes the size, picks the lines that
 * fit, paints them, and turns the indices of visible lines into screen positions in the view
 * state. Those indices must therefore match the final line order.
 */
#include "tui/view/overlays/overlay_frame.hpp"

#include <algorithm>

#include "widgets/render.hpp"
#include "widgets/theme.hpp"

namespace zarno::tui::view {

using widgets::Line;
using widgets::Style;
namespace colors = widgets::colors;

namespace {

// Counts characters, not columns: the decoder moves `i` on, so a wide character still adds one.
std::size_t char_total(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) term::next_utf8_char(text, i);
  return n;
}

std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) term::next_utf8_char(text, i);
  return std::string(text.substr(0, i));
}

}  // namespace

Line overlay_header(std::string_view icon, term::Rgb icon_colour, std::string_view name) {
  Line line(" " + std::string(icon) + " ", Style{icon_colour, std::nullopt, term::kBold});
  line.push(" " + std::string(name), Style{colors::kText, std::nullopt, term::kBold});
  return line;
}

Line separator(int length) {
  std::string rule;
  for (int k = 0; k < length; ++k) rule += "─";
  return Line(rule, Style{colors::kBorder, std::nullopt, 0});
}

Line hint_line(const std::vector<HintPair>& pairs, term::Rgb accent) {
  Line line;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    line.push(std::string(pairs[i].key) + " ", Style{pairs[i].key_colour.value_or(accent), std::nullopt, 0});
    line.push(std::string(pairs[i].word) + (i + 1 < pairs.size() ? "  " : ""), Style{colors::kMuted, std::nullopt, 0});
  }
  return line;
}

std::string_view marker(bool selected) { return selected ? "▸ " : "  "; }

// Room 10 turns "Search commands..." (18 characters) into its first 7 and three dots, "Search
// ...".
std::string cut_dots(std::string_view text, std::size_t room) {
  if (char_total(text) <= room) return std::string(text);
  if (room == 0) return {};
  if (room < 4) return std::string(room, '.');
  return first_chars(text, room - 3) + "...";
}

void draw_overlay_frame(term::Buffer& frame, const term::Rect& area, OverlayContent content, std::size_t scroll,
                        term::Rgb accent, ViewState& view) {
  // Reset before anything else, so that the early return below leaves no rectangle, target or
  // cursor of an earlier frame.
  view.overlay_rect = {};
  view.palette_targets.clear();
  view.overlay_buttons.clear();
  view.overlay_cursor.reset();
  view.overlay_rows = 1;
  view.overlay_max_scroll = 0;

  auto& lines = content.lines;
  int widest = 0;
  for (const auto& l : lines) widest = std::max(widest, l.width());
  const int width = std::min(widest + 2, area.width);
  // A widest line of 50 gives a box of 52 and a rule of 50. Indices past the last line are
  // skipped.
  for (std::size_t index : content.stretched_separators)
    if (index < lines.size()) lines[index] = separator(std::max(0, width - 2));

  const int count = static_cast<int>(lines.size());
  // In an area 24 rows high the cap is 20, so 30 lines get a box of 20 with 18 inner rows.
  // Uncapped content is still held to the area by the minimum taken for the height.
  int cap = content.uncapped ? count + 2 : std::max(0, area.height - 4);
  if (content.height_cap) cap = std::min(cap, static_cast<int>(*content.height_cap));
  if (width <= 0 || cap <= 0) return;
  const int height = std::min({count + 2, cap, area.height});

  const term::Rect rect{area.x + (area.width - width) / 2, area.y + (area.height - height) / 2, width, height};
  const term::Rect inner = widgets::shrink(rect, 1);
  const std::size_t inner_rows = static_cast<std::size_t>(std::max(0, inner.height));
  const std::size_t n = lines.size();

  // Which lines show, top to bottom, by index.
  std::vector<std::size_t> shown;
  std::size_t rows = 0, largest = 0;
  const std::size_t head = content.head, tail = content.tail;
  // Head and tail stay put only when a row is left between them and there is a line to scroll
  // there. Otherwise all lines scroll as one list, head and tail included.
  const bool split = tail > 0 && inner_rows >= head + tail + 1 && inner_rows >= 5 && n > head + tail;
  std::size_t region_total = n;
  if (split) {
    region_total = n - head - tail;
    rows = std::max<std::size_t>(1, inner_rows - head - tail);
    largest = region_total > rows ? region_total - rows : 0;
    scroll = std::min(scroll, largest);
    for (std::size_t i = 0; i < head; ++i) shown.push_back(i);
    for (std::size_t i = 0; i < rows && head + scroll + i < n - tail; ++i) shown.push_back(head + scroll + i);
    for (std::size_t i = n - tail; i < n; ++i) shown.push_back(i);
  } else {
    // At least one row is reported even when the box has no inner height; the bound in the paint
    // loop keeps that line from being drawn.
    rows = std::max<std::size_t>(1, inner_rows);
    largest = n > rows ? n - rows : 0;
    scroll = std::min(scroll, largest);
    for (std::size_t i = scroll; i < n && shown.size() < rows; ++i) shown.push_back(i);
  }
  view.overlay_rows = rows;
  view.overlay_max_scroll = largest;

  widgets::clear_area(frame, rect, Style{std::nullopt, colors::kRaised, 0});
  widgets::Block block;
  block.border_style = Style{accent, std::nullopt, 0};
  block.background = Style{std::nullopt, colors::kRaised, 0};
  block.render(frame, rect);

  for (std::size_t row = 0; row < shown.size() && row < inner_rows; ++row) {
    const std::size_t index = shown[row];
    const int y = inner.y + static_cast<int>(row);
    widgets::render_line(frame, inner.x, y, inner.width, lines[index]);
    for (const auto& [line, action] : content.palette_lines)
      if (line == index) view.palette_targets.push_back(PaletteTarget{term::Rect{inner.x, y, inner.width, 1}, action});
    for (const auto& b : content.buttons) {
      // A button starting past the inner edge gets no target, and one that crosses it is cut:
      // column 15, width 10 in 20 columns leaves 5.
      if (b.line != index || b.column >= inner.width) continue;
      const int width = std::min(b.width, inner.width - b.column);
      view.overlay_buttons.push_back(OverlayButton{term::Rect{inner.x + b.column, y, width, 1}, b.id});
    }
    if (content.cursor && content.cursor->first == index) {
      const int x = std::min(inner.x + content.cursor->second, inner.x + std::max(0, inner.width - 1));
      view.overlay_cursor = term::CursorCell{x, y};
    }
  }

  if (largest > 0 && !widgets::is_empty(inner)) {
    const term::Rect bar{inner.x + inner.width - 1, inner.y, 1, inner.height};
    widgets::render_scrollbar(frame, bar, static_cast<int>(region_total), static_cast<int>(rows),
                              static_cast<int>(scroll), Style{accent, std::nullopt, 0});
  }
  view.overlay_rect = rect;
}

}  // namespace zarno::tui::view
