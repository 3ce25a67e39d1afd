#include "tui/loop/input_line.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "term/buffer.hpp"
#include "tui/loop/sidebar_keys.hpp"

namespace zarno::tui::loop {

namespace {

// Byte offset of character `index` (the end when past it).
std::size_t byte_offset(std::string_view text, std::size_t index) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < index && i < text.size(); ++n) term::next_utf8_char(text, i);
  return i;
}

bool is_printable(char32_t c) { return c >= 0x20 && c != 0x7F && !(c >= 0x80 && c < 0xA0); }

void clear_input(App& app) {
  app.input.clear();
  app.input_cursor = 0;
  app.slash_popup_open = false;
  app.slash_selection = 0;
}

void request_stop(App& app) {
  if (!app.shown().streaming) return;
  app.shown().stop_requested = true;
  app.set_status("Stopping response...", ToastLevel::Info, 1500);
}

// Moves the chat view by `lines` (negative: towards the beginning). "Follow"
// counts as the largest offset, and reaching it follows the end again.
void scroll_chat(App& app, const view::ViewState& view, long lines) {
  Transcript& transcript = app.shown();
  if (transcript.messages.empty()) return;
  const std::size_t largest = view.bottom_offset();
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
  if (text.front() == '/') {
    const bool quit = to_lower_ascii(text) == "/quit";
    // The other slash commands come with the command table.
    if (!quit) app.set_status("Unknown command", ToastLevel::Error, 1800);
    clear_input(app);
    if (quit) return command::Quit{};
    return {};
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
  app.set_status("No active session for queue", ToastLevel::Error, 1800);
  return {};
}

KeyOutcome main_screen(App& app, const view::ViewState& view, const term::KeyEvent& key) {
  using term::Key;
  if (handle_sidebar_key(app, view, key)) return {};
  switch (key.key) {
    case Key::Enter: return enter(app);
    case Key::Char:
      if (app.input_focused && is_printable(key.ch)) {
        std::string ch;
        term::append_utf8(ch, key.ch);
        insert_at_cursor(app.input, app.input_cursor, ch);
      }
      return {};
    case Key::Backspace:
      if (app.input_focused) backspace_at_cursor(app.input, app.input_cursor);
      return {};
    case Key::Left:
      if (app.input_focused && app.input_cursor > 0) --app.input_cursor;
      return {};
    case Key::Right:
      if (app.input_focused) app.input_cursor = std::min(app.input_cursor + 1, char_count(app.input));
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
      if (app.shown().streaming) {
        request_stop(app);
      } else if (app.input_focused && !app.input.empty()) {
        clear_input(app);
      }
      return {};
    default: return {};
  }
}

}  // namespace

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) term::next_utf8_char(text, i);
  return n;
}

void insert_at_cursor(std::string& text, std::size_t& cursor, std::string_view inserted) {
  cursor = std::min(cursor, char_count(text));
  text.insert(byte_offset(text, cursor), inserted);
  cursor += char_count(inserted);
}

void backspace_at_cursor(std::string& text, std::size_t& cursor) {
  cursor = std::min(cursor, char_count(text));
  if (cursor == 0) return;
  std::size_t from = byte_offset(text, cursor - 1);
  text.erase(from, byte_offset(text, cursor) - from);
  --cursor;
}

KeyOutcome handle_key(App& app, const view::ViewState& view, const term::KeyEvent& key) {
  const bool ctrl = key.modifiers & term::kCtrl;
  if (ctrl && key.key == term::Key::Char) {
    if (key.ch == U'c') {
      request_stop(app);
      return {};
    }
    // Ctrl+B, Ctrl+P and Ctrl+X (sidebar, palette, tool details) come with
    // their features; until then they do nothing.
    if (key.ch == U'b' || key.ch == U'p' || key.ch == U'x') return {};
  }
  if (app.overlay == Overlay::Quitting) return {};
  if (app.overlay == Overlay::WatchlistPicker || app.overlay == Overlay::WatchlistInput) {
    handle_watchlist_overlay_key(app, key);
    return {};
  }
  if (app.overlay != Overlay::None) {
    // The overlays' own keys come with the overlays; Esc always closes.
    if (key.key == term::Key::Esc) {
      app.overlay = Overlay::None;
      app.overlay_scroll = 0;
    }
    return {};
  }
  return main_screen(app, view, key);
}

void handle_paste(App& app, std::string_view text) {
  if (app.overlay != Overlay::None || !app.input_focused) return;
  std::string kept;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = term::next_utf8_char(text, i);
    if (is_printable(c)) term::append_utf8(kept, c);
  }
  insert_at_cursor(app.input, app.input_cursor, kept);
}

}  // namespace zarno::tui::loop
