#pragma once
// What the server needs from the exchange layer: the spot portfolio, the
// perpetual positions and tickers, in their wire shapes. The exchange layer
// implements this; without it the server uses MissingPortfolioGateway.
#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace zarno::server {

class PortfolioGateway {
 public:
  virtual ~PortfolioGateway() = default;
  // PortfolioResponse: {total_usd, assets}.
  virtual boost::asio::awaitable<Json> spot_portfolio() = 0;
  // PerpsResponse: {total_pnl, usdm_total_usd, coinm_total_usd, positions}.
  virtual boost::asio::awaitable<Json> perps_portfolio() = 0;
  // WatchlistResponse for the given symbols (blank ones already dropped), or
  // for the whole market when `symbols` is empty.
  virtual boost::asio::awaitable<Json> watchlist(std::vector<std::string> symbols) = 0;
  // Starts closing the exchange connections (shutdown).
  virtual void close() {}
};

}  // namespace zarno::server
