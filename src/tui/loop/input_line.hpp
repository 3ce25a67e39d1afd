#pragma once
// Keys of the main screen's input line: typing at the cursor, Left/Right,
// Backspace, Enter to send (or to queue while an answer streams), Esc and
// Ctrl+C to stop a streaming answer, Up/Down/PageUp/PageDown to scroll the
// chat (reaching the last line follows the end again), "/quit". Slash commands other than "/quit", the completion list, the
// palette and the overlays' own keys are handled elsewhere; their places are
// marked below.
#include <optional>
#include <string>
#include <string_view>

#include "term/input.hpp"
#include "tui/app/app.hpp"
#include "tui/loop/key_outcome.hpp"
#include "tui/view/view_state.hpp"

namespace zarno::tui::loop {

// Lines moved by PageUp and PageDown.
inline constexpr std::size_t kPageLines = 8;

// `view` is the state of the last drawn frame (the chat view's line counts).
KeyOutcome handle_key(App& app, const view::ViewState& view, const term::KeyEvent& key);

// Pasted text goes into the input line as if typed, without its control
// characters (a pasted line break does not send).
void handle_paste(App& app, std::string_view text);

// Line editing on UTF-8 text with the cursor counted in characters.
std::size_t char_count(std::string_view text);
void insert_at_cursor(std::string& text, std::size_t& cursor, std::string_view inserted);
void backspace_at_cursor(std::string& text, std::size_t& cursor);

}  // namespace zarno::tui::loop
