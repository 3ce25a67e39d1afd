#pragma once
// Error values with a kind, a message and a chain of causes.
//
// The kind is the failure's class name as it is reported on the wire
// ("Error" for failures raised by this program, "TypeError" for a JSON value of
// the wrong type, "SqliteError" for the database, and so on). Each layer that
// adds context wraps the lower error as its cause; the outermost message is
// what a user sees first.
//
// Besides its kind (a name for people and the wire), an error may carry a
// Fault: what the failure means for whoever decides to try again. It is set
// where the fact is known (a transfer that timed out, an HTTP status, an
// exchange's error code, a socket error) and kept by every error that wraps it
// as its cause, so that retry rules never read message texts.

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace zarno {

enum class Fault {
  unspecified,      // nothing known about the failure
  timeout,          // a transfer or a wait ran out of time
  connection,       // the connection could not be used: refused, reset, dropped, closed without an answer
  rate_limited,     // the service asked us to slow down (HTTP 429/418 or the client's own back-off)
  unavailable,      // the service is down or overloaded (HTTP 5xx)
  refused,          // the service understood the request and refused it
  unauthorized,     // credentials missing or refused
  cancelled,        // we cancelled it
  outcome_unknown,  // an order that may or may not have been placed
};

// Time-outs, lost connections, rate limits and unavailable services may pass
// when tried again; everything else fails the same way again (or, for an order
// of unknown outcome, must not be sent again).
bool retryable(Fault fault) noexcept;

// "timeout", "connection", ... (for logs and test names).
const char* fault_name(Fault fault) noexcept;

class Error : public std::runtime_error {
 public:
  explicit Error(std::string message, std::string kind = "Error", Fault fault = Fault::unspecified);
  // Wraps `cause` (any exception) as the cause of a new error, keeping its fault.
  Error(std::string message, const std::exception& cause, std::string kind = "Error");
  // Wraps `cause` with a fault of its own (an order whose transfer timed out
  // has an unknown outcome, not a time-out).
  Error(std::string message, const std::exception& cause, std::string kind, Fault fault);

  const std::string& kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  Fault fault() const noexcept { return fault_; }
  // The chain below this error, outermost first (empty when there is none).
  const std::vector<std::string>& causes() const noexcept { return causes_; }

 private:
  std::string kind_;
  std::string message_;
  Fault fault_ = Fault::unspecified;
  std::vector<std::string> causes_;
};

// The kind of any exception: Error's own kind, a name for well-known library
// exceptions, "Error" otherwise.
std::string error_kind(const std::exception& e);

// The fault of any exception: Error's own, `unspecified` for others.
Fault fault_of(const std::exception& e) noexcept;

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
