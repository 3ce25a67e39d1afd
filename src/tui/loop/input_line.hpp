#pragma once
// Keys of the main screen when no overlay is open: the input line (typing
// at the cursor, Left/Right, Backspace, Enter to send, to queue while an
// answer streams or to run a slash command), the slash completion list
// (open exactly while the input starts with "/"), Esc to stop a streaming
// answer or empty the input, Up/Down/PageUp/PageDown to scroll the chat
// (reaching the last line follows the end again). The sidebar's keys (Tab
// to move the focus, and those it takes while focused) have their one place
// in `sidebar_keys.hpp`, asked first.
#include <optional>
#include <string>
#include <string_view>

#include "term/input.hpp"
#include "tui/app/app.hpp"
#include "tui/app/line_editor.hpp"
#include "tui/loop/key_dispatch.hpp"
#include "tui/loop/key_outcome.hpp"
#include "tui/view/view_state.hpp"

namespace zarno::tui::loop {

// Lines moved by PageUp and PageDown.
inline constexpr std::size_t kPageLines = 8;

KeyOutcome main_screen_key(App& app, const view::ViewState& view, const term::KeyEvent& key);

// Pasted text goes, without its control characters (a pasted line break
// does not send), where typing would: the input line, or the text of the
// open palette, API key, custom model or model search.
void handle_paste(App& app, std::string_view text);

}  // namespace zarno::tui::loop
