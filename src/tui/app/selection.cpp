/*
 * Cuts selected text out of laid-out lines: the two ends are put in order, then each covered line
 * gives a slice cut at UTF-8 character boundaries.
 */
#include "tui/app/selection.hpp"

#include <algorithm>

#include "term/buffer.hpp"

namespace zarno::tui {

namespace {

// Characters [from, to] of a UTF-8 line (to included; both limited to the
// line's length).
std::string characters(const std::string& line, std::size_t from, std::size_t to_inclusive) {
  std::size_t i = 0;
  std::size_t index = 0;
  std::size_t begin = line.size();
  std::size_t end = line.size();
  while (i < line.size()) {
    // Offsets past the line leave begin at its size, giving an empty slice. For "abc" with 1 to 1,
    // begin is 1 and end 2: "b".
    if (index == from) begin = i;
    term::next_utf8_char(line, i);
    if (index == to_inclusive) {
      end = i;
      break;
    }
    ++index;
  }
  if (begin >= end) return {};
  return line.substr(begin, end - begin);
}

}  // namespace

std::pair<TextPosition, TextPosition> ordered(TextPosition a, TextPosition b) {
  const bool a_first = a.line < b.line || (a.line == b.line && a.column <= b.column);
  return a_first ? std::pair{a, b} : std::pair{b, a};
}

std::string selected_text(const std::vector<std::string>& lines, TextPosition a, TextPosition b) {
  const auto [start, end] = ordered(a, b);
  constexpr std::size_t kToEnd = static_cast<std::size_t>(-1);
  std::string out;
  bool first = true;
  for (std::size_t line = start.line; line <= end.line && line < lines.size(); ++line) {
    const std::size_t from = line == start.line ? start.column : 0;
    const std::size_t to = line == end.line ? end.column : kToEnd;
    // Testing out.empty() instead would lose the break after an empty first line: "" and "x" must
    // give "\nx".
    if (!first) out += '\n';
    first = false;
    out += characters(lines[line], from, to);
  }
  return out;
}

}  // namespace zarno::tui
