/*
 * Runs one GET as a coroutine and turns the answer into the tool's result object. The arguments
 * are checked before the request goes out, the body is gathered chunk by chunk under a byte limit,
 * and only a 2xx answer reaches the conversion step. Two separate bounds apply: the byte limit
 * holds during the transfer, while the character budget cuts the converted text at the end.
 * Failures leave as exceptions at every stage.
 */
#include "tools/web_fetch.hpp"

#include <cmath>

#include "common/error.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"
#include "net/status_text.hpp"
#include "tools/html_text.hpp"
#include "tools/tool_args.hpp"

namespace zarno::tools {

std::size_t effective_max_chars(std::optional<double> requested) {
  // Infinity and NaN must go before the cast below, which is undefined for them. A request of 0.5
  // takes the default; 1.9 becomes 1.
  if (!requested || !std::isfinite(*requested) || *requested < 1) return kDefaultMaxChars;
  if (*requested >= static_cast<double>(kMaxCharsCap)) return kMaxCharsCap;
  return static_cast<std::size_t>(std::floor(*requested));
}

bool is_web_url(const std::string& url) {
  const std::string lower = to_lower_ascii(url);
  return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
}

Json web_fetch_result(const std::string& url, long status, const std::string& content_type, const std::string& body,
                      std::size_t max_chars) {
  std::string text;
  // A substring test, so "application/json; charset=utf-8" matches too.
  if (content_type.find("application/json") != std::string::npos) {
    Json parsed;
    try {
      parsed = Json::parse(valid_utf8(body));
    } catch (const std::exception& e) {
      throw Error("The JSON answer of " + url + " does not parse", e);
    }
    whole_numbers_as_integers(parsed);
    text = parsed.dump(2, ' ', false, Json::error_handler_t::replace);
  } else {
    text = valid_utf8(body);
  }
  if (content_type.find("text/html") != std::string::npos) text = html_to_text(text);

  // Measured after conversion and before the cut, so `contentLength` is the full text's UTF-16
  // length, not the body's byte count.
  const std::size_t length = utf16_length(text);
  const bool truncated = length > max_chars;
  Json data = Json::object();
  data["url"] = url;
  data["status"] = status;
  data["contentType"] = content_type;
  data["contentLength"] = length;
  data["truncated"] = truncated;
  // The marker comes on top of the budget: a cut result can be 15 units longer than `max_chars`.
  data["content"] = truncated ? std::string(utf16_prefix(text, max_chars)) + "\n...[truncated]" : text;
  return data;
}

DataBody webfetch_body(std::shared_ptr<net::HttpClient> http, WebFetchOptions options) {
  return [http, options](const Json& args, ToolContext& ctx) -> boost::asio::awaitable<Json> {
    const std::string url = text_arg(args, "url");
    const std::size_t max_chars = effective_max_chars(optional_number_arg(args, "maxChars"));
    if (!is_web_url(url)) throw Error("Only http and https URLs can be fetched: " + net::url_for_errors(url));

    net::HttpRequest req;
    req.method = "GET";
    req.url = url;
    req.headers = {{"User-Agent", "Zarno-Agent/1.0"},
                   {"Accept", "text/html,application/json,text/plain,text/markdown,*/*"}};
    req.timeout = options.timeout;
    req.follow_redirects = true;
    // Error statuses must come back as responses, so that the status check below words the
    // failure.
    req.fail_on_status = false;
    req.cancel = ctx.cancel;

    const std::size_t limit = options.max_body_bytes;
    const std::string where = net::url_for_errors(url);
    auto too_large = [&] {
      return Error("Response body of " + where + " exceeds the " + std::to_string(limit) + " byte limit");
    };
    std::string body;
    net::HttpResponse res = co_await http->stream(
        std::move(req),
        [&](long, const std::vector<std::pair<std::string, std::string>>& headers) {
          for (const auto& [name, value] : headers) {
            if (name != "content-length") continue;
            const std::string digits = trim(value);
            // At most 19 digits always fit 64 bits, so `stoull` cannot overflow. Longer or
            // malformed values are passed over and the chunk count decides.
            if (!digits.empty() && digits.size() < 20 &&
                digits.find_first_not_of("0123456789") == std::string::npos && std::stoull(digits) > limit)
              throw too_large();
          }
        },
        [&](std::string_view chunk) {
          // `body` never exceeds `limit`, so the subtraction cannot wrap. With a limit of 10 and 7
          // bytes held, a chunk of 4 fails because 4 > 3.
          if (chunk.size() > limit - body.size()) throw too_large();
          body.append(chunk);
        });
    if (res.status < 200 || res.status > 299) throw Error(net::status_failure_text(res.status));
    if (body.empty()) body = std::move(res.body);
    const std::string content_type = res.header("content-type").value_or("");
    co_return web_fetch_result(url, res.status, content_type, body, max_chars);
  };
}

}  // namespace zarno::tools
