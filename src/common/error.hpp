#pragma once
// Error values with a kind, a message and a chain of causes.
//
// The kind is the failure's class name as it is reported on the wire
// ("Error" for failures raised by this program, "TypeError" for a JSON value of
// the wrong type, "SqliteError" for the database, and so on). Each layer that
// adds context wraps the lower error as its cause; the outermost message is
// what a user sees first.

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace zarno {

class Error : public std::runtime_error {
 public:
  explicit Error(std::string message, std::string kind = "Error");
  // Wraps `cause` (any exception) as the cause of a new error.
  Error(std::string message, const std::exception& cause, std::string kind = "Error");

  const std::string& kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  // The chain below this error, outermost first (empty when there is none).
  const std::vector<std::string>& causes() const noexcept { return causes_; }

 private:
  std::string kind_;
  std::string message_;
  std::vector<std::string> causes_;
};

// The kind of any exception: Error's own kind, a name for well-known library
// exceptions, "Error" otherwise.
std::string error_kind(const std::exception& e);

// The message alone (without the kind).
std::string error_message(const std::exception& e);

// "Kind: message", the failure text of the wire protocol.
std::string failure_text(const std::exception& e);

// Message and then one "Caused by: ..." line per cause.
std::string describe_with_causes(const std::exception& e);

// Same helpers for an exception_ptr; a non-standard exception becomes "unknown error".
std::string failure_text(const std::exception_ptr& e);
std::string error_message(const std::exception_ptr& e);

}  // namespace zarno
