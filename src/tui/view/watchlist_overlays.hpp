#pragma once
// The two watchlist overlays: the picker (choose a symbol to edit or delete)
// and the symbol input (add or edit). Each is a centred box with a plain
// accent border on the raised background: a header, a prompt between
// separators, the rows or the input line, and a hint line. The picker shows
// at most 12 rows; its symbol rows scroll to keep the selection in view.
#include <vector>

#include "term/buffer.hpp"
#include "tui/app/app.hpp"
#include "tui/view/view_state.hpp"
#include "widgets/text.hpp"

namespace zarno::tui::view {

// The content lines (header first, hint line last) for an inner width.
std::vector<widgets::Line> watchlist_picker_lines(const App& app, int inner_width);
std::vector<widgets::Line> watchlist_input_lines(const App& app, int inner_width);

// Draws the open watchlist overlay (nothing for any other overlay); keeps its
// rectangle and, for the input, the terminal cursor's cell in `view`.
void draw_watchlist_overlay(term::Buffer& frame, const App& app, ViewState& view);

}  // namespace zarno::tui::view
