#pragma once
// What the server needs from the exchange layer: the spot portfolio, the
// perpetual positions and tickers, as the protocol's records. The exchange
// layer implements this; without it the server uses MissingPortfolioGateway.
#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "wire/records.hpp"

namespace zarno::server {

class PortfolioGateway {
 public:
  virtual ~PortfolioGateway() = default;
  virtual boost::asio::awaitable<wire::PortfolioResponse> spot_portfolio() = 0;
  virtual boost::asio::awaitable<wire::PerpsResponse> perps_portfolio() = 0;
  // Tickers for the given symbols (blank ones already dropped), or for the
  // whole market when `symbols` is empty.
  virtual boost::asio::awaitable<wire::WatchlistResponse> watchlist(std::vector<std::string> symbols) = 0;
  // Starts closing the exchange connections (shutdown).
  virtual void close() {}
};

}  // namespace zarno::server
