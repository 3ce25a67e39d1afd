/*
 * Turns one key event into changes of `App` and at most one typed command for the loop. handle_key
 * tries the control combinations first, then passes the key without its control bit to the open
 * overlay's handler or to the main screen. The overlay handlers share `overlay_scroll`, so a step
 * to another dialog sets it back to zero, and they measure it against the row counts of the last
 * drawn frame. The provider dialogs form a chain over `provider_selection`: the provider leads to
 * its model list or to the API key, the model list leads to a custom name, and Esc in the later
 * ones goes back one step.
 */
#include "tui/loop/key_dispatch.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "tui/app/commands.hpp"
#include "tui/app/line_editor.hpp"
#include "tui/loop/app_actions.hpp"
#include "tui/loop/input_line.hpp"
#include "tui/loop/sidebar_keys.hpp"
#include "widgets/theme.hpp"

namespace zarno::tui::loop {

namespace {

using term::Key;

// One step up or down, wrapping over `count` entries (nothing when empty).
void wrap_step(std::size_t& index, std::size_t count, bool down) {
  // Guards both `count - 1` and the remainder below, which have no meaning for zero entries.
  if (count == 0) return;
  // A list may have shrunk since the index was set: with 3 entries, index 7 first becomes 2, and a
  // step down then wraps to 0.
  index = std::min(index, count - 1);
  // `count` is added before 1 is taken off because the index is unsigned: up from 0 of 3 gives (0
  // + 3 - 1) % 3 = 2.
  index = down ? (index + 1) % count : (index + count - 1) % count;
}

// Scrolls the overlay so that row `row` of its scrolling part is visible,
// then limits the scroll to the rows there are.
void keep_visible(App& app, const view::ViewState& view, std::size_t row, std::size_t total) {
  // At least one row, since with zero rows the second branch would scroll to `row + 1`, just past
  // the row it should show.
  const std::size_t rows = std::max<std::size_t>(1, view.overlay_rows);
  // Scrolls no further than needed: with 5 rows, scroll 0 and row 7, the scroll becomes 3 and rows
  // 3 to 7 show.
  if (row < app.overlay_scroll) app.overlay_scroll = row;
  else if (row >= app.overlay_scroll + rows) app.overlay_scroll = row + 1 - rows;
  // The largest useful scroll is `total - rows`, or 0 for a list that fits, which also spares the
  // unsigned subtraction from wrapping.
  app.overlay_scroll = std::min(app.overlay_scroll, total > rows ? total - rows : 0);
}

// Moves by one line. The lower end is tested before the decrement because the offset is unsigned;
// the upper end is the one the last frame worked out.
void scroll_overlay(App& app, const view::ViewState& view, bool down) {
  if (down) app.overlay_scroll = std::min(app.overlay_scroll + 1, view.overlay_max_scroll);
  else if (app.overlay_scroll > 0) --app.overlay_scroll;
}

// The way out for dialogs that also give up the text on the input line. Handlers that should keep
// that text call close_overlay alone.
void close_and_clear(App& app) {
  app.close_overlay();
  clear_input(app);
}

// Null when the selection is past the end, which includes an empty list. The pointer leads into
// `app.providers` and holds only while that vector is unchanged.
const wire::ProviderInfo* selected_provider(const App& app) {
  if (app.provider_selection >= app.providers.size()) return nullptr;
  return &app.providers[app.provider_selection];
}

// The model list under the current query, built anew for each key. `model_selection` is an index
// into this result, not into the provider's own list, and the result is empty without a provider.
std::vector<std::string> shown_models(const App& app) {
  const auto* provider = selected_provider(app);
  return provider ? model_entries(provider->models, app.model_query) : std::vector<std::string>{};
}

KeyOutcome theme_key(App& app, const term::KeyEvent& key) {
  switch (key.key) {
    case Key::Up:
    // Moves only the picker's cursor; `app.theme` changes on Enter, so Esc needs to restore
    // nothing.
    case Key::Down: wrap_step(app.theme_cursor, widgets::kThemeCount, key.key == Key::Down); return {};
    case Key::Enter:
      app.theme = static_cast<int>(std::min<std::size_t>(app.theme_cursor, widgets::kThemeCount - 1));
      close_and_clear(app);
      return command::SaveTheme{app.theme};
    case Key::Esc: close_and_clear(app); return {};
    default: return {};
  }
}

KeyOutcome text_view_key(App& app, const view::ViewState& view, const term::KeyEvent& key) {
  switch (key.key) {
    case Key::Up:
    case Key::Down: scroll_overlay(app, view, key.key == Key::Down); return {};
    case Key::Enter:
    case Key::Esc: close_and_clear(app); return {};
    default: return {};
  }
}

KeyOutcome palette_key(App& app, const view::ViewState& view, const term::KeyEvent& key) {
  // `palette_selection` counts within these matches, so each key works them out again from the
  // query before it uses the index.
  const auto matches = palette_matches(app.palette_query);
  switch (key.key) {
    case Key::Up:
    case Key::Down: {
      if (matches.empty()) return {};
      // An index past the end is put where the step wraps to the natural end: with 4 matches, Down
      // starts from 3 and lands on 0, Up starts from 0 and lands on 3.
      if (app.palette_selection >= matches.size()) app.palette_selection = key.key == Key::Down ? matches.size() - 1 : 0;
      wrap_step(app.palette_selection, matches.size(), key.key == Key::Down);
      const auto rows = palette_rows(matches);
      // The selection counts matches while the scroll counts displayed rows, so the match is
      // translated to its row first.
      if (auto row = palette_row_of(rows, app.palette_selection)) keep_visible(app, view, *row, rows.size() - 1);
      return {};
    }
    case Key::Enter: {
      // The palette stays open here, so that the query can be corrected.
      if (matches.empty()) {
        app.set_status("No matching command", ToastLevel::Error, 1500);
        return {};
      }
      if (app.palette_selection >= matches.size()) return {};
      KeyOutcome outcome = run_palette_action(app, matches[app.palette_selection]);
      // An action may ask to quit through this flag instead of its outcome. The flag is taken back
      // here, so that one request yields one Quit command.
      if (app.quit_requested) {
        app.quit_requested = false;
        return command::Quit{};
      }
      return outcome;
    }
    case Key::Esc:
      app.close_overlay();
      app.palette_query.clear();
      app.palette_cursor = 0;
      app.palette_selection = 0;
      return {};
    default:
      switch (edit_line(app.palette_query, app.palette_cursor, key)) {
        case LineEdit::Changed:
          // The edited query gives another list, in which the old index would name a different
          // command.
          app.palette_selection = 0;
          app.overlay_scroll = 0;
          break;
        case LineEdit::Kept: app.overlay_scroll = 0; break;
        default: break;
      }
      return {};
  }
}

KeyOutcome sessions_key(App& app, const view::ViewState& view, const term::KeyEvent& key) {
  const bool delete_key = key.key == Key::Backspace || key.key == Key::Delete;
  // Any other key withdraws the mark, so the two delete presses must follow each other.
  if (!delete_key) app.session_delete_armed.reset();
  switch (key.key) {
    case Key::Up:
    case Key::Down:
      wrap_step(app.session_selection, app.sessions.size(), key.key == Key::Down);
      // For an empty list the total of 0 brings the scroll to 0 as well.
      keep_visible(app, view, app.session_selection, app.sessions.size());
      return {};
    case Key::Enter:
      if (app.sessions.empty()) {
        app.close_overlay();
        return {};
      }
      return switch_to_selected_session(app);
    case Key::Backspace:
    case Key::Delete: {
      if (app.session_selection >= app.sessions.size()) return {};
      const std::string& thread = app.sessions[app.session_selection].thread_id;
      // One stray press must not destroy a transcript: the first press
      // marks the row, a second one on the same row deletes it.
      if (app.session_delete_armed != thread) {
        app.session_delete_armed = thread;
        return {};
      }
      return delete_selected_session(app);
    }
    case Key::Esc:
      // With no sessions listed, the text on the input line survives the closing.
      if (app.sessions.empty()) app.close_overlay();
      else close_and_clear(app);
      return {};
    default: return {};
  }
}

KeyOutcome provider_key(App& app, const term::KeyEvent& key) {
  switch (key.key) {
    case Key::Up:
    case Key::Down: wrap_step(app.provider_selection, app.providers.size(), key.key == Key::Down); return {};
    case Key::Enter: {
      const auto* provider = selected_provider(app);
      if (!provider) return {};
      app.overlay_scroll = 0;
      // A provider with a key goes on to its models, one without must be given a key first.
      // `provider_selection` stays as it is, because the next dialog reads the provider from it.
      if (provider->has_api_key) {
        app.overlay = Overlay::Model;
        app.model_selection = 0;
        app.model_query.clear();
      } else {
        app.overlay = Overlay::ApiKey;
        app.api_key_input.clear();
        app.api_key_cursor = 0;
      }
      return {};
    }
    case Key::Esc: close_and_clear(app); return {};
    default: return {};
  }
}

// The model query keeps no cursor of its own, so a local one is placed after the last character
// and dropped afterwards.
void pop_last_char(std::string& text) {
  std::size_t n = char_count(text);
  if (n == 0) return;
  std::size_t cursor = n;
  backspace_at_cursor(text, cursor);
}

KeyOutcome model_key(App& app, const view::ViewState& view, const term::KeyEvent& key) {
  const auto entries = shown_models(app);
  switch (key.key) {
    case Key::Char:
      if (is_printable(key.ch)) {
        term::append_utf8(app.model_query, key.ch);
        app.model_selection = 0;
        app.overlay_scroll = 0;
      }
      return {};
    case Key::Backspace:
      pop_last_char(app.model_query);
      app.model_selection = 0;
      app.overlay_scroll = 0;
      return {};
    case Key::Up:
    case Key::Down:
      wrap_step(app.model_selection, entries.size(), key.key == Key::Down);
      keep_visible(app, view, app.model_selection, entries.size());
      return {};
    case Key::Enter: {
      const auto* provider = selected_provider(app);
      if (!provider || entries.empty()) {
        app.close_overlay();
        return {};
      }
      const std::size_t chosen = std::min(app.model_selection, entries.size() - 1);
      // The last entry is not a model but the way to type a name: of 4 entries, 0 to 2 switch to a
      // model and 3 opens the custom name dialog.
      if (chosen == entries.size() - 1) {
        app.overlay = Overlay::CustomModel;
        app.overlay_scroll = 0;
        app.custom_model_input.clear();
        app.custom_model_cursor = 0;
        return {};
      }
      // Holds its own copies of both names, so the resets that follow cannot affect the command.
      command::SwitchProvider out{provider->name, entries[chosen]};
      app.model_query.clear();
      close_and_clear(app);
      return out;
    }
    case Key::Esc:
      app.model_query.clear();
      app.overlay = Overlay::Provider;
      app.overlay_scroll = 0;
      return {};
    default: return {};
  }
}

KeyOutcome api_key_key(App& app, const term::KeyEvent& key) {
  switch (key.key) {
    case Key::Enter: {
      // Enter on an empty field does nothing and leaves the dialog open.
      if (app.api_key_input.empty()) return {};
      const auto* provider = selected_provider(app);
      // The key is moved out, so the model keeps no copy of the secret. The clear() below is still
      // needed, as a moved-from string has no specified content.
      command::SetApiKey out{provider ? provider->name : std::string(), std::move(app.api_key_input)};
      app.api_key_input.clear();
      app.api_key_cursor = 0;
      app.close_overlay();
      // Without a provider the key has no owner: it is dropped, and the dialog closes all the
      // same.
      if (!provider) return {};
      return out;
    }
    case Key::Esc:
      app.api_key_input.clear();
      app.api_key_cursor = 0;
      app.overlay = Overlay::Provider;
      app.overlay_scroll = 0;
      return {};
    default: edit_line(app.api_key_input, app.api_key_cursor, key); return {};
  }
}

KeyOutcome custom_model_key(App& app, const term::KeyEvent& key) {
  switch (key.key) {
    case Key::Enter: {
      // A name of blanks alone counts as empty; the dialog then stays open with the text as typed.
      const std::string name = trim(app.custom_model_input);
      if (name.empty()) {
        app.set_status("Model name cannot be empty", ToastLevel::Error, 1800);
        return {};
      }
      // The pointer is used again after close_and_clear, so closing must not touch
      // `app.providers`.
      const auto* provider = selected_provider(app);
      app.custom_model_input.clear();
      app.custom_model_cursor = 0;
      close_and_clear(app);
      if (!provider) return {};
      return command::SwitchProvider{provider->name, name};
    }
    case Key::Esc:
      app.custom_model_input.clear();
      app.custom_model_cursor = 0;
      // Query and selection of the model list were not changed on the way here, so Esc returns to
      // the same entries with only the scroll reset.
      app.overlay = Overlay::Model;
      app.overlay_scroll = 0;
      return {};
    default: edit_line(app.custom_model_input, app.custom_model_cursor, key); return {};
  }
}

KeyOutcome trade_approval_key(App& app, const view::ViewState& view, const term::KeyEvent& key) {
  switch (key.key) {
    case Key::Left:
    case Key::Right: app.approval_button = app.approval_button == 0 ? 1 : 0; return {};
    case Key::Up:
    case Key::Down: scroll_overlay(app, view, key.key == Key::Down); return {};
    case Key::Enter:
    case Key::Esc: {
      // Approval takes Enter with button 0 chosen; Esc refuses whichever button is chosen.
      const bool approved = key.key == Key::Enter && app.approval_button == 0;
      auto decided = app.approvals.pop_front();
      // Goes back to refusal before the next request shows, so a repeated Enter cannot approve a
      // trade by the previous choice.
      app.approval_button = 1;
      if (app.approvals.empty()) app.close_overlay();
      else app.show_next_approval();
      // With nothing in the queue there is no id to answer for, but the dialog was still closed
      // above.
      if (!decided) return {};
      return command::SubmitTradeDecision{decided->request.approval_id, approved};
    }
    default: return {};
  }
}

bool toggle_tool_details(App& app, const view::ViewState& view) {
  Transcript& shown = app.shown();
  // A selection decides alone: if its line belongs to no tool group, the last group is not tried
  // instead.
  if (app.selection.anchor) return shown.toggle_tool_details(app.selection.anchor->line, view.click_targets());
  const bool any_tool =
      std::any_of(shown.messages.begin(), shown.messages.end(), [](const ChatMessage& m) { return m.role == ChatRole::tool; });
  if (any_tool) shown.toggle_last_tool_group();
  return any_tool;
}

// The control combinations that act in every state; true when `key` was one.
bool control_key(App& app, const view::ViewState& view, const term::KeyEvent& key) {
  if (!(key.modifiers & term::kCtrl) || key.key != Key::Char) return false;
  switch (key.ch) {
    case U'b': toggle_sidebar(app); return true;
    case U'c': request_stop(app); return true;
    case U'p':
      // Reports the key as handled although nothing happens; otherwise handle_key would pass it on
      // as a plain `p`.
      if (app.overlay_held()) return true;
      app.slash_popup_open = false;
      if (app.overlay == Overlay::CommandCenter) {
        app.close_overlay();
        return true;
      }
      app.open_overlay(Overlay::CommandCenter);
      app.palette_query.clear();
      app.palette_cursor = 0;
      app.palette_selection = 0;
      return true;
    case U'x':
      if (toggle_tool_details(app, view)) app.set_status("Toggled tool details", ToastLevel::Info, 1200);
      else app.set_status("No tool message selected", ToastLevel::Error, 1200);
      return true;
    default: return false;
  }
}

}  // namespace

KeyOutcome overlay_key(App& app, const view::ViewState& view, const term::KeyEvent& key) {
  switch (app.overlay) {
    case Overlay::Theme: return theme_key(app, key);
    case Overlay::Status:
    case Overlay::Help: return text_view_key(app, view, key);
    case Overlay::CommandCenter: return palette_key(app, view, key);
    case Overlay::Sessions: return sessions_key(app, view, key);
    case Overlay::Provider: return provider_key(app, key);
    case Overlay::Model: return model_key(app, view, key);
    case Overlay::ApiKey: return api_key_key(app, key);
    case Overlay::CustomModel: return custom_model_key(app, key);
    case Overlay::TradeApproval: return trade_approval_key(app, view, key);
    case Overlay::Quitting: return {};
    case Overlay::CoreFailed:
      // Nothing works without the core: the way out is all that is left.
      if (key.key == Key::Enter || key.key == Key::Esc) return command::Quit{};
      if (key.key == Key::Up || key.key == Key::Down) scroll_overlay(app, view, key.key == Key::Down);
      return {};
    case Overlay::WatchlistPicker:
    case Overlay::WatchlistInput: handle_watchlist_overlay_key(app, key); return {};
    case Overlay::None: return {};
  }
  return {};
}

KeyOutcome handle_key(App& app, const view::ViewState& view, const term::KeyEvent& key) {
  // Runs before the overlay test, so Ctrl+C and the others also work while a dialog is open.
  if (control_key(app, view, key)) return {};
  term::KeyEvent plain = key;
  plain.modifiers = static_cast<std::uint8_t>(plain.modifiers & ~term::kCtrl);
  if (app.overlay != Overlay::None) return overlay_key(app, view, plain);
  return main_screen_key(app, view, plain);
}

}  // namespace zarno::tui::loop
