#include "agent/approval/approval_request.hpp"

#include <charconv>
#include <cmath>

#include "tools/envelope.hpp"

namespace zarno::agent {

namespace {

constexpr const char* kCancelAllRisk = "This will cancel ALL open orders for the symbol";
constexpr const char* kClosePositionRisk = "This will close the entire position at market price";
constexpr const char* kMarketRisk = "Market order \xE2\x80\x94 executed at current market price with possible slippage";
constexpr double kHighLeverage = 10;

bool has(std::string_view name, std::string_view part) { return name.find(part) != std::string_view::npos; }

const Json* member(const Json& args, const char* name) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(name);
  return it == args.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const Json& args, const char* name) {
  const Json* v = member(args, name);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<double> number_member(const Json& args, const char* name) {
  const Json* v = member(args, name);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// Set and neither zero nor empty: a non-zero number, a non-empty text, true,
// or any array or object.
bool set_and_not_empty(const Json* v) {
  if (!v || v->is_null()) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) {
    const double d = v->get<double>();
    return d != 0 && !std::isnan(d);
  }
  if (v->is_string()) return !v->get_ref<const std::string&>().empty();
  return true;
}

}  // namespace

std::string shortest_decimal(double value) {
  char buf[64];
  const double magnitude = std::fabs(value);
  const bool plain = magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21);
  auto result = plain ? std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed)
                      : std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, result.ptr);
}

wire::TradeApprovalRequest build_approval_request(std::string_view tool_name, const Json& args,
                                                  std::string approval_id, const OrderFacts& filled) {
  const bool perp = has(tool_name, "perp");
  const bool swap = tool_name == "swap_by_mint";

  wire::TradeApprovalRequest r;
  r.approval_id = std::move(approval_id);
  r.exchange = perp ? "binance-futures" : swap ? "jupiter" : "binance";

  if (auto symbol = text_member(args, "symbol")) {
    r.symbol = *symbol;
  } else if (auto in = text_member(args, "inputMintOrSymbol"), out = text_member(args, "outputMintOrSymbol");
             in && out) {
    r.symbol = *in + "/" + *out;
  } else {
    r.symbol = "unknown";
  }

  const auto side = text_member(args, "side");
  if (side && (*side == "buy" || *side == "sell")) {
    r.side = *side;
  } else if (has(tool_name, "close") || has(tool_name, "reduce") || has(tool_name, "cancel") ||
             has(tool_name, "stop_loss") || has(tool_name, "take_profit")) {
    r.side = "sell";
  } else {
    r.side = "buy";
  }

  r.amount = number_member(args, "amount").value_or(number_member(args, "quantity").value_or(0));

  if (has(tool_name, "limit")) {
    r.order_type = "limit";
  } else if (has(tool_name, "market")) {
    r.order_type = "market";
  } else {
    r.order_type = set_and_not_empty(member(args, "limit_price")) ? "limit" : "market";
  }

  r.price = number_member(args, "price");
  if (!r.price) r.price = number_member(args, "limit_price");

  if (perp) {
    r.contract_type = "perpetual";
  } else if (!swap && (has(tool_name, "market_order") || has(tool_name, "limit_order"))) {
    r.contract_type = "spot";
  }

  r.leverage = number_member(args, "leverage");
  if (!r.leverage) r.leverage = filled.leverage;
  r.estimated_usd = number_member(args, "estimatedUsd");
  if (!r.estimated_usd) r.estimated_usd = filled.estimated_usd;
  r.tool_name = std::string(tool_name);

  if (has(tool_name, "cancel_all")) r.risks.emplace_back(kCancelAllRisk);
  if (has(tool_name, "close_perp")) r.risks.emplace_back(kClosePositionRisk);
  if (has(tool_name, "market")) r.risks.emplace_back(kMarketRisk);
  if (r.leverage && *r.leverage > kHighLeverage) {
    r.risks.push_back("High leverage: " + shortest_decimal(*r.leverage) + "x");
  }
  return r;
}

bool trade_approval_enabled(const std::optional<std::string>& setting) { return !(setting && *setting == "false"); }

std::string trade_cancelled_result(const std::string& tool_name) {
  return tools::error_response(tool_name, "Trade cancelled by user");
}

}  // namespace zarno::agent
