#pragma once
// Where a pointer cell falls in the last drawn frame: inside a rectangle,
// on which sidebar tab, on which transcript line and column of the chat.
// Pure functions of the rectangles and counts the view kept; the mouse
// handler decides what a hit does.
#include <cstddef>
#include <optional>

#include "term/buffer.hpp"
#include "tui/app/app.hpp"
#include "tui/view/view_state.hpp"

namespace zarno::tui::view {

// x <= column < x + width and y <= row < y + height, the sums saturating at
// 65535; an empty rectangle holds no cell.
bool contains(const term::Rect& rect, int column, int row);

// The tab under `column` of the Spot / Perps / Predict band: with d the
// column within the band and w its width, Spot when 3d < w, Perps when
// floor(3d / w) is 1, else Predict. Nothing for an empty band.
std::optional<SidebarTab> tab_at(const term::Rect& band, int column);

// The chat's first shown line for a transcript scroll value ("follow", or a
// number past the end, is the largest offset).
std::size_t chat_offset(std::size_t scroll, const ViewState& view);

// The transcript position under a pointer cell of the chat area when the
// first shown line is `offset`. The column counts from the first text column
// (the text is drawn one column in from the area's edge, so a pointer on that
// edge is column 0); the line is offset + the row within the area.
TextPosition chat_text_position(const ViewState& view, std::size_t offset, int column, int row);

}  // namespace zarno::tui::view
