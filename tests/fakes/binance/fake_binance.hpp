#pragma once
// A local Binance for tests: one HTTP server on 127.0.0.1 that answers the
// spot (/api/v3), USD-M (/fapi) and COIN-M (/dapi) REST paths the exchange
// layer uses, in Binance's shapes.
//
// It keeps a small account (balances, open and past orders, positions, hedge
// mode, margin types), checks the API-key header, the HMAC signature and the
// timestamp window of signed requests (answering -2015, -1022 and -1021 as
// Binance does), refuses position-side and reduce-only flags that do not fit
// the position mode, refuses orders as Binance does (unknown symbol, missing
// or surplus size parameters, a limit order without price or time in force,
// a quantity or price off the market's lot and tick steps, a cancel of an
// order that is not open on that symbol), records every request, and injects
// faults per endpoint. USD-M stop-loss and take-profit orders live apart from the order book, on
// the conditional-order endpoints (POST/GET/DELETE /fapi/v1/algoOrder, GET
// /fapi/v1/openAlgoOrders, DELETE /fapi/v1/algoOpenOrders), each with its
// symbol, read and cancelled by algo id or client algo id alone, as on the
// exchange (an id it does not know: -2013 on reading, -2011 on cancelling);
// leverage set per symbol reads back from GET /fapi/v1/symbolConfig.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace zarno::fakes {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> params;  // query and form parameters
  std::string api_key;                        // X-MBX-APIKEY
};

struct Fault {
  // replaced_answer: the request is carried out (an order is placed), then
  // answered HTTP 200 with `msg` as its body: a cut answer, a proxy's page,
  // an answer that names no order.
  enum class Kind { timeout, rate_limit, server_error, binance_error, replaced_answer };
  Kind kind = Kind::server_error;
  int times = 1;                 // how many requests it hits
  int retry_after_s = 1;         // rate_limit
  int status = 400;              // binance_error HTTP status (server_error: 500)
  int code = -2011;              // binance_error
  std::string msg = "Unknown order sent.";  // binance_error; replaced_answer: the whole body
  std::chrono::milliseconds delay{1500};  // timeout: the answer comes this late
};

class FakeBinance {
 public:
  static constexpr const char* kApiKey = "fake-api-key";
  static constexpr const char* kSecret = "fake-secret";

  FakeBinance();
  ~FakeBinance();
  FakeBinance(const FakeBinance&) = delete;
  FakeBinance& operator=(const FakeBinance&) = delete;

  std::string url() const;  // base URL for all three APIs
  int port() const;

  // ---- account and market state
  void set_balance(const std::string& asset, double free, double locked = 0);
  // Spot 24-hour ticker of a market id (also used for the all-tickers answer).
  void set_spot_ticker(const std::string& id, double last, double quote_volume, double change = 0, double volume = 0);
  void set_futures_ticker(const std::string& api, const std::string& id, double last, double volume);
  void clear_spot_tickers();
  // Candles of a market id and interval on "spot", "usdm" or "coinm", as the
  // exchange's kline rows ([open time, "open", "high", "low", "close",
  // "volume", ...]); other markets and intervals get generated flat rows.
  void set_klines(const std::string& api, const std::string& id, const std::string& interval, std::vector<Json> rows);
  // The last funding rate every premium-index answer carries, as decimal text.
  void set_funding_rate(const std::string& rate);
  // The mark price the premium index answers for a market id, as decimal text (default "60000.10").
  void set_mark_price(const std::string& id, const std::string& price);
  // A position row of "usdm" or "coinm" in the exchange's own shape.
  void add_position(const std::string& api, Json row);
  void clear_positions();
  void set_hedge_mode(bool hedge);
  void set_usdm_assets(Json assets);
  void set_coinm_assets(Json assets);
  // An order already on the account of "spot", "usdm" or "coinm", in the
  // exchange's shape; members left out get defaults (a fresh orderId, a NEW
  // BUY LIMIT order of the current time with zero sizes and price).
  // Returns its orderId.
  long long add_order(const std::string& api, Json order);
  // A USD-M conditional order already waiting on the conditional-order
  // service, in the exchange's shape; members left out get defaults (a fresh
  // algoId, a NEW STOP_MARKET SELL of BTCUSDT). Returns its algoId.
  long long add_algo_order(Json order);
  // Extra generated markets, so that exchange information is as large as the live one's.
  void add_synthetic_markets(int spot, int usdm, int coinm);
  // The exchange's clock runs this far ahead of the local one.
  void set_clock_skew(std::chrono::milliseconds skew);

  // ---- faults: "METHOD /path"
  void inject(const std::string& method, const std::string& path, Fault fault);

  // ---- observations
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(const std::string& method, const std::string& path) const;
  int count(const std::string& method, const std::string& path) const;
  void clear_requests();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarno::fakes
