#pragma once
// The whole mouse handler. Only the left button acts; other buttons, pointer
// moves without a button and horizontal wheel steps are ignored. It reads
// the rectangles and line counts the last frame left in the view state.
//
// A left press goes, in this order, to: an open overlay (a press inside is
// the overlay's click; a press outside closes it, except the trade approval
// dialog and the quitting notice, which ignore it), the sidebar's scrollbar,
// the chat's scrollbar (while the transcript does not fit), the chat area (a
// tool line's toggle, else the start of a selection; the start screen of an
// empty transcript only takes the focus), the input box, the
// sidebar (tabs, portfolio rows, market rows) and the rest of the main
// column. A press starts at most one of three drags (sidebar scrollbar, chat
// scrollbar, selection); the release ends the one that is active, and ending
// a selection copies it.
//
// Both scrollbars use the integer geometry of `view/scrollbar_geometry.hpp`;
// an offset that reaches the end of the transcript follows the end again, as
// the keys do.
//
// The selection copies through two ways at once: the local clipboard
// programs, and the terminal's own clipboard request (OSC 52), which also
// works over SSH. "Failed to copy" only when neither way could be taken.
#include <functional>
#include <string>

#include "term/input.hpp"
#include "tui/app/app.hpp"
#include "tui/loop/key_outcome.hpp"
#include "tui/view/view_state.hpp"

namespace zarno::tui::loop {

// The ways to the clipboard; tests put fakes in.
struct Clipboard {
  // The local clipboard programs; false when none took the text.
  std::function<bool(const std::string& text)> programs;
  // Writes bytes to the terminal; throws when they could not be written.
  std::function<void(const std::string& bytes)> terminal;
  // Inside tmux the terminal request is also sent wrapped for passthrough.
  bool in_tmux = false;
};

// The programs on PATH, and the terminal on `terminal_fd` (tmux when $TMUX
// is set).
Clipboard system_clipboard(int terminal_fd);

// One mouse event. Commands come back as a key's would (a palette action
// clicked, the theme chosen in the picker); a click on the palette's Quit
// clears `running` and gives Quit.
KeyOutcome handle_mouse(App& app, const view::ViewState& view, const term::MouseEvent& event,
                        const Clipboard& clipboard);

// Copies the selected chat text: nothing unless the selection has both ends,
// nothing (and no message) when the text is blank; else "Copied to
// clipboard", or "Failed to copy" with the reasons in the activity log.
void copy_selection(App& app, const view::ViewState& view, const Clipboard& clipboard);

// A press inside the open overlay's rectangle.
KeyOutcome click_overlay(App& app, const view::ViewState& view, int column, int row);

// Selects the portfolio row under screen row `row` of the portfolio rows
// area and scrolls to keep it visible.
void select_portfolio_row(App& app, const view::ViewState& view, int row);

}  // namespace zarno::tui::loop
