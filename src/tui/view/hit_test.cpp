/*
 * Maps pointer cells to tabs and transcript positions by arithmetic on what the view state kept,
 * using the same chat geometry as the drawing so that columns match.
 */
#include "tui/view/hit_test.hpp"

#include <algorithm>
#include <cstdint>

#include "tui/view/screen_layout.hpp"

namespace zarno::tui::view {

namespace {

constexpr std::int64_t kCellLimit = 65535;

std::int64_t end_of(int start, int length) {
  // Adds in 64 bits, so a large start plus length cannot overflow int before the cap.
  return std::min<std::int64_t>(kCellLimit, static_cast<std::int64_t>(start) + length);
}

}  // namespace

bool contains(const term::Rect& rect, int column, int row) {
  if (rect.width <= 0 || rect.height <= 0) return false;
  return column >= rect.x && column < end_of(rect.x, rect.width) && row >= rect.y && row < end_of(rect.y, rect.height);
}

std::optional<SidebarTab> tab_at(const term::Rect& band, int column) {
  if (band.width <= 0) return std::nullopt;
  // A column left of the band counts as 0. With width 10, columns 0 to 3 are Spot, 4 to 6 Perps
  // and 7 onwards Predict.
  const std::int64_t d = std::max<std::int64_t>(0, static_cast<std::int64_t>(column) - band.x);
  if (3 * d < band.width) return SidebarTab::Spot;
  if (3 * d / band.width == 1) return SidebarTab::Perps;
  return SidebarTab::Predict;
}

std::size_t chat_offset(std::size_t scroll, const ViewState& view) {
  return std::min(scroll, view.bottom_offset());
}

TextPosition chat_text_position(const ViewState& view, std::size_t offset, int column, int row) {
  const int text_x = chat_geometry(view.chat_rect).text.x;
  // Cells above or left of the text become 0, so the casts to size_t never see a negative number.
  const int dy = std::max(0, row - view.chat_rect.y);
  const int dx = std::max(0, column - text_x);
  return TextPosition{offset + static_cast<std::size_t>(dy), static_cast<std::size_t>(dx)};
}

}  // namespace zarno::tui::view
