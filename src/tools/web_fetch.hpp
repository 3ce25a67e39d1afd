#pragma once
// The `webfetch` tool: GET one http or https URL, turn an HTML page into
// plain text (html_text.hpp), pretty-print a JSON answer with two-space
// indentation, and cut the result to a character budget.
//
// Request: "User-Agent" "Zarno-Agent/1.0", "Accept"
// "text/html,application/json,text/plain,text/markdown,*/*", redirects
// followed, the whole request bounded by `timeout` (15 s). Any host and port
// may be asked for, loopback included, but only the http and https schemes,
// on the first request and on every redirect (the HTTP client refuses the
// others), so a "file:" URL never reads a local file.
//
// The body read is bounded by `max_body_bytes` (10 MiB): an answer that
// declares a larger Content-Length fails before its body is read, and one
// that streams past the limit fails as soon as it does:
//   "Response body of <url> exceeds the <n> byte limit".
// A non-2xx answer fails with "HTTP <status>: <status text>"; a JSON body
// that does not parse fails with its parse error.
//
// `maxChars` counts UTF-16 code units (as the model's tooling does): absent,
// not finite or below 1 takes 10000; above kMaxCharsCap takes the cap;
// fractions are dropped. The cut never splits a character.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "net/http_client.hpp"
#include "tools/tool.hpp"

namespace zarno::tools {

struct WebFetchOptions {
  std::chrono::milliseconds timeout{15000};
  std::size_t max_body_bytes = 10 * 1024 * 1024;
};

inline constexpr std::size_t kDefaultMaxChars = 10000;
inline constexpr std::size_t kMaxCharsCap = 2'000'000;

// The budget a `maxChars` argument stands for (see above).
std::size_t effective_max_chars(std::optional<double> requested);

// Whether the URL's scheme is http or https (compared without case).
bool is_web_url(const std::string& url);

// The success `data` for a fetched body: converted by its content type,
// measured and cut to `max_chars`. Throws on a JSON body that does not parse.
Json web_fetch_result(const std::string& url, long status, const std::string& content_type, const std::string& body,
                      std::size_t max_chars);

DataBody webfetch_body(std::shared_ptr<net::HttpClient> http, WebFetchOptions options = {});

}  // namespace zarno::tools
