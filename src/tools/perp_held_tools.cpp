// The held perpetual tools, each declared whole: its arguments, its intent
// (what the order or change does, worked out from the arguments, the market
// lists, the open position and the symbol's leverage) and how the approved
// intent is carried out.
#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "exchange/decimal.hpp"
#include "exchange/exchange_adapter.hpp"
#include "exchange/protective_triggers.hpp"
#include "tools/envelope.hpp"
#include "tools/held_tool.hpp"
#include "tools/intent_checks.hpp"
#include "tools/market_lookup.hpp"
#include "tools/perp_tools.hpp"
#include "tools/trading_params.hpp"

// GCC 12 pairs Asio's recycled coroutine-frame allocation with the wrong
// deallocation once it inlines both, and warns about a mismatch that is not
// there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zarno::tools {

namespace asio = boost::asio;
using exchange::Decimal;

namespace {

// ---- parameter texts and types ----------------------------------------------------

using trading_params::kPerpPairText;
// Pair text for the protect and close arguments; the entry and reduce arguments use the text
// below, whose second example settles in the coin itself. All of it reaches the model as argument
// descriptions, so an edit here changes what the model is told.
const char* const kPerpPairUsdmText = "Perpetual pair (e.g., 'BTC/USDT:USDT' for USD-M)";
const char* const kPerpPairBothText = "Perpetual pair (e.g., 'BTC/USDT:USDT' for USD-M, 'BTC/USD:BTC' for COIN-M)";

// Accepts "both" as well as the two real sides, so a caller in one-way mode can state its mode;
// named_side later turns "both" into no side at all.
Schema position_side_schema(const char* text) { return schema::enumeration({"long", "short", "both"}, text); }
// Describes a trigger whose price is required and whose limit price may be left out. Both must be
// above zero when given, so zero cannot be used to mean "no limit price"; the field has to be
// absent.
Schema trigger_schema(const char* trigger_text, const char* limit_text, const char* text) {
  return schema::object({schema::field("trigger_price", schema::number(trigger_text).greater_than(0)),
                         schema::optional_field("limit_price", schema::number(limit_text).greater_than(0))},
                        text);
}

// Works on its own copy of the text, so the caller's string keeps its case. It is used for
// contract types in error messages.
std::string upper(std::string text) {
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF, which a plain char can hold for non-ASCII bytes.
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Amounts in messages as the decimals the model wrote ("0.5", not "0.500000").
std::string amount_text(double amount) { return Decimal::from_double(amount).text(); }

// Reports an empty order id as JSON null, so that the reader of the result does not take an empty
// string for an id it could cancel by.
Json id_or_null(const std::string& id) {
  if (id.empty()) return nullptr;
  return id;
}

// Keeps the key in the result even when no protective order came back: the value is then null
// instead of missing.
Json conditional_or_null(const std::optional<exchange::ConditionalOrder>& order) {
  if (!order) return nullptr;
  return conditional_order_json(*order);
}

// "long"/"short" as given; "both" or none: none.
std::optional<std::string> named_side(const std::optional<std::string>& position_side) {
  // With no side named, open_position matches either side and an opening order carries no position
  // side.
  if (position_side && (*position_side == "long" || *position_side == "short")) return position_side;
  return std::nullopt;
}

// Starts an intent with the fields the tools here share. The contract type is kept as the venue,
// and the later steps turn it back with contract_type_of, so the execute functions can work from
// the approved intent instead of the arguments.
OrderIntent perp_intent(IntentKind kind, const std::string& symbol, const std::string& contract_type) {
  OrderIntent intent;
  intent.venue = perpetual_venue(contract_type);
  intent.kind = kind;
  intent.symbol = symbol;
  return intent;
}

// The symbol's leverage now; a read that fails is the intent's failure.
asio::awaitable<double> leverage_now(ExchangeDirectory& exchanges, const OrderIntent& intent) {
  // The error is built in the handler and thrown after it, so a failed read never falls through to
  // co_return with the initial leverage of 0.
  std::optional<Error> failure;
  double leverage = 0;
  try {
    const std::string contract_type = contract_type_of(intent.venue);
    const exchange::LeverageInfo info = co_await exchanges.leverage(intent.symbol, contract_type);
    leverage = info.leverage;
  } catch (const std::exception& e) {
    // Names the symbol and passes the caught exception on as the cause, so the message says which
    // read failed and why.
    failure = Error("cannot read the leverage of " + intent.symbol, e);
  }
  if (failure) throw *failure;
  co_return leverage;
}

// The open position an intent acts on: the first of `symbol` on the venue,
// on `side` when one is named. A long and a short (hedge mode) with no side
// named is a refusal: which one to act on is the user's choice.
asio::awaitable<exchange::Position> open_position(ExchangeDirectory& exchanges, const OrderIntent& intent,
                                                  std::optional<std::string> side) {
  // The intent is taken by reference, so it must outlive this coroutine; the callers here await
  // the call at once and keep the intent in their own frame. Its venue and symbol must be set
  // before the call.
  const std::string contract_type = contract_type_of(intent.venue);
  const std::vector<exchange::Position> positions = co_await exchanges.perp_positions();
  std::vector<exchange::Position> found;
  for (const auto& p : positions) {
    // Entries of size zero are skipped, as they are not open positions. The side filter applies
    // here, before the check for two sides, so naming a side also settles the ambiguity: with a
    // long of 0.5 and a short of 0.2, "short" leaves one match.
    if (p.symbol == intent.symbol && p.contract_type == contract_type && p.size > 0 && (!side || p.side == *side)) {
      found.push_back(p);
    }
  }
  // Also reached when a position exists on the other side only; the message then includes the side
  // that was asked for.
  if (found.empty()) {
    throw Error("No open " + (side ? *side + " " : std::string()) + "position found for " + intent.symbol + " (" +
                upper(contract_type) + ")");
  }
  // Compares sides, not the number of matches: two entries on the same side are no conflict, and
  // the first of them is used. Reading front() is valid because the empty case has thrown already.
  const bool both_sides = std::any_of(found.begin(), found.end(),
                                     [&](const exchange::Position& p) { return p.side != found.front().side; });
  if (both_sides) {
    throw Error(intent.symbol + " has a long and a short position: set position_side to the one to act on");
  }
  co_return found.front();
}

// A long is closed by selling, a short by buying. Any text other than "long" counts as short, so
// pass a position's own side and not "both".
Side closing_side(const std::string& position_side) { return position_side == "long" ? Side::sell : Side::buy; }

// ---- entries -------------------------------------------------------------------------

template <bool Limit>
struct PerpOrderArgs {
  // One set of arguments serves both entry tools; the Limit parameter decides whether price is
  // offered. The texts stay as strings here and are parsed while the intent is worked out.
  std::string symbol, side, contract_type;
  double amount = 0;
  double price = 0;  // limit orders
  // Left empty when the model gives no value, and read as false when the intent is built.
  std::optional<bool> reduce_only;
  std::optional<double> stop_loss, take_profit;
  // The fuller form of the two prices above, which can add a limit price. Both forms may be filled
  // in; the exchange layer's trigger functions reduce them to one trigger per kind.
  std::optional<exchange::TriggerConfig> stop_loss_config, take_profit_config;
  std::optional<std::string> position_side;

  // The list is built on the first call and shared by later ones, so the returned reference stays
  // valid. Market and limit orders have separate lists, since each instantiation has its own
  // static.
  static const ArgList<PerpOrderArgs>& members() {
    static const ArgList<PerpOrderArgs> list = [] {
      using A = PerpOrderArgs;
      ArgList<A> l{
          arg("symbol", &A::symbol, schema::string(kPerpPairBothText)),
          arg("side", &A::side, schema::enumeration({"buy", "sell"}, "'buy' to go long, 'sell' to go short")),
          arg("amount", &A::amount, schema::number("Contract amount to trade").greater_than(0)),
      };
      // A plain if, so both instantiations compile this line and the market version needs the
      // price member too. There it is not offered as an argument and stays 0.
      if (Limit) l.push_back(arg("price", &A::price, schema::number("Limit price").greater_than(0)));
      l.push_back(arg("contract_type", &A::contract_type, trading_params::contract_type()));
      l.push_back(arg("reduce_only", &A::reduce_only, schema::boolean("If true, only reduces existing position")));
      // Unlike the trigger schemas below, these two prices have no lower bound in the schema; the
      // resolved triggers go through checked_price when the intent is built.
      l.push_back(arg("stop_loss", &A::stop_loss, schema::number("Stop-loss trigger price (market order)")));
      l.push_back(arg("take_profit", &A::take_profit, schema::number("Take-profit trigger price (market order)")));
      l.push_back(arg("stop_loss_config", &A::stop_loss_config,
                      trigger_schema("Price to trigger stop loss",
                                     "Limit price for SL order (if not set, uses market order)",
                                     "Advanced stop-loss with optional limit price")));
      l.push_back(arg("take_profit_config", &A::take_profit_config,
                      trigger_schema("Price to trigger take profit",
                                     "Limit price for TP order (if not set, uses market order)",
                                     "Advanced take-profit with optional limit price")));
      l.push_back(arg("position_side", &A::position_side,
                      position_side_schema("Position side for hedge mode (default: 'both' for one-way mode)")));
      return l;
    }();
    return list;
  }
};

// Turns the arguments into the order to be approved, without sending anything. The arguments are
// taken by value so that they live in the coroutine frame across the awaits. The side has to be
// parsed before the reduce-only branch, which reads it.
template <bool Limit>
asio::awaitable<OrderIntent> perp_order_intent(ExchangeDirectory& exchanges, PerpOrderArgs<Limit> args) {
  OrderIntent intent = perp_intent(Limit ? IntentKind::limit : IntentKind::market, args.symbol, args.contract_type);
  co_await require_perp_market(exchanges, args.symbol, intent.venue);
  intent.side = parse_side(args.side);
  intent.amount = checked_amount(args.amount);
  intent.unit = AmountUnit::contracts;
  // A market order leaves the price unset, and that is what later keeps the price out of both the
  // order options and the result.
  if (Limit) intent.price = checked_price(args.price, "limit price");
  intent.reduce_only = args.reduce_only.value_or(false);
  const std::optional<std::string> named = named_side(args.position_side);
  // Reduce-only orders get a position side even when the model named none. Example: a reduce-only
  // sell with no side or with "both" gets "long"; with "short" it is refused, because a sell
  // cannot shrink a short.
  if (intent.reduce_only) {
    // A reduce-only sell can only shrink a long, a buy a short: that is the
    // position it names, whatever the account's mode.
    const std::string reduces = *intent.side == Side::sell ? "long" : "short";
    // Only a named side can contradict the order; "both" has already become none and passes.
    if (named && *named != reduces) {
      throw Error(std::string("A reduce-only ") + side_name(*intent.side) + " reduces a " + reduces +
                  " position; position_side '" + *named + "' contradicts it");
    }
    intent.position_side = reduces;
  } else {
    intent.position_side = named;
    // Orders that are not reduce-only count as adding exposure, and for these the current leverage
    // is recorded with the intent. It is the value the execute step compares against, so it must
    // be read here, before approval.
    intent.adds_exposure = true;
    intent.leverage = co_await leverage_now(exchanges, intent);
  }
  // Gathers both ways of giving a trigger so that the exchange layer's own rule picks the one to
  // use. Resolving it now puts the triggers that will be sent into the intent that gets approved.
  exchange::PerpOrderOptions triggers;
  triggers.stop_loss = args.stop_loss;
  triggers.take_profit = args.take_profit;
  triggers.stop_loss_config = args.stop_loss_config;
  triggers.take_profit_config = args.take_profit_config;
  intent.stop_loss = exchange::stop_loss_trigger(triggers);
  intent.take_profit = exchange::take_profit_trigger(triggers);
  // Walks over pointers so that the loop looks at the intent's own fields. The values returned by
  // checked_price are dropped: the calls are made for the check alone.
  for (auto* t : {&intent.stop_loss, &intent.take_profit}) {
    if (!*t) continue;
    checked_price((*t)->trigger_price, "trigger price");
    if ((*t)->limit_price) checked_price(*(*t)->limit_price, "limit price");
  }
  co_return intent;
}

// Refuses, sending nothing, when the symbol's leverage is not the one the
// user approved.
asio::awaitable<void> require_approved_leverage(ExchangeDirectory& exchanges, const OrderIntent& intent) {
  // Reduce-only entries have no recorded leverage, so they pass without another read from the
  // exchange.
  if (!intent.leverage) co_return;
  const double now = co_await leverage_now(exchanges, intent);
  // An exact comparison: any difference, up or down, stops the order. If 10 was approved and the
  // symbol is now at 20, the same amount would tie up half the margin and sit closer to
  // liquidation, which is not what the user agreed to.
  if (now != *intent.leverage) {
    throw Error("Leverage changed from " + amount_text(*intent.leverage) + "x to " + amount_text(now) +
                "x since approval; nothing was sent");
  }
}

// Describes an entry for the result, both on success and inside the failure for an unprotected
// entry. The symbol, amount and status come from the exchange's answer; the side and price come
// from the intent, whose side must therefore be set.
Json entry_data(const exchange::PerpOrder& order, const OrderIntent& intent) {
  Json data = Json::object();
  data["symbol"] = order.symbol;
  data["contractType"] = contract_type_of(intent.venue);
  data["side"] = side_name(*intent.side);
  data["amount"] = order.amount;
  if (intent.price) data["price"] = *intent.price;
  data["orderId"] = id_or_null(order.id);
  data["status"] = order.status;
  data["stopLossOrder"] = conditional_or_null(order.stop_loss_order);
  data["takeProfitOrder"] = conditional_or_null(order.take_profit_order);
  return data;
}

// Sends the approved entry. The arguments are left unnamed because everything needed is in the
// intent; reading them again could send something other than what was approved.
template <bool Limit>
asio::awaitable<Json> perp_order_execute(ExchangeDirectory& exchanges, PerpOrderArgs<Limit>, OrderIntent intent) {
  // Must come before the order is created, since its refusal states that nothing was sent.
  co_await require_approved_leverage(exchanges, intent);
  exchange::PerpOrderOptions options;
  options.price = intent.price;
  // Set only when true; otherwise the option keeps its default and no explicit false is passed on.
  if (intent.reduce_only) options.reduce_only = true;
  options.position_side = intent.position_side;
  // The intent's triggers are already resolved, so they go into the config fields whichever form
  // the model used. The plain stop_loss and take_profit options stay unset.
  options.stop_loss_config = intent.stop_loss;
  options.take_profit_config = intent.take_profit;
  // Only UnprotectedEntryError is handled here; other failures pass to the caller unchanged,
  // because they do not report an open entry.
  try {
    const exchange::PerpOrder order =
        co_await exchanges.create_perp_order(intent.symbol, Limit ? "limit" : "market", side_name(*intent.side),
                                             intent.amount, contract_type_of(intent.venue), options);
    co_return entry_data(order, intent);
  } catch (const exchange::UnprotectedEntryError& e) {
    // The entry is open without (all of) its protection: a failure, but one
    // that names the entry so that it is not placed a second time.
    Json data = Json::object();
    // Holds the entry in the same shape as a successful result, so its order id and any protective
    // order that was placed can be read from the failure.
    data["entryOrder"] = entry_data(e.entry(), intent);
    throw FailureWithData(
        e.message() + ". Do not place the entry again: it is open; add the missing protection to the position.", e,
        std::move(data));
  }
}

// ---- cancels ----------------------------------------------------------------------------

struct CancelArgs {
  // The symbol is needed along with the id, because the cancel call looks the order up by both and
  // by contract type.
  std::string order_id, symbol, contract_type;
  static const ArgList<CancelArgs>& members() {
    static const ArgList<CancelArgs> list{
        arg("order_id", &CancelArgs::order_id, schema::string("The order ID to cancel")),
        arg("symbol", &CancelArgs::symbol, schema::string("Perpetual pair the order is on")),
        arg("contract_type", &CancelArgs::contract_type, trading_params::contract_type()),
    };
    return list;
  }
};

// Checks the market and records the id. It does not look the order up, so an id that matches
// nothing shows only when the cancel is carried out.
asio::awaitable<OrderIntent> cancel_intent(ExchangeDirectory& exchanges, CancelArgs args) {
  OrderIntent intent = perp_intent(IntentKind::cancel, args.symbol, args.contract_type);
  co_await require_perp_market(exchanges, args.symbol, intent.venue);
  intent.order_id = args.order_id;
  co_return intent;
}

asio::awaitable<Json> cancel_execute(ExchangeDirectory& exchanges, CancelArgs, OrderIntent intent) {
  const std::string contract_type = contract_type_of(intent.venue);
  // The id is dereferenced without a test, which relies on the intent having come from
  // cancel_intent, where it is set on every successful path.
  const bool cancelled = co_await exchanges.cancel_perp_order(*intent.order_id, intent.symbol, contract_type);
  Json data = Json::object();
  data["contractType"] = contract_type;
  data["orderId"] = *intent.order_id;
  // A false answer is reported as data and not thrown, so the reader has to look at this field and
  // not just at the success of the call.
  data["cancelled"] = cancelled;
  data["symbol"] = intent.symbol;
  co_return data;
}

// Names a symbol and its contract type and nothing else; cancelling all orders needs no more.
struct SymbolArgs {
  std::string symbol, contract_type;
  static const ArgList<SymbolArgs>& members() {
    static const ArgList<SymbolArgs> list{
        arg("symbol", &SymbolArgs::symbol, schema::string(kPerpPairText)),
        arg("contract_type", &SymbolArgs::contract_type, trading_params::contract_type()),
    };
    return list;
  }
};

// The intent names no single orders: what gets cancelled is decided when it is carried out, not
// when it is approved.
asio::awaitable<OrderIntent> cancel_all_intent(ExchangeDirectory& exchanges, SymbolArgs args) {
  OrderIntent intent = perp_intent(IntentKind::cancel_all, args.symbol, args.contract_type);
  co_await require_perp_market(exchanges, args.symbol, intent.venue);
  co_return intent;
}

asio::awaitable<Json> cancel_all_execute(ExchangeDirectory& exchanges, SymbolArgs, OrderIntent intent) {
  const std::string contract_type = contract_type_of(intent.venue);
  // The count comes from the exchange layer and may be zero; that is returned as a normal result.
  const int cancelled = co_await exchanges.cancel_all_perp_orders(intent.symbol, contract_type);
  Json data = Json::object();
  data["symbol"] = intent.symbol;
  data["contractType"] = contract_type;
  data["cancelledCount"] = cancelled;
  co_return data;
}

// ---- protective orders on open positions -----------------------------------------------

template <bool StopLoss>
struct ProtectArgs {
  // StopLoss changes the description texts only; both protective tools take the same fields.
  std::string symbol, contract_type;
  double trigger_price = 0;
  // Each may be left out: no limit price means a market order once triggered, no amount means the
  // whole position.
  std::optional<double> limit_price, amount;
  std::optional<std::string> position_side;

  static const ArgList<ProtectArgs>& members() {
    using A = ProtectArgs;
    static const ArgList<A> list{
        arg("symbol", &A::symbol, schema::string(kPerpPairUsdmText)),
        arg("contract_type", &A::contract_type, trading_params::contract_type()),
        arg("trigger_price", &A::trigger_price,
            schema::number(StopLoss ? "Price level to trigger the stop-loss" : "Price level to trigger the take-profit")
                .greater_than(0)),
        arg("limit_price", &A::limit_price,
            schema::number(StopLoss ? "Optional limit price (if not set, uses STOP_MARKET)"
                                    : "Optional limit price (if not set, uses TAKE_PROFIT_MARKET)")
                .greater_than(0)),
        arg("amount", &A::amount,
            schema::number("Optional quantity to protect. If omitted, protects full position size").greater_than(0)),
        arg("position_side", &A::position_side,
            position_side_schema(StopLoss ? "Which position to set SL for in hedge mode"
                                          : "Which position to set TP for in hedge mode")),
    };
    return list;
  }
};

// Works out a closing order for an open position. The prices are checked before the positions are
// read, so a bad price fails without that request. Example: for a long of 0.5 with no amount
// given, the intent is a reduce-only sell of 0.5; with amount 0.2 it is a sell of 0.2.
template <bool StopLoss>
asio::awaitable<OrderIntent> protect_intent(ExchangeDirectory& exchanges, ProtectArgs<StopLoss> args) {
  OrderIntent intent =
      perp_intent(StopLoss ? IntentKind::stop_loss : IntentKind::take_profit, args.symbol, args.contract_type);
  co_await require_perp_market(exchanges, args.symbol, intent.venue);
  intent.trigger_price = checked_price(args.trigger_price, "trigger price");
  if (args.limit_price) intent.price = checked_price(*args.limit_price, "limit price");
  // The venue and symbol must already be in the intent, as the search uses them. It throws when
  // nothing is open, or when both sides are open and none was named.
  const exchange::Position position = co_await open_position(exchanges, intent, named_side(args.position_side));
  // Taken from the position found and not from the arguments, so the intent shows a real side even
  // when the model named none.
  intent.position_side = position.side;
  intent.side = closing_side(position.side);
  // What it protects: the amount asked for, or the position as it is now.
  intent.amount = checked_amount(args.amount.value_or(position.size));
  intent.unit = AmountUnit::contracts;
  intent.reduce_only = true;
  co_return intent;
}

// Keeps the arguments for one value, the position side as the model wrote it; the prices, the
// amount and the venue come from the approved intent.
template <bool StopLoss>
asio::awaitable<Json> protect_execute(ExchangeDirectory& exchanges, ProtectArgs<StopLoss> args, OrderIntent intent) {
  const std::string contract_type = contract_type_of(intent.venue);
  exchange::ConditionalOptions options;
  options.limit_price = intent.price;
  // Always set, even when the model gave no amount: the order covers the size found when the
  // intent was built, which is the size that was approved.
  options.amount = intent.amount;
  // The side as the model named it: the exchange layer turns it into what
  // the account's mode takes.
  options.position_side = args.position_side;
  // Declared ahead of the branches because both kinds return the same type and share the result
  // code below.
  exchange::ConditionalOrder order;
  if (StopLoss) {
    order = co_await exchanges.set_stop_loss(intent.symbol, *intent.trigger_price, contract_type, options);
  } else {
    order = co_await exchanges.set_take_profit(intent.symbol, *intent.trigger_price, contract_type, options);
  }
  Json data = Json::object();
  data["symbol"] = intent.symbol;
  data["contractType"] = contract_type;
  data["orderId"] = id_or_null(order.id);
  data["type"] = StopLoss ? "stop_loss" : "take_profit";
  // From here the values are those of the order the exchange layer returned, so the result shows
  // what was placed and not what was asked for.
  data["orderType"] = order.order_type;
  data["triggerPrice"] = order.trigger_price;
  put_or_null(data, "limitPrice", order.limit_price);
  data["amount"] = order.amount;
  data["side"] = order.side;
  put_or_null(data, "positionSide", order.position_side);
  co_return data;
}

// ---- closing and reducing --------------------------------------------------------------

struct CloseArgs {
  // Has no amount field, since the tool closes the whole position; reducing is a separate tool.
  std::string symbol, contract_type;
  std::optional<std::string> position_side;
  static const ArgList<CloseArgs>& members() {
    static const ArgList<CloseArgs> list{
        arg("symbol", &CloseArgs::symbol, schema::string(kPerpPairUsdmText)),
        arg("contract_type", &CloseArgs::contract_type, trading_params::contract_type()),
        arg("position_side", &CloseArgs::position_side, position_side_schema("Which position to close in hedge mode")),
    };
    return list;
  }
};

// Describes the close as a reduce-only order on the opposite side, so that the approval shows its
// direction and size. A short of 0.2 gives a buy of 0.2.
asio::awaitable<OrderIntent> close_intent(ExchangeDirectory& exchanges, CloseArgs args) {
  OrderIntent intent = perp_intent(IntentKind::close, args.symbol, args.contract_type);
  co_await require_perp_market(exchanges, args.symbol, intent.venue);
  const exchange::Position position = co_await open_position(exchanges, intent, named_side(args.position_side));
  intent.position_side = position.side;
  intent.side = closing_side(position.side);
  // The size at the time of asking. It is shown for approval but not passed to close_position,
  // which is given the symbol, contract type and side.
  intent.amount = checked_amount(position.size);
  intent.unit = AmountUnit::contracts;
  intent.reduce_only = true;
  co_return intent;
}

// The side the order names for the exchange: in hedge mode the position's
// own; in one-way mode none (the account holds one position per symbol).
asio::awaitable<std::optional<std::string>> side_for_mode(ExchangeDirectory& exchanges, const OrderIntent& intent) {
  // Read when the order is about to be sent, because the mode is an account setting that can
  // change after approval.
  const std::string mode = co_await exchanges.position_mode(intent.symbol, contract_type_of(intent.venue));
  // Any mode other than "hedge" yields no side.
  if (mode == "hedge") co_return intent.position_side;
  co_return std::nullopt;
}

// The position the approved intent acts on, still open on the same side.
asio::awaitable<exchange::Position> still_open(ExchangeDirectory& exchanges, const OrderIntent& intent) {
  // Stays empty if the search throws, which is how the code after the handler tells failure from
  // success.
  std::optional<exchange::Position> position;
  std::string failure;
  try {
    // Searching by the approved side matters: if a long was closed and a short opened since, a
    // search without a side would find the short and act on the wrong position. The intent's
    // position side must be set.
    position = co_await open_position(exchanges, intent, intent.position_side);
  } catch (const std::exception& e) {
    // Holds the reason for the message below. A failed read of the positions ends up here too, so
    // the text in brackets can differ from "no open position".
    failure = error_message(e);
  }
  if (!position) throw Error("The " + *intent.position_side + " position of " + intent.symbol +
                             " is no longer open; nothing was sent (" + failure + ")");
  co_return *position;
}

asio::awaitable<Json> close_execute(ExchangeDirectory& exchanges, CloseArgs, OrderIntent intent) {
  // The position itself is not used; the call is made because it throws when the approved side is
  // gone. It has to run before close_position.
  co_await still_open(exchanges, intent);
  const std::string contract_type = contract_type_of(intent.venue);
  const std::optional<std::string> side = co_await side_for_mode(exchanges, intent);
  const exchange::PerpOrder order = co_await exchanges.close_position(intent.symbol, contract_type, side);
  Json data = Json::object();
  data["symbol"] = intent.symbol;
  data["contractType"] = contract_type;
  // The amount on the returned order, which can differ from the size shown at approval.
  data["closedAmount"] = order.amount;
  data["side"] = order.side;
  data["orderId"] = id_or_null(order.id);
  data["status"] = order.status;
  co_return data;
}

// The amount is required and counts contracts, in the same unit as the position's size.
struct ReduceArgs {
  std::string symbol, contract_type;
  double amount = 0;
  std::optional<std::string> position_side;
  static const ArgList<ReduceArgs>& members() {
    static const ArgList<ReduceArgs> list{
        arg("symbol", &ReduceArgs::symbol, schema::string(kPerpPairBothText)),
        arg("amount", &ReduceArgs::amount, schema::number("Amount to reduce (contract size)").greater_than(0)),
        arg("contract_type", &ReduceArgs::contract_type, trading_params::contract_type()),
        arg("position_side", &ReduceArgs::position_side,
            position_side_schema("Which position to reduce in hedge mode (long/short)")),
    };
    return list;
  }
};

// Compared as the decimals they stand for: 0.3 of a 0.3 position is all of it.
void require_reducible(const OrderIntent& intent, const exchange::Position& position) {
  // The difference is negative only when more is asked for than is held: 0.5 - 0.6 = -0.1 is
  // refused, while 0.5 - 0.5 = 0 passes. Converting first keeps binary rounding in the doubles
  // from deciding a case at the boundary.
  if ((Decimal::from_double(position.size) - Decimal::from_double(intent.amount)).is_negative()) {
    throw Error("Cannot reduce " + amount_text(intent.amount) + " contracts. Current position size is " +
                amount_text(position.size) + ". Use close_perp_position to close entirely.");
  }
}

// Works out a reduce-only market order against the position found. The amount goes into the intent
// first because require_reducible reads it from there.
asio::awaitable<OrderIntent> reduce_intent(ExchangeDirectory& exchanges, ReduceArgs args) {
  OrderIntent intent = perp_intent(IntentKind::reduce, args.symbol, args.contract_type);
  intent.amount = checked_amount(args.amount);
  intent.unit = AmountUnit::contracts;
  const std::vector<exchange::Position> positions = co_await exchanges.perp_positions();
  const std::optional<std::string> side = named_side(args.position_side);
  // The first position that matches, as the tool has always chosen.
  auto it = std::find_if(positions.begin(), positions.end(), [&](const exchange::Position& p) {
    // With no side named, the first entry for the symbol and contract type is taken, even if the
    // other side is listed too. The intent then carries that entry's side, so the approval shows
    // which one was chosen.
    return p.symbol == args.symbol && p.contract_type == args.contract_type && (!side || p.side == *side);
  });
  if (it == positions.end()) {
    throw Error("No open position found for " + args.symbol + " (" + upper(args.contract_type) + ")");
  }
  // Runs before the direction is filled in, so an amount that is too large never reaches approval.
  require_reducible(intent, *it);
  intent.position_side = it->side;
  intent.side = closing_side(it->side);
  intent.reduce_only = true;
  co_return intent;
}

asio::awaitable<Json> reduce_execute(ExchangeDirectory& exchanges, ReduceArgs, OrderIntent intent) {
  // Reads the position again and keeps it: its size now serves both the check below and the
  // remaining amount in the result.
  const exchange::Position position = co_await still_open(exchanges, intent);
  // Repeated because the position may have shrunk since approval. Having approved 0.4 of 0.5, with
  // 0.3 now open, the order is refused (0.3 - 0.4 = -0.1).
  require_reducible(intent, position);
  const std::string contract_type = contract_type_of(intent.venue);
  // In hedge mode the order names the side it reduces (the exchange's default
  // for a sell would be the short side); in one-way mode it names none and is
  // reduce-only instead (the exchange layer leaves reduce-only out in hedge
  // mode).
  exchange::PerpOrderOptions options;
  options.reduce_only = true;
  options.position_side = co_await side_for_mode(exchanges, intent);
  const exchange::PerpOrder order = co_await exchanges.create_perp_order(
      intent.symbol, "market", side_name(*intent.side), intent.amount, contract_type, options);
  // Worked out from the size read just before the order and the approved amount; the position is
  // not read again afterwards. Decimals keep the figure exact: 0.3 less 0.1 gives 0.2, where
  // doubles would give 0.19999999999999998.
  const Decimal remaining = Decimal::from_double(position.size) - Decimal::from_double(intent.amount);
  Json data = Json::object();
  data["symbol"] = intent.symbol;
  data["contractType"] = contract_type;
  data["reducedAmount"] = order.amount;
  data["side"] = order.side;
  // This is the side of the position, such as "long", while "side" above is that of the order.
  data["closingSide"] = *intent.position_side;
  data["orderId"] = id_or_null(order.id);
  data["status"] = order.status;
  data["remainingPosition"] = remaining.to_double();
  co_return data;
}

// ---- position settings -----------------------------------------------------------------

struct LeverageArgs {
  // The schema limits leverage to whole numbers from 1 to 125; the initial 0 lies outside that
  // range and is just a placeholder until the argument is read.
  std::string symbol, contract_type;
  int leverage = 0;
  static const ArgList<LeverageArgs>& members() {
    static const ArgList<LeverageArgs> list{
        arg("symbol", &LeverageArgs::symbol, schema::string(kPerpPairText)),
        arg("leverage", &LeverageArgs::leverage, schema::integer("Leverage multiplier (1-125)").range(1, 125)),
        arg("contract_type", &LeverageArgs::contract_type, trading_params::contract_type()),
    };
    return list;
  }
};

asio::awaitable<OrderIntent> leverage_intent(ExchangeDirectory& exchanges, LeverageArgs args) {
  OrderIntent intent = perp_intent(IntentKind::set_leverage, args.symbol, args.contract_type);
  co_await require_perp_market(exchanges, args.symbol, intent.venue);
  // Kept apart from the intent's leverage field, which holds the leverage an entry was approved at
  // and is compared before sending.
  intent.new_leverage = args.leverage;
  co_return intent;
}

asio::awaitable<Json> leverage_execute(ExchangeDirectory& exchanges, LeverageArgs, OrderIntent intent) {
  const std::string contract_type = contract_type_of(intent.venue);
  // The result is built from the info returned by the call, not from the number requested.
  const exchange::LeverageInfo info = co_await exchanges.set_leverage(intent.symbol, *intent.new_leverage, contract_type);
  co_return leverage_info_json(info, intent.symbol, contract_type);
}

struct MarginTypeArgs {
  // The margin type stays as text, limited by the schema to "cross" or "isolated", and is passed
  // on in that form.
  std::string symbol, margin_type, contract_type;
  static const ArgList<MarginTypeArgs>& members() {
    static const ArgList<MarginTypeArgs> list{
        arg("symbol", &MarginTypeArgs::symbol, schema::string(kPerpPairText)),
        arg("margin_type", &MarginTypeArgs::margin_type, schema::enumeration({"cross", "isolated"}, "Margin type")),
        arg("contract_type", &MarginTypeArgs::contract_type, trading_params::contract_type()),
    };
    return list;
  }
};

// Records the requested type without reading the current one, so asking for the type already in
// force still produces an intent.
asio::awaitable<OrderIntent> margin_type_intent(ExchangeDirectory& exchanges, MarginTypeArgs args) {
  OrderIntent intent = perp_intent(IntentKind::set_margin_type, args.symbol, args.contract_type);
  co_await require_perp_market(exchanges, args.symbol, intent.venue);
  intent.margin_type = args.margin_type;
  co_return intent;
}

asio::awaitable<Json> margin_type_execute(ExchangeDirectory& exchanges, MarginTypeArgs, OrderIntent intent) {
  const std::string contract_type = contract_type_of(intent.venue);
  // Nothing is taken from this call, so the result below repeats the approved type; a failure
  // shows as an exception.
  co_await exchanges.set_margin_type(intent.symbol, *intent.margin_type, contract_type);
  Json data = Json::object();
  data["symbol"] = intent.symbol;
  data["contractType"] = contract_type;
  data["marginType"] = *intent.margin_type;
  co_return data;
}

struct PositionModeArgs {
  // The mode uses the same word "hedge" that side_for_mode tests for, which decides whether later
  // close and reduce orders name a side.
  std::string symbol, mode, contract_type;
  static const ArgList<PositionModeArgs>& members() {
    static const ArgList<PositionModeArgs> list{
        arg("symbol", &PositionModeArgs::symbol, schema::string(kPerpPairText)),
        arg("mode", &PositionModeArgs::mode,
            schema::enumeration({"hedge", "oneway"}, "Position mode: hedge (long+short) or oneway (net position)")),
        arg("contract_type", &PositionModeArgs::contract_type, trading_params::contract_type()),
    };
    return list;
  }
};

// The mode is recorded together with a symbol and contract type, because the exchange call takes
// all three.
asio::awaitable<OrderIntent> position_mode_intent(ExchangeDirectory& exchanges, PositionModeArgs args) {
  OrderIntent intent = perp_intent(IntentKind::set_position_mode, args.symbol, args.contract_type);
  co_await require_perp_market(exchanges, args.symbol, intent.venue);
  intent.position_mode = args.mode;
  co_return intent;
}

asio::awaitable<Json> position_mode_execute(ExchangeDirectory& exchanges, PositionModeArgs, OrderIntent intent) {
  const std::string contract_type = contract_type_of(intent.venue);
  // The mode in the result is the one this call returns, not a copy of the request.
  const std::string mode = co_await exchanges.set_position_mode(intent.symbol, *intent.position_mode, contract_type);
  Json data = Json::object();
  data["symbol"] = intent.symbol;
  data["contractType"] = contract_type;
  data["mode"] = mode;
  co_return data;
}

}  // namespace

// Ties the argument type to its intent and execute functions. All three must use the same Limit
// value, here false, so that no price is offered or read.
ToolPtr place_perp_market_order_tool(std::shared_ptr<ExchangeDirectory> exchanges) {
  return make_held_exchange_tool<PerpOrderArgs<false>>(
      {"place_perp_market_order",
       "Place a perpetual futures market order (USD-M or COIN-M). Use for immediate execution at current market "
       "price. Supports optional stop-loss and take-profit (market or limit).",
       std::nullopt, perp_order_intent<false>, perp_order_execute<false>},
      std::move(exchanges));
}

// The same pair of functions with Limit true, which makes the price an argument and sends the
// order as "limit".
ToolPtr place_perp_limit_order_tool(std::shared_ptr<ExchangeDirectory> exchanges) {
  return make_held_exchange_tool<PerpOrderArgs<true>>(
      {"place_perp_limit_order",
       "Place a perpetual futures limit order (USD-M or COIN-M). Executes when price reaches specified level. "
       "Supports optional stop-loss and take-profit (market or limit).",
       std::nullopt, perp_order_intent<true>, perp_order_execute<true>},
      std::move(exchanges));
}

ToolPtr cancel_perp_order_tool(std::shared_ptr<ExchangeDirectory> exchanges) {
  return make_held_exchange_tool<CancelArgs>({"cancel_perp_order",
                                              "Cancel an open perpetual futures order (USD-M or COIN-M).",
                                              std::nullopt, cancel_intent, cancel_execute},
                                             std::move(exchanges));
}

// True selects the stop-loss side of the shared protect code: its texts, its intent kind and the
// set_stop_loss call.
ToolPtr add_stop_loss_tool(std::shared_ptr<ExchangeDirectory> exchanges) {
  return make_held_exchange_tool<ProtectArgs<true>>(
      {"add_stop_loss_to_position",
       "Add a stop-loss order to an already open perpetual position. Automatically detects position size and "
       "direction. Supports market and limit order types for SL.",
       std::nullopt, protect_intent<true>, protect_execute<true>},
      std::move(exchanges));
}

// False selects the take-profit side; apart from that it works like the stop-loss tool.
ToolPtr add_take_profit_tool(std::shared_ptr<ExchangeDirectory> exchanges) {
  return make_held_exchange_tool<ProtectArgs<false>>(
      {"add_take_profit_to_position",
       "Add a take-profit order to an already open perpetual position. Automatically detects position size and "
       "direction. Supports market and limit order types for TP.",
       std::nullopt, protect_intent<false>, protect_execute<false>},
      std::move(exchanges));
}

ToolPtr close_perp_position_tool(std::shared_ptr<ExchangeDirectory> exchanges) {
  return make_held_exchange_tool<CloseArgs>(
      {"close_perp_position",
       "Close an entire perpetual position at market price (USD-M or COIN-M). Automatically determines position "
       "size and direction.",
       std::nullopt, close_intent, close_execute},
      std::move(exchanges));
}

// Reducing by the full size is accepted, so this tool can also bring a position to zero; asking
// for more is refused with a pointer to the close tool.
ToolPtr reduce_perp_position_tool(std::shared_ptr<ExchangeDirectory> exchanges) {
  return make_held_exchange_tool<ReduceArgs>(
      {"reduce_perp_position",
       "Partially reduce an open perpetual position by a specific amount. Uses reduce-only market order.",
       std::nullopt, reduce_intent, reduce_execute},
      std::move(exchanges));
}

// A change made through this tool between the approval and the sending of an entry makes that
// entry refuse, as its recorded leverage no longer matches.
ToolPtr set_perp_leverage_tool(std::shared_ptr<ExchangeDirectory> exchanges) {
  return make_held_exchange_tool<LeverageArgs>(
      {"set_perp_leverage",
       "Set leverage for a perpetual trading pair (USD-M or COIN-M). Higher leverage increases both potential "
       "profit and risk.",
       std::nullopt, leverage_intent, leverage_execute},
      std::move(exchanges));
}

ToolPtr set_perp_margin_type_tool(std::shared_ptr<ExchangeDirectory> exchanges) {
  return make_held_exchange_tool<MarginTypeArgs>(
      {"set_perp_margin_type",
       "Set margin type for a perpetual trading pair: 'cross' (shared margin) or 'isolated' (separate margin per "
       "position).",
       std::nullopt, margin_type_intent, margin_type_execute},
      std::move(exchanges));
}

ToolPtr set_position_mode_tool(std::shared_ptr<ExchangeDirectory> exchanges) {
  return make_held_exchange_tool<PositionModeArgs>(
      {"set_position_mode",
       "Set position mode for perpetual trading. Use 'hedge' to hold long and short simultaneously, 'oneway' for "
       "net position mode.",
       std::nullopt, position_mode_intent, position_mode_execute},
      std::move(exchanges));
}

ToolPtr cancel_all_perp_orders_tool(std::shared_ptr<ExchangeDirectory> exchanges) {
  return make_held_exchange_tool<SymbolArgs>(
      {"cancel_all_perp_orders", "Cancel all open perpetual futures orders for a specific symbol (USD-M or COIN-M).",
       std::nullopt, cancel_all_intent, cancel_all_execute},
      std::move(exchanges));
}

}  // namespace zarno::tools
