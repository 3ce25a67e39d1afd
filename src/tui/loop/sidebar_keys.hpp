#pragma once
// Keys of the sidebar and of the two watchlist overlays.
//
// Tab moves the focus between the input line and the sidebar (while the
// sidebar is shown). With the sidebar focused: Left and Right cycle the
// portfolio tabs (Spot, Perps, Predict) and reset the portfolio's scroll and
// selection; Up and Down move the watchlist selection and the sidebar's
// scroll by one; "a" opens the watchlist input for a new symbol, "e" and "d"
// the watchlist picker for editing or deleting ("Watchlist is empty" when
// there is nothing to pick); other characters are ignored.
//
// WatchlistPicker: Up and Down move the selection (wrapping); Enter deletes
// the chosen symbol ("Removed ...") or opens the input prefilled with it for
// editing; Esc closes. WatchlistInput: a line editor; Enter adds or replaces
// ("Added ..." / "Updated ..."; blank text: "Symbol cannot be empty" and the
// input stays); Esc clears and closes.
#include "term/input.hpp"
#include "tui/app/app.hpp"
#include "tui/view/view_state.hpp"

namespace zarno::tui::loop {

// True when the key belonged to the sidebar (the caller then does nothing
// else with it). `view` is the last frame's (the sidebar's largest scroll).
bool handle_sidebar_key(App& app, const view::ViewState& view, const term::KeyEvent& key);

// The keys of WatchlistPicker and WatchlistInput (the overlay that is open).
void handle_watchlist_overlay_key(App& app, const term::KeyEvent& key);

}  // namespace zarno::tui::loop
