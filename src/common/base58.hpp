#pragma once
// Base58 in the alphabet of Bitcoin and Solana addresses
// ("123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"). Pure, no
// I/O. Each leading zero byte is one leading '1'; the rest is the big-endian
// number in base 58, so every valid text has exactly one byte string and
// `encode(decode(t)) == t`.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarno::base58 {

std::string encode(std::span<const std::uint8_t> bytes);
// None when the text is empty or holds a character outside the alphabet
// (blanks included).
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace zarno::base58
