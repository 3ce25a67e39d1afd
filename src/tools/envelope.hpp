#pragma once
// The result envelope every tool answers with: one compact JSON text (no
// white space between tokens) with the members, in this order,
//   success: {"success":true,"tool":<name>,"data":<tool-specific object>}
//   failure: {"success":false,"tool":<name>,"error":<message>}
// and, for a failure after which something the model must know stays in
// effect (an order placed before the step that failed), the failure with a
// `data` member last: {"success":false,"tool":<name>,"error":<message>,"data":{...}}
//
// What the model observes: a member a tool leaves out stays out (use
// put_optional for values that may be absent), a member set to null is
// written as null, and numbers that are not finite are written as null.
// Text that is not valid UTF-8 is written with U+FFFD in place of the bad
// bytes instead of failing.
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

namespace zarno::tools {

std::string success_response(std::string_view tool, const Json& data);
std::string error_response(std::string_view tool, std::string_view message);
std::string error_response(std::string_view tool, std::string_view message, const Json& data);

// Thrown by a data body (see enveloped()) whose failure leaves something in
// effect: the failure envelope then carries `data` beside the message.
class FailureWithData : public Error {
 public:
  FailureWithData(std::string message, const std::exception& cause, Json data)
      : Error(std::move(message), cause), data_(std::move(data)) {}
  const Json& data() const noexcept { return data_; }

 private:
  Json data_;
};
// The error's message (without its kind).
std::string error_response(std::string_view tool, const std::exception& error);

// Compact JSON text with non-finite numbers as null, whole numbers as
// integers (60000, not 60000.0) and invalid UTF-8 replaced.
std::string compact_json(const Json& value);

// Sets `object[key]` when the value is present; leaves the key out otherwise.
template <typename T>
void put_optional(Json& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = *value;
}

// Sets `object[key]` to the value, or to null when it is absent.
template <typename T>
void put_or_null(Json& object, const char* key, const std::optional<T>& value) {
  if (value) {
    object[key] = *value;
  } else {
    object[key] = nullptr;
  }
}

}  // namespace zarno::tools
