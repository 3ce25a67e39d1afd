#include "agent/approval/spending_limits.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "agent/approval/call_args.hpp"
#include "common/error.hpp"
#include "common/text.hpp"

namespace zarno::agent {

namespace {

using call_args::quote_of;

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

bool is_spot_order(std::string_view tool) { return tool == "place_market_order" || tool == "place_limit_order"; }
bool is_perp_order(std::string_view tool) {
  return tool == "place_perp_market_order" || tool == "place_perp_limit_order";
}

}  // namespace

SpendingLimits spending_limits_from(const std::optional<std::string>& max_order_usd,
                                    const std::optional<std::string>& max_daily_usd) {
  return SpendingLimits{parse_limit("ZARNO_MAX_ORDER_USD", max_order_usd),
                        parse_limit("ZARNO_MAX_DAILY_USD", max_daily_usd)};
}

bool counts_toward_spending(std::string_view tool_name, const Json& args) {
  if (!args.is_object()) return false;
  if (is_spot_order(tool_name)) return call_args::text(args, "side") == std::optional<std::string>("buy");
  if (is_perp_order(tool_name)) {
    auto reduce = args.find("reduce_only");
    return !(reduce != args.end() && reduce->is_boolean() && reduce->get<bool>());
  }
  return tool_name == "swap_by_mint";
}

boost::asio::awaitable<double> order_notional(OrderValuation& valuation, std::string tool_name, Json args) {
  std::string symbol = call_args::text(args, "symbol").value_or("");
  if (symbol.empty() && tool_name == "swap_by_mint") {
    symbol = call_args::text(args, "inputMintOrSymbol").value_or("?") + "/" +
             call_args::text(args, "outputMintOrSymbol").value_or("?");
  }
  const std::string no_price = "cannot check the spending limit: no price for " + symbol;
  const std::optional<double> amount = call_args::number(args, "amount");
  const bool spot = is_spot_order(tool_name);
  const bool usdm = is_perp_order(tool_name) && call_args::text(args, "contract_type") == std::optional<std::string>("usdm");
  if (!amount || symbol.empty() || !(spot || usdm) || !is_dollar_asset(quote_of(symbol))) throw Error(no_price);

  std::optional<double> price = call_args::number(args, "price");
  if (!price) price = call_args::number(args, "limit_price");
  if (!price) {
    std::optional<Error> failure;
    try {
      if (spot) {
        price = co_await valuation.spot_last_price(symbol);
      } else {
        price = co_await valuation.mark_price(symbol, "usdm");
      }
    } catch (const std::exception& e) {
      failure = Error(no_price, e);
    }
    if (failure) throw *failure;
  }
  if (!(*price > 0)) throw Error(no_price);
  co_return *amount * *price;
}

std::optional<std::string> spending_refusal(const SpendingLimits& limits, double notional, double used_today) {
  // Compared in cents, as the texts show them, so an order at the limit passes.
  auto cents = [](double v) { return std::llround(v * 100); };
  if (limits.max_order_usd && cents(notional) > cents(*limits.max_order_usd)) {
    return "Order of $" + dollars(notional) + " exceeds the limit of $" + dollars(*limits.max_order_usd) + " per order";
  }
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
    if (time.compare(0, utc_day.size(), utc_day) != 0) continue;
    auto notional = line.find("notionalUsd");
    if (notional != line.end() && notional->is_number()) total += notional->get<double>();
  }
  return total;
}

std::string dollars(double value) {
  const long long cents = std::llround(value * 100);
  char text[64];
  if (cents % 100 == 0) {
    std::snprintf(text, sizeof text, "%lld", cents / 100);
  } else {
    std::snprintf(text, sizeof text, "%s%lld.%02lld", cents < 0 ? "-" : "", std::llabs(cents) / 100, std::llabs(cents) % 100);
  }
  return text;
}

}  // namespace zarno::agent
