// Feeds a glob pattern and a path (split at the first line feed) to the file
// tools' matcher. Nothing may crash; a pattern with too many alternatives is
// refused, never expanded.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/memory/glob.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto nl = text.find('\n');
  const std::string_view pattern = text.substr(0, nl);
  const std::string_view path = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  auto compiled = zarno::agent::GlobMatcher::compile(pattern);
  if (const auto* matcher = std::get_if<zarno::agent::GlobMatcher>(&compiled)) (void)matcher->matches(path);
  return 0;
}
