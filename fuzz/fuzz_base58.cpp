// Base58 decoding of arbitrary text: never crashes, and every text it accepts
// encodes back to itself; every byte string survives encode then decode.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "common/base58.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto bytes = zarno::base58::decode(text)) {
    if (zarno::base58::encode(*bytes) != text) std::abort();
  }
  const std::span<const std::uint8_t> raw(data, size);
  if (size > 0) {
    auto back = zarno::base58::decode(zarno::base58::encode(raw));
    if (!back || !std::equal(back->begin(), back->end(), raw.begin(), raw.end())) std::abort();
  }
  return 0;
}
