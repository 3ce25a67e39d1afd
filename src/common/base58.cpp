/*
 * Converts bytes to Base58 text and back by long multiplication in the target base, with the least
 * significant digit first and the order reversed at the end. Leading zero bytes add nothing to the
 * number, so they are counted apart and written as one '1' each, which decode turns back into
 * zeros.
 */
#include "common/base58.hpp"

#include <array>

namespace zarno::base58 {

namespace {

constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Characters outside the alphabet map to -1, which decode takes as invalid.
constexpr std::array<int, 256> make_digits() {
  std::array<int, 256> d{};
  for (auto& v : d) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) d[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  return d;
}
constexpr std::array<int, 256> kDigits = make_digits();

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // Base-58 digits, least significant first. log(256)/log(58) < 1.37.
  std::vector<std::uint8_t> digits;
  digits.reserve((bytes.size() - zeros) * 138 / 100 + 1);
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    unsigned carry = bytes[i];
    // Multiplies the number so far by 256 and adds the byte. For {1, 0} the digits are [1], then
    // 256 = 4 * 58 + 24 gives [24, 4], read backwards as "5R".
    for (auto& d : digits) {
      carry += static_cast<unsigned>(d) << 8;
      d = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(static_cast<std::uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kAlphabet[*it]);
  return out;
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
  // Empty text is refused, although encode returns it for empty input.
  if (text.empty()) return std::nullopt;
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  // Bytes, least significant first.
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() * 733 / 1000 + 1);
  for (std::size_t i = ones; i < text.size(); ++i) {
    // The cast keeps characters above 127 from becoming a negative index.
    const int digit = kDigits[static_cast<unsigned char>(text[i])];
    if (digit < 0) return std::nullopt;
    unsigned carry = static_cast<unsigned>(digit);
    for (auto& b : bytes) {
      carry += static_cast<unsigned>(b) * 58;
      b = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry > 0) {
      bytes.push_back(static_cast<std::uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  std::vector<std::uint8_t> out(ones, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

}  // namespace zarno::base58
