#pragma once
// Spending limits: a ceiling on what the agent may put into one order and
// into all orders of one UTC day, checked by the trade-approval gate before a
// request reaches the user (and, with approvals switched off, before the
// order runs). Nothing here is asked of the agent: the order's notional is
// worked out from the market, never taken from the call's own estimate.
//
// What counts: new exposure. Spot buys (place_market_order,
// place_limit_order with side "buy"), perpetual orders that are not
// reduce-only (place_perp_market_order, place_perp_limit_order) and swaps
// (swap_by_mint). Sells of spot holdings, cancels, closes, reductions and
// protective orders never count and are never refused by a limit.
//
// The day's use is read back from the order audit log: every order that
// went ahead while a limit was set left a "spending_counted" line with its
// notionalUsd; refusals leave a "spending_refused" line (see order_audit.hpp).
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/approval/order_valuation.hpp"
#include "common/json.hpp"

namespace zarno::agent {

struct SpendingLimits {
  std::optional<double> max_order_usd;  // ZARNO_MAX_ORDER_USD
  std::optional<double> max_daily_usd;  // ZARNO_MAX_DAILY_USD
  bool any() const { return max_order_usd || max_daily_usd; }
  bool operator==(const SpendingLimits&) const = default;
};

// The limits from the two settings' texts: absent or blank means no limit; a
// number above 0 is the limit; anything else throws an Error naming the
// variable ("ZARNO_MAX_ORDER_USD must be a number above 0, not 'abc'").
SpendingLimits spending_limits_from(const std::optional<std::string>& max_order_usd,
                                    const std::optional<std::string>& max_daily_usd);

// Whether a call of `tool_name` with `args` adds exposure (see above).
bool counts_toward_spending(std::string_view tool_name, const Json& args);

// The dollar notional of a counting call: amount x the order's own price
// (args.price, or args.limit_price) or, without one, x the market's price
// (the spot last price, or the USD-M mark price). Only pairs quoted in a
// dollar asset have one: a COIN-M order (its amount is contracts), a swap or
// a pair quoted in anything else throws Error "cannot check the spending
// limit: no price for <symbol>", as does a failed price lookup (with the
// lookup's failure as its cause).
boost::asio::awaitable<double> order_notional(OrderValuation& valuation, std::string tool_name, Json args);

// The refusal text when an order of `notional` dollars breaks a limit, given
// what the day has already used; nothing when it passes. The per-order limit
// is checked first:
//   "Order of $X exceeds the limit of $Y per order"
//   "Order of $X exceeds the daily limit of $Y ($Z used today)"
// An order exactly at a limit passes.
std::optional<std::string> spending_refusal(const SpendingLimits& limits, double notional, double used_today);

// The sum of notionalUsd over the "spending_counted" lines of `audit_lines`
// whose time falls on `utc_day` ("YYYY-MM-DD").
double spent_on_day(const std::vector<Json>& audit_lines, std::string_view utc_day);

// Dollars as the refusals write them: rounded to cents, whole amounts without
// cents (600 -> "600", 12.5 -> "12.50", 0.126 -> "0.13").
std::string dollars(double value);

}  // namespace zarno::agent
