#pragma once
// The frame every overlay is drawn in, and the pieces its contents share.
//
// An overlay is a list of lines with an optional fixed head and tail: the
// frame sizes it (widest line + 2, at most the frame; height capped per
// overlay), centres it, clears the rectangle, draws the bordered block, and
// scrolls the lines between head and tail when they do not fit (with a
// scrollbar in the last inner column). It records in the view state what the
// key and mouse handlers need: the rectangle, the visible rows and largest
// offset of the scrolling part, the palette rows shown, and the terminal
// cursor of a text-entry overlay.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "term/buffer.hpp"
#include "tui/view/view_state.hpp"
#include "widgets/text.hpp"

namespace zarno::tui::view {

struct OverlayContent {
  std::vector<widgets::Line> lines;
  std::size_t head = 0;  // fixed lines on top (scroll apart only with a tail)
  std::size_t tail = 0;  // fixed lines at the bottom
  std::optional<std::size_t> height_cap;  // beside frame height - 4
  bool uncapped = false;                  // only its own line count limits it
  // Lines replaced by a separator of the overlay's inner width once the
  // width is known.
  std::vector<std::size_t> stretched_separators;
  // Palette rows: line index and action.
  std::vector<std::pair<std::size_t, std::size_t>> palette_lines;
  // Buttons: line index, first column from the line's start, width, id.
  struct Button {
    std::size_t line = 0;
    int column = 0;
    int width = 0;
    std::size_t id = 0;
  };
  std::vector<Button> buttons;
  // The input line of a text-entry overlay: its index and the cursor's
  // column from the line's start.
  std::optional<std::pair<std::size_t, int>> cursor;
};

// Draws `content` over `area` with its border in `accent`, scrolled by
// `scroll` (clamped), and records the frame's facts in `view`.
void draw_overlay_frame(term::Buffer& frame, const term::Rect& area, OverlayContent content, std::size_t scroll,
                        term::Rgb accent, ViewState& view);

// --- Pieces of overlay contents ---

// " icon " in `icon_colour` and " name" in normal colour, both bold.
widgets::Line overlay_header(std::string_view icon, term::Rgb icon_colour, std::string_view name);
// A run of "─" in the dim colour.
widgets::Line separator(int length);
struct HintPair {
  std::string_view key;
  std::string_view word;
  std::optional<term::Rgb> key_colour;  // default: the accent
};
// Keys followed by one space in the accent, words followed by two spaces
// (none after the last) in muted colour.
widgets::Line hint_line(const std::vector<HintPair>& pairs, term::Rgb accent);
// "▸ " on the selected row, two spaces on the others.
std::string_view marker(bool selected);
// Dots rule: a text that fits is kept; room 0 gives nothing, room below 4
// that many dots, else the first room - 3 characters and "...".
std::string cut_dots(std::string_view text, std::size_t room);

}  // namespace zarno::tui::view
