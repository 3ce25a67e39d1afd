#pragma once
// Drawing into the cell buffer: lines, bordered blocks, the scrollbar.
#include <optional>
#include <string_view>

#include "term/buffer.hpp"
#include "widgets/layout.hpp"
#include "widgets/text.hpp"

namespace zarno::widgets {

using term::Buffer;
using term::Cell;

// Writes one cluster at (x, y). Colours that `style` leaves unset keep the
// cell's present ones (a background shows through); the modifiers are those
// of `style`.
// A wide cluster that would cross `max_x` is not written. Wide characters
// that the write cuts in half are replaced by spaces, so no half of a wide
// character is left behind. Returns the column after the cluster.
int put_grapheme(Buffer& buf, int x, int y, const Grapheme& g, const Style& style, int max_x);

// Fills `area` with blanks in `style`. A wide character that crosses the
// area's left or right edge is blanked whole.
void clear_area(Buffer& buf, const Rect& area, const Style& style);

// Draws `line` on row `y` from column `x`, at most `width` cells. Returns the
// number of cells written.
int render_line(Buffer& buf, int x, int y, int width, const Line& line);
// Draws `lines` from index `first` into `area`, one per row.
void render_lines(Buffer& buf, const Rect& area, std::span<const Line> lines, std::size_t first = 0);

enum class BorderType { Plain, Rounded, Thick };
enum class Alignment { Left, Center, Right };

// A rectangle with a border on all sides, an optional title in the top
// border and an optional background.
struct Block {
  BorderType border_type = BorderType::Plain;
  Style border_style;
  std::optional<Style> background;  // fills the whole block first
  Line title;
  Alignment title_alignment = Alignment::Left;

  Rect inner(const Rect& area) const { return shrink(area, 1); }
  void render(Buffer& buf, const Rect& area) const;
};

// A vertical scrollbar for `total` lines of which `viewport` are shown from
// `offset`, drawn in the one-column `area`. Nothing is drawn when everything
// fits. At least three rows tall it has "▲" on top and "▼" at the bottom and
// the track between them, else the track is the whole column. The thumb is
// max(1, min(T, viewport * T / total)) cells of "┃" in `thumb_style`, placed
// at round(offset * (T - thumb) / (total - viewport)); other track cells are
// blank.
void render_scrollbar(Buffer& buf, const Rect& area, int total, int viewport, int offset,
                      const Style& thumb_style, const Style& arrow_style = {});

}  // namespace zarno::widgets
