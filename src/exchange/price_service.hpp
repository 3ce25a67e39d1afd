#pragma once
// PriceService: what one unit of each currency is worth in USD, from a short
// cache, the stable-coin rule (USDT, USDC), Binance spot tickers and the
// Jupiter price API. Never fails: a currency without a price is worth 0, and a
// 0 is never cached.
#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "exchange/binance_api.hpp"
#include "exchange/binance_markets.hpp"
#include "net/http_client.hpp"

namespace zarno::exchange {

struct PriceServiceConfig {
  std::int64_t ttl_ms = 5000;
  std::string binance_spot_url;  // empty: ZARNO_BINANCE_SPOT_URL, else the live exchange (never the test network)
  std::string jupiter_api_url;   // empty: ZARNO_JUPITER_API_URL
  std::string jupiter_api_key;   // empty: JUPITER_API_KEY
};

class PriceService {
 public:
  PriceService(net::HttpClient& http, PriceServiceConfig config = {}, const Clock* clock = nullptr);
  ~PriceService();

  boost::asio::awaitable<std::map<std::string, double>> get_prices(std::vector<std::string> symbols);

 private:
  struct Cached {
    double price = 0;
    std::int64_t timestamp = 0;
  };
  boost::asio::awaitable<double> binance_price(const std::string& symbol);
  boost::asio::awaitable<double> jupiter_price(const std::string& mint);

  net::HttpClient& http_;
  PriceServiceConfig config_;
  SystemClock system_clock_;
  const Clock* clock_;
  std::map<std::string, Cached> cache_;
  std::unique_ptr<BinanceApi> price_client_;
  MarketList markets_;
  bool markets_loaded_ = false;
};

}  // namespace zarno::exchange
