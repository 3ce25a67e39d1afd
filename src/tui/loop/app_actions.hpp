#pragma once
// What the slash commands and the palette's actions do to the application
// model, and the steps shared by several keys (stopping, switching and
// deleting sessions). Work outside the model (storing the theme, opening the
// data folder, loading a session's history) comes back as a typed command.
#include "tui/app/app.hpp"
#include "tui/app/commands.hpp"
#include "tui/loop/key_outcome.hpp"

namespace zarno::tui::loop {

// Empties the input line and closes the completion list.
void clear_input(App& app);
// Ctrl+C and Esc while the shown session streams: asks for the stop.
void request_stop(App& app);
void toggle_sidebar(App& app);

// The watchlist's dialogs: adding a symbol, or picking one to edit or
// delete ("Watchlist is empty" when there is none).
void open_watchlist_input(App& app);
void open_watchlist_picker(App& app, WatchlistPickerKind kind);

// "/quit" is returned as Quit; every other command acts on `app`.
KeyOutcome run_slash_command(App& app, SlashCommand command);
// Actions 3..14 close the palette first; Quit sets `quit_requested`.
KeyOutcome run_palette_action(App& app, PaletteAction action);

// Shows the session at `session_selection` (the shown one goes on in the
// background when it streams) and asks for its history.
KeyOutcome switch_to_selected_session(App& app);
// Removes the session at `session_selection` from the list (and from the
// screen when it is shown) and asks the core to delete it.
KeyOutcome delete_selected_session(App& app);

}  // namespace zarno::tui::loop
