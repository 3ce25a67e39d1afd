#include "agent/approval/order_valuation.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "agent/approval/call_args.hpp"
#include "common/error.hpp"

namespace zarno::agent {

namespace {

using call_args::quote_of;

enum class Priced { none, spot, usdm };

Priced priced_as(const std::string& tool, const Json& args) {
  if (tool == "place_market_order" || tool == "place_limit_order") return Priced::spot;
  if (tool == "place_perp_market_order" || tool == "place_perp_limit_order" || tool == "reduce_perp_position") {
    return call_args::text(args, "contract_type") == std::optional<std::string>("usdm") ? Priced::usdm : Priced::none;
  }
  return Priced::none;
}

void log_failure(const Logger& logger, const std::string& tool, const char* what, const std::string& error) {
  logger.warn("Trade approval valuation failed", Json{{"toolName", tool}, {"value", what}, {"error", error}});
}

}  // namespace

bool is_dollar_asset(std::string_view asset) {
  static constexpr std::array<std::string_view, 8> kDollars{"USD", "USDT", "USDC", "FDUSD", "BUSD", "TUSD", "USDP", "DAI"};
  std::string upper(asset);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return std::find(kDollars.begin(), kDollars.end(), upper) != kDollars.end();
}

boost::asio::awaitable<OrderFacts> value_order(OrderValuation& valuation, std::string tool_name, Json args,
                                               Logger logger) {
  OrderFacts facts;
  if (!args.is_object()) co_return facts;
  const std::optional<std::string> symbol = call_args::text(args, "symbol");
  const std::optional<double> amount = call_args::number(args, "amount");
  if (!symbol) co_return facts;

  const Priced priced = priced_as(tool_name, args);
  if (priced != Priced::none && amount && !call_args::number(args, "estimatedUsd") && is_dollar_asset(quote_of(*symbol))) {
    std::optional<double> price = call_args::number(args, "price");
    if (!price) {
      std::string failure;
      try {
        if (priced == Priced::spot) {
          price = co_await valuation.spot_last_price(*symbol);
        } else {
          price = co_await valuation.mark_price(*symbol, "usdm");
        }
      } catch (const std::exception& e) {
        failure = failure_text(e);
      }
      if (!failure.empty()) log_failure(logger, tool_name, "estimatedUsd", failure);
    }
    if (price && *price > 0) facts.estimated_usd = *amount * *price;
  }

  const bool opens = tool_name == "place_perp_market_order" || tool_name == "place_perp_limit_order";
  const std::optional<std::string> contract = call_args::text(args, "contract_type");
  if (opens && contract && !call_args::number(args, "leverage")) {
    std::string failure;
    try {
      facts.leverage = co_await valuation.current_leverage(*symbol, *contract);
    } catch (const std::exception& e) {
      failure = failure_text(e);
    }
    if (!failure.empty()) log_failure(logger, tool_name, "leverage", failure);
  }
  co_return facts;
}

}  // namespace zarno::agent
