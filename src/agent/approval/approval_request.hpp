#pragma once
// What a held call looks like to the user: the approval request made from
// the call's order intent alone, and the switch that turns holding off.
// Pure functions, no I/O.
#include <optional>
#include <string>

#include "tools/order_intent.hpp"
#include "wire/records.hpp"

namespace zarno::agent {

// The request for `intent`, made by the tool `tool_name`, named `approval_id`:
//   exchange      "binance" (spot), "binance-futures" (USD-M and COIN-M),
//                 "jupiter", or the external server's name
//   symbol        the market; a swap "<input>/<output>"; an external call the
//                 server's tool
//   side          "buy" / "sell" as the order really trades (a close of a
//                 short is a buy); left out for cancels, settings and
//                 external calls
//   amount        the intent's amount (0 where it has none)
//   orderType     "market", "limit", "stop_market", "stop_limit",
//                 "take_profit_market", "take_profit_limit", "close",
//                 "reduce", "cancel", "cancel_all", "swap", "set_leverage",
//                 "set_margin_type", "set_position_mode", "external_call"
//   price         the limit price; triggerPrice the trigger
//   contractType  "spot", "perpetual" (USD-M and COIN-M; the symbol tells
//                 them apart); left out for swaps and external calls
//   leverage      the symbol's leverage at request time (orders that add
//                 exposure), the leverage asked for (set_perp_leverage)
//   estimatedUsd  `estimated_usd`, the order's dollar value where it has one
//   orderId       the order a cancellation cancels
//   positionSide  the position acted on
//   arguments     an external call's arguments, whole
//   risks         in this order, each when it applies: cancel all, close
//                 position, market order, high leverage (above 10, as "High
//                 leverage: 20x"), a settings change, an external call
wire::TradeApprovalRequest build_approval_request(const tools::OrderIntent& intent, const std::string& tool_name,
                                                  std::string approval_id, std::optional<double> estimated_usd);

// A number in its shortest decimal form, without exponent in the usual
// range: 20 -> "20", 12.5 -> "12.5".
std::string shortest_decimal(double value);

// The value of TRADE_APPROVAL_ENABLED: only exactly "false" turns holding off
// ("False", "0", empty or absent keep it on).
bool trade_approval_enabled(const std::optional<std::string>& setting);

// The tool result of a held call that did not go ahead:
// {"success":false,"tool":<name>,"error":"Trade cancelled by user"}.
std::string trade_cancelled_result(const std::string& tool_name);

}  // namespace zarno::agent
