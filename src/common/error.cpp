/*
 * Builds errors that carry a kind, a fault and the messages of what caused them, and reads the
 * same facts from exceptions of other types. The free functions test for Error first and fall back
 * to the library type or to what(), so callers can pass any standard exception. Wrapping flattens
 * the chain into strings, so the wrapped exception need not outlive its catch block.
 */
#include "common/error.hpp"

#include <nlohmann/json.hpp>

namespace zarno {

// A fault not listed here counts as not retryable, so a new enumerator must be added by hand to be
// tried again.
bool retryable(Fault fault) noexcept {
  switch (fault) {
    case Fault::timeout:
    case Fault::connection:
    case Fault::rate_limited:
    case Fault::unavailable: return true;
    default: return false;
  }
}

const char* fault_name(Fault fault) noexcept {
  switch (fault) {
    case Fault::unspecified: return "unspecified";
    case Fault::timeout: return "timeout";
    case Fault::connection: return "connection";
    case Fault::rate_limited: return "rate_limited";
    case Fault::unavailable: return "unavailable";
    case Fault::refused: return "refused";
    case Fault::unauthorized: return "unauthorized";
    case Fault::cancelled: return "cancelled";
    case Fault::outcome_unknown: return "outcome_unknown";
  }
  // Reached only by a value that is no enumerator; leaving out a default lets compilers warn about
  // a missing case.
  return "unspecified";
}

Error::Error(std::string message, std::string kind, Fault fault)
    : std::runtime_error(message), kind_(std::move(kind)), message_(std::move(message)), fault_(fault) {}

Error::Error(std::string message, const std::exception& cause, std::string kind)
    : Error(std::move(message), cause, std::move(kind), fault_of(cause)) {}

Error::Error(std::string message, const std::exception& cause, std::string kind, Fault fault)
    : std::runtime_error(message), kind_(std::move(kind)), message_(std::move(message)), fault_(fault) {
  // Wrapping B, which has the cause A, in C leaves C with the causes B, A.
  causes_.push_back(error_message(cause));
  if (auto* inner = dynamic_cast<const Error*>(&cause)) {
    causes_.insert(causes_.end(), inner->causes().begin(), inner->causes().end());
  }
}

Fault fault_of(const std::exception& e) noexcept {
  if (auto* z = dynamic_cast<const Error*>(&e)) return z->fault();
  return Fault::unspecified;
}

std::string error_kind(const std::exception& e) {
  if (auto* z = dynamic_cast<const Error*>(&e)) return z->kind();
  if (dynamic_cast<const nlohmann::json::type_error*>(&e)) return "TypeError";
  if (dynamic_cast<const nlohmann::json::parse_error*>(&e)) return "SyntaxError";
  if (dynamic_cast<const nlohmann::json::out_of_range*>(&e)) return "RangeError";
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "RangeError";
  return "Error";
}

std::string error_message(const std::exception& e) {
  if (auto* z = dynamic_cast<const Error*>(&e)) return z->message();
  return e.what();
}

std::string failure_text(const std::exception& e) { return error_kind(e) + ": " + error_message(e); }

std::string describe_with_causes(const std::exception& e) {
  std::string out = error_message(e);
  if (auto* z = dynamic_cast<const Error*>(&e)) {
    for (const auto& c : z->causes()) out += "\nCaused by: " + c;
  }
  return out;
}

namespace {
// Rethrowing is the way to get at the exception inside the pointer. A null pointer skips the throw
// and, like a non-standard exception, ends at the fallback text.
template <typename F>
std::string with_exception(const std::exception_ptr& p, F&& f) {
  try {
    if (p) std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return f(e);
  } catch (...) {
  }
  return "unknown error";
}
}  // namespace

std::string failure_text(const std::exception_ptr& e) {
  return with_exception(e, [](const std::exception& x) { return failure_text(x); });
}
std::string error_message(const std::exception_ptr& e) {
  return with_exception(e, [](const std::exception& x) { return error_message(x); });
}

}  // namespace zarno
