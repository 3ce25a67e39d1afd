// PaperExchange's perpetual operations: the USD-M account of paper_perps.hpp
// behind the same calls and records as the live futures adapter.
#include <algorithm>

#include "common/error.hpp"
#include "common/text.hpp"
#include "exchange/decimal.hpp"
#include "exchange/protective_triggers.hpp"
#include "exchange/paper/paper_exchange.hpp"
#include "sessions/paper_store.hpp"

namespace zarno::exchange {

namespace {

// Written as the "exchange" of the "order_sent" lines and of the results logged for later fills.
// The adapter itself answers to the name "binance", so this value is what tells paper perpetual
// orders apart in the audit log.
constexpr const char* kFuturesExchange = "binance-futures-paper";
// save_perps stores the whole account as one document under this key. With another key, the
// accounts saved under this one would no longer be found.
constexpr const char* kPerpsKey = "perps/usdm";

// Turns a stored order into the record callers get for a trigger. The kind ("stop_loss" or
// "take_profit") becomes type, while the order's own type goes to order_type. A limit price is
// copied only for a "limit" order, and an absent trigger price reads as 0.
ConditionalOrder conditional_of(const PaperPerpOrder& o) {
  ConditionalOrder c;
  c.id = o.order.id;
  c.type = o.kind;
  c.order_type = o.order.type;
  c.trigger_price = o.order.trigger_price.value_or(0);
  if (o.order.type == "limit") c.limit_price = o.order.price;
  c.amount = o.order.amount;
  c.side = o.order.side;
  return c;
}

// One-way mode: an order may name no side or "both"; the long and short
// sides exist only in hedge mode, and the exchange refuses them otherwise.
void check_one_way(const std::optional<std::string>& position_side) {
  if (position_side && to_lower_ascii(*position_side) != "both")
    throw Error("Order's position side does not match user's setting.");
}

// What a decimal cannot hold on the market's steps is refused before the
// order's audit lines, as the live adapter refuses it before sending.
void check_exact(const PaperPerpMarket& market, double amount, std::optional<double> price,
                 std::optional<double> trigger) {
  // These calls are made for the exception alone; whatever they return is dropped. Limit and
  // trigger prices are held to the price step, the amount to the amount step.
  exact_step_text("Amount", amount, market.amount_step, market.symbol, false);
  if (price) exact_step_text("Price", *price, market.price_step, market.symbol, true);
  if (trigger) exact_step_text("Trigger price", *trigger, market.price_step, market.symbol, true);
}

}  // namespace

// Gate to the account for the methods below: until perps_ is set, each use throws "Not connected".
// cancel_perp_order catches that too and answers false.
PaperPerpAccount& PaperExchange::perps() {
  if (!perps_) throw Error("Not connected");
  return *perps_;
}

// Resolves the caller's symbol into the market record. The account is keyed by the returned
// market.symbol, so callers must pass that on to perps() and not the text they were given. The
// contract type is tested first, so a COIN-M request is refused before any lookup.
PaperPerpMarket PaperExchange::perp_market(const std::string& symbol, const std::string& contract_type) const {
  if (contract_type != "usdm")
    throw Error("Paper trading simulates USD-M perpetuals only; " + contract_type + " is not simulated");
  const Market market = market_->market_of(symbol);
  // Both conditions are needed: a spot market fails the first, and a USD-M contract that is not a
  // perpetual swap fails the second.
  if (market.api != BinanceApiKind::usdm || !market.swap)
    throw Error("binance usdm does not have market symbol " + symbol, "BadSymbol");
  return PaperPerpMarket{market.symbol, market.amount_step, market.price_step};
}

Task<double> PaperExchange::mark_of(std::string symbol) {
  const FundingRateInfo index = co_await market_->fetch_funding_rate(symbol, "usdm");
  // Written as a negated comparison so that NaN is refused along with zero and negative marks;
  // "mark_price <= 0" would let NaN through.
  if (!(index.mark_price > 0)) throw Error("No mark price for " + symbol);
  co_return index.mark_price;
}

// Writes the complete account each time, so one call after a group of changes is enough. Every
// change made through perps() must be followed by it, or the change lives only in memory.
void PaperExchange::save_perps() { store_->put_document(kPerpsKey, perps().to_json()); }

// Follow-up for orders that changed because a mark moved, not because a caller placed them. The
// account is saved before the result lines are written, so a line is logged only for a change
// already handed to the store. With nothing changed, neither happens.
void PaperExchange::after_perp_changes(const std::vector<PaperPerpOrder>& changed) {
  if (changed.empty()) return;
  save_perps();
  for (const auto& o : changed) {
    Json line{{"clientOrderId", o.order.id}, {"orderId", o.order.id}, {"status", o.order.status},
              {"exchange", kFuturesExchange}, {"paper", true}};
    if (!o.kind.empty()) line["trigger"] = o.kind;
    if (o.order.type == "liquidation") line["liquidation"] = true;
    settings_.order_audit->record("order_result", std::move(line));
  }
}

// Settles the account against live marks, one symbol at a time. Each symbol's changes are saved
// before the next mark is requested, so if a later mark cannot be read the exception ends the pass
// but the earlier symbols keep their fills. The returned map holds watched symbols only.
Task<std::map<std::string, double>> PaperExchange::check_perps() {
  std::map<std::string, double> marks;
  for (const std::string& symbol : perps().watched_symbols()) {
    const double mark = co_await mark_of(symbol);
    marks[symbol] = mark;
    // Read after the mark has arrived, so fills carry the time of the price they used. The same
    // value forms the liquidation id: at 1700000000000 it is "paper-liquidation-1700000000000".
    const std::int64_t now = settings_.clock->now_ms();
    after_perp_changes(perps().check_price(symbol, mark, now, "paper-liquidation-" + std::to_string(now)));
  }
  co_return marks;
}

PaperPerpOrder PaperExchange::place_perp(const PaperPerpMarket& market, const std::string& type,
                                         const std::string& side, double amount, std::optional<double> limit,
                                         bool reduce_only, double mark) {
  // Runs before an id is taken, so an amount or price off the market's steps uses up no id and
  // leaves no audit line.
  check_exact(market, amount, limit, std::nullopt);
  const std::string id = next_id();
  Json sent{{"clientOrderId", id}, {"exchange", kFuturesExchange}, {"symbol", market.symbol}, {"side", side},
            {"type", type},        {"amount", amount},             {"contractType", "usdm"},    {"paper", true}};
  // Optional fields appear in the line only when they apply: a market order has no "price", and
  // "reduceOnly" is absent rather than false.
  if (limit) sent["price"] = *limit;
  if (reduce_only) sent["reduceOnly"] = true;
  // The lambda holds references to this call's locals. That works because audited_perp_order runs
  // it before returning; it must not be stored for later.
  return audited_perp_order(id, std::move(sent), [&] {
    return perps().place(market, type, side, amount, limit, reduce_only, mark, id, settings_.clock->now_ms());
  });
}

PaperPerpOrder PaperExchange::place_conditional(const PaperPerpMarket& market, const std::string& kind,
                                                const std::string& side, double amount, const TriggerConfig& trigger,
                                                double mark) {
  check_exact(market, amount, trigger.limit_price, trigger.trigger_price);
  const std::string id = next_id();
  // Here "type" carries the kind of trigger, where place_perp writes the order type. A limit price
  // is added below only when the trigger has one.
  Json sent{{"clientOrderId", id},  {"exchange", kFuturesExchange},         {"symbol", market.symbol},
            {"side", side},         {"type", kind},                         {"amount", amount},
            {"triggerPrice", trigger.trigger_price}, {"contractType", "usdm"}, {"paper", true}};
  if (trigger.limit_price) sent["price"] = *trigger.limit_price;
  return audited_perp_order(id, std::move(sent), [&] {
    return perps().place_conditional(market, kind, side, amount, trigger.trigger_price, trigger.limit_price, mark, id,
                                     settings_.clock->now_ms());
  });
}

PaperPerpOrder PaperExchange::audited_perp_order(const std::string& id, Json sent,
                                                 const std::function<PaperPerpOrder()>& place) {
  // The intent must be on record before the account changes. If the line cannot be written, this
  // throws and place is never run, so the account stays as it was.
  if (!settings_.order_audit->record("order_sent", std::move(sent))) throw unrecorded_order_error(id);
  std::optional<PaperPerpOrder> placed;
  std::string refusal;
  // Only place runs inside the try. An exception from save_perps below therefore goes to the
  // caller as it is and is not logged as a refusal of an order the account has already taken.
  try {
    placed = place();
  } catch (const std::exception& e) {
    refusal = error_message(e);
  }
  if (!placed) {
    settings_.order_audit->record("order_result", Json{{"clientOrderId", id}, {"error", refusal}, {"paper", true}});
    // Whatever type place threw, callers see an Error with the code "InvalidOrder" and the
    // original message.
    throw Error(refusal, "InvalidOrder");
  }
  save_perps();
  settings_.order_audit->record("order_result", Json{{"clientOrderId", id},
                                                     {"orderId", id},
                                                     {"status", placed->order.status},
                                                     {"paper", true}});
  return *placed;
}

Task<std::vector<Position>> PaperExchange::fetch_positions() {
  // Settling comes first, so a position just closed by a trigger or liquidation is not reported.
  // The same marks then value what remains, which keeps fills and valuation on one price.
  const std::map<std::string, double> marks = co_await check_perps();
  co_return perps().positions(marks);
}

Task<PerpsBalances> PaperExchange::fetch_perps_balances() {
  const std::map<std::string, double> marks = co_await check_perps();
  PerpsBalances out;
  // Only the USD-M total is filled in; the other fields keep their defaults, as no other perpetual
  // account is simulated.
  out.usdm_total_usd = perps().margin_balance(marks);
  co_return out;
}

Task<PerpOrder> PaperExchange::create_perp_order(std::string symbol, std::string type, std::string side, double amount,
                                                 std::string contract_type, PerpOrderOptions options) {
  const PaperPerpMarket market = perp_market(symbol, contract_type);
  type = to_lower_ascii(type);
  side = to_lower_ascii(side);
  check_one_way(options.position_side);
  const std::optional<TriggerConfig> sl = stop_loss_trigger(options);
  const std::optional<TriggerConfig> tp = take_profit_trigger(options);
  // Triggers are validated before the entry is placed, since a bad one found later would leave the
  // entry without protection. The loop goes over pointers to the optionals, so *cfg is the
  // optional itself. The negated comparisons also refuse NaN.
  for (const auto* cfg : {&sl, &tp}) {
    if (!*cfg) continue;
    if (!((*cfg)->trigger_price > 0)) throw Error("Trigger price must be a positive number");
    if ((*cfg)->limit_price && !(*(*cfg)->limit_price > 0)) throw Error("Price must be a positive number");
  }
  // A price given with any other type is ignored: a market order with price 100 is placed without
  // a limit. A limit order without a price also passes nullopt on to the account.
  const std::optional<double> limit = type == "limit" ? options.price : std::nullopt;
  // The protective orders too, so that none of them is refused after the entry is placed.
  check_exact(market, amount, limit, std::nullopt);
  for (const auto* cfg : {&sl, &tp})
    if (*cfg) check_exact(market, amount, (*cfg)->limit_price, (*cfg)->trigger_price);
  // One mark serves the entry and both triggers. Nothing is awaited after this point, so the
  // coroutine does not suspend between placing the entry and its protective orders.
  const double mark = co_await mark_of(market.symbol);
  const PaperPerpOrder entry = place_perp(market, type, side, amount, limit, options.reduce_only.value_or(false), mark);
  PerpOrder out = entry.order;
  // Echoes the caller's option, so an option left out stays absent in the answer, though the order
  // was placed with false.
  out.reduce_only = options.reduce_only;
  // As on the exchange, the entry stays when a protective order is refused;
  // the failure carries it so that no one places it again.
  const std::string opposite = side == "buy" ? "sell" : "buy";
  // Advanced before each attempt so the catch can name the order that failed. If the stop-loss is
  // accepted and the take-profit refused, the error says "take_profit" and the entry it carries
  // already includes the stop-loss.
  const char* failed_kind = "stop_loss";
  try {
    if (sl) out.stop_loss_order = conditional_of(place_conditional(market, "stop_loss", opposite, amount, *sl, mark));
    failed_kind = "take_profit";
    if (tp) out.take_profit_order = conditional_of(place_conditional(market, "take_profit", opposite, amount, *tp, mark));
  } catch (const std::exception& e) {
    throw UnprotectedEntryError(out, failed_kind, e);
  }
  co_return out;
}

Task<bool> PaperExchange::cancel_perp_order(std::string order_id, std::string symbol, std::string contract_type) {
  // As the live adapter: a cancel that cannot be done answers false.
  try {
    // The lookup is inside the try as well, so an unknown symbol or a COIN-M contract type gives
    // false, not an error.
    const PaperPerpMarket market = perp_market(symbol, contract_type);
    perps().cancel(order_id, market.symbol);
  } catch (const std::exception&) {
    co_return false;
  }
  // Outside the try on purpose of the result: the order is already cancelled here, so a failed
  // save must throw and not answer false.
  save_perps();
  co_return true;
}

Task<LeverageInfo> PaperExchange::set_leverage(std::string symbol, int leverage, std::string contract_type) {
  const PaperPerpMarket market = perp_market(symbol, contract_type);
  LeverageInfo info = perps().set_leverage(market.symbol, leverage);
  save_perps();
  // The setting is stored under the market's symbol, but the answer repeats the symbol the caller
  // used, as get_leverage does.
  info.symbol = symbol;
  co_return info;
}

Task<LeverageInfo> PaperExchange::get_leverage(std::string symbol, std::string contract_type) {
  const PaperPerpMarket market = perp_market(symbol, contract_type);
  const PaperPerpSetting s = perps().setting(market.symbol);
  co_return LeverageInfo{symbol, s.leverage, PaperPerpAccount::kMaxLeverage, s.margin_type};
}

Task<void> PaperExchange::set_margin_type(std::string symbol, std::string margin_type, std::string contract_type) {
  const PaperPerpMarket market = perp_market(symbol, contract_type);
  perps().set_margin_type(market.symbol, margin_type);
  save_perps();
  co_return;
}

Task<PerpOrder> PaperExchange::close_position(std::string symbol, std::string contract_type,
                                              std::optional<std::string> position_side) {
  const PaperPerpMarket market = perp_market(symbol, contract_type);
  // Must come before the position is read: a resting order, trigger or liquidation crossed since
  // the last check may already have closed or changed it.
  co_await check_perps();
  const std::optional<PaperPosition> position = perps().position(market.symbol);
  const bool by_side = position_side && to_lower_ascii(*position_side) != "both";
  // The sign of size gives the side. With size -0.5, "SHORT" matches after lowering and "long" is
  // refused; no side, or "both", accepts either.
  if (!position || (by_side && (position->size > 0 ? "long" : "short") != to_lower_ascii(*position_side)))
    throw Error("No open position for " + symbol);
  const double mark = co_await mark_of(market.symbol);
  const std::string side = position->size > 0 ? "sell" : "buy";
  // Closing trades the opposite side for the full size: -0.5 becomes a reduce-only buy of 0.5.
  PerpOrder out = place_perp(market, "market", side, std::abs(position->size), std::nullopt, true, mark).order;
  out.type = "market";
  out.reduce_only = true;
  co_return out;
}

Task<std::string> PaperExchange::fetch_position_mode(std::string, std::string) { co_return "oneway"; }

Task<std::string> PaperExchange::set_position_mode(std::string, std::string mode, std::string) {
  // Only "hedge" is refused. Any other text is accepted and answered with "oneway", and nothing is
  // stored.
  if (to_lower_ascii(mode) == "hedge") throw Error("Paper trading keeps one-way position mode; hedge mode is not simulated");
  co_return "oneway";
}

// Shared by set_stop_loss and set_take_profit, which differ only in kind. It needs an open
// position, from which it takes the side and the default amount, and it places the trigger through
// the same audited path as create_perp_order.
Task<ConditionalOrder> PaperExchange::protective_order(std::string kind, std::string symbol, double trigger_price,
                                                       std::string contract_type, ConditionalOptions options) {
  const PaperPerpMarket market = perp_market(symbol, contract_type);
  const std::optional<PaperPosition> position = perps().position(market.symbol);
  const std::string held = position ? (position->size > 0 ? "long" : "short") : "";
  const bool by_side = options.position_side && to_lower_ascii(*options.position_side) != "both";
  if (!position || (by_side && held != to_lower_ascii(*options.position_side)))
    throw Error("No open position for " + symbol);
  const char* label = kind == "stop_loss" ? "Stop-loss" : "Take-profit";
  const double size = std::abs(position->size);
  // Without an amount the trigger covers the whole position. For size -2, no amount gives a buy of
  // 2, 0.5 gives a buy of 0.5, and 3 is refused as larger than the position.
  const double amount = options.amount.value_or(size);
  if (!(amount > 0)) throw Error(std::string(label) + " amount must be greater than 0");
  if (amount > size)
    throw Error(std::string(label) + " amount (" + number_text(amount) + ") exceeds open position size (" +
                number_text(size) + ")");
  const double mark = co_await mark_of(market.symbol);
  const std::string side = held == "long" ? "sell" : "buy";
  co_return conditional_of(
      place_conditional(market, kind, side, amount, TriggerConfig{trigger_price, options.limit_price}, mark));
}

Task<ConditionalOrder> PaperExchange::set_stop_loss(std::string symbol, double trigger_price, std::string contract_type,
                                                    ConditionalOptions options) {
  // Not a coroutine itself: it hands back protective_order's task. The arguments are moved into
  // by-value parameters, so they live in that coroutine's frame after this call returns.
  return protective_order("stop_loss", std::move(symbol), trigger_price, std::move(contract_type), std::move(options));
}

Task<ConditionalOrder> PaperExchange::set_take_profit(std::string symbol, double trigger_price,
                                                      std::string contract_type, ConditionalOptions options) {
  return protective_order("take_profit", std::move(symbol), trigger_price, std::move(contract_type), std::move(options));
}

Task<std::vector<PerpOrder>> PaperExchange::fetch_perp_open_orders(std::string contract_type,
                                                                   std::optional<std::string> symbol) {
  if (contract_type != "usdm") co_return std::vector<PerpOrder>{};  // nothing is simulated there
  // Replaced by the market's own symbol, which the account's orders carry. An unknown symbol
  // throws here and does not give an empty list.
  if (symbol) symbol = perp_market(*symbol, contract_type).symbol;
  co_await check_perps();
  std::vector<PerpOrder> out = perps().open_orders(symbol);
  // Oldest first; orders with equal timestamps keep the account's order.
  std::stable_sort(out.begin(), out.end(), [](const PerpOrder& a, const PerpOrder& b) { return a.timestamp < b.timestamp; });
  co_return out;
}

Task<std::vector<PerpOrder>> PaperExchange::fetch_perp_order_history(std::string contract_type, std::string symbol,
                                                                     std::optional<int> limit) {
  if (contract_type != "usdm") co_return std::vector<PerpOrder>{};
  const PaperPerpMarket market = perp_market(symbol, contract_type);
  co_await check_perps();
  std::vector<PerpOrder> closed;
  for (const auto& o : perps().orders())
    if (o.order.symbol == market.symbol && o.order.status == "closed") closed.push_back(o.order);
  std::stable_sort(closed.begin(), closed.end(), [](const PerpOrder& a, const PerpOrder& b) { return a.timestamp < b.timestamp; });
  // Keeps the newest entries, which is why the sort must come first. With 60 closed orders and no
  // limit, the 10 oldest are dropped. A limit of 0 empties the list and a negative one leaves it
  // whole.
  const int keep = limit.value_or(50);
  if (keep >= 0 && closed.size() > static_cast<std::size_t>(keep)) closed.erase(closed.begin(), closed.end() - keep);
  co_return closed;
}

Task<int> PaperExchange::cancel_all_perp_orders(std::string symbol, std::string contract_type) {
  const PaperPerpMarket market = perp_market(symbol, contract_type);
  int cancelled = 0;
  for (const auto& o : perps().open_orders(market.symbol)) {
    perps().cancel(o.id, market.symbol);
    ++cancelled;
  }
  // One save covers the whole batch, and nothing is written when there was no order to cancel.
  if (cancelled > 0) save_perps();
  co_return cancelled;
}

}  // namespace zarno::exchange
