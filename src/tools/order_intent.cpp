/*
 * Gives the order intent's enumerations their text names, maps perpetual venues to contract types
 * and back, and writes an intent as JSON. to_json builds on the name functions, so a changed name
 * also changes the record it writes. Members that hold no value are mostly left out, so a missing
 * key means "not set" and not zero.
 */
#include "tools/order_intent.hpp"

#include "common/error.hpp"
#include "tools/envelope.hpp"

namespace zarno::tools {

const char* venue_name(Venue venue) {
  switch (venue) {
    case Venue::spot: return "spot";
    case Venue::usdm: return "usdm";
    case Venue::coinm: return "coinm";
    case Venue::jupiter: return "jupiter";
    case Venue::external: return "external";
  }
  // Reached only by a value outside the enumeration. With no default case, a compiler can warn
  // when a new venue lacks a name; the other switches here work the same way.
  return "?";
}

const char* intent_kind_name(IntentKind kind) {
  switch (kind) {
    case IntentKind::market: return "market";
    case IntentKind::limit: return "limit";
    case IntentKind::stop_loss: return "stop_loss";
    case IntentKind::take_profit: return "take_profit";
    case IntentKind::close: return "close";
    case IntentKind::reduce: return "reduce";
    case IntentKind::cancel: return "cancel";
    case IntentKind::cancel_all: return "cancel_all";
    case IntentKind::swap: return "swap";
    case IntentKind::set_leverage: return "set_leverage";
    case IntentKind::set_margin_type: return "set_margin_type";
    case IntentKind::set_position_mode: return "set_position_mode";
    case IntentKind::external_call: return "external_call";
  }
  return "?";
}

const char* side_name(Side side) { return side == Side::buy ? "buy" : "sell"; }

const char* unit_name(AmountUnit unit) {
  switch (unit) {
    case AmountUnit::none: return "none";
    case AmountUnit::base: return "base";
    case AmountUnit::contracts: return "contracts";
    case AmountUnit::atomic: return "atomic";
  }
  return "?";
}

bool is_perpetual(Venue venue) { return venue == Venue::usdm || venue == Venue::coinm; }

// The reverse of perpetual_venue: the two must accept the same pair of names, or a venue would not
// survive the round trip. Other venues throw instead of yielding an empty type.
std::string contract_type_of(Venue venue) {
  if (venue == Venue::usdm) return "usdm";
  if (venue == Venue::coinm) return "coinm";
  throw Error(std::string("Not a perpetual venue: ") + venue_name(venue));
}

Venue perpetual_venue(const std::string& contract_type) {
  if (contract_type == "usdm") return Venue::usdm;
  if (contract_type == "coinm") return Venue::coinm;
  throw Error("Contract type must be 'usdm' or 'coinm', not '" + contract_type + "'");
}

namespace {

Json trigger_json(const exchange::TriggerConfig& t) {
  Json out = Json::object();
  out["triggerPrice"] = t.trigger_price;
  put_optional(out, "limitPrice", t.limit_price);
  return out;
}

}  // namespace

Json to_json(const OrderIntent& intent) {
  Json out = Json::object();
  out["venue"] = venue_name(intent.venue);
  out["kind"] = intent_kind_name(intent.kind);
  if (!intent.symbol.empty()) out["symbol"] = intent.symbol;
  if (!intent.input_token.empty()) out["inputToken"] = intent.input_token;
  if (!intent.output_token.empty()) out["outputToken"] = intent.output_token;
  if (intent.side) out["side"] = side_name(*intent.side);
  // The amount is a plain double that starts at 0, so the unit tells whether it means anything. A
  // full close with unit none shows no amount, where a 0 would mislead.
  if (intent.unit != AmountUnit::none) {
    out["amount"] = intent.amount;
    out["unit"] = unit_name(intent.unit);
  }
  put_optional(out, "quoteAmount", intent.quote_amount);
  put_optional(out, "marketPrice", intent.market_price);
  put_optional(out, "price", intent.price);
  put_optional(out, "triggerPrice", intent.trigger_price);
  put_optional(out, "positionSide", intent.position_side);
  // Written only when true, whereas addsExposure below is written either way, so its false is
  // stated outright.
  if (intent.reduce_only) out["reduceOnly"] = true;
  out["addsExposure"] = intent.adds_exposure;
  put_optional(out, "leverage", intent.leverage);
  put_optional(out, "orderId", intent.order_id);
  if (intent.stop_loss) out["stopLoss"] = trigger_json(*intent.stop_loss);
  if (intent.take_profit) out["takeProfit"] = trigger_json(*intent.take_profit);
  put_optional(out, "newLeverage", intent.new_leverage);
  put_optional(out, "marginType", intent.margin_type);
  put_optional(out, "positionMode", intent.position_mode);
  if (!intent.server.empty()) out["server"] = intent.server;
  if (!intent.external_tool.empty()) out["tool"] = intent.external_tool;
  // Only null counts as no arguments; an empty object is still written, which keeps a call without
  // parameters visible.
  if (!intent.arguments.is_null()) out["arguments"] = intent.arguments;
  return out;
}

}  // namespace zarno::tools
