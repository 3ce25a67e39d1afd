#pragma once
// The asynchronous HTTP client shared by every call to an outside service.
//
// One HttpClient per process, created on the core's event loop and used only
// from that loop's thread. libcurl's multi interface is driven by the loop
// itself (socket readiness and timers are Asio waits), so any number of
// transfers run at once without a thread per request; idle connections are
// kept and reused between requests to the same host.
//
//   net::HttpClient http(io);
//   net::HttpRequest req;
//   req.method = "POST";
//   req.url = urls.anthropic + "/v1/messages";
//   req.headers = {{"content-type", "application/json"}};
//   req.body = payload.dump();
//   req.timeout = std::chrono::seconds(30);
//   req.cancel = cancel;                        // optional CancelSignalPtr
//   net::HttpResponse res = co_await http.request(req);
//
//   // Server-Sent Events: body chunks arrive as they are received.
//   net::SseParser sse;
//   co_await http.stream(req, [&](std::string_view chunk) {
//     sse.feed(chunk, [&](const net::SseEvent& ev) { ... });
//   });
//
// Requests:
// - `timeout` bounds the whole transfer (0: no bound); `connect_timeout` the
//   connection set-up; `idle_timeout` (0: off) fails a transfer that receives
//   nothing for that long, which is the useful bound for long streams.
// - Only http and https URLs are fetched, on the first request and on every
//   redirect (any other scheme fails as a network error).
// - HTTPS peers and host names are verified. Redirects are followed only when
//   `follow_redirects` is set. Proxies come from the usual variables
//   (https_proxy, http_proxy, all_proxy, no_proxy) as libcurl reads them.
// - `cancel` fires: the transfer is dropped at once and the call throws
//   HttpError with failure `cancelled`.
// - Answers with a status of 400 or more throw HttpError (`status`) whose text
//   carries the status and the body, unless `fail_on_status` is false; the
//   response is then returned as it is. A streamed request whose status is an
//   error does not stream: the body is collected for the error text.
//
// Failures are HttpError (a zarno::Error) with one kind per cause:
//   timeout   "TimeoutError"    "<METHOD> <url> timed out after <n> ms"
//   dns       "DnsError"        "Could not resolve host <host> (<METHOD> <url>)"
//   refused   "ConnectionError" "Connection refused by <host> (<METHOD> <url>)"
//   tls       "TlsError"        "TLS failure with <host> (<METHOD> <url>): <detail>"
//   status    "HttpError"       "HTTP <status> from <METHOD> <url>: <body>"
//   cancelled "CancelledError"  "<METHOD> <url> was cancelled"
//   network   "NetworkError"    "Network error on <METHOD> <url>: <detail>"
// The error's fault (common/error.hpp) follows from the failure: timeout ->
// timeout; dns, refused, tls, network -> connection; cancelled -> cancelled;
// status -> status_fault(status).
// Error texts show the URL without its query string (signed requests carry
// their signature there) and never the request headers.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/cancel.hpp"
#include "common/error.hpp"
#include "net/sse.hpp"

namespace zarno::net {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{30000};
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds idle_timeout{0};
  bool follow_redirects = false;
  bool fail_on_status = true;
  CancelSignalPtr cancel;
};

struct HttpResponse {
  long status = 0;
  // Header names in lower case, in arrival order (of the final response).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // empty for a streamed success

  // First header with that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

enum class HttpFailure { timeout, dns, refused, tls, status, cancelled, network };

class HttpError : public Error {
 public:
  HttpError(HttpFailure failure, std::string message, long status = 0, std::string body = {},
            std::optional<std::string> retry_after = std::nullopt);
  HttpFailure failure() const noexcept { return failure_; }
  long status() const noexcept { return status_; }
  const std::string& body() const noexcept { return body_; }
  // The Retry-After header of a status answer, when it had one.
  const std::optional<std::string>& retry_after() const noexcept { return retry_after_; }

 private:
  HttpFailure failure_;
  long status_;
  std::string body_;
  std::optional<std::string> retry_after_;
};

// What an HTTP error status means for a retry: 429 and 418 rate_limited, 408
// timeout, 5xx unavailable, 401 and 403 unauthorized, any other refused.
Fault status_fault(long status);

// The error kind of each failure ("TimeoutError", ...).
const char* failure_kind(HttpFailure failure);

// Which failure a libcurl result code stands for (CURLcode as int).
HttpFailure classify_curl_result(int curl_code);

// The URL as error texts show it: without query string and fragment.
std::string url_for_errors(std::string_view url);

using ChunkHandler = std::function<void(std::string_view chunk)>;
// Sees the status and headers of a successful streamed answer before its
// first chunk (a peer that answers in more than one form says which in its
// Content-Type).
using HeadHandler = std::function<void(long status, const std::vector<std::pair<std::string, std::string>>& headers)>;

class HttpClient {
 public:
  explicit HttpClient(boost::asio::io_context& io);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  boost::asio::awaitable<HttpResponse> request(HttpRequest request);
  // Delivers the body of a successful answer to `on_chunk` as it arrives; an
  // exception thrown by `on_chunk` ends the transfer and is rethrown here.
  boost::asio::awaitable<HttpResponse> stream(HttpRequest request, ChunkHandler on_chunk);
  // The same, with `on_head` called once before the first chunk.
  boost::asio::awaitable<HttpResponse> stream(HttpRequest request, HeadHandler on_head, ChunkHandler on_chunk);

  // Transfers started so far (for tests and benchmarks).
  std::size_t transfers_started() const noexcept;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarno::net
