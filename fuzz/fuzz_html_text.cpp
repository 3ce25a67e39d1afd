// Feeds arbitrary bytes to the web fetch tool's text conversion: the HTML
// scanner, the UTF-8 repair and the UTF-16 counting and cutting. Nothing may
// crash, and the cut text must be a prefix within its budget.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/html_text.hpp"

using namespace zarno;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = tools::valid_utf8(bytes);
  const std::string plain = tools::html_to_text(text);
  const std::size_t units = tools::utf16_length(plain);
  const std::size_t budget = size % 64;
  const std::string_view cut = tools::utf16_prefix(plain, budget);
  if (plain.compare(0, cut.size(), cut) != 0) std::abort();
  if (tools::utf16_length(cut) > budget || tools::utf16_length(cut) > units) std::abort();
  if (tools::valid_utf8(cut) != cut) std::abort();  // no character split
  return 0;
}
