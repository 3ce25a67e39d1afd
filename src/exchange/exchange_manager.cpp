/*
 * Keeps named exchange adapters in a fixed list and sends trading and market calls to the one
 * whose name is active. A forwarded call looks up that adapter when its coroutine runs, checks it
 * exists and, for optional operations, has the capability, then awaits the adapter's own
 * coroutine, whose exceptions pass through unchanged. Health checks, warm-up, shutdown and
 * balances walk the whole list instead and handle failures per exchange. Forwarded calls do not
 * connect the adapter first; connecting happens on switching the active exchange, in the health
 * check, in warm-up and before a balance fetch.
 */
#include "exchange/exchange_manager.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/error.hpp"
#include "common/service_urls.hpp"
#include "common/text.hpp"
#include "exchange/binance_client.hpp"
#include "exchange/console.hpp"
#include "exchange/paper/paper_exchange.hpp"
#include "exchange/run_all.hpp"
#include "platform/process_info.hpp"
#include "sessions/session_store.hpp"

namespace zarno::exchange {

namespace asio = boost::asio;

// Takes over the adapters in the given order. A null trending service is replaced here, so the
// methods below use trending_ without checking it.
ExchangeManager::ExchangeManager(std::vector<std::shared_ptr<ExchangeAdapter>> adapters,
                                 std::shared_ptr<TrendingService> trending)
    : trending_(trending ? std::move(trending) : std::make_shared<TrendingService>()) {
  for (auto& a : adapters) {
    // The name is read before the adapter pointer is moved into the list. Names are the lookup
    // keys: if two adapters report the same one, adapter() finds only the first.
    std::string name = a->name();
    exchanges_.emplace_back(std::move(name), std::move(a));
  }
  // With no adapters the active name is still "binance", but the lookup finds nothing. Calls then
  // throw or, for positions and perps balances, return empty results.
  active_ = exchanges_.empty() ? "binance" : exchanges_.front().first;
}

// Builds the adapter list from the environment, Binance first and Jupiter after it when
// configured, so Binance starts as the active exchange.
std::unique_ptr<ExchangeManager> ExchangeManager::from_env(net::HttpClient& http, JupiterFactory jupiter,
                                                          std::shared_ptr<OrderAudit> order_audit) {
  using platform::get_env;
  BinanceConfig binance;
  // Copied, not moved, because the same audit is handed to the Jupiter settings further down.
  binance.order_audit = order_audit;
  binance.api_key = get_env("BINANCE_API_KEY").value_or("");
  binance.secret = get_env("BINANCE_SECRET").value_or("");
  // Only the exact text "true" turns the sandbox on; "1" or "TRUE" leaves it off.
  binance.sandbox = get_env("BINANCE_SANDBOX").value_or("") == "true";
  std::vector<std::shared_ptr<ExchangeAdapter>> adapters;
  if (paper_trading_enabled(get_env("BINANCE_PAPER"))) {
    // The account is simulated: the client below only reads public market
    // data, so it gets no keys at all.
    PaperSettings paper;
    paper.db_path = sessions::session_db_path();
    paper.starting_balances = paper_balances_from(get_env("BINANCE_PAPER_BALANCES"));
    paper.order_audit = binance.order_audit;
    // A fresh config instead of a changed copy: the keys read above cannot slip in, and only the
    // sandbox choice is carried over. The order audit goes to the paper account, since that is
    // where simulated orders are made.
    BinanceConfig market_data;
    market_data.sandbox = binance.sandbox;
    adapters.push_back(std::make_shared<PaperExchange>(std::make_shared<BinanceClient>(http, std::move(market_data)),
                                                       std::move(paper)));
    console_line("[ExchangeManager] Binance paper trading: orders are simulated, market data is live");
  } else {
    adapters.push_back(std::make_shared<BinanceClient>(http, std::move(binance)));
  }

  // Trimmed so that a variable holding only spaces counts as not set in the test below.
  const std::string jupiter_key = trim(get_env("JUPITER_API_KEY").value_or(""));
  const std::string solana_key = trim(get_env("SOLANA_PRIVATE_KEY").value_or(""));
  // Either key alone is enough to go on to the factory; the other is then passed as an empty
  // string.
  if (jupiter_key.empty() && solana_key.empty()) {
    console_line("[ExchangeManager] Jupiter disabled: no JUPITER_API_KEY or SOLANA_PRIVATE_KEY configured");
  } else if (!jupiter) {
    console_line("[ExchangeManager] Jupiter disabled: the Jupiter adapter is not available in this build");
  } else {
    // Filled by position: API key, RPC URL, private key, audit. The first three are all strings,
    // so a changed member order in JupiterSettings would still compile and put the private key in
    // the wrong field.
    JupiterSettings s{jupiter_key, service_urls_from_env().solana_rpc, solana_key, order_audit};
    adapters.push_back(jupiter(s));
  }
  auto dex = std::make_shared<DexScreenerClient>(http, service_urls_from_env().dexscreener);
  return std::make_unique<ExchangeManager>(std::move(adapters), std::make_shared<TrendingService>(std::move(dex)));
}

std::vector<std::string> ExchangeManager::list_exchanges() const {
  std::vector<std::string> out;
  for (const auto& [name, a] : exchanges_) out.push_back(name);
  return out;
}

std::vector<std::string> ExchangeManager::paper_exchanges() const {
  std::vector<std::string> out;
  for (const auto& [name, a] : exchanges_) {
    if (a->paper()) out.push_back(name);
  }
  return out;
}

// Linear search by exact, case-sensitive name; nullptr when there is none. The pointer is
// borrowed: the list's shared_ptr owns the adapter, so callers must not delete it.
ExchangeAdapter* ExchangeManager::adapter(const std::string& name) const {
  for (const auto& [n, a] : exchanges_)
    if (n == name) return a.get();
  return nullptr;
}

// Resolved by name on each call, so a switch of the active exchange takes effect from the next
// call on.
ExchangeAdapter* ExchangeManager::get_active_exchange() const { return adapter(active_); }

// Switches only after the adapter is found and connected. If connect throws, active_ is untouched
// and the previous exchange stays active.
Task<void> ExchangeManager::set_active_exchange(std::string name) {
  ExchangeAdapter* a = adapter(name);
  if (!a) throw Error("Exchange " + name + " not supported");
  if (!a->is_connected()) co_await a->connect();
  active_ = name;
}

// Checks the exchanges one after another. One that already reports a connection counts as healthy
// without a request; a disconnected one is connected here, so the check also changes state. A
// failure becomes false for that exchange and the loop goes on.
Task<HealthMap> ExchangeManager::get_health() {
  HealthMap out;
  // The pair is copied, not referenced, so the name and a shared_ptr to the adapter stay held
  // while the coroutine is suspended in connect.
  for (auto [name, a] : exchanges_) {
    bool ok = true;
    try {
      if (!a->is_connected()) co_await a->connect();
    } catch (const std::exception& e) {
      ok = false;
      console_line("[ExchangeManager] health check failed for " + name + ": " + failure_text(e));
    }
    out.emplace_back(name, ok);
  }
  co_return out;
}

// Connects the disconnected adapters through run_all and logs each outcome. Failures are only
// logged, so a caller sees no error and must ask is_connected or get_health.
Task<void> ExchangeManager::warmup_all() {
  console_line("[ExchangeManager] warmup started");
  std::vector<std::function<Task<bool>()>> tasks;
  std::vector<std::string> names;
  for (auto [name, a] : exchanges_) {
    if (a->is_connected()) continue;
    // Filled in step with tasks, because skipped adapters shift the indexes: with "binance"
    // connected and "jupiter" not, outcome 0 belongs to "jupiter", which exchanges_[0] would get
    // wrong.
    names.push_back(name);
    // The lambda is itself a coroutine and reads its captured pointer from the function object, so
    // that object must outlive the coroutine it starts. The returned true is not read; only the
    // error is.
    tasks.push_back([a]() -> Task<bool> {
      co_await a->connect();
      co_return true;
    });
  }
  auto outcomes = co_await run_all(std::move(tasks));
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (outcomes[i].error) console_line("[ExchangeManager] warmup failed: " + names[i] + " " + failure_text(outcomes[i].error));
    else console_line("[ExchangeManager] warmup ok: " + names[i]);
  }
}

// Disconnects in list order. An exception from one adapter is dropped without a log line so that
// the remaining ones are still closed.
Task<void> ExchangeManager::close_all() {
  for (auto [name, a] : exchanges_) {
    if (!a->is_connected()) continue;
    try {
      co_await a->disconnect();
    } catch (const std::exception&) {
    }
  }
}

// The common gate for optional operations: no active adapter and a missing capability give the
// same caller-supplied message. Testing here keeps the adapter's own "is not supported by this
// exchange" text from reaching the user.
ExchangeAdapter& ExchangeManager::require(Capability c, const char* message) const {
  ExchangeAdapter* a = get_active_exchange();
  if (!a || !a->supports(c)) throw Error(message);
  return *a;
}

// Needs no capability test, since every adapter must implement fetch_ticker; only a missing active
// adapter is refused.
Task<Ticker> ExchangeManager::get_ticker(std::string symbol) {
  ExchangeAdapter* a = get_active_exchange();
  if (!a) throw Error("No active exchange");
  co_return co_await a->fetch_ticker(std::move(symbol));
}

// The adapter takes an optional limit, but from here it is always set, to 50 when the caller names
// none.
Task<std::vector<Candle>> ExchangeManager::get_chart(std::string symbol, std::string timeframe, int limit,
                                                     std::optional<std::string> contract_type) {
  ExchangeAdapter* a = get_active_exchange();
  if (!a) throw Error("No active exchange");
  co_return co_await a->fetch_chart(std::move(symbol), std::move(timeframe), limit, std::move(contract_type));
}

Task<std::vector<MarketTicker>> ExchangeManager::get_market_tickers() {
  co_return co_await require(Capability::market_tickers, "Active exchange does not support market tickers")
      .fetch_market_tickers();
}

// Fetches the tickers anew for each ranking, with no cache, so an active exchange without market
// tickers fails before the trending service is asked. The losers and volume rankings work the same
// way.
Task<std::vector<TrendingToken>> ExchangeManager::get_top_gainers(int limit) {
  const std::vector<MarketTicker> tickers = co_await get_market_tickers();
  co_return trending_->get_top_gainers(tickers, limit);
}

Task<std::vector<TrendingToken>> ExchangeManager::get_top_losers(int limit) {
  const std::vector<MarketTicker> tickers = co_await get_market_tickers();
  co_return trending_->get_top_losers(tickers, limit);
}

Task<std::vector<TrendingToken>> ExchangeManager::get_highest_volume(int limit) {
  const std::vector<MarketTicker> tickers = co_await get_market_tickers();
  co_return trending_->get_highest_volume(tickers, limit);
}

Task<std::vector<DexPair>> ExchangeManager::get_dex_trending_pairs(int limit) {
  co_return co_await trending_->get_dex_trending_pairs(limit);
}

// Unlike the forwarded calls, a missing capability gives an empty list, not an error. A caller
// cannot tell it from an account without positions; failures of the fetch itself still throw.
Task<std::vector<Position>> ExchangeManager::get_positions() {
  ExchangeAdapter* a = get_active_exchange();
  if (!a || !a->supports(Capability::positions)) co_return std::vector<Position>{};
  co_return co_await a->fetch_positions();
}

// Same rule as get_positions: unsupported means a default-constructed result.
Task<PerpsBalances> ExchangeManager::get_perps_balances() {
  ExchangeAdapter* a = get_active_exchange();
  if (!a || !a->supports(Capability::perps_balances)) co_return PerpsBalances{};
  co_return co_await a->fetch_perps_balances();
}

// A balance fetch is tried again after a time-out, a lost connection or a rate
// limit; an exchange answering 5xx fails this round of balances at once.
bool ExchangeManager::retryable_balance_failure(Fault fault) {
  return retryable(fault) && fault != Fault::unavailable;
}

// Connects if needed, then fetches with a growing pause between attempts. The connect stands
// outside the loop, so its failure is not retried here. The pointer is taken by value, which keeps
// the adapter alive through the waits.
Task<std::vector<Balance>> ExchangeManager::balances_with_retry(std::shared_ptr<ExchangeAdapter> adapter) {
  if (!adapter->is_connected()) co_await adapter->connect();
  // Counts attempts, the first included. With the defaults of 2 and 400 ms, a first failure waits
  // 400 ms and a second is thrown; with 3 the waits would be 400 and 800 ms. Zero or less still
  // makes one attempt.
  const int max = balance_max_retries;
  for (int attempt = 1;; ++attempt) {
    // Declared outside the try because C++ forbids co_await in a catch handler: the handler only
    // sets the delay, and the wait follows after it.
    std::chrono::milliseconds delay{0};
    try {
      co_return co_await adapter->fetch_balance();
    } catch (const std::exception& e) {
      const std::string text = failure_text(e);
      // The bare throw passes on the original exception with its type, so callers can still
      // classify the fault.
      if (attempt >= max || !retryable_balance_failure(fault_of(e))) throw;
      delay = balance_retry_step * attempt;
      console_line("[ExchangeManager] fetchBalance retry " + std::to_string(attempt) + "/" + std::to_string(max) +
                   " for " + adapter->name() + " in " + std::to_string(delay.count()) + "ms: " + text);
    }
    // Waits on the coroutine's own executor, which leaves the thread free for other work.
    asio::steady_timer wait(co_await asio::this_coro::executor, delay);
    co_await wait.async_wait(asio::use_awaitable);
  }
}

// Asks all exchanges, whichever is active, and by default answers only when every one succeeded,
// so that a missing exchange is not mistaken for an empty account.
Task<BalanceMap> ExchangeManager::get_all_balances() {
  std::vector<std::function<Task<std::vector<Balance>>()>> tasks;
  // One task per exchange, none skipped, so outcome i belongs to exchanges_[i]. The lambda is not
  // a coroutine: it copies the pointer into the parameter of balances_with_retry, which then holds
  // the adapter itself.
  for (auto [name, a] : exchanges_) tasks.push_back([this, a]() { return balances_with_retry(a); });
  auto outcomes = co_await run_all(std::move(tasks));
  BalanceMap result;
  std::vector<std::string> failures;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const std::string& name = exchanges_[i].first;
    if (outcomes[i].error) {
      const std::string text = failure_text(outcomes[i].error);
      console_line("Failed to fetch balances from " + name + ": " + text);
      failures.push_back(name + ": " + text);
    } else {
      // The value is read only on this branch, where no error was recorded. An exchange that
      // answers with no balances still gets an entry.
      result.emplace_back(name, std::move(*outcomes[i].value));
    }
  }
  // Gives, for two failures, "binance: <reason> | jupiter: <reason>".
  auto joined = [&] {
    std::string s;
    for (const auto& f : failures) s += (s.empty() ? "" : " | ") + f;
    return s;
  };
  // Nothing succeeded, so this throws whatever the partial setting says. It also happens when
  // there are no exchanges at all, with nothing after the colon.
  if (result.empty()) throw Error("balances failed for all exchanges: " + joined());
  if (!failures.empty()) {
    // Only the exact value "1" accepts a partial result. It is read at each failure, and the
    // failed exchanges are then absent from the map, not listed as empty.
    if (platform::get_env("ZARNO_ALLOW_PARTIAL_BALANCES").value_or("") != "1")
      throw Error("balances failed for: " + joined());
    console_line("[ExchangeManager] partial balance fetch failure: " + joined());
  }
  co_return result;
}

// Makes the whole body of a forwarding method: gate first, then the adapter call, then its result.
// Commas inside the call's parentheses do not split the macro argument; a comma outside them
// would.
#define ZARNO_FORWARD(cap, message, call) co_return co_await require(Capability::cap, message).call

// Amount and options go on unchecked and nothing is retried. An UnprotectedEntryError from the
// adapter reaches the caller intact, with the entry order that is still open.
Task<PerpOrder> ExchangeManager::create_perp_order(std::string symbol, std::string type, std::string side, double amount,
                                                   std::string contract_type, PerpOrderOptions options) {
  ZARNO_FORWARD(perp_orders, "Active exchange does not support perpetual trading",
                create_perp_order(std::move(symbol), std::move(type), std::move(side), amount, std::move(contract_type),
                                  std::move(options)));
}
// Shares the perp_orders capability with creation, so an adapter that claims it must offer both.
Task<bool> ExchangeManager::cancel_perp_order(std::string order_id, std::string symbol, std::string contract_type) {
  ZARNO_FORWARD(perp_orders, "Active exchange does not support perpetual trading",
                cancel_perp_order(std::move(order_id), std::move(symbol), std::move(contract_type)));
}
Task<LeverageInfo> ExchangeManager::set_leverage(std::string symbol, int leverage, std::string contract_type) {
  ZARNO_FORWARD(set_leverage, "Active exchange does not support leverage settings",
                set_leverage(std::move(symbol), leverage, std::move(contract_type)));
}
Task<LeverageInfo> ExchangeManager::get_leverage(std::string symbol, std::string contract_type) {
  ZARNO_FORWARD(get_leverage, "Active exchange does not support leverage info",
                get_leverage(std::move(symbol), std::move(contract_type)));
}
// Written out because there is no value to return; success is simply the absence of an exception.
Task<void> ExchangeManager::set_margin_type(std::string symbol, std::string margin_type, std::string contract_type) {
  co_await require(Capability::set_margin_type, "Active exchange does not support margin type settings")
      .set_margin_type(std::move(symbol), std::move(margin_type), std::move(contract_type));
}
// An absent side is passed on as absent; the manager does not choose one.
Task<PerpOrder> ExchangeManager::close_position(std::string symbol, std::string contract_type,
                                                std::optional<std::string> side) {
  ZARNO_FORWARD(close_position, "Active exchange does not support position closing",
                close_position(std::move(symbol), std::move(contract_type), std::move(side)));
}
Task<FundingRateInfo> ExchangeManager::get_funding_rate(std::string symbol, std::string contract_type) {
  ZARNO_FORWARD(funding_rate, "Active exchange does not support funding rate",
                fetch_funding_rate(std::move(symbol), std::move(contract_type)));
}
Task<Ticker> ExchangeManager::get_perp_ticker(std::string symbol, std::string contract_type) {
  ZARNO_FORWARD(perp_ticker, "Active exchange does not support perpetual ticker",
                fetch_perp_ticker(std::move(symbol), std::move(contract_type)));
}
Task<std::vector<std::string>> ExchangeManager::list_perp_markets(std::string contract_type) {
  ZARNO_FORWARD(perp_markets, "Active exchange does not support perpetual markets",
                list_perp_markets(std::move(contract_type)));
}
// An unsupported adapter throws, so no made-up size can enter a caller's quantity calculation.
Task<double> ExchangeManager::perp_contract_size(std::string symbol, std::string contract_type) {
  ZARNO_FORWARD(perp_contract_size, "Active exchange does not support perpetual contract sizes",
                perp_contract_size(std::move(symbol), std::move(contract_type)));
}
Task<std::string> ExchangeManager::get_position_mode(std::string symbol, std::string contract_type) {
  ZARNO_FORWARD(position_mode, "Active exchange does not support position mode",
                fetch_position_mode(std::move(symbol), std::move(contract_type)));
}
// Has its own capability, apart from reading the mode: an adapter may report the mode without
// being able to change it.
Task<std::string> ExchangeManager::set_position_mode(std::string symbol, std::string mode, std::string contract_type) {
  ZARNO_FORWARD(set_position_mode, "Active exchange does not support set position mode",
                set_position_mode(std::move(symbol), std::move(mode), std::move(contract_type)));
}
// The trigger price is forwarded as given, neither rounded nor compared with the market here.
// Stop-loss and take-profit are separate capabilities.
Task<ConditionalOrder> ExchangeManager::set_stop_loss(std::string symbol, double trigger, std::string contract_type,
                                                      ConditionalOptions o) {
  ZARNO_FORWARD(stop_loss, "Active exchange does not support stop-loss orders",
                set_stop_loss(std::move(symbol), trigger, std::move(contract_type), std::move(o)));
}
Task<ConditionalOrder> ExchangeManager::set_take_profit(std::string symbol, double trigger, std::string contract_type,
                                                        ConditionalOptions o) {
  ZARNO_FORWARD(take_profit, "Active exchange does not support take-profit orders",
                set_take_profit(std::move(symbol), trigger, std::move(contract_type), std::move(o)));
}
Task<std::vector<std::string>> ExchangeManager::list_spot_markets(std::optional<std::string> filter) {
  ZARNO_FORWARD(spot_markets, "Active exchange does not support spot market listing", list_spot_markets(std::move(filter)));
}
Task<std::vector<Order>> ExchangeManager::get_open_orders(std::optional<std::string> symbol) {
  ZARNO_FORWARD(open_orders, "Active exchange does not support open orders", fetch_open_orders(std::move(symbol)));
}
Task<std::vector<Order>> ExchangeManager::get_order_history(std::string symbol, std::optional<int> limit) {
  ZARNO_FORWARD(order_history, "Active exchange does not support order history",
                fetch_order_history(std::move(symbol), limit));
}
// The contract type comes first here and in the perp history call, the reverse of the order calls.
// Swapped strings would still compile.
Task<std::vector<PerpOrder>> ExchangeManager::get_perp_open_orders(std::string contract_type,
                                                                   std::optional<std::string> symbol) {
  ZARNO_FORWARD(perp_open_orders, "Active exchange does not support perp open orders",
                fetch_perp_open_orders(std::move(contract_type), std::move(symbol)));
}
Task<std::vector<PerpOrder>> ExchangeManager::get_perp_order_history(std::string contract_type, std::string symbol,
                                                                     std::optional<int> limit) {
  ZARNO_FORWARD(perp_order_history, "Active exchange does not support perp order history",
                fetch_perp_order_history(std::move(contract_type), std::move(symbol), limit));
}
// The count is the adapter's own. Spot and perpetual cancellation are separate calls, so neither
// one clears the other's orders.
Task<int> ExchangeManager::cancel_all_orders(std::string symbol) {
  ZARNO_FORWARD(cancel_all_orders, "Active exchange does not support bulk order cancellation",
                cancel_all_orders(std::move(symbol)));
}
Task<int> ExchangeManager::cancel_all_perp_orders(std::string symbol, std::string contract_type) {
  ZARNO_FORWARD(cancel_all_perp_orders, "Active exchange does not support perp bulk order cancellation",
                cancel_all_perp_orders(std::move(symbol), std::move(contract_type)));
}

Task<SwapQuote> ExchangeManager::get_swap_quote_by_mint(SwapParams params) {
  ZARNO_FORWARD(swap_by_mint, "Active exchange does not support token swaps", get_swap_quote_by_mint(std::move(params)));
}
// Independent of the quote call: no earlier quote is required or remembered by the manager.
Task<Order> ExchangeManager::create_swap_by_mint(SwapParams params) {
  ZARNO_FORWARD(swap_by_mint, "Active exchange does not support token swaps", create_swap_by_mint(std::move(params)));
}

#undef ZARNO_FORWARD

}  // namespace zarno::exchange
