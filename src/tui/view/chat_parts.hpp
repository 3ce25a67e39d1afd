#pragma once
// The pieces the chat area is drawn from, each on its own inputs: the scroll
// offset rule, the selection highlight, the status toast, the start screen's
// particles and banner.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "term/buffer.hpp"
#include "widgets/layout.hpp"

namespace zarno::tui::view {

using term::Buffer;
using term::Rect;

// The first shown line: the largest offset when following the end (or when
// `requested` is past it), else `requested`.
std::size_t scroll_offset(std::size_t requested, bool follow, std::size_t total_lines, std::size_t height);

// A position in the transcript: a line (counted from the first rendered line)
// and a column (counted from the first column of the text).
struct TextPos {
  std::size_t line = 0;
  std::size_t column = 0;
};

// Paints the selected cells of the visible lines in the theme's accent colour
// with the frame background as text colour. `text` is the area the lines are
// drawn in (column 0 is its left edge); `offset` is the first shown line.
void highlight_selection(Buffer& frame, const Rect& text, TextPos anchor, TextPos cursor, std::size_t offset,
                         int theme);

// The toast box's rectangle for a chat area, or nothing when the area is too
// small to hold one.
std::optional<Rect> toast_rect(const Rect& chat, std::string_view text);
// The toast box: level 0 is information (ok colour), 1 an error (warn colour).
void draw_toast(Buffer& frame, const Rect& chat, std::string_view text, int level, int theme);

// The start screen's banner: an empty line, then the product name in block
// letters.
const std::vector<std::string>& banner_lines();
// Draws the banner centred in `area`, a third of the free height from the top.
void draw_banner(Buffer& frame, const Rect& area, int theme);

// One floating particle of the start screen: x in [0, 80), y in [0, 30).
struct ParticleSpot {
  double x = 0;
  double y = 0;
  std::string_view glyph;
};
// Draws a particle scaled into `area` (y counts up from the bottom); a spot
// above the area sits on its first row, one outside it is not drawn.
void draw_particle(Buffer& frame, const Rect& area, const ParticleSpot& particle, int theme);

}  // namespace zarno::tui::view
