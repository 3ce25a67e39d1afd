/*
 * Measures and cuts UTF-8 text in UTF-16 code units, and splits text into lines. Both counting
 * functions step through the bytes by sequence_length, which looks at the lead byte only. The
 * returned views point into the caller's text, which must outlive them.
 */
#include "agent/memory/text_units.hpp"

namespace zarno::agent {

namespace {

// Length in bytes of the UTF-8 sequence starting with `lead`; invalid lead
// bytes count as one byte (one unit), as a replacement character would.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = sequence_length(static_cast<unsigned char>(text[i]));
    // Four-byte sequences need a surrogate pair: "a" plus one such character gives 3 units.
    units += n == 4 ? 2 : 1;
    i += n;
  }
  return units;
}

std::string_view utf16_prefix(std::string_view text, std::size_t max_units) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t n = sequence_length(static_cast<unsigned char>(text[i]));
    const std::size_t u = n == 4 ? 2 : 1;
    // Stops before a character that would pass the limit or that is cut off by the end of the
    // text.
    if (units + u > max_units || i + n > text.size()) break;
    units += u;
    i += n;
  }
  return text.substr(0, i);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace zarno::agent
