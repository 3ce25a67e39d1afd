#pragma once
// Standard Base64 (RFC 4648, "+/" with "=" padding). Pure, no I/O.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarno::base64 {

std::string encode(std::span<const std::uint8_t> bytes);
// None for a character outside the alphabet, a length that is not a multiple
// of four, padding anywhere but the end, or non-zero bits under the padding.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace zarno::base64
