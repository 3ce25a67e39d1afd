#pragma once
// Failures reported by a model provider, as one error type for all of them.
//
// The message names the provider and carries the provider's own text, for
// example "Anthropic API error (529 overloaded_error): Overloaded". The kind
// tells the class of failure:
//   400 BadRequestError, 401 AuthenticationError, 403 PermissionDeniedError,
//   404 NotFoundError, 413 RequestTooLargeError, 422 UnprocessableEntityError,
//   429 RateLimitError, 529 or "overloaded_error" OverloadedError,
//   other 5xx InternalServerError, anything else APIError.
// Errors inside a stream (no status) are classified by the provider's error
// type ("overloaded_error", "rate_limit_error", ...) or numeric code.
// Transport failures use kind "APIConnectionError" (or "APITimeoutError"),
// cancellation "AbortError". API keys never appear in these texts.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

namespace zarno::llm {

// The fault of each kind: RateLimitError rate_limited; OverloadedError and
// InternalServerError unavailable; APIConnectionError connection;
// APITimeoutError timeout; AuthenticationError, PermissionDeniedError and
// PaymentRequiredError unauthorized; AbortError cancelled; any other refused.
Fault provider_fault(std::string_view kind);

class ProviderError : public Error {
 public:
  ProviderError(std::string message, std::string kind, int status, std::string error_type)
      : Error(std::move(message), kind, provider_fault(kind)), status_(status), error_type_(std::move(error_type)) {}

  // HTTP status (0 for errors inside a stream without one).
  int status() const noexcept { return status_; }
  // The provider's error type or code, when it gave one.
  const std::string& error_type() const noexcept { return error_type_; }
  // Rate limits, overload, server errors and lost connections may succeed
  // when tried again; a request that timed out is not sent again.
  bool retryable() const noexcept;

  // The wait the provider asked for (Retry-After in seconds), when it did.
  const std::optional<std::chrono::milliseconds>& retry_after() const noexcept { return retry_after_; }
  void set_retry_after(std::optional<std::chrono::milliseconds> wait) { retry_after_ = wait; }

 private:
  int status_;
  std::string error_type_;
  std::optional<std::chrono::milliseconds> retry_after_;
};

// The kind for a status and/or provider error type.
std::string provider_error_kind(int status, std::string_view error_type);

// Builds the error for an HTTP answer of `status` with `body`, reading the
// provider's message from the usual JSON shapes ({"error":{"message"...}},
// {"type":"error","error":{...}}, {"message":...}); a body that is not JSON
// is quoted (shortened). `secret` is removed from the text when it appears.
ProviderError provider_http_error(std::string_view display_name, int status, std::string_view body,
                                  std::string_view secret = {});

// Builds the error for an error object received inside a stream
// ({"type":"overloaded_error","message":"Overloaded"} or {"code":502,"message":...}).
ProviderError provider_stream_error(std::string_view display_name, const Json& error, std::string_view secret = {});

// Replaces every occurrence of `secret` (when not empty) by "***".
std::string redact(std::string text, std::string_view secret);

}  // namespace zarno::llm
