/*
 * Simulates a spot account in memory: it places, fills and cancels orders and moves the matching
 * balances. A placed order either fills at once or moves its cost from free to used and rests; a
 * later price check fills it from that hold, or a cancel gives the hold back. These three paths
 * must agree on the held amount, which is worked out anew from the order's amount and price and
 * not stored. Orders stay in the list after they close, in the order they were placed. Saving is
 * left to the caller.
 */
#include "exchange/paper/paper_account.hpp"

#include <algorithm>
#include <cmath>

#include "common/error.hpp"
#include "exchange/decimal.hpp"

namespace zarno::exchange {

namespace {

// Goes through decimal text and back, so the result is the double closest to a whole number of
// steps: 0.123456 with step 0.00001 truncates to 0.12345.
double to_step(double value, const std::string& step, bool truncate) {
  const std::string text = truncate ? truncate_to_step(value, step) : round_to_step(value, step);
  return std::stod(text);
}

std::string amount_text(double value) { return number_text(value); }

// Call after each change to free or used, since total is derived here and would otherwise be
// stale.
void settle(Balance& b) {
  // Sums of doubles leave dust below any exchange step: cleared here.
  if (std::fabs(b.free) < 1e-12) b.free = 0;
  if (std::fabs(b.used) < 1e-12) b.used = 0;
  b.total = b.free + b.used;
}

}  // namespace

// Compares the stored form, so a field that paper_order_to_json leaves out does not count towards
// equality.
bool PaperOrder::operator==(const PaperOrder& other) const {
  return paper_order_to_json(*this) == paper_order_to_json(other);
}

Json paper_order_to_json(const PaperOrder& o) {
  return Json{{"id", o.order.id},       {"symbol", o.order.symbol}, {"type", o.order.type},
              {"side", o.order.side},   {"price", o.order.price},   {"amount", o.order.amount},
              {"filled", o.order.filled}, {"status", o.order.status}, {"timestamp", o.order.timestamp},
              {"base", o.base},         {"quote", o.quote},         {"fee", o.fee},
              {"feeAsset", o.fee_asset}};
}

// The keys must match those written by paper_order_to_json. A missing key or a wrong type throws
// inside the try and comes out as one Error that carries the cause.
PaperOrder paper_order_from_json(const Json& j) {
  try {
    PaperOrder o;
    o.order.id = j.at("id").get<std::string>();
    o.order.symbol = j.at("symbol").get<std::string>();
    o.order.type = j.at("type").get<std::string>();
    o.order.side = j.at("side").get<std::string>();
    o.order.price = j.at("price").get<double>();
    o.order.amount = j.at("amount").get<double>();
    o.order.filled = j.at("filled").get<double>();
    o.order.status = j.at("status").get<std::string>();
    o.order.timestamp = j.at("timestamp").get<std::int64_t>();
    o.base = j.at("base").get<std::string>();
    o.quote = j.at("quote").get<std::string>();
    o.fee = j.at("fee").get<double>();
    o.fee_asset = j.at("feeAsset").get<std::string>();
    return o;
  } catch (const std::exception& e) {
    throw Error("A stored paper order cannot be read", e);
  }
}

PaperAccount::PaperAccount(std::map<std::string, Balance> balances, std::vector<PaperOrder> orders)
    : balances_(std::move(balances)), orders_(std::move(orders)) {}

PaperAccount PaperAccount::starting(const std::map<std::string, double>& amounts) {
  std::map<std::string, Balance> balances;
  for (const auto& [asset, amount] : amounts) balances[asset] = Balance{asset, amount, 0, amount};
  return PaperAccount(std::move(balances), {});
}

Balance& PaperAccount::balance(const std::string& asset) {
  // An unknown asset gets a zero entry on first use; balances() later leaves out entries that are
  // still zero.
  Balance& b = balances_[asset];
  b.currency = asset;
  return b;
}

// Moves the money for a whole fill and closes the order. With `held` the payment comes out of
// used, otherwise out of free. Buying 0.5 at 100 takes 50 quote and adds 0.4995 base after a fee
// of 0.0005; selling 2 at 100 takes 2 base and adds 199.8 quote after a fee of 0.2.
void PaperAccount::fill(PaperOrder& o, double price, std::int64_t now_ms, bool held) {
  const double qty = o.order.amount;
  Balance& base = balance(o.base);
  // Adding this entry cannot invalidate `base`, because std::map keeps references valid on
  // insertion.
  Balance& quote = balance(o.quote);
  if (o.order.side == "buy") {
    // A held buy must release exactly what was set aside, so its cost uses the order's own limit
    // price, which is overwritten only further down.
    const double cost = qty * (held ? o.order.price : price);
    if (held) quote.used -= cost;
    else quote.free -= cost;
    o.fee = qty * kFeeRate;
    o.fee_asset = o.base;
    base.free += qty - o.fee;
  } else {
    if (held) base.used -= qty;
    else base.free -= qty;
    const double proceeds = qty * price;
    o.fee = proceeds * kFeeRate;
    o.fee_asset = o.quote;
    quote.free += proceeds - o.fee;
  }
  settle(base);
  settle(quote);
  o.order.price = price;
  o.order.filled = qty;
  o.order.status = "closed";
  o.order.timestamp = now_ms;
}

// All refusals come before any amount is moved or the order is stored, so a throw leaves the
// account's funds and orders as they were.
PaperOrder PaperAccount::place(const PaperMarket& market, const std::string& type, const std::string& side,
                               double amount, std::optional<double> limit_price, double last_price, std::string id,
                               std::int64_t now_ms) {
  if (side != "buy" && side != "sell") throw Error("Unknown order side '" + side + "'");
  if (type != "market" && type != "limit") throw Error("Unknown order type '" + type + "'");
  if (type == "limit" && !(limit_price && *limit_price > 0)) throw Error("A limit order needs a price above 0");
  // Written as a negated comparison so that NaN is refused along with zero and negative prices.
  if (!(last_price > 0)) throw Error("No last price for " + market.symbol);
  // Truncating instead of rounding keeps the order from growing beyond the amount asked for.
  const double qty = to_step(amount, market.amount_step, true);
  if (!(qty > 0)) {
    throw Error("Amount " + amount_text(amount) + " is below the market's step " + market.amount_step);
  }
  PaperOrder o;
  o.order.id = std::move(id);
  o.order.symbol = market.symbol;
  o.order.type = type;
  o.order.side = side;
  o.order.amount = qty;
  o.order.timestamp = now_ms;
  o.base = market.base;
  o.quote = market.quote;

  std::optional<double> limit;
  // Rounded before the crossing test, so the order is judged at the price it would rest at. No
  // limit price means a fill at once, so a market order must be passed without one.
  if (limit_price) limit = to_step(*limit_price, market.price_step, false);
  const bool crossed = !limit || (side == "buy" ? last_price <= *limit : last_price >= *limit);
  // A resting buy holds its cost at the limit price; anything filling now costs the last price.
  const double unit = crossed ? last_price : *limit;
  const std::string need_asset = side == "buy" ? o.quote : o.base;
  // A buy of 2 with limit 95 and last price 100 rests and needs 190 quote; with the last price at
  // 90 it fills at once and needs 180. A sell needs its 2 base either way.
  const double need = side == "buy" ? qty * unit : qty;
  const double available = balance(need_asset).free;
  // The small margin absorbs rounding in the product: 0.1 * 3 comes out slightly above 0.3 and
  // must still pass with 0.3 available. The tiny negative rest is then cleared by settle.
  if (need > available * (1 + 1e-12)) {
    throw Error("Insufficient balance: " + amount_text(available) + " " + need_asset + " available, " +
                amount_text(need) + " " + need_asset + " needed");
  }
  if (crossed) {
    fill(o, last_price, now_ms, false);
  } else {
    o.order.price = *limit;
    o.order.status = "open";
    Balance& held = balance(need_asset);
    held.free -= need;
    held.used += need;
    settle(held);
  }
  orders_.push_back(o);
  return o;
}

std::vector<PaperOrder> PaperAccount::check_price(const std::string& symbol, double last_price, std::int64_t now_ms) {
  std::vector<PaperOrder> filled;
  if (!(last_price > 0)) return filled;
  for (auto& o : orders_) {
    if (o.order.symbol != symbol || o.order.status != "open") continue;
    const bool crossed = o.order.side == "buy" ? last_price <= o.order.price : last_price >= o.order.price;
    if (!crossed) continue;
    // Fills at the limit even when the last price is better: a buy resting at 95 with the last
    // price at 94 pays 95, the amount held for it.
    fill(o, o.order.price, now_ms, true);
    filled.push_back(o);
  }
  return filled;
}

PaperOrder PaperAccount::cancel(const std::string& id, const std::string& symbol) {
  auto it = std::find_if(orders_.begin(), orders_.end(),
                         [&](const PaperOrder& o) { return o.order.id == id && o.order.symbol == symbol; });
  if (it == orders_.end()) throw Error("Order " + id + " not found");
  if (it->order.status != "open") throw Error("Order " + id + " is already " + it->order.status);
  const bool buy = it->order.side == "buy";
  Balance& held = balance(buy ? it->quote : it->base);
  // Mirrors the hold taken in place: amount times the rounded limit price for a buy, the base
  // amount for a sell. Changing one without the other would leave funds stuck in used.
  const double amount = buy ? it->order.amount * it->order.price : it->order.amount;
  held.used -= amount;
  held.free += amount;
  settle(held);
  it->order.status = "canceled";
  return *it;
}

std::vector<Balance> PaperAccount::balances() const {
  std::vector<Balance> out;
  for (const auto& [asset, b] : balances_) {
    if (b.free != 0 || b.used != 0) out.push_back(b);
  }
  return out;
}

std::vector<Order> PaperAccount::open_orders(const std::optional<std::string>& symbol) const {
  std::vector<Order> out;
  for (const auto& o : orders_) {
    if (o.order.status == "open" && (!symbol || o.order.symbol == *symbol)) out.push_back(o.order);
  }
  return out;
}

std::vector<std::string> PaperAccount::resting_symbols() const {
  std::vector<std::string> out;
  for (const auto& o : orders_) {
    // Each symbol is listed once however many orders rest on it, so a caller can fetch one price
    // per symbol.
    if (o.order.status == "open" && std::find(out.begin(), out.end(), o.order.symbol) == out.end())
      out.push_back(o.order.symbol);
  }
  return out;
}

}  // namespace zarno::exchange
