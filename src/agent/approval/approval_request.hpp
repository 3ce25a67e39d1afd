#pragma once
// What a held trade looks like to the user: the approval request built from a
// gated tool's name and its arguments, and the switch that turns holding off.
// Pure functions, no I/O.
//
// Where a rule tests the tool's name it checks whether the name contains a
// text ("perp", "market", "cancel_all", ...), so a tool added later under a
// name of the same family gets the same treatment.
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "wire/records.hpp"

namespace zarno::agent {

// Facts about an order that its arguments may leave out, found elsewhere
// (the market's price, the symbol's current leverage). A value the arguments
// give always wins over one filled here.
struct OrderFacts {
  std::optional<double> estimated_usd;
  std::optional<double> leverage;
  bool operator==(const OrderFacts&) const = default;
};

// The request for `tool_name` called with `args` (already checked against
// the tool's schema), named `approval_id`:
//   exchange      "binance-futures" for a name with "perp", "jupiter" for
//                 swap_by_mint, else "binance"
//   symbol        args.symbol; else "<inputMintOrSymbol>/<outputMintOrSymbol>";
//                 else "unknown"
//   side          args.side when "buy" or "sell"; else "sell" for a name with
//                 close, reduce, cancel, stop_loss or take_profit; else "buy"
//   amount        args.amount, else args.quantity, else 0
//   orderType     "limit" for a name with "limit", "market" for one with
//                 "market"; else "limit" when args.limit_price is set and not
//                 zero or empty; else "market"
//   price         args.price, else args.limit_price, when a number
//   contractType  "perpetual" for a name with "perp"; none for swap_by_mint;
//                 "spot" for a name with "market_order" or "limit_order"
//   leverage      args.leverage, else `filled.leverage`
//   estimatedUsd  args.estimatedUsd, else `filled.estimated_usd`
//   risks         in this order, each when it applies: cancel all (name with
//                 "cancel_all"), close position (name with "close_perp"),
//                 market order (name with "market"), high leverage (leverage
//                 above 10, as "High leverage: 20x")
wire::TradeApprovalRequest build_approval_request(std::string_view tool_name, const Json& args,
                                                  std::string approval_id, const OrderFacts& filled = {});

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
