/*
 * Sends requests to Binance's spot, USD-M and COIN-M APIs and sorts failures into faults a caller
 * can act on. A call enters request(), which has send_once() wait for the rate limiter, stamp and
 * sign the parameters, and send them. Answers feed back into shared state: the used weight and
 * back-off go to the limiter, and a timestamp refusal renews the clock offset before one more
 * attempt. A request with a client order id gets stricter treatment: when the exchange may have
 * acted on it, the error says the outcome is unknown.
 */
#include "exchange/binance_api.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>

#include "common/error.hpp"
#include "common/text.hpp"

namespace zarno::exchange {

namespace asio = boost::asio;
using asio::awaitable;

const char* api_label(BinanceApiKind kind) {
  switch (kind) {
    case BinanceApiKind::spot: return "spot";
    case BinanceApiKind::usdm: return "usdm";
    case BinanceApiKind::coinm: return "coinm";
  }
  // Reached only if kind holds a value outside the enumerators; it keeps every path returning a
  // string.
  return "spot";
}

namespace {

constexpr int kRecvWindowMs = 10000;

std::int64_t local_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The whole trimmed text must be a number that fits an int. A Retry-After given as an HTTP date
// therefore yields nullopt, and the caller's default wait stands.
std::optional<int> parse_int(std::string_view s) {
  int v = 0;
  s = trim_view(s);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Binance's error code in an answer body, when there is one.
std::optional<long> error_code_of(const std::string& body) {
  // Parsing without exceptions makes a body that is not JSON, such as a proxy's HTML page, simply
  // count as having no code.
  Json j = Json::parse(body, nullptr, false);
  if (j.is_object() && j.contains("code") && j["code"].is_number_integer()) return j["code"].get<long>();
  return std::nullopt;
}

// These codes are reported as authentication failures even when the HTTP status is not 401.
bool is_auth_code(long code) { return code == -2014 || code == -2015 || code == -1022 || code == -2008; }

// What a refusal's error code says about trying again: -1007 (the exchange's
// back end timed out), -1003 (too many requests), -1001 and -1008 (the
// exchange is disconnected inside or overloaded) may pass later; every other
// code refuses the request itself.
Fault refusal_fault(const std::optional<long>& code) {
  if (!code) return Fault::refused;
  switch (*code) {
    case -1007: return Fault::timeout;
    case -1003: return Fault::rate_limited;
    case -1001:
    case -1008: return Fault::unavailable;
    default: return Fault::refused;
  }
}

}  // namespace

Error order_outcome_unknown(const std::string& cause, const std::string& client_order_id) {
  return Error("Order outcome unknown: " + cause + ". The order may have been placed; it was not sent again. "
                   "Look for client order id " + client_order_id +
                   " in the open orders and order history before placing it again",
               "OrderStatusUnknown", Fault::outcome_unknown);
}

// Reserves weight in a one-minute window that starts with a request, not on the clock's minute.
// max_wait bounds only the back-off: with 5400 ms left and a maximum of 5000 it throws, naming 6
// s. Waiting for a new window is not bounded by it and can take up to a minute. After each sleep
// the loop checks everything again, since other coroutines may have used the budget or extended
// the back-off.
awaitable<void> RateLimiter::acquire(int weight, std::chrono::milliseconds max_wait) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto now = clock::now();
    if (now < blocked_until_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(blocked_until_ - now);
      if (left > max_wait)
        throw Error("Binance rate limit (HTTP 429): backing off for another " + std::to_string(left.count() / 1000 + 1) +
                        " s",
                    "RateLimitExceeded", Fault::rate_limited);
      asio::steady_timer t(executor, blocked_until_);
      co_await t.async_wait(asio::use_awaitable);
      continue;
    }
    if (now - window_start_ >= std::chrono::minutes(1)) {
      window_start_ = now;
      used_ = 0;
    }
    // With a limit of 2160 and 2155 used, a weight of 10 waits, as 2165 is over. The used_ == 0
    // case lets a request heavier than the whole limit go alone; otherwise it would loop forever.
    if (used_ + weight <= limit_ || used_ == 0) break;
    asio::steady_timer t(executor, window_start_ + std::chrono::minutes(1));
    co_await t.async_wait(asio::use_awaitable);
  }
  // Nothing suspends between the check and this addition, so coroutines on one thread cannot claim
  // the same budget twice.
  used_ += weight;
}

void RateLimiter::observe_used(int used) {
  // Only raises the count. The exchange's figure may not yet include requests still in flight, so
  // a lower one must not free budget: at 40 used, a report of 55 gives 55 and a report of 30
  // leaves 40.
  if (used > used_) used_ = used;
}

void RateLimiter::back_off(std::chrono::milliseconds duration) {
  auto until = clock::now() + duration;
  // A shorter back-off arriving during a longer one does not cut it short.
  if (until > blocked_until_) blocked_until_ = until;
}

BinanceApi::BinanceApi(net::HttpClient& http, Config config, std::shared_ptr<ServerTimeOffset> time)
    : http_(http),
      config_(std::move(config)),
      time_(std::move(time)),
      limiter_(config_.weight_per_minute > 0
                   ? config_.weight_per_minute
                   // 90% of the published per-minute request weight of each API.
                   : (config_.kind == BinanceApiKind::spot ? 5400 : 2160)) {
  // Stays null without a secret. send_once() dereferences it for signed requests, so request() has
  // to turn those away first.
  if (!config_.secret.empty()) signer_ = std::make_unique<RequestSigner>(config_.secret);
}

// The offset is server time minus local time, so it is positive when the exchange's clock is
// ahead; without a shared offset the local clock is used as it is.
std::int64_t BinanceApi::now_ms() const { return local_now_ms() + (time_ ? time_->offset_ms : 0); }

std::string BinanceApi::time_path() const {
  switch (config_.kind) {
    case BinanceApiKind::spot: return "/api/v3/time";
    case BinanceApiKind::usdm: return "/fapi/v1/time";
    case BinanceApiKind::coinm: return "/dapi/v1/time";
  }
  return "/api/v3/time";
}

// Requires time_ to be set, as request() checks before calling. It reads the raw local clock and
// not now_ms(), so an earlier offset does not leak into the new one.
awaitable<void> BinanceApi::sync_time() {
  const std::int64_t before = local_now_ms();
  Json answer = co_await get(time_path(), {}, 1);
  const std::int64_t after = local_now_ms();
  if (!answer.is_object() || !answer.contains("serverTime") || !answer["serverTime"].is_number())
    throw Error("Binance server time answer has no serverTime", "ExchangeError", Fault::refused);
  const std::int64_t server = answer["serverTime"].get<std::int64_t>();
  // Takes the server's reading as made halfway through the round trip: sent at 1000, answered at
  // 1200 and reading 1600 gives 1600 - 1100 = 500 ms.
  time_->offset_ms = server - (before + after) / 2;
  time_->measured = true;
}

awaitable<net::HttpResponse> BinanceApi::send_once(const std::string& method, const std::string& path,
                                                   const Params& params, const RequestOptions& options) {
  // Must come before signing: the timestamp is then taken after any wait and does not age while
  // the request is queued.
  co_await limiter_.acquire(options.weight, std::chrono::milliseconds(5000));
  net::HttpRequest req;
  req.method = method;
  req.timeout = config_.timeout;
  // Error statuses must come back as answers, because request() reads their body and headers to
  // classify them.
  req.fail_on_status = false;
  std::string query;
  if (options.is_signed) {
    // Works on a copy, so a second attempt starts from the bare parameters and gets a fresh
    // timestamp and signature.
    Params signed_params = params;
    signed_params.emplace_back("timestamp", std::to_string(now_ms()));
    signed_params.emplace_back("recvWindow", std::to_string(kRecvWindowMs));
    query = query_string(signed_params);
    // The signature covers the query exactly as sent, so it is computed last and appended; nothing
    // may be added or reordered afterwards.
    query += "&signature=" + signer_->sign(query);
  } else {
    query = query_string(params);
  }
  if (!config_.api_key.empty()) req.headers.emplace_back("X-MBX-APIKEY", config_.api_key);
  if (method == "POST" || method == "PUT") {
    req.url = config_.base_url + path;
    req.body = std::move(query);
    req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  } else {
    req.url = config_.base_url + path + (query.empty() ? "" : "?" + query);
  }
  net::HttpResponse res = co_await http_.request(std::move(req));
  if (auto used = res.header("x-mbx-used-weight-1m")) {
    if (auto n = parse_int(*used)) limiter_.observe_used(*n);
  }
  co_return res;
}

awaitable<Json> BinanceApi::request(std::string method, std::string path, Params params, RequestOptions options) {
  const std::string where = "binance " + method + " " + path;
  if (options.is_signed && !has_credentials())
    throw Error("Binance API key and secret are required for " + method + " " + path +
                    " (set BINANCE_API_KEY and BINANCE_SECRET)",
                "AuthenticationError", Fault::unauthorized);
  const bool order = options.client_order_id.has_value();
  // Dereferences the client order id, so call it only when order is true.
  auto unknown_outcome = [&](const std::string& cause) { return order_outcome_unknown(cause, *options.client_order_id); };

  for (int attempt = 1;; ++attempt) {
    net::HttpResponse res;
    try {
      res = co_await send_once(method, path, params, options);
    } catch (const net::HttpError& e) {
      // Connection set-up failures (name, refused connection, TLS handshake) mean nothing reached the exchange.
      const bool reached = e.failure() != net::HttpFailure::dns && e.failure() != net::HttpFailure::refused &&
                           e.failure() != net::HttpFailure::tls;
      if (order && reached) throw unknown_outcome(failure_text(e));
      if (e.failure() == net::HttpFailure::timeout) throw Error(e.message(), "RequestTimeout", Fault::timeout);
      throw Error(e.message(), "NetworkError", Fault::connection);
    }
    if (res.status >= 200 && res.status < 300) {
      Json body = Json::parse(res.body, nullptr, false);
      if (body.is_discarded()) {
        // The exchange accepted the request: an order may be live whatever the body says.
        if (order) throw unknown_outcome(where + ": HTTP " + std::to_string(res.status) + " answer is not JSON");
        throw Error(where + ": answer is not JSON", "ExchangeError", Fault::refused);
      }
      co_return body;
    }
    const std::string body = res.body.size() > 2000 ? res.body.substr(0, 2000) + "..." : res.body;
    // Reads the code from the full body, since the copy cut to 2000 characters for messages may no
    // longer parse.
    const auto code = error_code_of(res.body);
    if (res.status == 429 || res.status == 418) {
      std::chrono::milliseconds wait(res.status == 418 ? 120000 : 60000);
      if (auto ra = res.header("retry-after")) {
        if (auto s = parse_int(*ra); s && *s >= 0) wait = std::chrono::seconds(*s);
      }
      // Recorded in the limiter so that later calls also hold off: they wait if 5 s or less remain
      // and fail at once otherwise. The request itself is not repeated here.
      limiter_.back_off(wait);
      throw Error(where + ": HTTP " + std::to_string(res.status) + " rate limited " + body + "; retry after " +
                      std::to_string(wait.count() / 1000) + " s",
                  "RateLimitExceeded", Fault::rate_limited);
    }
    if (res.status >= 500) {
      if (order) throw unknown_outcome("HTTP " + std::to_string(res.status) + " " + body);
      throw Error(where + ": HTTP " + std::to_string(res.status) + " " + body, "ExchangeNotAvailable",
                  Fault::unavailable);
    }
    // The exchange refused the request outright; -1021 (timestamp outside the
    // window) is a definite refusal, so re-measuring the clock and sending
    // once more is safe, orders included (the client order id stays the same).
    if (code && *code == -1021 && options.is_signed && attempt == 1 && time_) {
      try {
        co_await sync_time();
      } catch (const std::exception&) {
        // Reports the original refusal, since a failed clock measurement would hide why the
        // request was turned down.
        throw Error(where + ": " + body, "ExchangeError", Fault::refused);
      }
      continue;
    }
    // Comes after the timestamp retry, so a second -1021 ends here or below as a refusal and
    // cannot loop.
    if (res.status == 401 || (code && is_auth_code(*code)))
      throw Error(where + ": " + body, "AuthenticationError", Fault::unauthorized);
    Fault fault = refusal_fault(code);
    if (order && fault == Fault::timeout) fault = Fault::outcome_unknown;  // -1007: the order may have been placed
    throw Error(where + ": " + body, "ExchangeError", fault);
  }
}

}  // namespace zarno::exchange
