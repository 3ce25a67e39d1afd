/*
 * Handles UTF-8 text at the byte level, with no locale and no shared state: trimming, ASCII
 * lower-casing and validation. trim_view decodes code points from both ends with decode_at and
 * tests them with is_unicode_space, whereas is_valid_utf8 walks the bytes itself under stricter
 * rules. The view that trim_view returns points into the caller's buffer, so the buffer must
 * outlive it.
 */
#include "common/text.hpp"

namespace zarno {

namespace {

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the code point starting at s[i]; returns its byte length (0 when invalid).
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& out) {
  auto b = static_cast<unsigned char>(s[i]);
  // The leading one bits give the length: 0xC2 >> 5 is 0x6, so two bytes, and 0xE3 >> 4 is 0xE, so
  // three. A continuation byte such as 0x80 matches no pattern and gives 0.
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return 0;
    // Six bits come in per continuation byte: E3 80 80 starts as 3, becomes 0xC0 and ends as
    // 0x3000, the ideographic space.
    c = (c << 6) | (cb & 0x3F);
  }
  out = c;
  return len;
}

}  // namespace

std::string_view trim_view(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    char32_t c = 0;
    std::size_t len = decode_at(s, b, c);
    if (len == 0 || !is_unicode_space(c)) break;
    b += len;
  }
  std::size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last code point.
    std::size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t c = 0;
    std::size_t len = decode_at(s, start, c);
    // The decoded length must end exactly at e. For the bytes 20 80, start lands on the space with
    // length 1 and stops short of e, so the stray 0x80 counts as text and trimming ends.
    if (len == 0 || start + len != e || !is_unicode_space(c)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_valid_utf8(std::string_view s) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto in = [](unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; };
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char b = byte(i);
    if (b < 0x80) {
      ++i;
      continue;
    }
    // The second byte's range depends on the first (overlong forms,
    // surrogates and values above U+10FFFF are left out); later bytes are
    // plain continuation bytes.
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (in(b, 0xC2, 0xDF)) {
      len = 2;
    } else if (in(b, 0xE0, 0xEF)) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (in(b, 0xF0, 0xF4)) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // The length test comes first so that a sequence cut off by the end of the text is refused
    // before its missing bytes are read.
    if (i + len > s.size() || !in(byte(i + 1), lo, hi)) return false;
    for (std::size_t k = 2; k < len; ++k)
      if (!in(byte(i + k), 0x80, 0xBF)) return false;
    i += len;
  }
  return true;
}

}  // namespace zarno
