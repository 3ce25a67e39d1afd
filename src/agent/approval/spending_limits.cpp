/*
 * Reads the per-order and daily dollar limits from their settings, adds up what the audit lines
 * say was spent on a day, and decides whether a further order fits. spending_refusal takes the
 * day's total as a number, so the caller has to obtain it first, for example from spent_on_day. A
 * refusal is returned as text, and nullopt means the order may pass.
 */
#include "agent/approval/spending_limits.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/error.hpp"
#include "common/text.hpp"

namespace zarno::agent {

namespace {

// Absent or blank text means no limit, while anything else must be a number to its last character:
// "1e3" is accepted, but "100 USD", "0", "inf" and "nan" throw.
std::optional<double> parse_limit(const char* variable, const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string value = trim(*text);
  if (value.empty()) return std::nullopt;
  char* end = nullptr;
  const double limit = std::strtod(value.c_str(), &end);
  if (end != value.c_str() + value.size() || !std::isfinite(limit) || !(limit > 0)) {
    throw Error(std::string(variable) + " must be a number above 0, not '" + value + "'");
  }
  return limit;
}

}  // namespace

SpendingLimits spending_limits_from(const std::optional<std::string>& max_order_usd,
                                    const std::optional<std::string>& max_daily_usd) {
  return SpendingLimits{parse_limit("ZARNO_MAX_ORDER_USD", max_order_usd),
                        parse_limit("ZARNO_MAX_DAILY_USD", max_daily_usd)};
}

std::optional<std::string> spending_refusal(const SpendingLimits& limits, double notional, double used_today) {
  // Needed before the comparisons: with NaN they would all be false and the order would pass, and
  // a negative value would lower the day's sum.
  if (!std::isfinite(notional) || !std::isfinite(used_today) || notional < 0) {
    return "Order of $" + dollars(notional) + " cannot be checked against the spending limits";
  }
  // Compared in cents, as the texts show them, so an order at the limit
  // passes; rounded in long double, never converted to an integer, so no
  // value overflows into a pass.
  auto cents = [](double v) { return std::round(static_cast<long double>(v) * 100); };
  if (limits.max_order_usd && cents(notional) > cents(*limits.max_order_usd)) {
    return "Order of $" + dollars(notional) + " exceeds the limit of $" + dollars(*limits.max_order_usd) + " per order";
  }
  // With 950 used and a limit of 1000, an order of 50 gives exactly 100000 cents and passes; 50.01
  // gives 100001 and is refused.
  if (limits.max_daily_usd && cents(used_today) + cents(notional) > cents(*limits.max_daily_usd)) {
    return "Order of $" + dollars(notional) + " exceeds the daily limit of $" + dollars(*limits.max_daily_usd) + " ($" +
           dollars(used_today) + " used today)";
  }
  return std::nullopt;
}

double spent_on_day(const std::vector<Json>& audit_lines, std::string_view utc_day) {
  double total = 0;
  for (const Json& line : audit_lines) {
    if (!line.is_object() || line.value("event", "") != "spending_counted") continue;
    const std::string time = line.value("time", "");
    // A prefix match on the day; a line without a time compares as empty text and is skipped for
    // any non-empty day.
    if (time.compare(0, utc_day.size(), utc_day) != 0) continue;
    auto notional = line.find("notionalUsd");
    if (notional != line.end() && notional->is_number()) total += notional->get<double>();
  }
  return total;
}

std::string dollars(double value) {
  if (!std::isfinite(value)) return "?";
  // Keeps llround in range: below 1e15 the cents stay under 1e17, which fits a long long.
  if (std::fabs(value) >= 1e15) {
    char big[64];
    std::snprintf(big, sizeof big, "%.6g", value);
    return big;
  }
  const long long cents = std::llround(value * 100);
  char text[64];
  if (cents % 100 == 0) {
    std::snprintf(text, sizeof text, "%lld", cents / 100);
  } else {
    // The sign is printed separately because -50 / 100 is 0 in integers and would lose it: -0.5
    // gives "-0.50".
    std::snprintf(text, sizeof text, "%s%lld.%02lld", cents < 0 ? "-" : "", std::llabs(cents) / 100, std::llabs(cents) % 100);
  }
  return text;
}

}  // namespace zarno::agent
