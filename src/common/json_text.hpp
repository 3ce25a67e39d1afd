#pragma once
// JSON text as this program writes it for its peers (RPC lines, tool
// results): compact, whole numbers written as integers (60000, not 60000.0,
// as JSON peers write them), invalid UTF-8 replaced by U+FFFD.
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace zarno {

// Turns every floating-point number with a whole value (within the range of
// a signed 64-bit integer) into an integer, in place. Non-finite and
// fractional values are left alone.
void whole_numbers_as_integers(Json& value);

std::string peer_json_text(const Json& value);

// True when `text` stands between the quotes of a JSON string as it is:
// valid UTF-8 without a quote, a backslash or a control character below
// U+0020. Such a string is written and read back unchanged.
bool is_plain_json_string(std::string_view text) noexcept;

}  // namespace zarno
