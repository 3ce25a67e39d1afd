/*
 * Turns the order intent of a held tool call into the record the user is asked to approve, and
 * builds the tool result for a trade that was cancelled. build_approval_request copies what the
 * intent holds, while small helpers derive the exchange name, the order type and the warning about
 * a settings change. Nothing is looked up here: the dollar value and the approval id come from the
 * caller.
 */
#include "agent/approval/approval_request.hpp"

#include <charconv>
#include <cmath>

#include "tools/envelope.hpp"

namespace zarno::agent {

namespace {

using tools::IntentKind;
using tools::Venue;

constexpr const char* kCancelAllRisk = "This will cancel ALL open orders for the symbol";
constexpr const char* kClosePositionRisk = "This will close the entire position at market price";
constexpr const char* kMarketRisk = "Market order \xE2\x80\x94 executed at current market price with possible slippage";
constexpr const char* kExternalRisk =
    "A tool of an external server: ZARNO cannot tell what it does; read its arguments before approving";
// Compared with a strict greater-than, so 10x raises no warning and 10.5x does.
constexpr double kHighLeverage = 10;

std::string exchange_of(const tools::OrderIntent& intent) {
  switch (intent.venue) {
    case Venue::spot: return "binance";
    case Venue::usdm:
    case Venue::coinm: return "binance-futures";
    case Venue::jupiter: return "jupiter";
    case Venue::external: return intent.server;
  }
  return "";
}

// The presence of a limit price picks the variant: a stop_loss with a price gives "stop_limit",
// without one "stop_market". Other kinds keep their own name whether or not a price is set.
std::string order_type_of(const tools::OrderIntent& intent) {
  const bool limit = intent.price.has_value();
  switch (intent.kind) {
    case IntentKind::stop_loss: return limit ? "stop_limit" : "stop_market";
    case IntentKind::take_profit: return limit ? "take_profit_limit" : "take_profit_market";
    default: return tools::intent_kind_name(intent.kind);
  }
}

// Each case dereferences its optional without a check, so an intent of one of these kinds must
// already carry the matching field. Other kinds give nullopt, and no risk is added.
std::optional<std::string> settings_risk(const tools::OrderIntent& intent) {
  switch (intent.kind) {
    case IntentKind::set_leverage:
      return "Sets the leverage of " + intent.symbol + " to " + std::to_string(*intent.new_leverage) +
             "x: an open position and its orders take it at once";
    case IntentKind::set_margin_type:
      return "Sets the margin type of " + intent.symbol + " to " + *intent.margin_type +
             ": an open position takes it at once";
    case IntentKind::set_position_mode:
      return "Sets the futures account's position mode to " + *intent.position_mode;
    default: return std::nullopt;
  }
}

}  // namespace

// Zero is tested by itself because it lies below the 1e-6 bound yet should print as "0". Outside
// the range to_chars may choose an exponent, which keeps the text well within the buffer; NaN and
// infinity fail the range test and go that way too.
std::string shortest_decimal(double value) {
  char buf[64];
  const double magnitude = std::fabs(value);
  const bool plain = magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21);
  auto result = plain ? std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed)
                      : std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, result.ptr);
}

wire::TradeApprovalRequest build_approval_request(const tools::OrderIntent& intent, const std::string& tool_name,
                                                  std::string approval_id, std::optional<double> estimated_usd) {
  wire::TradeApprovalRequest r;
  r.approval_id = std::move(approval_id);
  r.exchange = exchange_of(intent);
  r.symbol = intent.venue == Venue::external ? intent.external_tool : intent.symbol;
  if (intent.side) r.side = tools::side_name(*intent.side);
  r.amount = intent.amount;
  r.order_type = order_type_of(intent);
  r.price = intent.price;
  r.trigger_price = intent.trigger_price;
  if (intent.venue == Venue::spot) r.contract_type = "spot";
  if (tools::is_perpetual(intent.venue)) r.contract_type = "perpetual";
  r.leverage = intent.leverage;
  // Must stay ahead of the risk checks: the leverage asked for replaces the current one, so a
  // change from 5 to 20 is flagged as "High leverage: 20x".
  if (intent.new_leverage) r.leverage = static_cast<double>(*intent.new_leverage);
  r.estimated_usd = estimated_usd;
  r.tool_name = tool_name;
  r.order_id = intent.order_id;
  r.position_side = intent.position_side;
  if (intent.venue == Venue::external) r.arguments = intent.arguments.dump();

  if (intent.kind == IntentKind::cancel_all) r.risks.emplace_back(kCancelAllRisk);
  if (intent.kind == IntentKind::close) r.risks.emplace_back(kClosePositionRisk);
  if (intent.kind == IntentKind::market) r.risks.emplace_back(kMarketRisk);
  if (r.leverage && *r.leverage > kHighLeverage) {
    r.risks.push_back("High leverage: " + shortest_decimal(*r.leverage) + "x");
  }
  if (auto risk = settings_risk(intent)) r.risks.push_back(std::move(*risk));
  if (intent.venue == Venue::external) r.risks.emplace_back(kExternalRisk);
  return r;
}

bool trade_approval_enabled(const std::optional<std::string>& setting) { return !(setting && *setting == "false"); }

std::string trade_cancelled_result(const std::string& tool_name) {
  return tools::error_response(tool_name, "Trade cancelled by user");
}

}  // namespace zarno::agent
