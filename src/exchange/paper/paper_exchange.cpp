/*
 * Runs a simulated Binance account on real market data: prices, charts and market lists come from
 * the wrapped client, while orders and balances live in local accounts backed by a store. connect
 * must come first, as it loads or creates the accounts. Resting spot orders have no timer here;
 * they are checked when a ticker, the balance, open orders or history is requested. Changes are
 * made in the in-memory account, then saved, and placements and fills are also written to the
 * order audit.
 */
#include "exchange/paper/paper_exchange.hpp"

#include <algorithm>
#include <cmath>

#include "common/error.hpp"
#include "common/text.hpp"
#include "exchange/decimal.hpp"
#include "sessions/paper_store.hpp"

namespace zarno::exchange {

namespace {

constexpr const char* kExchange = "binance-paper";
// The store key of the futures account. With a different key, connect would not find the saved
// account and would start a new one.
constexpr const char* kPerpsKey = "perps/usdm";

// The USD-M wallet starts with the configured USDT, apart from the spot
// balances as the exchange keeps its futures wallet.
double starting_usdt(const std::map<std::string, double>& amounts) {
  auto it = amounts.find("USDT");
  return it == amounts.end() ? 0 : it->second;
}

// Id, symbol, status and time are repeated beside the full JSON record; connect rebuilds the order
// from the record alone.
sessions::PaperOrderRow to_row(const PaperOrder& o) {
  return sessions::PaperOrderRow{o.order.id, o.order.symbol, o.order.status, o.order.timestamp,
                                 paper_order_to_json(o)};
}

}  // namespace

// Only the exact text "true" turns paper trading on; an unset value, "TRUE" or "1" leaves it off.
bool paper_trading_enabled(const std::optional<std::string>& setting) { return setting == std::optional<std::string>("true"); }

std::map<std::string, double> paper_balances_from(const std::optional<std::string>& setting) {
  const std::string text = trim(setting.value_or(""));
  // The default applies only to an unset or blank setting. A given object replaces it whole:
  // {"BTC": 0.5} starts with no USDT.
  if (text.empty()) return {{"USDT", 10000}};
  const Json doc = Json::parse(text, nullptr, false);
  if (!doc.is_object()) throw Error("BINANCE_PAPER_BALANCES must be a JSON object of asset to amount, not '" + text + "'");
  std::map<std::string, double> out;
  for (const auto& [asset, amount] : doc.items()) {
    // The type test comes first because get<double> throws on a value that is not a number; a
    // quoted "100" is therefore refused with this message.
    if (!amount.is_number() || !(amount.get<double>() >= 0) || !std::isfinite(amount.get<double>())) {
      throw Error("BINANCE_PAPER_BALANCES: the amount of " + asset + " must be a number of at least 0");
    }
    out[asset] = amount.get<double>();
  }
  return out;
}

PaperExchange::PaperExchange(std::shared_ptr<BinanceClient> market_data, PaperSettings settings)
    : market_(std::move(market_data)), settings_(std::move(settings)) {
  // Filling in the missing parts here lets the other methods use the audit and the clock without
  // null checks.
  if (!settings_.order_audit) settings_.order_audit = no_order_audit();
  if (!settings_.clock) settings_.clock = std::make_shared<SystemClock>();
}

PaperExchange::~PaperExchange() = default;

// A capability that is not listed is reported as unsupported, so a new one stays off until it is
// added here.
bool PaperExchange::supports(Capability c) const {
  switch (c) {
    case Capability::market_tickers:
    case Capability::spot_markets:
    case Capability::open_orders:
    case Capability::order_history:
    case Capability::cancel_all_orders:
    case Capability::funding_rate:
    case Capability::perp_ticker:
    case Capability::perp_markets:
    case Capability::perp_contract_size:
    case Capability::positions:
    case Capability::perps_balances:
    case Capability::perp_orders:
    case Capability::set_leverage:
    case Capability::get_leverage:
    case Capability::set_margin_type:
    case Capability::close_position:
    case Capability::position_mode:
    case Capability::set_position_mode:
    case Capability::stop_loss:
    case Capability::take_profit:
    case Capability::perp_open_orders:
    case Capability::perp_order_history:
    case Capability::cancel_all_perp_orders:
      return true;
    default:
      return false;
  }
}

Task<void> PaperExchange::connect() {
  if (!market_->is_connected()) co_await market_->connect();
  // Connecting again keeps the account already in memory and only restores the market connection.
  if (account_) co_return;
  auto store = std::make_unique<sessions::PaperStore>(settings_.db_path);
  // This mark, not the presence of balance rows, tells a used account from a new one: an account
  // may have no non-zero balance left and must not be given its starting funds again.
  const bool started = store->started_at().has_value();
  std::map<std::string, Balance> balances;
  for (const auto& row : store->balances()) balances[row.asset] = Balance{row.asset, row.free, row.used, row.free + row.used};
  std::vector<PaperOrder> orders;
  // An unreadable record throws before account_ is set, so the exchange does not count as
  // connected with half its orders.
  for (const auto& row : store->orders()) orders.push_back(paper_order_from_json(row.record));
  std::optional<Json> perps = store->document(kPerpsKey);
  perps_ = perps ? PaperPerpAccount::from_json(*perps) : PaperPerpAccount(starting_usdt(settings_.starting_balances));
  // Numbering goes on after the stored orders of both accounts: with 3 spot and 2 futures orders
  // the next id is "paper-6".
  counter_ = static_cast<long long>(orders.size() + perps_->orders().size());
  // Must be in place before the saves below, which write through store_.
  store_ = std::move(store);
  if (started) {
    account_.emplace(std::move(balances), std::move(orders));
  } else {
    account_ = PaperAccount::starting(settings_.starting_balances);
    save({});
  }
  if (!perps) save_perps();
}

Task<void> PaperExchange::disconnect() { co_await market_->disconnect(); }

bool PaperExchange::is_connected() const { return market_->is_connected() && account_.has_value(); }

// Guards the methods that need a loaded account: before connect they fail with "Not connected".
PaperAccount& PaperExchange::account() {
  if (!account_) throw Error("Not connected");
  return *account_;
}

// Writes the full set of non-zero balances but only the orders passed in, so a caller must pass
// each order it changed. It needs account_ and store_ to be set.
void PaperExchange::save(const std::vector<PaperOrder>& changed) {
  std::vector<sessions::PaperBalanceRow> balances;
  for (const auto& b : account_->balances()) balances.push_back(sessions::PaperBalanceRow{b.currency, b.free, b.used});
  std::vector<sessions::PaperOrderRow> rows;
  for (const auto& o : changed) rows.push_back(to_row(o));
  store_->save(balances, rows, settings_.clock->now_ms());
}

std::string PaperExchange::next_id() {
  // A configured id source takes over completely, and the counter then does not move.
  if (settings_.next_order_id) return settings_.next_order_id();
  return "paper-" + std::to_string(++counter_);
}

void PaperExchange::after_fills(const std::vector<PaperOrder>& filled) {
  if (filled.empty()) return;
  // Saved before the audit lines are written. The fill has already happened by then, so the answer
  // of record does not change the outcome.
  save(filled);
  for (const auto& o : filled) {
    settings_.order_audit->record("order_result", Json{{"clientOrderId", o.order.id},
                                                       {"orderId", o.order.id},
                                                       {"status", o.order.status},
                                                       {"exchange", kExchange},
                                                       {"paper", true}});
  }
}

Task<void> PaperExchange::check_resting() {
  // Walks a copy of the symbol list, because orders may be placed or cancelled while a ticker is
  // awaited. If a fetch throws, fills of the earlier symbols are already saved.
  for (const std::string& symbol : account().resting_symbols()) {
    const Ticker ticker = co_await market_->fetch_ticker(symbol);
    after_fills(account().check_price(symbol, ticker.last, settings_.clock->now_ms()));
  }
}

Task<Ticker> PaperExchange::fetch_ticker(std::string symbol) {
  Ticker ticker = co_await market_->fetch_ticker(symbol);
  // Asking for a price also fills the resting orders it crosses. Before connect has loaded the
  // account this is a plain pass-through.
  if (account_) after_fills(account_->check_price(ticker.symbol, ticker.last, settings_.clock->now_ms()));
  co_return ticker;
}

Task<std::vector<Candle>> PaperExchange::fetch_chart(std::string symbol, std::string timeframe, std::optional<int> limit,
                                                     std::optional<std::string> contract_type) {
  co_return co_await market_->fetch_chart(std::move(symbol), std::move(timeframe), limit, std::move(contract_type));
}

Task<std::vector<Balance>> PaperExchange::fetch_balance() {
  // Resting orders are brought up to date first, so the balances include fills that the current
  // prices bring about.
  co_await check_resting();
  co_return account().balances();
}

// Checks the input, reads the price, records "order_sent", places the order, saves it and records
// "order_result". The first audit line must be kept before the account is touched, so no order
// exists without its record.
Task<Order> PaperExchange::create_order(std::string symbol, std::string type, std::string side, double amount,
                                        std::optional<double> price) {
  const Market market = market_->market_of(symbol);
  require_spot_market(market);
  // The account compares type and side with lower-case words, so "BUY" has to become "buy" here.
  type = to_lower_ascii(type);
  side = to_lower_ascii(side);
  // What a decimal cannot hold is refused before the order's audit lines,
  // as the live adapter refuses it before sending.
  exact_step_text("Amount", amount, market.amount_step, market.symbol, false);
  if (type == "limit" && price) exact_step_text("Price", *price, market.price_step, market.symbol, true);
  const Ticker ticker = co_await market_->fetch_ticker(market.symbol);
  const std::string id = next_id();
  Json sent{{"clientOrderId", id}, {"exchange", kExchange}, {"symbol", market.symbol}, {"side", side},
            {"type", type},        {"amount", amount},      {"paper", true}};
  if (price) sent["price"] = *price;
  // Stops before placing: neither balances nor orders have changed when this throws.
  if (!settings_.order_audit->record("order_sent", std::move(sent))) throw unrecorded_order_error(id);
  // A market order's price (the tool sizes a buy from the last price) is not
  // a limit: it fills at the last price read here.
  const std::optional<double> limit = type == "limit" ? price : std::nullopt;
  PaperMarket facts{market.symbol, market.base, market.quote, market.amount_step, market.price_step};
  std::optional<PaperOrder> placed;
  std::string refusal;
  try {
    placed = account().place(facts, type, side, amount, limit, ticker.last, id, settings_.clock->now_ms());
  } catch (const std::exception& e) {
    // The refusal is kept instead of leaving at once, so that the "order_sent" line already
    // written gets its matching "order_result" with the error.
    refusal = error_message(e);
  }
  if (!placed) {
    settings_.order_audit->record("order_result", Json{{"clientOrderId", id}, {"error", refusal}, {"paper", true}});
    throw Error(refusal, "InvalidOrder");
  }
  // Saves the new balances together with the order, which is "closed" if it filled at once and
  // "open" if it rests.
  save({*placed});
  settings_.order_audit->record("order_result", Json{{"clientOrderId", id},
                                                     {"orderId", id},
                                                     {"status", placed->order.status},
                                                     {"paper", true}});
  co_return placed->order;
}

Task<bool> PaperExchange::cancel_order(std::string order_id, std::string symbol) {
  // Throws for an unknown order or one that no longer rests, so the save below runs only after the
  // hold was released.
  const PaperOrder cancelled = account().cancel(order_id, symbol);
  save({cancelled});
  co_return true;
}

Task<std::vector<MarketTicker>> PaperExchange::fetch_market_tickers() { co_return co_await market_->fetch_market_tickers(); }

Task<std::vector<std::string>> PaperExchange::list_spot_markets(std::optional<std::string> filter) {
  co_return co_await market_->list_spot_markets(std::move(filter));
}

Task<std::vector<Order>> PaperExchange::fetch_open_orders(std::optional<std::string> symbol) {
  co_await check_resting();
  co_return account().open_orders(symbol);
}

Task<std::vector<Order>> PaperExchange::fetch_order_history(std::string symbol, std::optional<int> limit) {
  co_await check_resting();
  std::vector<Order> closed;
  for (const auto& o : account().orders()) {
    if (o.order.symbol == symbol && o.order.status == "closed") closed.push_back(o.order);
  }
  // A fill sets the order's time, so this sorts by when orders filled, not when they were placed;
  // equal times keep the order of placement.
  std::stable_sort(closed.begin(), closed.end(), [](const Order& a, const Order& b) { return a.timestamp < b.timestamp; });
  const int keep = limit.value_or(50);
  // Drops the oldest from the front: with 60 closed orders and no limit given, the first 10 go and
  // the newest 50 stay. A negative limit keeps them all.
  if (keep >= 0 && closed.size() > static_cast<std::size_t>(keep)) closed.erase(closed.begin(), closed.end() - keep);
  co_return closed;
}

Task<int> PaperExchange::cancel_all_orders(std::string symbol) {
  std::vector<PaperOrder> cancelled;
  // open_orders returns copies, so cancelling inside the loop does not disturb the list being
  // walked. The loop never suspends, so no fill can come in between, and one save covers all the
  // cancelled orders.
  for (const auto& o : account().open_orders(symbol)) cancelled.push_back(account().cancel(o.id, symbol));
  if (!cancelled.empty()) save(cancelled);
  co_return static_cast<int>(cancelled.size());
}

Task<FundingRateInfo> PaperExchange::fetch_funding_rate(std::string symbol, std::string contract_type) {
  co_return co_await market_->fetch_funding_rate(std::move(symbol), std::move(contract_type));
}

Task<Ticker> PaperExchange::fetch_perp_ticker(std::string symbol, std::string contract_type) {
  co_return co_await market_->fetch_perp_ticker(std::move(symbol), std::move(contract_type));
}

Task<std::vector<std::string>> PaperExchange::list_perp_markets(std::string contract_type) {
  co_return co_await market_->list_perp_markets(std::move(contract_type));
}

Task<double> PaperExchange::perp_contract_size(std::string symbol, std::string contract_type) {
  co_return co_await market_->perp_contract_size(std::move(symbol), std::move(contract_type));
}

}  // namespace zarno::exchange
