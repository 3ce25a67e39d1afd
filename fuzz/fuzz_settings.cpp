// Reads arbitrary text as the settings file, the way the front end loads it:
// JSON, then the schema (whole and sections only), the core's environment and
// the required keys. A document the schema refuses is an Error; one it
// accepts must be writable back (the preference store rewrites the file from
// what it read) and read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/error.hpp"
#include "tui/settings.hpp"

using namespace zarno;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const Json document = Json::parse(text, nullptr, false);
  if (document.is_discarded()) return 0;
  for (bool sections_only : {false, true}) {
    tui::Settings settings;
    try {
      settings = tui::parse_settings(document, sections_only);
    } catch (const Error&) {
      continue;  // refused with a message
    }
    (void)tui::core_environment(settings);
    (void)tui::missing_required_keys(settings);
    const Json written = tui::settings_to_json(settings);
    const Json again = tui::settings_to_json(tui::parse_settings(written));
    if (again != written) std::abort();
  }
  return 0;
}
