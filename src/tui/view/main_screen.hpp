#pragma once
// One frame of the main screen, drawn from the application model.
#include <optional>

#include "term/buffer.hpp"
#include "tui/app/app.hpp"
#include "tui/view/footer.hpp"
#include "tui/view/view_state.hpp"

namespace zarno::tui::view {

// Draws the whole frame: background, chat area (transcript or start screen),
// sidebar panel, tip line, input box with its completion list, key hints,
// and last the overlay over everything. Keeps the rectangles of
// this frame in `view` for the mouse handler (main column, chat area, chat
// scrollbar column, input box, sidebar) along with what the chat view keeps.
// Call once per frame; the frame's size is the terminal's.
void draw_main_screen(term::Buffer& frame, const App& app, ViewState& view);

// Where to show the terminal cursor after `draw_main_screen`: in the input
// box while it has the focus, else nowhere (the cursor stays hidden). While
// an overlay is shown only its own input line has the cursor.
std::optional<CursorCell> main_screen_cursor(const App& app, const ViewState& view);

}  // namespace zarno::tui::view
