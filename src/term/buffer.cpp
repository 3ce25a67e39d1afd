/*
 * Places UTF-8 text into a grid of terminal cells by display width. Text is decoded one code point
 * at a time and measured with the same function in text_width and set_string, so both agree on how
 * many columns a character takes. Cells lie row by row in one vector, and at() does no bounds
 * check, so set_string and fill clip their coordinates before they touch a cell.
 */
#include "term/buffer.hpp"

#include <utf8proc.h>

#include <algorithm>

namespace zarno::term {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool is_control(char32_t c) { return c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0); }

}  // namespace

// Next code point of s from i; invalid bytes give U+FFFD.
char32_t next_utf8_char(std::string_view s, std::size_t& i) {
  utf8proc_int32_t c = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &c);
  // Zero (no bytes left) and negative error codes both land here; stepping one byte keeps the
  // callers' loops moving.
  if (n <= 0) {
    ++i;
    return 0xFFFD;
  }
  i += static_cast<std::size_t>(n);
  return static_cast<char32_t>(c);
}

void append_utf8(std::string& out, char32_t c) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
  out.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
}

int char_width(char32_t c) {
  // Tested first because utf8proc reports width 0 for control characters, which set_string would
  // then treat as combining marks.
  if (is_control(c)) return 1;  // shown as U+FFFD
  int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
  return w < 0 ? 1 : w;
}

int text_width(std::string_view text) {
  int total = 0;
  for (std::size_t i = 0; i < text.size();) total += char_width(next_utf8_char(text, i));
  return total;
}

// The size of cells_ is computed from the clamped members, so width_ and height_ must stay
// declared before it.
Buffer::Buffer(int width, int height)
    : width_(std::max(0, width)), height_(std::max(0, height)),
      cells_(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_)) {}

int Buffer::set_string(int x, int y, std::string_view text, const Style& style, int max_x) {
  if (y < 0 || y >= height_) return x;
  int limit = (max_x < 0 || max_x > width_) ? width_ : max_x;
  int col = x;
  int last = -1;  // column of the last character cell, for combining marks
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = next_utf8_char(text, i);
    std::string symbol;
    if (is_control(c)) symbol = kReplacement;
    else append_utf8(symbol, c);
    int w = char_width(c);
    if (w == 0) {
      // A mark with no character drawn before it in this call is dropped.
      if (last >= 0) at(last, y).symbol += symbol;
      continue;
    }
    // A wide character is not split at the edge: at col 4 with limit 5, 4 + 2 exceeds 5, so
    // writing stops and 4 is returned.
    if (col + w > limit) break;
    // Characters left of the grid are not drawn but still advance col.
    if (col >= 0) {
      Cell& cell = at(col, y);
      cell.symbol = symbol;
      cell.style = style;
      for (int k = 1; k < w; ++k) {
        at(col + k, y).symbol = "";
        at(col + k, y).style = style;
      }
      last = col;
    }
    col += w;
  }
  return col;
}

void Buffer::fill(const Rect& area, const Style& style) {
  const int x0 = std::max(0, area.x);
  // An area with x -2 and width 5 covers columns 0 to 2.
  const int x1 = std::min(width_, area.x + area.width);
  for (int y = std::max(0, area.y); y < std::min(height_, area.y + area.height); ++y) {
    Cell* row = &at(0, y);
    for (int x = x0; x < x1; ++x) {
      // Most cells already hold one character: overwrite it in place (a
      // frame fills every cell several times).
      std::string& symbol = row[x].symbol;
      if (symbol.size() == 1)
        symbol[0] = ' ';
      else
        symbol.assign(1, ' ');
      row[x].style = style;
    }
  }
}

void Buffer::reset() { fill(Rect{0, 0, width_, height_}, Style{}); }

std::vector<std::string> Buffer::lines() const {
  std::vector<std::string> out;
  for (int y = 0; y < height_; ++y) {
    std::string line;
    for (int x = 0; x < width_; ++x) line += at(x, y).symbol;
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace zarno::term
