#pragma once
// Which market a symbol names on the active exchange, looked up in the
// exchange's own market lists (never guessed from a tool's name or the
// symbol's shape), and the checks the held tools make with it.
#include <boost/asio/awaitable.hpp>
#include <string>

#include "tools/exchange_directory.hpp"
#include "tools/order_intent.hpp"

namespace zarno::tools {

// Throws unless `symbol` is a spot market:
//   "BTC/USDT:USDT is a perpetual market: use the perpetual tools"
//   "Unknown spot market: XYZ/USDT"
boost::asio::awaitable<void> require_spot_market(ExchangeDirectory& exchanges, std::string symbol);

// Throws unless `symbol` is a perpetual market of `venue` (usdm or coinm):
//   "BTC/USDT is a spot market: use the spot tools"
//   "BTC/USD:BTC is a COIN-M market: set contract_type to 'coinm'"
//   "Unknown perpetual market: XYZ/USDT:USDT (USDM)"
boost::asio::awaitable<void> require_perp_market(ExchangeDirectory& exchanges, std::string symbol, Venue venue);

}  // namespace zarno::tools
