/*
 * Turns what a provider reports as a failure into a ProviderError. Both builders find the error
 * object, take a message and a type from it, compose one line of text and pass it through redact.
 * provider_error_kind then derives the kind from status and type, and the ProviderError
 * constructor maps that kind to a Fault with provider_fault, on which retryable rests. A new kind
 * therefore needs an entry in provider_fault too, or it counts as refused.
 */
#include "llm/provider_error.hpp"

#include "common/text.hpp"

namespace zarno::llm {

namespace {

// Providers send codes as strings or numbers: 502 becomes "502". Null gives "", so an absent
// message and a null one are handled alike.
std::string text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  return v.dump();
}

// The error object inside a body: {"error": {...}} (both providers), or the
// body itself when it already is one.
const Json* error_object(const Json& body) {
  if (!body.is_object()) return nullptr;
  auto it = body.find("error");
  // The nested object is preferred even when the outer one has a message. The pointer leads into
  // body, which must outlive its use.
  if (it != body.end() && it->is_object()) return &*it;
  if (body.contains("message")) return &body;
  return nullptr;
}

std::string shorten(std::string_view text, std::size_t limit = 300) {
  std::string t = trim(text);
  // The limit excludes the dots: a trimmed text of 301 bytes comes out as 303.
  if (t.size() > limit) t = t.substr(0, limit) + "...";
  return t;
}

// "type" comes before "code", and a null counts as absent: {"type":null,"code":502} gives "502".
std::string type_of(const Json& error) {
  for (const char* key : {"type", "code"}) {
    auto it = error.find(key);
    if (it != error.end() && !it->is_null()) return text_of(*it);
  }
  return {};
}

}  // namespace

Fault provider_fault(std::string_view kind) {
  if (kind == "RateLimitError") return Fault::rate_limited;
  if (kind == "OverloadedError" || kind == "InternalServerError") return Fault::unavailable;
  if (kind == "APIConnectionError") return Fault::connection;
  if (kind == "APITimeoutError") return Fault::timeout;
  if (kind == "AuthenticationError" || kind == "PermissionDeniedError" || kind == "PaymentRequiredError")
    return Fault::unauthorized;
  if (kind == "AbortError") return Fault::cancelled;
  return Fault::refused;
}

// The timeout test settles the answer whatever the general rule says of Fault::timeout. The
// zarno:: prefix is needed because this member hides the free function of the same name.
bool ProviderError::retryable() const noexcept { return fault() != Fault::timeout && zarno::retryable(fault()); }

std::string provider_error_kind(int status, std::string_view type) {
  // Overload is tested first, so the type "overloaded_error" wins even beside status 400. After
  // that a known status decides, and the type counts only when the status does not, as with the 0
  // of a stream error.
  if (status == 529 || type == "overloaded_error" || type == "overloaded") return "OverloadedError";
  switch (status) {
    case 400: return "BadRequestError";
    case 401: return "AuthenticationError";
    case 402: return "PaymentRequiredError";
    case 403: return "PermissionDeniedError";
    case 404: return "NotFoundError";
    case 408: return "APITimeoutError";
    case 413: return "RequestTooLargeError";
    case 422: return "UnprocessableEntityError";
    case 429: return "RateLimitError";
    default: break;
  }
  if (status >= 500) return "InternalServerError";
  if (type == "invalid_request_error") return "BadRequestError";
  if (type == "authentication_error" || type == "invalid_api_key") return "AuthenticationError";
  if (type == "permission_error") return "PermissionDeniedError";
  if (type == "not_found_error") return "NotFoundError";
  if (type == "request_too_large") return "RequestTooLargeError";
  if (type == "rate_limit_error" || type == "rate_limit_exceeded") return "RateLimitError";
  if (type == "api_error" || type == "server_error") return "InternalServerError";
  return "APIError";
}

std::string redact(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  // The search goes on behind the three inserted stars. Starting again at pos would never end for
  // a secret such as "*", which the replacement itself contains.
  for (std::size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3)) {
    text.replace(pos, secret.size(), "***");
  }
  return text;
}

ProviderError provider_http_error(std::string_view display_name, int status, std::string_view body,
                                  std::string_view secret) {
  std::string message;
  std::string type;
  Json parsed = Json::parse(body, nullptr, false);
  if (const Json* err = parsed.is_discarded() ? nullptr : error_object(parsed)) {
    message = text_of(err->value("message", Json()));
    type = type_of(*err);
    // OpenRouter puts the upstream provider's own text under metadata.raw.
    if (auto meta = err->find("metadata"); meta != err->end() && meta->is_object() && meta->contains("raw")) {
      std::string raw = shorten(text_of((*meta)["raw"]));
      // The upstream text is added in parentheses, or stands alone when there is no message; a
      // mere repeat of the message is dropped.
      if (!raw.empty() && raw != message) message += message.empty() ? raw : " (" + raw + ")";
    }
  } else {
    // This covers both a body that is not JSON and JSON in which error_object finds nothing.
    message = shorten(body);
  }
  // Without this the head would read "(402 402)". It has to happen before the head is composed and
  // the kind is derived.
  if (type == std::to_string(status)) type.clear();  // OpenRouter repeats the status as "code"
  std::string head = std::string(display_name) + " API error (" + std::to_string(status) + (type.empty() ? "" : " " + type) + ")";
  std::string text = message.empty() ? head : head + ": " + message;
  return ProviderError(redact(std::move(text), secret), provider_error_kind(status, type), status, type);
}

ProviderError provider_stream_error(std::string_view display_name, const Json& error, std::string_view secret) {
  const Json* err = error_object(error);
  // error_object needs a "message" or a nested error, so an object with only a type, like
  // {"type":"overloaded_error"}, is taken up here. A bare string stays without err and becomes the
  // message itself.
  if (!err && error.is_object()) err = &error;
  std::string message = err ? text_of(err->value("message", Json())) : text_of(error);
  std::string type = err ? type_of(*err) : std::string();
  int status = 0;
  if (err) {
    auto code = err->find("code");
    // A numeric code stands in for the missing HTTP status: {"code":502} gives status 502 and
    // InternalServerError. An overloaded_error type overrides the code with 529.
    if (code != err->end() && code->is_number_integer()) status = code->get<int>();
    if (type == "overloaded_error") status = 529;
  }
  std::string head = std::string(display_name) + " stream error" + (type.empty() ? "" : " (" + type + ")");
  std::string text = message.empty() ? head : head + ": " + message;
  return ProviderError(redact(std::move(text), secret), provider_error_kind(status, type), status, type);
}

}  // namespace zarno::llm
