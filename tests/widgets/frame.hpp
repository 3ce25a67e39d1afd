#pragma once
// Frames as text for snapshot tests: the characters of each row, and a map
// of colours where a letter stands for each colour of interest.
#include <string>
#include <utility>
#include <vector>

#include "term/buffer.hpp"

namespace zarno::widgets::testing {

// Rows of the buffer with trailing spaces removed; a wide character shows
// once (its continuation cell adds nothing).
inline std::vector<std::string> frame_text(const term::Buffer& buf) {
  auto lines = buf.lines();
  for (auto& l : lines) l.erase(l.find_last_not_of(' ') + 1);
  return lines;
}

using Legend = std::vector<std::pair<char, term::Rgb>>;

enum class Layer { Foreground, Background };

// One character per cell: the legend's letter for the cell's colour, '.' for
// no colour, '?' for a colour not in the legend. Blank cells show ' ' when
// `blank_as_space` (only their colour would be invisible anyway).
inline std::vector<std::string> frame_colours(const term::Buffer& buf, const Legend& legend,
                                              Layer layer = Layer::Foreground, bool blank_as_space = true) {
  std::vector<std::string> out;
  for (int y = 0; y < buf.height(); ++y) {
    std::string row;
    for (int x = 0; x < buf.width(); ++x) {
      const auto& cell = buf.at(x, y);
      const auto& colour = layer == Layer::Foreground ? cell.style.fg : cell.style.bg;
      char c = '.';
      if (colour) {
        c = '?';
        for (const auto& [letter, rgb] : legend)
          if (rgb == *colour) c = letter;
      }
      if (blank_as_space && layer == Layer::Foreground && cell.symbol == " ") c = ' ';
      row += c;
    }
    row.erase(row.find_last_not_of(' ') + 1);
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace zarno::widgets::testing
