/*
 * Simulates a one-way perpetual futures account in memory: orders change positions and a margin
 * wallet, with mark prices passed in by the caller. New orders enter through place or
 * place_conditional, and those left open wait in orders_ until check_price is called with a mark
 * that crosses them. Both place and check_price hand executions to fill, the one routine that
 * moves money in wallet_ and sizes in positions_. Margin is not set aside in a separate balance:
 * available() works out what is committed from positions, open orders and settings each time. A
 * position whose size is below kDust counts as flat throughout.
 */
#include "exchange/paper/paper_perps.hpp"

#include <algorithm>
#include <cmath>

#include "common/error.hpp"
#include "common/text.hpp"
#include "exchange/decimal.hpp"

namespace zarno::exchange {

namespace {

// Tolerance for sizes and margin sums held in doubles. Subtracting fills can leave a tiny
// remainder instead of zero, and without this limit such a remainder would pass for an open
// position.
constexpr double kDust = 1e-12;

// Amounts pass truncate as true, so an order does not grow beyond what was asked: 0.0129 at step
// 0.001 gives 0.012. Prices pass false and are rounded.
double to_step(double value, const std::string& step, bool truncate) {
  return std::stod(truncate ? truncate_to_step(value, step) : round_to_step(value, step));
}

std::string amount_text(double value) { return number_text(value); }

// Zero yields -1, so callers check for a flat position before relying on the result.
double direction_of(double size) { return size > 0 ? 1.0 : -1.0; }
double direction_of(const std::string& side) { return side == "buy" ? 1.0 : -1.0; }

// Falling back to the entry gives a position without a usable mark an unrealised PnL of zero.
double mark_or_entry(const std::map<std::string, double>& marks, const PaperPosition& p) {
  auto it = marks.find(p.symbol);
  return it != marks.end() && it->second > 0 ? it->second : p.entry;
}

// A stop-loss closing a long (selling) fires when the mark falls to it, one
// closing a short (buying) when the mark rises to it; a take-profit the other
// way round.
bool trigger_crossed(const std::string& kind, const std::string& side, double trigger, double mark) {
  // The equality covers both falling cases: stop_loss with sell is true == true, and take_profit
  // with buy is false == false. The two mixed pairs wait for a rise.
  const bool falls_to = (kind == "stop_loss") == (side == "sell");
  return falls_to ? mark <= trigger : mark >= trigger;
}

// A mark equal to the limit counts as crossed, on either side.
bool limit_crossed(const std::string& side, double limit, double mark) {
  return side == "buy" ? mark <= limit : mark >= limit;
}

Json perp_order_json(const PaperPerpOrder& p) {
  const PerpOrder& o = p.order;
  Json j{{"id", o.id},         {"symbol", o.symbol}, {"type", o.type},     {"side", o.side},
         {"price", o.price},   {"amount", o.amount}, {"filled", o.filled}, {"status", o.status},
         {"timestamp", o.timestamp}, {"contractType", o.contract_type}, {"kind", p.kind},
         {"fired", p.fired},   {"fee", p.fee},       {"realisedPnl", p.realised_pnl}};
  // Unset optionals are written as null and not left out, because perp_order_from reads them with
  // at(), which throws on a missing key.
  j["reduceOnly"] = o.reduce_only ? Json(*o.reduce_only) : Json(nullptr);
  j["triggerPrice"] = o.trigger_price ? Json(*o.trigger_price) : Json(nullptr);
  return j;
}

PaperPerpOrder perp_order_from(const Json& j) {
  PaperPerpOrder p;
  PerpOrder& o = p.order;
  o.id = j.at("id").get<std::string>();
  o.symbol = j.at("symbol").get<std::string>();
  o.type = j.at("type").get<std::string>();
  o.side = j.at("side").get<std::string>();
  o.price = j.at("price").get<double>();
  o.amount = j.at("amount").get<double>();
  o.filled = j.at("filled").get<double>();
  o.status = j.at("status").get<std::string>();
  o.timestamp = j.at("timestamp").get<std::int64_t>();
  o.contract_type = j.at("contractType").get<std::string>();
  if (!j.at("reduceOnly").is_null()) o.reduce_only = j.at("reduceOnly").get<bool>();
  if (!j.at("triggerPrice").is_null()) o.trigger_price = j.at("triggerPrice").get<double>();
  p.kind = j.at("kind").get<std::string>();
  p.fired = j.at("fired").get<bool>();
  p.fee = j.at("fee").get<double>();
  p.realised_pnl = j.at("realisedPnl").get<double>();
  return p;
}

}  // namespace

// Notional cap, maintenance margin rate, maintenance amount. Each amount is
// the one before plus the cap below it times the rise in rate:
// 50,000 x (0.005 - 0.004) = 50; 50 + 250,000 x (0.01 - 0.005) = 1,300; ...
const std::vector<MarginBracket> kBrackets{
    {50'000, 0.004, 0},
    {250'000, 0.005, 50},
    {1'000'000, 0.01, 1'300},
    {10'000'000, 0.025, 16'300},
    {20'000'000, 0.05, 266'300},
    {50'000'000, 0.10, 1'266'300},
    {100'000'000, 0.125, 2'516'300},
    {200'000'000, 0.15, 5'016'300},
    {300'000'000, 0.25, 25'016'300},
    {500'000'000, 0.50, 100'016'300},
};

// Caps are inclusive, and a notional above the last cap uses the last bracket. The amounts keep
// maintenance continuous at a cap: at 50,000 the first bracket gives 50,000 x 0.004 = 200 and the
// second 50,000 x 0.005 - 50 = 200.
const MarginBracket& bracket_for(double notional) {
  for (const auto& b : kBrackets)
    if (notional <= b.notional_cap) return b;
  return kBrackets.back();
}

// Solves for the price at which the margin behind the position equals its maintenance. A long of 1
// at 10,000 with 500 of margin and a mark of 10,000 gives (500 - 10,000) / (0.004 - 1), about
// 9,538.15; the same short gives 10,500 / 1.004, about 10,458.17. Size must be positive, since
// zero makes the denominator zero. The bracket comes from the notional at the mark, not at the
// resulting price.
double liquidation_price(double direction, double size, double entry, double wallet_for_position,
                         double other_maintenance, double other_pnl, double mark) {
  const MarginBracket& b = bracket_for(size * mark);
  const double price = (wallet_for_position - other_maintenance + other_pnl + b.cum - direction * size * entry) /
                       (size * b.rate - direction * size);
  return price > 0 ? price : 0;
}

Json PaperPerpAccount::to_json() const {
  Json settings = Json::object();
  for (const auto& [symbol, s] : settings_) settings[symbol] = Json{{"leverage", s.leverage}, {"marginType", s.margin_type}};
  Json positions = Json::array();
  for (const auto& [symbol, p] : positions_)
    positions.push_back(Json{{"symbol", symbol}, {"size", p.size}, {"entry", p.entry}, {"isolatedMargin", p.isolated_margin}});
  Json orders = Json::array();
  for (const auto& o : orders_) orders.push_back(perp_order_json(o));
  return Json{{"wallet", wallet_}, {"settings", settings}, {"positions", positions}, {"orders", orders}};
}

// Fills a local account and returns it only when the whole document was read, so a failure yields
// no half-loaded state. A missing key or wrong type surfaces as Error with the cause attached.
PaperPerpAccount PaperPerpAccount::from_json(const Json& document) {
  try {
    PaperPerpAccount a(document.at("wallet").get<double>());
    for (const auto& [symbol, s] : document.at("settings").items())
      a.settings_[symbol] = PaperPerpSetting{s.at("leverage").get<int>(), s.at("marginType").get<std::string>()};
    for (const Json& p : document.at("positions")) {
      const std::string symbol = p.at("symbol").get<std::string>();
      a.positions_[symbol] = PaperPosition{symbol, p.at("size").get<double>(), p.at("entry").get<double>(),
                                           p.at("isolatedMargin").get<double>()};
    }
    for (const Json& o : document.at("orders")) a.orders_.push_back(perp_order_from(o));
    return a;
  } catch (const std::exception& e) {
    throw Error("The stored paper perpetual account cannot be read", e);
  }
}

// Looks up without inserting, so asking about an unknown symbol adds nothing to settings_ or to
// the saved document; such a symbol gets the struct's defaults.
PaperPerpSetting PaperPerpAccount::setting(const std::string& symbol) const {
  auto it = settings_.find(symbol);
  return it == settings_.end() ? PaperPerpSetting{} : it->second;
}

LeverageInfo PaperPerpAccount::set_leverage(const std::string& symbol, int leverage) {
  // Checked before settings_[symbol] can create an entry, so a refused value leaves the settings
  // untouched. The lower bound also keeps the margin divisions by leverage away from zero.
  if (leverage < 1 || leverage > kMaxLeverage)
    throw Error("Leverage must be between 1 and " + std::to_string(kMaxLeverage) + ", got " + std::to_string(leverage));
  PaperPerpSetting& s = settings_[symbol];
  s.leverage = leverage;
  return LeverageInfo{symbol, leverage, kMaxLeverage, s.margin_type};
}

void PaperPerpAccount::set_margin_type(const std::string& symbol, const std::string& margin_type) {
  std::string mt = to_lower_ascii(margin_type);
  if (mt == "crossed") mt = "cross";
  if (mt != "cross" && mt != "isolated") throw Error("Margin type must be \"isolated\" or \"cross\", got \"" + margin_type + "\"");
  // Comes before the refusals below, so repeating the current type succeeds even with a position
  // or orders open.
  if (setting(symbol).margin_type == mt) return;  // the exchange's "No need to change margin type"
  // fill maintains isolated_margin only while the type is isolated. Switching under an open
  // position would leave that figure out of line with the size.
  if (position(symbol)) throw Error("Margin type cannot be changed if there exists position.");
  if (!open_orders(symbol).empty()) throw Error("Margin type cannot be changed if there exists open orders.");
  settings_[symbol].margin_type = mt;
}

std::optional<PaperPosition> PaperPerpAccount::position(const std::string& symbol) const {
  auto it = positions_.find(symbol);
  if (it == positions_.end() || std::fabs(it->second.size) < kDust) return std::nullopt;
  return it->second;
}

// What new orders may still commit: the wallet less the positions' initial
// margin and what resting opening orders hold. Unrealised PnL is left out,
// so a price check is not needed to place an order.
double PaperPerpAccount::available() const {
  double committed = 0;
  for (const auto& [symbol, p] : positions_) {
    if (std::fabs(p.size) < kDust) continue;
    const PaperPerpSetting s = setting(symbol);
    // An isolated position commits its stored margin, while a cross one is worked out from the
    // current leverage: 0.5 at 10,000 and 20x commits 250.
    committed += s.margin_type == "isolated" ? p.isolated_margin : std::fabs(p.size) * p.entry / s.leverage;
  }
  for (const auto& o : orders_) {
    // Reduce-only orders cannot open exposure, so they hold no margin. This also leaves out
    // conditional orders, which place_conditional marks reduce-only.
    if (o.order.status != "open" || o.order.reduce_only.value_or(false)) continue;
    committed += o.order.amount * o.order.price / setting(o.order.symbol).leverage;
  }
  return wallet_ - committed;
}

// Works in order: cut a reduce-only quantity, charge the fee, close what stands against the order,
// then open with the remainder. It does not check margin, so place must do that first. The order
// is updated through the reference, and the caller is responsible for having it in orders_.
double PaperPerpAccount::fill(PaperPerpOrder& o, double price, std::int64_t now_ms) {
  // Inserts a flat entry when the symbol has none, and the expired return below can leave it in
  // the map. Loops over positions_ that compute figures therefore need their kDust check.
  PaperPosition& p = positions_[o.order.symbol];
  p.symbol = o.order.symbol;
  const double d = direction_of(o.order.side);
  double qty = o.order.amount;
  const bool against = std::fabs(p.size) >= kDust && direction_of(p.size) != d;
  if (o.order.reduce_only.value_or(false)) qty = against ? std::min(qty, std::fabs(p.size)) : 0;
  o.order.timestamp = now_ms;
  // Nothing is left to reduce: the order ends without a fee and the wallet stays as it was.
  if (qty <= 0) {
    o.order.status = "expired";
    return 0;
  }
  const PaperPerpSetting s = setting(p.symbol);
  const bool isolated = s.margin_type == "isolated";
  // Charged on the quantity after the reduce-only cut, for closing and opening parts alike: 0.1 at
  // 20,000 is 2,000 of notional and costs 1.
  o.fee = qty * price * kFeeRate;
  wallet_ -= o.fee;
  double opening = qty;
  // Selling 3 at 110 against a long of 2 at 100 closes 2, realises 2 x 10 = 20, and leaves 1 to
  // open as a short at 110. PnL and margin release must be computed before p.size changes, as both
  // depend on the old position.
  if (against) {
    const double held = std::fabs(p.size);
    const double closing = std::min(qty, held);
    o.realised_pnl = closing * (price - p.entry) * direction_of(p.size);
    wallet_ += o.realised_pnl;
    // Releases margin in proportion to the part closed: closing 1 of 4 frees a quarter.
    if (isolated) p.isolated_margin -= p.isolated_margin * closing / held;
    p.size += d * closing;
    opening = qty - closing;
    // Clears the old entry and any rounding remainder, so an opening part starts from a flat
    // position.
    if (std::fabs(p.size) < kDust) p = PaperPosition{o.order.symbol, 0, 0, 0};
  }
  if (opening > kDust) {
    const double held = std::fabs(p.size);
    // Size-weighted average: 1 held at 100 plus 3 at 120 gives 460 / 4 = 115. From flat, held is 0
    // and the entry is simply the fill price.
    p.entry = (held * p.entry + opening * price) / (held + opening);
    p.size += d * opening;
    if (isolated) p.isolated_margin += opening * price / s.leverage;
  }
  // p refers to the element erased here, so it must not be used after this line.
  if (std::fabs(p.size) < kDust) positions_.erase(o.order.symbol);
  o.order.price = price;
  // May be less than order.amount when a reduce-only order was cut; the status is still "closed".
  o.order.filled = qty;
  o.order.status = "closed";
  return qty;
}

// All refusals come before the first change of state, so a throw leaves the wallet, positions and
// orders as they were. The order is then either filled at the mark or left open at its limit.
PaperPerpOrder PaperPerpAccount::place(const PaperPerpMarket& market, const std::string& type, const std::string& side,
                                       double amount, std::optional<double> limit_price, bool reduce_only, double mark,
                                       std::string id, std::int64_t now_ms) {
  if (side != "buy" && side != "sell") throw Error("Order side must be \"buy\" or \"sell\", got \"" + side + "\"");
  if (type != "market" && type != "limit") throw Error("Order type must be \"market\" or \"limit\", got \"" + type + "\"");
  if (type == "limit" && !(limit_price && *limit_price > 0)) throw Error("A limit order needs a price");
  // Written as a negated comparison so that NaN is refused along with zero and negative marks.
  if (!(mark > 0)) throw Error("No mark price for " + market.symbol);
  double qty = to_step(amount, market.amount_step, true);
  if (!(qty > 0)) throw Error("Amount " + amount_text(amount) + " is below the market's step " + market.amount_step);
  const auto pos = position(market.symbol);
  const double d = direction_of(side);
  // The size this order could close: zero when flat or when the position already points the same
  // way.
  const double against = pos && direction_of(pos->size) != d ? std::fabs(pos->size) : 0;
  if (reduce_only) {
    if (against <= 0) throw Error("ReduceOnly Order is rejected.");
    qty = std::min(qty, against);
  }
  std::optional<double> limit;
  if (type == "limit") limit = to_step(*limit_price, market.price_step, false);
  // A market order has no limit and so counts as crossed. A crossing limit order is margined and
  // filled at the mark, not at its limit.
  const bool crossed = !limit || limit_crossed(side, *limit, mark);
  const double unit = crossed ? mark : *limit;
  const double opening = reduce_only ? 0 : std::max(0.0, qty - against);
  // Only the opening part needs margin, but an immediate fill pays its fee on the whole quantity.
  // Selling 3 at a mark of 100 and 10x against a long of 1 opens 2: 2 x 100 / 10 + 3 x 100 x
  // 0.0005 = 20.15. An order that will rest has no fee included here.
  const double need = opening * unit / setting(market.symbol).leverage + (crossed ? qty * mark * kFeeRate : 0);
  // The tolerance lets through an order that needs exactly what is available despite rounding in
  // the sums.
  if (need > available() + kDust) throw Error("Margin is insufficient.");

  PaperPerpOrder o;
  o.order.id = std::move(id);
  o.order.symbol = market.symbol;
  o.order.type = type;
  o.order.side = side;
  o.order.amount = qty;
  o.order.timestamp = now_ms;
  o.order.contract_type = "usdm";
  o.order.reduce_only = reduce_only;
  if (crossed) {
    fill(o, mark, now_ms);
  } else {
    o.order.price = *limit;
    o.order.status = "open";
  }
  // Stored after fill, so the list holds the final status. Filled orders stay in it as history,
  // and the caller gets a copy.
  orders_.push_back(o);
  return o;
}

// Makes no margin check, since the order can only reduce. Whether there is a position to close is
// decided by fill when the order executes.
PaperPerpOrder PaperPerpAccount::place_conditional(const PaperPerpMarket& market, const std::string& kind,
                                                   const std::string& side, double amount, double trigger,
                                                   std::optional<double> limit_price, double mark, std::string id,
                                                   std::int64_t now_ms) {
  if (kind != "stop_loss" && kind != "take_profit") throw Error("Unknown conditional order kind '" + kind + "'");
  if (side != "buy" && side != "sell") throw Error("Order side must be \"buy\" or \"sell\", got \"" + side + "\"");
  if (!(trigger > 0)) throw Error("Trigger price must be a positive number");
  if (limit_price && !(*limit_price > 0)) throw Error("Price must be a positive number");
  const double qty = to_step(amount, market.amount_step, true);
  if (!(qty > 0)) throw Error("Amount " + amount_text(amount) + " is below the market's step " + market.amount_step);
  const double at = to_step(trigger, market.price_step, false);
  // Tests the rounded trigger, the same value check_price compares later. Without a positive mark
  // the test is skipped and the order is accepted.
  if (mark > 0 && trigger_crossed(kind, side, at, mark)) throw Error("Order would immediately trigger.");
  PaperPerpOrder o;
  o.kind = kind;
  o.order.id = std::move(id);
  o.order.symbol = market.symbol;
  o.order.type = limit_price ? "limit" : "market";
  o.order.side = side;
  // The 0 of a market order is not used as a fill price: once fired, it fills at the mark.
  o.order.price = limit_price ? to_step(*limit_price, market.price_step, false) : 0;
  o.order.amount = qty;
  o.order.status = "open";
  o.order.timestamp = now_ms;
  o.order.contract_type = "usdm";
  o.order.reduce_only = true;
  o.order.trigger_price = at;
  orders_.push_back(o);
  return o;
}

// Walks the orders in the order they were placed, and each fill changes the position the next one
// sees. If two reduce-only stops fire on one mark and the first closes everything, the second
// expires.
std::vector<PaperPerpOrder> PaperPerpAccount::check_price(const std::string& symbol, double mark, std::int64_t now_ms,
                                                          const std::string& liquidation_id) {
  std::vector<PaperPerpOrder> changed;
  if (!(mark > 0)) return changed;
  for (auto& o : orders_) {
    if (o.order.symbol != symbol || o.order.status != "open") continue;
    bool fired_now = false;
    if (!o.kind.empty() && !o.fired) {
      if (!trigger_crossed(o.kind, o.order.side, *o.order.trigger_price, mark)) continue;
      // Stored on the order, so a fired limit order keeps working as a limit even if the mark
      // moves back over the trigger.
      o.fired = fired_now = true;
      if (o.order.type == "market") {
        fill(o, mark, now_ms);
        changed.push_back(o);
        continue;
      }
    }
    // A resting limit order, or a fired limit stop or take-profit.
    if (limit_crossed(o.order.side, o.order.price, mark)) fill(o, o.order.price, now_ms);
    // A newly fired order is reported even while it still rests, because its fired flag changed.
    if (o.order.status != "open" || fired_now) changed.push_back(o);
  }
  // Runs after the orders, so a stop that closed the position on this mark prevents its
  // liquidation, and a partial close is judged on what remains.
  if (const auto p = position(symbol)) {
    const double liquidation = liquidation_of(*p, {{symbol, mark}});
    // Zero means no liquidation price. Without that test a short would count as reached at any
    // mark, since mark >= 0 holds.
    const bool reached = liquidation > 0 && (p->size > 0 ? mark <= liquidation : mark >= liquidation);
    if (reached) {
      PaperPerpOrder o;
      o.order.id = liquidation_id;
      o.order.symbol = symbol;
      o.order.type = "liquidation";
      o.order.side = p->size > 0 ? "sell" : "buy";
      o.order.amount = std::fabs(p->size);
      o.order.contract_type = "usdm";
      o.order.reduce_only = true;
      // Closes at the liquidation price and not at the mark, which may already be past it.
      fill(o, liquidation, now_ms);
      // Appended only after the loop over orders_, since push_back can reallocate the vector and
      // invalidate the references the loop uses.
      orders_.push_back(o);
      changed.push_back(o);
    }
  }
  return changed;
}

// Both id and symbol must match. The order stays in orders_ as "canceled", and any margin it held
// is free again because available() counts only open orders.
PaperPerpOrder PaperPerpAccount::cancel(const std::string& id, const std::string& symbol) {
  auto it = std::find_if(orders_.begin(), orders_.end(),
                         [&](const PaperPerpOrder& o) { return o.order.id == id && o.order.symbol == symbol; });
  if (it == orders_.end()) throw Error("Order " + id + " not found");
  if (it->order.status != "open") throw Error("Order " + id + " is already " + it->order.status);
  it->order.status = "canceled";
  return *it;
}

// An isolated position stands on its own margin alone. A cross one draws on the shared wallet, so
// the other cross positions' maintenance and PnL enter its price. Callers pass positions that are
// not flat.
double PaperPerpAccount::liquidation_of(const PaperPosition& p, const std::map<std::string, double>& marks) const {
  const double size = std::fabs(p.size);
  const double mark = mark_or_entry(marks, p);
  if (setting(p.symbol).margin_type == "isolated")
    return liquidation_price(direction_of(p.size), size, p.entry, p.isolated_margin, 0, 0, mark);
  double wallet = wallet_, maintenance = 0, pnl = 0;
  for (const auto& [symbol, q] : positions_) {
    if (std::fabs(q.size) < kDust) continue;
    if (setting(symbol).margin_type == "isolated") {
      // Isolated margin is still part of wallet_, so it has to be taken out before the rest can
      // back cross positions.
      wallet -= q.isolated_margin;
      continue;
    }
    // The position itself enters the formula through its size and entry; adding it here would
    // count it twice.
    if (symbol == p.symbol) continue;
    const double q_mark = mark_or_entry(marks, q);
    const double notional = std::fabs(q.size) * q_mark;
    const MarginBracket& b = bracket_for(notional);
    // For a notional of 100,000 this adds 100,000 x 0.005 - 50 = 450.
    maintenance += notional * b.rate - b.cum;
    pnl += std::fabs(q.size) * (q_mark - q.entry) * direction_of(q.size);
  }
  return liquidation_price(direction_of(p.size), size, p.entry, wallet, maintenance, pnl, mark);
}

std::vector<Position> PaperPerpAccount::positions(const std::map<std::string, double>& marks) const {
  std::vector<Position> out;
  for (const auto& [symbol, p] : positions_) {
    if (std::fabs(p.size) < kDust) continue;
    const PaperPerpSetting s = setting(symbol);
    Position pos;
    pos.symbol = symbol;
    pos.side = p.size > 0 ? "long" : "short";
    pos.size = std::fabs(p.size);
    pos.entry_price = p.entry;
    pos.mark_price = mark_or_entry(marks, p);
    pos.pnl = pos.size * (pos.mark_price - p.entry) * direction_of(p.size);
    const double notional = pos.size * pos.mark_price;
    // Measured against margin at the mark, not at the entry: size 1 from 100 to 110 at 20x gives
    // 10 / (110 / 20) x 100, about 181.8.
    pos.pnl_percent = notional > 0 ? pos.pnl / (notional / s.leverage) * 100 : 0;
    pos.leverage = s.leverage;
    pos.liquidation_price = liquidation_of(p, marks);
    pos.contract_type = "usdm";
    pos.notional = notional;
    pos.margin_mode = s.margin_type;
    out.push_back(std::move(pos));
  }
  return out;
}

// Realised PnL and fees are already in wallet_, and isolated margin was not taken out of it, so
// only unrealised PnL is added.
double PaperPerpAccount::margin_balance(const std::map<std::string, double>& marks) const {
  double total = wallet_;
  for (const auto& [symbol, p] : positions_) {
    if (std::fabs(p.size) < kDust) continue;
    total += std::fabs(p.size) * (mark_or_entry(marks, p) - p.entry) * direction_of(p.size);
  }
  return total;
}

// Without a symbol it lists the whole account. Conditional orders still waiting for their trigger
// are included, but the copies carry only the inner order, without kind or fired.
std::vector<PerpOrder> PaperPerpAccount::open_orders(const std::optional<std::string>& symbol) const {
  std::vector<PerpOrder> out;
  for (const auto& o : orders_)
    if (o.order.status == "open" && (!symbol || o.order.symbol == *symbol)) out.push_back(o.order);
  return out;
}

// Lists each symbol once, those with open orders first. Symbols with only finished orders are left
// out, as no price can change them.
std::vector<std::string> PaperPerpAccount::watched_symbols() const {
  std::vector<std::string> out;
  auto add = [&](const std::string& s) {
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  };
  for (const auto& o : orders_)
    if (o.order.status == "open") add(o.order.symbol);
  for (const auto& [symbol, p] : positions_)
    if (std::fabs(p.size) >= kDust) add(symbol);
  return out;
}

}  // namespace zarno::exchange
