#pragma once
// Spending limits: a ceiling on what the agent may put into one order and
// into all orders of one UTC day, checked by the trade-approval gate before a
// request reaches the user (and, with approvals switched off, before the
// order runs). Nothing here is asked of the agent: the order's value is
// worked out from its intent and the market (order_valuation.hpp), never
// taken from the call's own estimate.
//
// What counts: intents that add exposure (tools::OrderIntent::adds_exposure:
// spot buys, perpetual orders that are not reduce-only, swaps). Sells of
// spot holdings, cancels, closes, reductions, protective orders and settings
// never count and are never refused by a limit.
//
// The day's use is read back from the order audit log: every order that
// went ahead while a limit was set left a "spending_counted" line with its
// notionalUsd; refusals leave a "spending_refused" line (see order_audit.hpp).
// With the log unavailable the day's use cannot be known, so an order that
// counts is refused while any limit is set.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace zarno::agent {

// The refusal of an order that counts while the order log cannot be read or
// written: the day's use cannot be known.
inline constexpr const char* kOrderLogUnavailable =
    "cannot check the daily spending limit: the order log is unavailable";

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

// The refusal text when an order of `notional` dollars breaks a limit, given
// what the day has already used; nothing when it passes. The per-order limit
// is checked first:
//   "Order of $X exceeds the limit of $Y per order"
//   "Order of $X exceeds the daily limit of $Y ($Z used today)"
// An order exactly at a limit passes. Amounts are compared in exact cents
// (long double, no integer conversion): a value of any size is compared
// correctly, and one that is not finite is refused.
std::optional<std::string> spending_refusal(const SpendingLimits& limits, double notional, double used_today);

// The sum of notionalUsd over the "spending_counted" lines of `audit_lines`
// whose time falls on `utc_day` ("YYYY-MM-DD").
double spent_on_day(const std::vector<Json>& audit_lines, std::string_view utc_day);

// Dollars as the refusals write them: rounded to cents, whole amounts without
// cents (600 -> "600", 12.5 -> "12.50", 0.126 -> "0.13").
std::string dollars(double value);

}  // namespace zarno::agent
