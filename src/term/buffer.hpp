#pragma once
// A grid of styled cells: what one frame of the screen shows.
//
// Text is placed by display width (wide characters take two cells, the
// second one is a continuation); control characters never reach a cell, so
// untrusted text cannot smuggle terminal sequences onto the screen.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarno::term {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

enum StyleFlag : std::uint16_t {
  kBold = 1, kDim = 2, kItalic = 4, kUnderlined = 8, kReversed = 16, kCrossedOut = 32
};

struct Style {
  std::optional<Rgb> fg;  // nothing: the terminal's default colour
  std::optional<Rgb> bg;
  std::uint16_t flags = 0;
  bool operator==(const Style&) const = default;
};

struct Cell {
  std::string symbol = " ";  // one character plus any combining marks; "" for a continuation
  Style style;
  bool operator==(const Cell&) const = default;
};

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// Next code point of UTF-8 text from byte i, advancing i; an invalid byte
// gives U+FFFD and advances one.
char32_t next_utf8_char(std::string_view s, std::size_t& i);
// Appends the UTF-8 form of one code point.
void append_utf8(std::string& out, char32_t c);

// Display width of one character (0 for combining marks, 2 for wide ones).
int char_width(char32_t c);
// Display width of UTF-8 text (control characters count as one replacement).
int text_width(std::string_view text);

class Buffer {
 public:
  Buffer() = default;
  Buffer(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  Rect area() const { return Rect{0, 0, width_, height_}; }

  const Cell& at(int x, int y) const { return cells_[static_cast<std::size_t>(y * width_ + x)]; }
  Cell& at(int x, int y) { return cells_[static_cast<std::size_t>(y * width_ + x)]; }

  // Writes text from (x, y), not past column `max_x` (exclusive; -1: the
  // right edge). Returns the column after the last written cell.
  int set_string(int x, int y, std::string_view text, const Style& style, int max_x = -1);
  void fill(const Rect& area, const Style& style);
  void reset();

  // The characters of each row (continuations left out), for tests and logs.
  std::vector<std::string> lines() const;

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<Cell> cells_;
};

}  // namespace zarno::term
