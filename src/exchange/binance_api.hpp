#pragma once
// One Binance REST API (spot, USD-M futures or COIN-M futures): public and
// signed requests, the server-time offset, client-side rate limiting and the
// translation of Binance's answers into errors.
//
// Error kinds (the text after "Kind: " always names the request, never its
// query string or signature):
//   ExchangeError         the exchange refused: the text carries its JSON body
//                         ({"code":-2011,"msg":"Unknown order sent."})
//   AuthenticationError   missing credentials, or -2014/-2015/-1022 and 401
//   RateLimitExceeded     HTTP 418/429 (the text carries the status code)
//   ExchangeNotAvailable  HTTP 5xx
//   RequestTimeout, NetworkError  transport failures
//   OrderStatusUnknown    an order request whose outcome cannot be known
//                         (time-out, 5xx or a dropped connection after
//                         sending, a 2xx answer that is not JSON or carries
//                         no order id); it names the client order id and is
//                         never retried
// Each error carries its typed fault (common/error.hpp), which retry rules
// read: RequestTimeout timeout, NetworkError connection, RateLimitExceeded
// rate_limited, ExchangeNotAvailable unavailable, AuthenticationError
// unauthorized, OrderStatusUnknown outcome_unknown, ExchangeError refused,
// except the codes that say the exchange itself is struggling: -1007 timeout
// (outcome_unknown for an order), -1003 rate_limited, -1001/-1008 unavailable.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/json.hpp"
#include "exchange/binance_signing.hpp"
#include "net/http_client.hpp"

namespace zarno::exchange {

enum class BinanceApiKind { spot, usdm, coinm };

const char* api_label(BinanceApiKind kind);  // "spot", "usdm", "coinm"

// Offset of the exchange's clock to ours, shared by the three APIs.
struct ServerTimeOffset {
  std::int64_t offset_ms = 0;
  bool measured = false;
};

// Request-weight budget per minute with back-off after 418/429.
class RateLimiter {
 public:
  explicit RateLimiter(int weight_per_minute) : limit_(weight_per_minute) {}
  // Waits until `weight` fits in the current minute and no back-off is in
  // force; fails at once when the back-off lasts longer than `max_wait`.
  boost::asio::awaitable<void> acquire(int weight, std::chrono::milliseconds max_wait);
  // The exchange's own count (X-MBX-USED-WEIGHT-1M).
  void observe_used(int used);
  void back_off(std::chrono::milliseconds duration);
  int used() const { return used_; }

 private:
  using clock = std::chrono::steady_clock;
  int limit_;
  int used_ = 0;
  clock::time_point window_start_ = clock::now();
  clock::time_point blocked_until_{};
};

struct RequestOptions {
  bool is_signed = false;
  int weight = 1;
  // Order creation: never repeated; an unknown outcome names this id.
  std::optional<std::string> client_order_id;
};

// The failure of an order request whose outcome cannot be known: "Order
// outcome unknown: <cause>. The order may have been placed; ... client order
// id <id> ...", kind OrderStatusUnknown, fault outcome_unknown.
Error order_outcome_unknown(const std::string& cause, const std::string& client_order_id);

class BinanceApi {
 public:
  struct Config {
    BinanceApiKind kind = BinanceApiKind::spot;
    std::string base_url;
    std::string api_key;
    std::string secret;
    std::chrono::milliseconds timeout{20000};
    int weight_per_minute = 0;  // 0: the API's documented default
  };

  BinanceApi(net::HttpClient& http, Config config, std::shared_ptr<ServerTimeOffset> time);

  BinanceApiKind kind() const { return config_.kind; }
  bool has_credentials() const { return !config_.api_key.empty() && signer_ != nullptr; }

  boost::asio::awaitable<Json> request(std::string method, std::string path, Params params, RequestOptions options);
  boost::asio::awaitable<Json> get(std::string path, Params params = {}, int weight = 1) {
    return request("GET", std::move(path), std::move(params), RequestOptions{false, weight, std::nullopt});
  }
  boost::asio::awaitable<Json> signed_call(std::string method, std::string path, Params params, int weight = 1) {
    return request(std::move(method), std::move(path), std::move(params), RequestOptions{true, weight, std::nullopt});
  }

  // Reads the exchange's time and stores the offset to the local clock.
  boost::asio::awaitable<void> sync_time();
  std::int64_t now_ms() const;
  const RateLimiter& limiter() const { return limiter_; }

 private:
  boost::asio::awaitable<net::HttpResponse> send_once(const std::string& method, const std::string& path,
                                                      const Params& params, const RequestOptions& options);
  std::string time_path() const;

  net::HttpClient& http_;
  Config config_;
  std::unique_ptr<RequestSigner> signer_;
  std::shared_ptr<ServerTimeOffset> time_;
  RateLimiter limiter_;
};

}  // namespace zarno::exchange
