#pragma once
// PortfolioService: the spot portfolio across every exchange, the perpetual
// view of the active exchange, the total value in USD, and the watchlist.
#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "exchange/price_service.hpp"
#include "exchange/types.hpp"

namespace zarno::exchange {

class ExchangeManager;

struct SpotAsset {
  std::string symbol;
  double amount = 0;
  double value_usd = 0;
  std::string network;  // "BSC" for binance, "SOL" for jupiter, else the name upper-cased
  std::string exchange;
};

struct SpotPortfolio {
  double total_usd = 0;
  std::vector<SpotAsset> assets;
};

struct PerpsRow {
  std::string symbol;  // "BTC/USDT:USDT [USDM]"
  std::string side;
  double size = 0, entry_price = 0, mark_price = 0, pnl = 0, pnl_percent = 0, leverage = 1;
  std::string exchange = "binance";
};

struct PerpsView {
  double total_pnl = 0;
  std::vector<PerpsRow> positions;
  double usdm_total_usd = 0;
  double coinm_total_usd = 0;
};

struct WatchlistTicker {
  std::string symbol;
  double last = 0, change_24h = 0, volume = 0;
};

class PortfolioService {
 public:
  PortfolioService(ExchangeManager& exchanges, PriceService& prices) : exchanges_(exchanges), prices_(prices) {}

  boost::asio::awaitable<SpotPortfolio> get_spot_portfolio();
  boost::asio::awaitable<PerpsView> get_perps_positions();
  boost::asio::awaitable<double> get_total_value();
  boost::asio::awaitable<std::vector<MarketTicker>> get_market_tickers();
  boost::asio::awaitable<Ticker> get_ticker(std::string symbol);

  // The watchlist: with symbols, each one's ticker requested at once (failed
  // ones and those without a positive last price left out, request order
  // kept, base volume); without, the ten market tickers with the largest
  // quote volume among those with a positive last price.
  boost::asio::awaitable<std::vector<WatchlistTicker>> watchlist(std::vector<std::string> symbols);

 private:
  ExchangeManager& exchanges_;
  PriceService& prices_;
};

}  // namespace zarno::exchange
