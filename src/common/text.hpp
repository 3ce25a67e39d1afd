#pragma once
// Small text helpers shared by every module.
#include <string>
#include <string_view>

namespace zarno {

// Removes white space around UTF-8 text: ASCII space, tab, CR, LF, VT, FF and
// the Unicode spaces (NBSP, the U+2000 block, line and paragraph separators,
// ideographic space, BOM), as JavaScript's String.prototype.trim does.
std::string_view trim_view(std::string_view s);
inline std::string trim(std::string_view s) { return std::string(trim_view(s)); }

// True when the text is empty after trimming.
inline bool is_blank(std::string_view s) { return trim_view(s).empty(); }

std::string to_lower_ascii(std::string_view s);

// True when the bytes are well-formed UTF-8 (no overlong forms, no encoded
// surrogates, nothing above U+10FFFF), as a JSON parser requires of strings.
bool is_valid_utf8(std::string_view s) noexcept;

}  // namespace zarno
