#pragma once
// The slash-command completion list, drawn directly above the input box
// while the input starts with "/" and a command matches.
#include "term/buffer.hpp"
#include "tui/app/app.hpp"

namespace zarno::tui::view {

// `input_band` is the input box's rectangle. Name width = max(10, longest
// matching name); width = min(box width - 1, max(28, widest row + 2));
// height = min(matches, 14) + 2, its bottom edge on the box's top row. The
// offset keeps the selection near the middle.
void draw_slash_popup(term::Buffer& frame, const App& app, const term::Rect& input_band);

}  // namespace zarno::tui::view
