#include "common/json_text.hpp"

#include <cmath>
#include <cstdint>

#include "common/text.hpp"

namespace zarno {

namespace {

// 2^63 is exact as a double; every whole double below it fits an int64.
constexpr double kInt64Limit = 9223372036854775808.0;

bool is_whole_float(const Json& value) {
  if (!value.is_number_float()) return false;
  const double d = value.get<double>();
  return std::isfinite(d) && std::trunc(d) == d && d > -kInt64Limit && d < kInt64Limit;
}

bool holds_whole_float(const Json& value) {
  if (is_whole_float(value)) return true;
  if (value.is_array() || value.is_object()) {
    for (const auto& item : value)
      if (holds_whole_float(item)) return true;
  }
  return false;
}

std::string compact_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

void whole_numbers_as_integers(Json& value) {
  if (is_whole_float(value)) {
    value = static_cast<std::int64_t>(value.get<double>());
    return;
  }
  if (value.is_array() || value.is_object()) {
    for (auto& item : value) whole_numbers_as_integers(item);
  }
}

std::string peer_json_text(const Json& value) {
  // Most lines (tokens, answers without numbers) hold no whole float: they
  // are written without a copy.
  if (!holds_whole_float(value)) return compact_text(value);
  Json copy = value;
  whole_numbers_as_integers(copy);
  return compact_text(copy);
}

bool is_plain_json_string(std::string_view text) noexcept {
  for (const char c : text) {
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return is_valid_utf8(text);
}

}  // namespace zarno
