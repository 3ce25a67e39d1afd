// Feeds arbitrary text to the front end's reading of one stream line: the
// strict JSON reader, then the StreamEvent decoder on the line and on its
// result.event member. Nothing may crash or hang; failures are exceptions,
// which the stream consumer skips.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "wire/records.hpp"
#include "wire/strict_json.hpp"

using namespace zarno;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Json value;
  try {
    value = wire::parse_strict(text);
  } catch (const std::exception&) {
    return 0;
  }
  try {
    (void)wire::decode<wire::StreamEvent>(value);
  } catch (const std::exception&) {
  }
  if (value.is_object() && value.contains("result") && value["result"].is_object() &&
      value["result"].contains("event")) {
    try {
      (void)wire::decode<wire::StreamEvent>(value["result"]["event"]);
    } catch (const std::exception&) {
    }
  }
  return 0;
}
