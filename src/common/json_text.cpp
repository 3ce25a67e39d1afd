#include "common/json_text.hpp"

#include <cmath>
#include <cstdint>

namespace zarno {

void whole_numbers_as_integers(Json& value) {
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // 2^63 is exact as a double; every whole double below it fits an int64.
    constexpr double kLimit = 9223372036854775808.0;
    if (std::isfinite(d) && std::trunc(d) == d && d > -kLimit && d < kLimit) {
      value = static_cast<std::int64_t>(d);
    }
    return;
  }
  if (value.is_array() || value.is_object()) {
    for (auto& item : value) whole_numbers_as_integers(item);
  }
}

std::string peer_json_text(Json value) {
  whole_numbers_as_integers(value);
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace zarno
