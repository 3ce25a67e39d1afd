/*
 * Carries out slash commands, palette actions and session changes on the shared App model. A
 * palette action either opens a watchlist dialog or closes the palette and, for most actions, goes
 * on through run_slash_command, so both routes behave alike. Handlers change App directly and
 * return an empty outcome, or return a typed command for work that the caller must do. Switching
 * and deleting sessions rely on session_selection, which is checked against the list before use.
 */
#include "tui/loop/app_actions.hpp"

#include <algorithm>

namespace zarno::tui::loop {

void clear_input(App& app) {
  app.input.clear();
  app.input_cursor = 0;
  app.slash_popup_open = false;
  app.slash_selection = 0;
}

// Only raises a flag on the shown transcript; the stream itself is not ended here. Without a
// running answer the key does nothing, while stop() below reports an error.
void request_stop(App& app) {
  if (!app.shown().streaming) return;
  app.shown().stop_requested = true;
  app.set_status("Stopping response...", ToastLevel::Info, 1500);
}

void toggle_sidebar(App& app) {
  app.sidebar_visible = !app.sidebar_visible;
  // A hidden sidebar cannot keep the focus.
  if (!app.sidebar_visible) app.input_focused = true;
  app.set_status(app.sidebar_visible ? "Sidebar visible" : "Sidebar hidden", ToastLevel::Info, 1200);
}

namespace {

void new_session(App& app) {
  // This must come before current_thread is reset, because the background entry needs its id.
  if (app.current_thread && app.shown().streaming) {
    // The answer goes on streaming into its own transcript.
    app.register_background_task(*app.current_thread, app.current_session_name);
    app.push_log(LogLevel::Ok, "session > '" + app.current_session_name + "' moved to background");
  }
  if (app.current_thread) {
    // Only what is unsaved starts empty; the other sessions keep their transcripts.
    app.current_thread.reset();
    app.drop_transcript(kUnsavedThread);
  }
  app.clear_transcript();
  app.current_session_name.clear();
  app.push_log(LogLevel::Ok, "session > new session ready");
}

void stop(App& app) {
  if (app.shown().streaming) {
    app.shown().stop_requested = true;
    app.push_log(LogLevel::Warn, "chat > stop requested");
  } else {
    app.set_status("No active response to stop", ToastLevel::Error, 2000);
  }
}

// Unlike new_session, this does not itself reset current_thread or the session name.
void clear_chat(App& app) {
  app.logs.clear();
  clear_input(app);
  app.clear_transcript();
}

void close_palette(App& app) {
  // Another overlay stays open; the palette's query and selection are reset in either case.
  if (app.overlay == Overlay::CommandCenter) app.close_overlay();
  app.palette_query.clear();
  app.palette_cursor = 0;
  app.palette_selection = 0;
}

}  // namespace

// Config and Quit return a command and leave `app` alone; the other cases act on `app` and end at
// the empty outcome.
KeyOutcome run_slash_command(App& app, SlashCommand command) {
  switch (command) {
    case SlashCommand::Theme: app.open_theme_picker(); break;
    case SlashCommand::Config: return command::OpenDataFolder{};
    case SlashCommand::Status: app.open_overlay(Overlay::Status); break;
    case SlashCommand::Help: app.open_overlay(Overlay::Help); break;
    case SlashCommand::Clear: clear_chat(app); break;
    case SlashCommand::Stop: stop(app); break;
    case SlashCommand::Session: app.open_sessions(); break;
    case SlashCommand::New: new_session(app); break;
    case SlashCommand::Provider: app.open_providers(); break;
    case SlashCommand::Model: app.open_models(); break;
    case SlashCommand::Quit: return command::Quit{};
  }
  return {};
}

void open_watchlist_input(App& app) {
  // When the overlay cannot be opened, the input fields keep their contents.
  if (!app.open_overlay(Overlay::WatchlistInput)) return;
  app.watchlist_input.clear();
  app.watchlist_input_cursor = 0;
  app.watchlist_editing = false;
}

void open_watchlist_picker(App& app, WatchlistPickerKind kind) {
  if (app.watchlist_symbols.empty()) {
    app.set_status("Watchlist is empty", ToastLevel::Error, 1800);
    return;
  }
  if (!app.open_overlay(Overlay::WatchlistPicker)) return;
  app.watchlist_picker_kind = kind;
  // The picker starts at the sidebar's selection, cut to the last symbol: 5 with three symbols
  // becomes 2. The empty check above keeps size() - 1 from wrapping around.
  app.watchlist_picker_selection = std::min(app.watchlist_selection, app.watchlist_symbols.size() - 1);
}

KeyOutcome run_palette_action(App& app, PaletteAction action) {
  // The watchlist's dialogs take over from the palette (it stays open when
  // the watchlist is empty).
  switch (action) {
    case PaletteAction::AddSymbol: open_watchlist_input(app); return {};
    case PaletteAction::EditSelected: open_watchlist_picker(app, WatchlistPickerKind::Edit); return {};
    case PaletteAction::DeleteSelected: open_watchlist_picker(app, WatchlistPickerKind::Delete); return {};
    default: break;
  }
  // The palette goes first, so that an action which opens an overlay of its own does not find the
  // palette still open.
  close_palette(app);
  switch (action) {
    case PaletteAction::NewSession: return run_slash_command(app, SlashCommand::New);
    case PaletteAction::ClearChat: return run_slash_command(app, SlashCommand::Clear);
    case PaletteAction::StopResponse: return run_slash_command(app, SlashCommand::Stop);
    case PaletteAction::SwitchSession: return run_slash_command(app, SlashCommand::Session);
    case PaletteAction::ViewStatus: return run_slash_command(app, SlashCommand::Status);
    case PaletteAction::SwitchProvider: return run_slash_command(app, SlashCommand::Provider);
    case PaletteAction::SwitchModel: return run_slash_command(app, SlashCommand::Model);
    case PaletteAction::ChangeTheme: return run_slash_command(app, SlashCommand::Theme);
    case PaletteAction::ToggleSidebar: toggle_sidebar(app); return {};
    case PaletteAction::Help: return run_slash_command(app, SlashCommand::Help);
    case PaletteAction::OpenConfig: return run_slash_command(app, SlashCommand::Config);
    case PaletteAction::Quit: app.quit_requested = true; return {};
    default: return {};
  }
}

// Prepares the switch but leaves current_thread as it is. A streaming session is registered as a
// background task only when a different one was chosen, and the chosen session's own background
// entry is removed unless it is still running.
KeyOutcome switch_to_selected_session(App& app) {
  if (app.session_selection >= app.sessions.size()) return {};
  // A copy, so that the name and id stay valid whatever the calls below do to app.sessions.
  const wire::SessionInfo chosen = app.sessions[app.session_selection];
  if (app.current_thread && *app.current_thread != chosen.thread_id && app.shown().streaming)
    app.register_background_task(*app.current_thread, app.current_session_name);
  // The loop shows the session once its transcript is there (kept from this
  // run or loaded); a failed load leaves the shown one in place.
  if (auto task = app.background_tasks.find(chosen.thread_id);
      task != app.background_tasks.end() && task->second.status != BackgroundStatus::Running)
    app.background_tasks.erase(task);
  app.push_log(LogLevel::Ok, "session > switched to " + chosen.name);
  app.close_overlay();
  clear_input(app);
  return command::LoadSessionHistory{chosen.thread_id};
}

KeyOutcome delete_selected_session(App& app) {
  if (app.session_selection >= app.sessions.size()) return {};
  // Copied before the erase, which would leave a reference into the list dangling.
  const std::string thread = app.sessions[app.session_selection].thread_id;
  app.sessions.erase(app.sessions.begin() + static_cast<std::ptrdiff_t>(app.session_selection));
  // The selection keeps its index and so falls on the next session, or on the new last one:
  // deleting index 2 of 3 gives min(2, 1) = 1. An emptied list gives 0.
  app.session_selection = app.sessions.empty() ? 0 : std::min(app.session_selection, app.sessions.size() - 1);
  // The armed state must not carry over to the session that moves into this place.
  app.session_delete_armed.reset();
  if (app.is_shown(thread)) {
    // The transcript is cleared while the deleted session is still current. new_session resets
    // current_thread first, because there the old transcript must survive.
    app.clear_transcript();
    app.current_thread.reset();
    app.current_session_name.clear();
  }
  // Nothing kept under this thread id may outlive the session: its background entry, queued input
  // and approvals all go.
  app.background_tasks.erase(thread);
  app.queued.erase(thread);
  if (app.approvals.drop_thread(thread)) app.show_next_approval();
  return command::DeleteSession{thread};
}

}  // namespace zarno::tui::loop
