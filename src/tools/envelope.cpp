/*
 * Builds the JSON text that tools answer with. The success and error functions fill a Json object
 * member by member and pass it to compact_json, which replaces non-finite numbers in a copy before
 * peer_json_text writes it out.
 */
#include "tools/envelope.hpp"

#include <cmath>

#include "common/error.hpp"
#include "common/json_text.hpp"

namespace zarno::tools {

namespace {

// Works in place and descends through arrays and object values, so {"a":[1.5,NaN]} becomes
// {"a":[1.5,null]}. Integers, strings and booleans match neither branch and stay as they are.
void null_non_finite(Json& value) {
  if (value.is_number_float()) {
    if (!std::isfinite(value.get<double>())) value = nullptr;
    return;
  }
  if (value.is_array() || value.is_object()) {
    for (auto& item : value) null_non_finite(item);
  }
}

}  // namespace

std::string compact_json(const Json& value) {
  Json copy = value;
  null_non_finite(copy);
  return peer_json_text(copy);
}

std::string success_response(std::string_view tool, const Json& data) {
  Json envelope = Json::object();
  envelope["success"] = true;
  envelope["tool"] = std::string(tool);
  envelope["data"] = data;
  return compact_json(envelope);
}

std::string error_response(std::string_view tool, std::string_view message) {
  Json envelope = Json::object();
  envelope["success"] = false;
  envelope["tool"] = std::string(tool);
  envelope["error"] = std::string(message);
  return compact_json(envelope);
}

std::string error_response(std::string_view tool, std::string_view message, const Json& data) {
  Json envelope = Json::object();
  envelope["success"] = false;
  envelope["tool"] = std::string(tool);
  envelope["error"] = std::string(message);
  envelope["data"] = data;
  return compact_json(envelope);
}

std::string error_response(std::string_view tool, const std::exception& error) {
  return error_response(tool, error_message(error));
}

}  // namespace zarno::tools
