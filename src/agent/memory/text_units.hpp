#pragma once
// Lengths of UTF-8 text as the model-facing limits count them: in UTF-16
// code units (a character outside the Basic Multilingual Plane counts two).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zarno::agent {

std::size_t utf16_length(std::string_view text);

// The longest prefix of `text` of at most `max_units` UTF-16 code units that
// does not split a character.
std::string_view utf16_prefix(std::string_view text, std::size_t max_units);

// Lines of a text split at "\n"; a final line feed ends the last line rather
// than starting an empty one. An empty text has no lines.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace zarno::agent
