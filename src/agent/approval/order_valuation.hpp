#pragma once
// The market facts the trade-approval gate reads so that a held order shows
// its size in money and its leverage, and the rules for when it may use them.
// The core implements the port over the exchange manager.
#include <boost/asio/awaitable.hpp>
#include <string>

#include "agent/approval/approval_request.hpp"
#include "common/json.hpp"
#include "common/logger.hpp"

namespace zarno::agent {

class OrderValuation {
 public:
  virtual ~OrderValuation() = default;
  // The last traded price of a spot pair ("BTC/USDT").
  virtual boost::asio::awaitable<double> spot_last_price(std::string symbol) = 0;
  // The mark price of a perpetual ("BTC/USDT:USDT"), contract type "usdm" or "coinm".
  virtual boost::asio::awaitable<double> mark_price(std::string symbol, std::string contract_type) = 0;
  // The leverage the account has set for a perpetual.
  virtual boost::asio::awaitable<double> current_leverage(std::string symbol, std::string contract_type) = 0;
};

// What the arguments of a gated call leave out and can be found correctly:
//   estimated_usd  spot orders (place_market_order, place_limit_order) on a
//                  pair quoted in US dollars or a dollar stablecoin: amount x
//                  the limit price, or x the last price; USD-M perpetual
//                  orders (place_perp_market_order, place_perp_limit_order,
//                  reduce_perp_position, contract_type "usdm"): amount x the
//                  limit price, or x the mark price. Nothing otherwise: COIN-M
//                  amounts are contracts, and other quotes are not dollars.
//   leverage       perpetual orders that open or add (place_perp_*_order):
//                  the symbol's current leverage.
// Nothing is looked up for a member the arguments already give. A lookup that
// fails leaves its member out and is logged at "warn" as "Trade approval
// valuation failed"; this never throws.
boost::asio::awaitable<OrderFacts> value_order(OrderValuation& valuation, std::string tool_name, Json args,
                                               Logger logger);

// True for "USD" and the dollar stablecoins (USDT, USDC, FDUSD, BUSD, TUSD,
// USDP, DAI), compared in upper case.
bool is_dollar_asset(std::string_view asset);

}  // namespace zarno::agent
