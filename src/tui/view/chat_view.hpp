#pragma once
// The chat area of the main screen: the transcript with its scrollbar,
// selection and toast, or the start screen while the transcript is empty.
#include "term/buffer.hpp"
#include "tui/app/app.hpp"
#include "tui/view/view_state.hpp"

namespace zarno::tui::view {

// Draws the shown transcript into `chat` and keeps in `view` what the key and
// mouse handlers read: total_lines, visible_lines, the drawn scroll offset,
// and the layout cache (the lines and click targets as drawn), which lays out only the
// entries that changed since the last frame (see layout_cache.hpp). The
// transcript's scroll is read, never corrected: an offset past
// the end draws the end.
void draw_chat(term::Buffer& frame, const term::Rect& chat, const App& app, ViewState& view);

// The empty transcript's screen: floating particles and the banner.
void draw_start_screen(term::Buffer& frame, const term::Rect& chat, const App& app);

// The status toast, if any, in the chat area's top right corner.
void draw_app_toast(term::Buffer& frame, const term::Rect& chat, const App& app);

}  // namespace zarno::tui::view
