/*
 * Draws lines, bordered blocks and scrollbars into a cell buffer, writing through put_grapheme and
 * clear_area. In the buffer a wide character is one cell with its text followed by cells with an
 * empty symbol, and both functions repair a character they cut before overwriting part of it.
 * Clipping to the buffer happens in them too, so the code above them works with plain coordinates.
 * Later calls draw over earlier ones, which Block::render uses to put corners and title on top of
 * its edges.
 */
#include "widgets/render.hpp"

#include <algorithm>

namespace zarno::widgets {

namespace {

// Clears the wide character whose continuation sits at (x, y), if any.
void break_wide_at(Buffer& buf, int x, int y) {
  if (x < 0 || x >= buf.width()) return;
  if (!buf.at(x, y).symbol.empty()) {
    // (x, y) starts a character; if it is wide its continuations go too.
    return;
  }
  // Walks left to the cell that holds the text. With a wide character in columns 4 and 5, a call
  // for column 5 blanks both.
  int start = x;
  while (start > 0 && buf.at(start, y).symbol.empty()) --start;
  buf.at(start, y).symbol = " ";
  for (int k = start + 1; k < buf.width() && buf.at(k, y).symbol.empty(); ++k) buf.at(k, y).symbol = " ";
}

// Clears the continuation cells after (x, y) that belonged to the character
// that was there before.
void clear_continuations_after(Buffer& buf, int x, int y) {
  for (int k = x + 1; k < buf.width() && buf.at(k, y).symbol.empty(); ++k) buf.at(k, y).symbol = " ";
}

}  // namespace

void clear_area(Buffer& buf, const Rect& area, const Style& style) {
  Rect a = intersect(area, buf.area());
  if (is_empty(a)) return;
  // Wide characters that cross the left or right edge would lose a half.
  for (int y = a.y; y < a.y + a.height; ++y) {
    // Both checks must come before the fill, because they recognise a cut character by the empty
    // symbols that the fill replaces. The second looks one column past the area, where a
    // continuation means that the character starts inside.
    break_wide_at(buf, a.x, y);
    break_wide_at(buf, a.x + a.width, y);
  }
  buf.fill(a, style);
}

int put_grapheme(Buffer& buf, int x, int y, const Grapheme& g, const Style& style, int max_x) {
  int limit = std::min(max_x, buf.width());
  if (y < 0 || y >= buf.height() || x < 0) return x + g.width;
  if (g.width == 0) return x;  // a lone combining mark has no cell of its own
  // The returned column advances even when nothing is drawn, so a line that starts left of the
  // buffer still shows its visible rest in the right place.
  if (x + g.width > limit) return x + g.width;
  break_wide_at(buf, x, y);
  int end = x + g.width - 1;
  // Handles a new cluster landing on the first cell of a wide character: a narrow one written at
  // column 4 over a character in 4 and 5 turns column 5 into a space.
  clear_continuations_after(buf, end, y);
  Cell& cell = buf.at(x, y);
  cell.symbol.assign(g.text);
  cell.style = patch(cell.style, style);
  // patch adds modifiers to the present ones, so without this assignment the old text's modifiers
  // would stay on the new text.
  cell.style.flags = style.flags;
  for (int k = 1; k < g.width; ++k) {
    Cell& c = buf.at(x + k, y);
    c.symbol.clear();
    c.style = cell.style;
  }
  return x + g.width;
}

int render_line(Buffer& buf, int x, int y, int width, const Line& line) {
  int col = x;
  int limit = x + std::max(0, width);
  for (const auto& span : line.spans) {
    for (const auto& g : graphemes(span.text())) {
      // The first cluster that does not fit ends the line, even if a narrower one follows: with
      // width 3, "ab" and then a wide character stops at 2 cells.
      if (col + g.width > limit) return col - x;
      col = put_grapheme(buf, col, y, g, span.style, limit);
    }
  }
  return col - x;
}

void render_lines(Buffer& buf, const Rect& area, std::span<const Line> lines, std::size_t first) {
  for (int row = 0; row < area.height; ++row) {
    std::size_t i = first + static_cast<std::size_t>(row);
    if (i >= lines.size()) break;
    render_line(buf, area.x, area.y + row, area.width, lines[i]);
  }
}

void Block::render(Buffer& buf, const Rect& area) const {
  if (is_empty(area)) return;
  if (background) clear_area(buf, area, *background);
  const char* h = "─";
  const char* v = "│";
  const char *tl = "┌", *tr = "┐", *bl = "└", *br = "┘";
  if (border_type == BorderType::Rounded) tl = "╭", tr = "╮", bl = "╰", br = "╯";
  if (border_type == BorderType::Thick) h = "━", v = "┃", tl = "┏", tr = "┓", bl = "┗", br = "┛";
  int x0 = area.x, y0 = area.y, x1 = area.x + area.width - 1, y1 = area.y + area.height - 1;
  int limit = buf.width();
  auto put = [&](int x, int y, const char* s) {
    put_grapheme(buf, x, y, Grapheme{s, 1}, border_style, limit);
  };
  for (int x = x0; x <= x1; ++x) {
    put(x, y0, h);
    put(x, y1, h);
  }
  for (int y = y0; y <= y1; ++y) {
    put(x0, y, v);
    put(x1, y, v);
  }
  put(x0, y0, tl);
  put(x1, y0, tr);
  put(x0, y1, bl);
  put(x1, y1, br);
  if (!title.spans.empty() && area.width > 2) {
    int room = area.width - 2;
    Line t = cut_line(title, room, true);
    int w = t.width();
    int x = x0 + 1;
    // An odd remainder goes to the right: room 10 and a title of 5 cells leave 2 cells before it
    // and 3 after.
    if (title_alignment == Alignment::Center) x = x0 + 1 + (room - w) / 2;
    if (title_alignment == Alignment::Right) x = x0 + 1 + room - w;
    render_line(buf, x, y0, room, t);
  }
}

void render_scrollbar(Buffer& buf, const Rect& area, int total, int viewport, int offset,
                      const Style& thumb_style, const Style& arrow_style) {
  int height = area.height;
  // Going on only when total exceeds viewport also keeps `largest` at 1 or more, so the division
  // by it below is defined.
  if (area.width <= 0 || height <= 0 || total <= viewport) return;
  int x = area.x;
  int track_top = area.y;
  int track = height;
  int limit = buf.width();
  if (height >= 3) {
    put_grapheme(buf, x, area.y, Grapheme{"▲", 1}, arrow_style, limit);
    put_grapheme(buf, x, area.y + height - 1, Grapheme{"▼", 1}, arrow_style, limit);
    track_top = area.y + 1;
    track = height - 2;
  }
  int thumb = std::max(1, std::min(track, static_cast<int>(static_cast<long long>(viewport) * track / total)));
  int largest = total - viewport;
  int clamped = std::clamp(offset, 0, largest);
  // round(offset * (T - thumb) / largest), with halves rounded up
  long long num = static_cast<long long>(clamped) * (track - thumb);
  // Adding half the divisor before an integer division rounds halves up. With total 100, viewport
  // 20, a track of 10 and offset 45, the thumb is 2 cells and 45 * 8 / 80 = 4.5 gives position 5.
  int pos = static_cast<int>((2 * num + largest) / (2LL * largest));
  pos = std::min(pos, track - thumb);
  for (int k = 0; k < track; ++k) {
    bool on = k >= pos && k < pos + thumb;
    put_grapheme(buf, x, track_top + k, Grapheme{on ? "┃" : " ", 1}, on ? thumb_style : Style{}, limit);
  }
}

}  // namespace zarno::widgets
