/*
 * Turns a key or pasted text on the main screen into changes of the App and, where the loop has to
 * act, a command in the returned KeyOutcome. A key is offered to the open completion list, then to
 * the sidebar, then to the switch in main_screen_key, and the first that takes it ends the search.
 * Edits of the input, typed or pasted, re-evaluate the completion list, so its selection fits the
 * new text. Scrolling stores an offset in the shown transcript, limited by what the view reports.
 */
#include "tui/loop/input_line.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "term/buffer.hpp"
#include "tui/app/commands.hpp"
#include "tui/loop/app_actions.hpp"
#include "tui/loop/sidebar_keys.hpp"

namespace zarno::tui::loop {

namespace {

// The list is open exactly while the input starts with "/"; the selection
// stays within it.
void reevaluate_slash_list(App& app) {
  app.slash_popup_open = !app.input.empty() && app.input.front() == '/';
  const std::size_t count = slash_completions(app.input).size();
  // Typing can shorten the list under an old selection: 4 becomes 1 when two completions are left.
  // An empty list gives 0, as count - 1 would wrap around.
  app.slash_selection = count == 0 ? 0 : std::min(app.slash_selection, count - 1);
}

// Moves the chat view by `lines` (negative: towards the beginning). "Follow"
// counts as the largest offset, and reaching it follows the end again.
void scroll_chat(App& app, const view::ViewState& view, long lines) {
  Transcript& transcript = app.shown();
  if (transcript.messages.empty()) return;
  const std::size_t largest = view.bottom_offset();
  // Turns the follow marker into a real offset to count from: with a largest offset of 20, one
  // PageUp from the end gives 12.
  std::size_t at = std::min(transcript.scroll, largest);
  if (lines < 0) {
    auto up = static_cast<std::size_t>(-lines);
    at = at > up ? at - up : 0;
  } else {
    at = std::min(largest, at + static_cast<std::size_t>(lines));
  }
  transcript.scroll = at >= largest ? kScrollFollow : at;
}

KeyOutcome enter(App& app) {
  if (!app.input_focused) return {};
  std::string text = trim(app.input);
  if (text.empty()) {
    clear_input(app);
    return {};
  }
  // Leading spaces keep the completion list closed but are trimmed by now, so "  /quit" still runs
  // as a command.
  if (text.front() == '/') {
    if (to_lower_ascii(text) == "/quit") {
      clear_input(app);
      return command::Quit{};
    }
    auto command = parse_slash_command(text);
    clear_input(app);
    if (!command) {
      app.set_status("Unknown command", ToastLevel::Error, 1800);
      return {};
    }
    return run_slash_command(app, *command);
  }
  if (!app.shown().streaming) {
    clear_input(app);
    return command::SendMessage{std::move(text)};
  }
  if (app.current_thread) {
    std::size_t n = app.queue_message(*app.current_thread, std::move(text));
    clear_input(app);
    app.set_status("Message queued (" + std::to_string(n) + ")", ToastLevel::Info, 1500);
    return {};
  }
  // The input is not cleared on this path, so the typed text is not lost.
  app.set_status("No active session for queue", ToastLevel::Error, 1800);
  return {};
}

// Keys of the open completion list; nothing when the key is the input's.
std::optional<KeyOutcome> slash_list_key(App& app, const term::KeyEvent& key) {
  using term::Key;
  const auto completions = slash_completions(app.input);
  switch (key.key) {
    case Key::Up:
    case Key::Down:
      if (!completions.empty()) {
        std::size_t& s = app.slash_selection;
        s = std::min(s, completions.size() - 1);
        // Wraps at both ends: with three completions, Down from 2 gives 0 and Up from 0 gives (0 +
        // 3 - 1) % 3 = 2. Adding the size first keeps the unsigned value from passing below zero.
        s = key.key == Key::Down ? (s + 1) % completions.size() : (s + completions.size() - 1) % completions.size();
      }
      return KeyOutcome{};
    case Key::Enter: {
      // Without a match the text itself is read: an unknown command says so.
      if (completions.empty()) return std::nullopt;
      const SlashCommand chosen = completions[std::min(app.slash_selection, completions.size() - 1)];
      clear_input(app);
      return run_slash_command(app, chosen);
    }
    // The text stays; the next change to it opens the list again if it still starts with "/".
    case Key::Esc: app.slash_popup_open = false; return KeyOutcome{};
    default: return std::nullopt;
  }
}

}  // namespace

KeyOutcome main_screen_key(App& app, const view::ViewState& view, const term::KeyEvent& key) {
  using term::Key;
  // Asked first, since Up, Down and Esc would otherwise scroll the chat or stop the answer while
  // the list is open.
  if (app.slash_popup_open)
    if (auto handled = slash_list_key(app, key)) return *handled;
  if (handle_sidebar_key(app, view, key)) return {};
  switch (key.key) {
    case Key::Enter: return enter(app);
    case Key::Char:
    case Key::Backspace:
    case Key::Left:
    case Key::Right:
      if (app.input_focused && edit_line(app.input, app.input_cursor, key) == LineEdit::Changed)
        reevaluate_slash_list(app);
      return {};
    case Key::Up:
      if (app.input_focused) scroll_chat(app, view, -1);
      return {};
    case Key::Down:
      if (app.input_focused) scroll_chat(app, view, 1);
      return {};
    case Key::PageUp: scroll_chat(app, view, -static_cast<long>(kPageLines)); return {};
    case Key::PageDown: scroll_chat(app, view, static_cast<long>(kPageLines)); return {};
    case Key::Esc:
      // Stopping an answer has precedence and leaves the typed text alone.
      if (app.shown().streaming) {
        request_stop(app);
      } else if (app.input_focused && !app.input.empty()) {
        clear_input(app);
      }
      return {};
    default: return {};
  }
}

void handle_paste(App& app, std::string_view text) {
  std::string kept;
  // The decoder moves `i` past each character, so the loop has no step of its own.
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = term::next_utf8_char(text, i);
    if (is_printable(c)) term::append_utf8(kept, c);
  }
  switch (app.overlay) {
    case Overlay::None:
      if (!app.input_focused) return;
      insert_at_cursor(app.input, app.input_cursor, kept);
      reevaluate_slash_list(app);
      return;
    case Overlay::CommandCenter:
      insert_at_cursor(app.palette_query, app.palette_cursor, kept);
      app.palette_selection = 0;
      app.overlay_scroll = 0;
      return;
    case Overlay::ApiKey: insert_at_cursor(app.api_key_input, app.api_key_cursor, kept); return;
    case Overlay::CustomModel: insert_at_cursor(app.custom_model_input, app.custom_model_cursor, kept); return;
    case Overlay::Model:
      app.model_query += kept;
      app.model_selection = 0;
      app.overlay_scroll = 0;
      return;
    default: return;  // the other overlays take no text
  }
}

}  // namespace zarno::tui::loop
