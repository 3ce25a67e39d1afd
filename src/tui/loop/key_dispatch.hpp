#pragma once
// The whole key handler. Order: the control combinations that act in every
// state (Ctrl+B sidebar, Ctrl+C stop, Ctrl+P palette, Ctrl+X tool details;
// other control combinations are the plain key), then the open overlay's
// keys, else the main screen's (`input_line.hpp`), where the sidebar's keys
// have their one place.
//
// The trade approval dialog and the quitting notice are never covered:
// Ctrl+P and every opener leave them in place.
#include "term/input.hpp"
#include "tui/app/app.hpp"
#include "tui/loop/key_outcome.hpp"
#include "tui/view/view_state.hpp"

namespace zarno::tui::loop {

// `view` is the state of the last drawn frame (chat line counts, the
// overlay's visible rows and largest scroll offset).
KeyOutcome handle_key(App& app, const view::ViewState& view, const term::KeyEvent& key);

// The keys of the overlay `app.overlay` (not None).
KeyOutcome overlay_key(App& app, const view::ViewState& view, const term::KeyEvent& key);

}  // namespace zarno::tui::loop
