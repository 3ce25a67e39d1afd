/*
 * Trades on Binance spot, USD-M and COIN-M futures through three API objects that share one
 * server-time offset. Connecting loads the market list of each API, and symbol lookups use those
 * lists, so orders and market reads fail until they are loaded. The small helpers turn Binance's
 * JSON into the program's own orders, tickers and positions, and doubles into exact decimal texts.
 * Every order creation ends in one sender that writes an audit line before and after a single
 * POST. Futures orders first read the account's position mode, which decides whether they carry a
 * position side or a reduce-only flag.
 */
#include "exchange/binance_client.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cmath>
#include <random>

#include "common/error.hpp"
#include "common/service_urls.hpp"
#include "common/text.hpp"
#include "exchange/console.hpp"
#include "exchange/decimal.hpp"
#include "exchange/protective_triggers.hpp"

namespace zarno::exchange {

namespace asio = boost::asio;

// Keeps an API together with the markets it listed, so that a symbol found in `markets` is sent to
// the API that knows its id. The market pointers and references used across the client come from
// this list and must not outlive the object.
struct BinanceClient::Api {
  Api(net::HttpClient& http, BinanceApi::Config config, std::shared_ptr<ServerTimeOffset> time)
      : api(http, std::move(config), std::move(time)) {}
  BinanceApi api;
  MarketList markets;
};

// One connection attempt shared by all who ask for it while it runs: the first caller does the
// work, later ones sleep on `wake`. The timer expires at the latest representable time, so it
// works as a signal that is raised by cancelling it, not as a time-out.
struct BinanceClient::ConnectAttempt {
  explicit ConnectAttempt(asio::any_io_executor ex) : wake(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer wake;
  // Tested in a loop around the wait, so a wake-up that comes before the attempt has ended sends
  // the waiter back to sleep.
  bool done = false;
  // Null after a successful attempt; otherwise the failure that the first caller and each waiter
  // rethrow.
  std::exception_ptr error;
};

// What choose_position found: an open position, the position mode read just before it, and the
// market, which is borrowed from the API's list and not owned.
struct BinanceClient::Chosen {
  Position position;
  bool hedge = false;
  const Market* market = nullptr;
};

namespace {

// The local wall clock in milliseconds without the server offset. It stands in for timestamps that
// an answer lacks and takes no part in signing.
std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Binance writes many numbers as JSON strings, so both forms are read. A string counts only when
// all of it is a number: "1.50" gives 1.5, while "", " 1.5" and "1.5x" give no value, just as a
// missing key, a null or another type does.
std::optional<double> opt_num(const Json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc() && p == s.data() + s.size()) return v;
  }
  return std::nullopt;
}
// Zero here means either a real zero or a value that is missing or unreadable. Code that must tell
// these apart calls opt_num instead.
double num(const Json& j, const char* key) { return opt_num(j, key).value_or(0.0); }

// A time of 0 counts as absent, which lets the fallback chains in the mapping functions move on to
// the next field instead of reporting 1970.
std::optional<std::int64_t> opt_time(const Json& j, const char* key) {
  auto v = opt_num(j, key);
  if (!v || *v == 0) return std::nullopt;
  return static_cast<std::int64_t>(*v);
}

// Ids arrive as JSON integers and are carried as text, so 12345 becomes "12345". Fractions,
// booleans, null and missing keys give an empty string, which callers take as "not there".
std::string str(const Json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  if (it == j.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<long long>());
  return {};
}

// The cast to unsigned char is needed because std::toupper is undefined for the negative values a
// plain char can hold.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Covers the endpoints that differ between the APIs only in their prefix. Calls that need another
// version, such as the USD-M v3 account and position reads, write out their path themselves.
std::string api_path(BinanceApiKind kind, const std::string& rest) {
  switch (kind) {
    case BinanceApiKind::spot: return "/api/v3/" + rest;
    case BinanceApiKind::usdm: return "/fapi/v1/" + rest;
    case BinanceApiKind::coinm: return "/dapi/v1/" + rest;
  }
  // Reached only by a value outside the enum; the switch returns for all three kinds.
  return "/api/v3/" + rest;
}

// Reduces a type to how the order executes once it is active: "STOP_MARKET" becomes "market" and
// "STOP" becomes "limit". That an order is conditional is then visible only by its trigger price.
// Types not listed pass through in lower case, so "STOP_LOSS_LIMIT" stays "stop_loss_limit".
std::string map_order_type(std::string type) {
  type = to_lower_ascii(type);
  if (type == "stop_market" || type == "take_profit_market" || type == "trailing_stop_market") return "market";
  if (type == "stop" || type == "take_profit" || type == "limit_maker") return "limit";
  return type;
}

// A partly filled order is still "open", so progress has to be read from the filled amount.
// filled_history selects on "closed", which FILLED maps to here. Statuses without a mapping are
// passed on in lower case, and an empty one stays empty.
std::string map_status(const std::string& s) {
  if (s == "NEW" || s == "PARTIALLY_FILLED") return "open";
  if (s == "FILLED") return "closed";
  if (s == "CANCELED") return "canceled";
  if (s == "PENDING_CANCEL") return "canceling";
  if (s == "REJECTED") return "rejected";
  if (s == "EXPIRED" || s == "EXPIRED_IN_MATCH") return "expired";
  return to_lower_ascii(s);
}

// The symbol comes from the caller because the answer names the market only by its exchange id.
// Missing numbers become 0, so a sparse answer still yields an order.
Order map_order(const Json& o, const std::string& symbol) {
  Order out;
  out.id = str(o, "orderId");
  out.symbol = symbol;
  out.type = map_order_type(str(o, "type"));
  out.side = to_lower_ascii(str(o, "side"));
  out.price = num(o, "price");
  out.amount = num(o, "origQty");
  out.filled = num(o, "executedQty");
  out.status = map_status(str(o, "status"));
  // The first time present wins: creation time, then `transactTime` as new spot orders report it,
  // then `updateTime` as new futures orders do, and last the local clock. Lists are sorted by this
  // value.
  out.timestamp = opt_time(o, "time").value_or(opt_time(o, "transactTime").value_or(opt_time(o, "updateTime").value_or(now_ms())));
  return out;
}

PerpOrder map_perp_order(const Json& o, const std::string& symbol, const std::string& contract_type) {
  PerpOrder p;
  // Assigns only the Order part of `p`; the futures fields keep their defaults until the lines
  // below fill them. `reduce_only` stays unset when the answer has no boolean for it, which
  // differs from false.
  static_cast<Order&>(p) = map_order(o, symbol);
  if (o.is_object() && o.contains("reduceOnly") && o["reduceOnly"].is_boolean()) p.reduce_only = o["reduceOnly"].get<bool>();
  p.contract_type = contract_type;
  // Stop and take-profit orders of the order book (COIN-M) carry their trigger.
  if (auto stop = opt_num(o, "stopPrice"); stop && *stop > 0) p.trigger_price = stop;
  return p;
}

// A conditional order of the USD-M conditional-order service, mapped as the
// order book's stop orders are: its type is "market" or "limit" (what it
// places when triggered), its price the limit price (0 for the market kinds),
// and its trigger `trigger_price`.
PerpOrder map_algo_order(const Json& o, const std::string& symbol, const std::string& contract_type) {
  PerpOrder p;
  // This id belongs to the conditional-order service, not to the order book, and cancel_perp_order
  // has to send it to another endpoint.
  p.id = str(o, "algoId");
  p.symbol = symbol;
  p.type = map_order_type(str(o, "orderType"));
  p.side = to_lower_ascii(str(o, "side"));
  p.price = num(o, "price");
  p.amount = num(o, "quantity");
  p.filled = num(o, "executedQty");
  const std::string status = str(o, "algoStatus");
  p.status = status == "NEW" ? "open" : map_status(status);
  p.timestamp = opt_time(o, "createTime").value_or(opt_time(o, "updateTime").value_or(now_ms()));
  if (o.is_object() && o.contains("reduceOnly") && o["reduceOnly"].is_boolean()) p.reduce_only = o["reduceOnly"].get<bool>();
  p.contract_type = contract_type;
  // Unlike map_perp_order, this takes the trigger as it stands, without requiring it to be above
  // zero, because each order of this service is a conditional one.
  p.trigger_price = opt_num(o, "triggerPrice");
  return p;
}

Ticker map_ticker(const Json& t, const std::string& symbol, bool coin_margined) {
  Ticker out;
  out.symbol = symbol;
  out.last = num(t, "lastPrice");
  out.bid = num(t, "bidPrice");
  out.ask = num(t, "askPrice");
  // COIN-M reports `volume` in contracts, so the amount in the base asset is taken from
  // `baseVolume` there, which keeps the field comparable across the APIs.
  out.volume = num(t, coin_margined ? "baseVolume" : "volume");
  out.change_24h = num(t, "priceChangePercent");
  out.timestamp = opt_time(t, "closeTime").value_or(now_ms());
  return out;
}

// Matches case-sensitively anywhere in the failure text. An exchange refusal carries its JSON body
// in that text, so both a message such as "Unknown order" and a code such as "-2011" can be looked
// for.
bool text_has(const std::exception& e, std::initializer_list<const char*> needles) {
  const std::string text = failure_text(e);
  for (const char* n : needles)
    if (text.find(n) != std::string::npos) return true;
  return false;
}

// Market loads are tried again after time-outs, lost connections, rate limits
// and an unavailable exchange.
bool retryable_load_error(const std::exception& e) { return retryable(fault_of(e)); }

// A step as the exchange wrote it, without its trailing zeros.
std::string step_text(const std::string& step) {
  std::optional<Decimal> d = Decimal::parse(step);
  return d ? d->text() : step;
}

// Quantities and prices are refused here, before anything is sent, when they
// are not positive, too large for an exact decimal, or zero on the step.
std::string amount_text(double amount, const Market& m) {
  // The finiteness test comes first because a NaN is not `<= 0` and would pass the second test
  // alone.
  if (!std::isfinite(amount) || amount <= 0) throw Error("Amount must be a positive number, got " + number_text(amount));
  std::string text = exact_step_text("Amount", amount, m.amount_step, m.symbol, false);
  // A positive amount can still vanish on the step: 0.0004 with a step of 0.001 becomes 0, and it
  // is refused here with a message that names the step.
  if (Decimal::parse(text)->is_zero())
    throw Error("Amount " + number_text(amount) + " of " + m.symbol +
                " must be greater than minimum amount precision of " + step_text(m.amount_step));
  return text;
}

// Besides producing the text, this serves as a pure check: create_perp_order calls it on the
// trigger prices and drops the result.
std::string price_text(double price, const Market& m) {
  if (!std::isfinite(price) || price <= 0) throw Error("Price must be a positive number, got " + number_text(price));
  std::string text = exact_step_text("Price", price, m.price_step, m.symbol, true);
  // Same rule as for amounts: a positive price far below one step ends as 0 and must not be sent.
  if (Decimal::parse(text)->is_zero())
    throw Error("Price " + number_text(price) + " of " + m.symbol +
                " must be greater than minimum price precision of " + step_text(m.price_step));
  return text;
}

// A quote-amount market order's amount × price, exact and truncated to the
// price step.
std::string quote_amount_text(double amount, double price, const Market& m) {
  if (!std::isfinite(amount) || amount <= 0) throw Error("Amount must be a positive number, got " + number_text(amount));
  if (!std::isfinite(price) || price <= 0) throw Error("Price must be a positive number, got " + number_text(price));
  std::string text;
  try {
    // An amount of 0.5 at 101.37 makes 50.685, which a price step of 0.01 cuts to 50.68.
    // Truncating keeps the order from being worth more than the caller asked for.
    Decimal quote = Decimal::from_double(amount) * Decimal::from_double(price);
    // A step that is missing, unreadable, zero or negative cannot be truncated to, so the product
    // then stays as it is.
    if (auto step = Decimal::parse(m.price_step); step && !step->is_zero() && !step->is_negative())
      quote = quote.truncate_to(*step);
    text = quote.text();
  } catch (const Error& e) {
    throw Error("Amount " + number_text(amount) + " at price " + number_text(price) + " of " + m.symbol +
                    " is too large to be sent as an exact quote amount",
                e);
  }
  // A tiny order can be cut to nothing: 0.001 at 0.5 is 0.0005, which is 0 on a step of 0.01.
  if (Decimal::parse(text)->is_zero())
    throw Error("Amount " + number_text(amount) + " of " + m.symbol +
                " must be greater than minimum amount precision of " + m.price_step);
  return text;
}

// Accepts any letter case and returns the form Binance expects. Spaces are not trimmed, so " buy"
// is refused.
std::string side_param(const std::string& side) {
  std::string s = upper(side);
  if (s != "BUY" && s != "SELL") throw Error("Order side must be \"buy\" or \"sell\", got \"" + side + "\"");
  return s;
}

// Parameters from name/value pairs (a braced list inside a co_await
// expression trips GCC 12's coroutine lowering).
template <class... Text>
Params P(const Text&... text) {
  // The texts are first copied into one array so that they can be walked two at a time. The pairs
  // keep the order in which they were given.
  const std::string flat[] = {std::string(text)...};
  Params p;
  for (std::size_t i = 0; i + 1 < sizeof...(text); i += 2) p.emplace_back(flat[i], flat[i + 1]);
  return p;
}

}  // namespace

// The base class is initialised before the members, so the message still reads `entry` before it
// is moved into `entry_`. An entry without an id is named "(no id)", so the text stays readable.
UnprotectedEntryError::UnprotectedEntryError(PerpOrder entry, const std::string& failed_kind,
                                             const std::exception& cause)
    : Error("Entry order " + (entry.id.empty() ? std::string("(no id)") : entry.id) + " (" + entry.side + " " +
                number_text(entry.amount) + " " + entry.symbol + ") was placed and stays open; " +
                (failed_kind == "stop_loss" ? "stop-loss" : "take-profit") + " order failed: " + error_message(cause),
            cause),
      entry_(std::move(entry)),
      failed_kind_(failed_kind) {}

BinanceClient::BinanceClient(net::HttpClient& http, BinanceConfig config)
    : http_(http), config_(std::move(config)), time_(std::make_shared<ServerTimeOffset>()) {
  // The address of each API is taken from the configuration first, then from the environment, then
  // from the built-in default, which is the test network when `sandbox` is set.
  ServiceUrls urls = service_urls_from_env();
  if (config_.sandbox) {
    // The test network, unless a base-URL variable points elsewhere.
    auto env_or = [](const std::string& from_env, const char* live, const char* test) {
      // An address equal to the live default counts as "not set" and is replaced by the test one;
      // any other is kept. The live literals passed in below must therefore equal the defaults of
      // service_urls_from_env, or a sandbox client would keep talking to the live exchange.
      return from_env == live ? std::string(test) : from_env;
    };
    urls.binance_spot = env_or(urls.binance_spot, "https://api.binance.com", "https://testnet.binance.vision");
    urls.binance_usdm = env_or(urls.binance_usdm, "https://fapi.binance.com", "https://testnet.binancefuture.com");
    urls.binance_coinm = env_or(urls.binance_coinm, "https://dapi.binance.com", "https://testnet.binancefuture.com");
  }
  // Only empty fields are filled, so an address given in the configuration also wins over
  // `sandbox`.
  if (config_.spot_url.empty()) config_.spot_url = urls.binance_spot;
  if (config_.usdm_url.empty()) config_.usdm_url = urls.binance_usdm;
  if (config_.coinm_url.empty()) config_.coinm_url = urls.binance_coinm;
  if (!config_.next_client_order_id) {
    // The generator is held by shared pointer because a std::function must be copyable. Copies
    // then draw from the same sequence instead of each repeating the same ids.
    auto rng = std::make_shared<std::mt19937_64>(std::random_device{}());
    config_.next_client_order_id = [rng] {
      static const char* alphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
      std::string id = "zarno";
      // Twenty characters out of 62 after the five-letter prefix give ids of 25 characters, within
      // the 36 that Binance allows.
      for (int i = 0; i < 20; ++i) id.push_back(alphabet[(*rng)() % 62]);
      return id;
    };
  }
  // Filling in a default here lets send_order use the audit without testing for null.
  if (!config_.order_audit) config_.order_audit = no_order_audit();
  if (!config_.secret.empty()) RequestSigner check(config_.secret);  // a broken PEM key fails here, at once
}

BinanceClient::~BinanceClient() = default;

std::string BinanceClient::client_order_id() { return config_.next_client_order_id(); }

// The single way in which orders are created. It records the intent, posts once, and records the
// result or the failure under the same client order id. `sent` is for the audit line only, while
// `params` is what reaches the exchange, so callers must keep the two in step.
Task<Json> BinanceClient::send_order(Api& api, std::string path, Params params, std::string id, Json sent) {
  // A local share keeps the audit alive while the coroutine is suspended in the request.
  std::shared_ptr<OrderAudit> audit = config_.order_audit;
  Json sent_line = Json::object();
  sent_line["clientOrderId"] = id;
  for (auto& [key, value] : sent.items()) sent_line[key] = std::move(value);
  // Nothing has been sent at this point, so refusing here keeps the rule that no order goes out
  // without a line in the audit.
  if (!audit->record("order_sent", std::move(sent_line))) throw unrecorded_order_error(id);

  Json result = Json::object();
  result["clientOrderId"] = id;
  try {
    // Passing the id marks the request as an order: a time-out, a 5xx or a lost connection then
    // surfaces as an unknown outcome that names this id, and the request is not repeated.
    RequestOptions options_once{true, 1, id};  // order creation: sent once
    Json answer = co_await api.api.request("POST", path, std::move(params), options_once);
    // Conditional USD-M orders answer with an algo id and status.
    std::string order_id = str(answer, "orderId");
    // An order-book order answers with `orderId`, a conditional USD-M order with `algoId`; the
    // audit line stores either one as `orderId`.
    if (order_id.empty()) order_id = str(answer, "algoId");
    std::string status = str(answer, "status");
    if (status.empty()) status = str(answer, "algoStatus");
    // An accepted request whose answer names no order says nothing of it.
    if (order_id.empty())
      throw order_outcome_unknown("binance POST " + path + ": the answer carries no order id", id);
    // Reached only with an id. The throw above goes through the handler below and is recorded
    // there as an order of unknown outcome.
    result["orderId"] = order_id;
    result["status"] = map_status(status);
    // The order exists whether or not this second line could be written, so the return value is
    // not acted on.
    audit->record("order_result", std::move(result));
    co_return answer;
  } catch (const std::exception& e) {
    // Only an outcome that cannot be known gets the status "unknown". A plain refusal is recorded
    // with its error alone, which tells a reader of the audit that no order needs to be looked
    // for.
    if (fault_of(e) == Fault::outcome_unknown) result["status"] = "unknown";
    result["error"] = failure_text(e);
    audit->record("order_result", std::move(result));
    // Rethrown unchanged, so the caller sees the same error kind and fault that the request
    // raised.
    throw;
  }
}

// All three APIs receive the same offset object, so the time that do_connect measures through spot
// serves the signatures of the futures APIs too. `weight_per_minute` is left at 0, which selects
// the default budget.
std::unique_ptr<BinanceClient::Api> BinanceClient::make_api(BinanceApiKind kind) const {
  BinanceApi::Config c;
  c.kind = kind;
  c.base_url = kind == BinanceApiKind::spot ? config_.spot_url
               : kind == BinanceApiKind::usdm ? config_.usdm_url
                                              : config_.coinm_url;
  c.api_key = config_.api_key;
  c.secret = config_.secret;
  c.timeout = config_.request_timeout;
  return std::make_unique<Api>(http_, std::move(c), time_);
}

// `connected_` is set only after all three market lists have loaded, so a client that is still
// loading answers false.
bool BinanceClient::is_connected() const { return connected_ && spot_ != nullptr; }

std::size_t BinanceClient::market_count() const {
  std::size_t n = 0;
  // Slots can be empty before, during and after a connection, so both sums skip them and give 0
  // for a client that holds none.
  for (const auto* a : {spot_.get(), usdm_.get(), coinm_.get()})
    if (a) n += a->markets.size();
  return n;
}

std::size_t BinanceClient::market_memory_bytes() const {
  std::size_t n = 0;
  for (const auto* a : {spot_.get(), usdm_.get(), coinm_.get()})
    if (a) n += a->markets.memory_bytes();
  return n;
}

// ---------------------------------------------------------------- connection

Task<void> BinanceClient::connect() {
  // Overlapping calls share one load: the first runs do_connect and the others wait for its
  // result. A failed attempt is not remembered, so the next call starts a new one.
  if (is_connected()) co_return;
  // The local copy keeps the attempt alive after its owner has cleared `connecting_`, so the
  // waiter can still read `done` and `error`.
  if (auto attempt = connecting_) {
    while (!attempt->done) co_await attempt->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    if (attempt->error) std::rethrow_exception(attempt->error);
    co_return;
  }
  auto attempt = std::make_shared<ConnectAttempt>(co_await asio::this_coro::executor);
  // Stored before do_connect suspends for the first time, so a caller that arrives meanwhile finds
  // it and does not start a second load.
  connecting_ = attempt;
  try {
    co_await do_connect();
  } catch (...) {
    // Kept instead of thrown at once, because the waiters have to be woken and `connecting_`
    // cleared before the failure leaves this function.
    attempt->error = std::current_exception();
  }
  // Must be set before the cancel: a woken waiter that still found it false would wait again, and
  // nothing would cancel the timer a second time.
  attempt->done = true;
  attempt->wake.cancel();
  connecting_.reset();
  if (attempt->error) std::rethrow_exception(attempt->error);
}

// `max_retries` counts attempts, not repeats. With 3 attempts and a step of 500 ms, the waits are
// 500 ms and 1000 ms and the third failure is thrown. `label` is more than log text: its prefix
// chooses which API is dropped before the next try.
Task<void> BinanceClient::with_retry(const std::function<Task<void>()>& step, const std::string& label) {
  const int max = config_.max_retries;
  for (int attempt = 1;; ++attempt) {
    std::exception_ptr failure;
    try {
      co_await step();
      co_return;
    } catch (const std::exception& e) {
      // Faults that a repeat cannot cure, such as a refusal or bad credentials, leave at once.
      if (attempt >= max || !retryable_load_error(e)) throw;
      const auto delay = config_.retry_step * attempt;
      console_line("[Binance] " + label + " failed (attempt " + std::to_string(attempt) + "/" + std::to_string(max) +
                   "), retrying in " + std::to_string(delay.count()) + "ms: " + failure_text(e));
      // Dropping the API makes the next attempt build a new one, as the load step creates an API
      // only when its slot is empty. A label that starts with none of these prefixes would keep
      // the old object.
      if (label.rfind("spot", 0) == 0) spot_.reset();
      if (label.rfind("usdm", 0) == 0) usdm_.reset();
      if (label.rfind("coinm", 0) == 0) coinm_.reset();
      failure = std::current_exception();
    }
    // The wait stands outside the handler because C++ does not allow co_await inside a catch
    // block.
    asio::steady_timer wait(co_await asio::this_coro::executor, config_.retry_step * attempt);
    co_await wait.async_wait(asio::use_awaitable);
  }
}

Task<void> BinanceClient::do_connect() {
  // The coroutine reads its captures from this closure, so the closure has to live until the
  // returned tasks are done; it does, since each task is awaited below within its scope.
  auto load = [this](std::unique_ptr<Api>& slot, BinanceApiKind kind) -> Task<void> {
    // An API left by an earlier attempt that ended in an error without a retry is used again.
    if (!slot) slot = make_api(kind);
    Api& api = *slot;
    // Only spot asks for the time, since the offset is shared. It runs first in the sequence, so
    // the futures APIs find the offset already measured.
    if (kind == BinanceApiKind::spot) co_await api.api.sync_time();
    Json info = co_await api.api.get(api_path(kind, "exchangeInfo"), {}, kind == BinanceApiKind::spot ? 20 : 1);
    // The list is replaced only after the request has succeeded and its answer has been read.
    api.markets = MarketList::from_exchange_info(info, kind);
  };
  // The loads run one after another, each with its own count of attempts. The first that finally
  // fails ends the connection attempt and leaves `connected_` false.
  co_await with_retry([&]() { return load(spot_, BinanceApiKind::spot); }, "spot loadMarkets");
  co_await with_retry([&]() { return load(usdm_, BinanceApiKind::usdm); }, "usdm loadMarkets");
  co_await with_retry([&]() { return load(coinm_, BinanceApiKind::coinm); }, "coinm loadMarkets");
  if (!spot_ || !usdm_ || !coinm_) throw Error("Binance clients failed to initialize after retries");
  // Set last, so that route never works on a partly loaded set of markets.
  connected_ = true;
  console_line("[Binance] Connected spot/usdm/coinm: " + std::to_string(market_count()) + " spot markets");
}

// Destroys the APIs together with their market lists, so pointers obtained from route or
// perp_market must not be used afterwards. A later connect loads everything anew.
Task<void> BinanceClient::disconnect() {
  spot_.reset();
  usdm_.reset();
  coinm_.reset();
  connected_ = false;
  console_line("[Binance] Disconnected");
  co_return;
}

// The first list that knows the symbol wins, in the order spot, USD-M, COIN-M. A name listed both
// on spot and on a futures API therefore goes to spot; calls that mean the futures market go
// through perp_api and perp_market instead.
std::pair<BinanceClient::Api*, const Market*> BinanceClient::route(const std::string& symbol) const {
  if (!is_connected()) throw Error("Not connected");
  for (Api* a : {spot_.get(), usdm_.get(), coinm_.get()}) {
    if (!a) continue;
    if (const Market* m = a->markets.find(symbol)) return {a, m};
  }
  throw Error("binance does not have market symbol " + symbol, "BadSymbol");
}

// Only the exact text "usdm" selects USD-M; everything else selects COIN-M, which is also the name
// used in the error for an empty type. It tests the slot and not `connected_`.
BinanceClient::Api& BinanceClient::perp_api(const std::string& contract_type) const {
  const bool usdm = contract_type == "usdm";
  Api* a = usdm ? usdm_.get() : coinm_.get();
  if (!a) throw Error(upper(contract_type.empty() ? std::string("coinm") : contract_type) + " exchange not connected");
  return *a;
}

// Looks in this one API only, so a symbol known elsewhere is still an error. The reference points
// into the API's market list.
const Market& BinanceClient::perp_market(Api& api, const std::string& symbol) const {
  if (const Market* m = api.markets.find(symbol)) return *m;
  throw Error("binance " + std::string(api_label(api.api.kind())) + " does not have market symbol " + symbol, "BadSymbol");
}

// ---------------------------------------------------------------- market data

Task<Ticker> BinanceClient::fetch_ticker(std::string symbol) {
  // A symbol that spot and futures share gives the spot ticker here; fetch_perp_ticker asks the
  // futures API by name.
  auto routed = route(symbol);
  Api* api = routed.first;
  const Market* market = routed.second;
  Json t = co_await api->api.get(api_path(market->api, "ticker/24hr"), P("symbol", market->id),
                                 market->api == BinanceApiKind::spot ? 2 : 1);
  // COIN-M answers with an array even for one symbol. An empty array becomes an empty object,
  // which maps to a ticker of zeros with the local time.
  if (t.is_array()) t = t.empty() ? Json::object() : t[0];
  co_return map_ticker(t, market->symbol, market->api == BinanceApiKind::coinm);
}

Task<std::vector<MarketTicker>> BinanceClient::fetch_market_tickers() {
  if (!is_connected()) throw Error("Not connected");
  // One request fetches all spot symbols, which is far dearer in request weight than a single
  // ticker: 80 instead of 2.
  Json rows = co_await spot_->api.get("/api/v3/ticker/24hr", {}, 80);
  std::vector<MarketTicker> out;
  if (!rows.is_array()) co_return out;
  out.reserve(rows.size());
  for (const Json& r : rows) {
    MarketTicker t;
    const std::string id = str(r, "symbol");
    const Market* m = spot_->markets.find(id);
    // A market missing from the loaded list, such as one added after connecting, stays in the
    // result under its exchange id.
    t.symbol = m ? m->symbol : id;
    t.last = num(r, "lastPrice");
    t.change_24h = num(r, "priceChangePercent");
    t.volume = num(r, "volume");
    t.quote_volume = num(r, "quoteVolume");
    out.push_back(std::move(t));
  }
  co_return out;
}

Task<std::vector<Candle>> BinanceClient::fetch_chart(std::string symbol, std::string timeframe, std::optional<int> limit,
                                                     std::optional<std::string> contract_type) {
  Api* api = nullptr;
  const Market* market = nullptr;
  // Naming a contract type goes straight to that futures API. Without one the symbol is routed,
  // which prefers spot.
  if (contract_type) {
    api = &perp_api(*contract_type);
    market = &perp_market(*api, symbol);
  } else {
    std::tie(api, market) = route(symbol);
  }
  // Out-of-range limits are brought into 1 to 1000 instead of being refused: 0 becomes 1 and 5000
  // becomes 1000. No limit means 500 candles.
  const int n = limit ? std::clamp(*limit, 1, 1000) : 500;
  Json rows = co_await api->api.get(api_path(market->api, "klines"),
                                    P("symbol", market->id, "interval", timeframe, "limit", std::to_string(n)), 2);
  std::vector<Candle> out;
  if (!rows.is_array()) co_return out;
  // A candle arrives as an array without names. Column 5 is the volume, which COIN-M counts in
  // contracts; its volume in the base asset stands in column 7.
  const std::size_t volume_column = market->api == BinanceApiKind::coinm ? 7 : 5;
  // Tolerates short rows and both number forms. A column that is missing or of another type reads
  // as 0, so one odd cell does not lose the candle.
  auto cell = [](const Json& row, std::size_t i) -> double {
    if (i >= row.size()) return 0;
    const Json& v = row[i];
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) return std::strtod(v.get_ref<const std::string&>().c_str(), nullptr);
    return 0;
  };
  for (const Json& r : rows) {
    if (!r.is_array()) continue;
    Candle c;
    c.timestamp = static_cast<std::int64_t>(cell(r, 0));
    c.open = cell(r, 1);
    c.high = cell(r, 2);
    c.low = cell(r, 3);
    c.close = cell(r, 4);
    c.volume = cell(r, volume_column);
    out.push_back(c);
  }
  // Callers get the oldest candle first, whatever the order of the answer.
  std::stable_sort(out.begin(), out.end(), [](const Candle& a, const Candle& b) { return a.timestamp < b.timestamp; });
  co_return out;
}

// ---------------------------------------------------------------- spot account

Task<std::vector<Balance>> BinanceClient::fetch_balance() {
  if (!is_connected()) throw Error("Not connected");
  // Asks the exchange to leave out empty balances, which shortens the answer; the test on `total`
  // below holds even if some are sent.
  Json account = co_await spot_->api.signed_call("GET", "/api/v3/account", P("omitZeroBalances", "true"), 20);
  std::vector<Balance> out;
  if (!account.is_object() || !account.contains("balances")) co_return out;
  for (const Json& b : account["balances"]) {
    Balance bal;
    bal.currency = str(b, "asset");
    bal.free = num(b, "free");
    bal.used = num(b, "locked");
    // Funds locked in open orders still belong to the account, so 2 free and 1 locked make a total
    // of 3.
    bal.total = bal.free + bal.used;
    if (bal.total > 0) out.push_back(std::move(bal));
  }
  co_return out;
}

// Checks everything before send_order is called, so a bad type, side, amount or price raises an
// error without an audit line and without a request.
Task<Order> BinanceClient::create_order(std::string symbol, std::string type, std::string side, double amount,
                                        std::optional<double> price) {
  auto routed = route(symbol);
  Api* api = routed.first;
  const Market* market = routed.second;
  // A futures symbol routes to its futures API, where this order would open a position.
  require_spot_market(*market);
  const std::string order_type = upper(type);
  if (order_type != "MARKET" && order_type != "LIMIT")
    throw Error("Order type must be \"market\" or \"limit\", got \"" + type + "\"");
  const std::string id = client_order_id();
  Params p{{"symbol", market->id}, {"side", side_param(side)}, {"type", order_type}};
  Json sent = Json::object();
  sent["exchange"] = name();
  sent["symbol"] = market->symbol;
  sent["side"] = to_lower_ascii(side);
  sent["type"] = to_lower_ascii(type);
  sent["amount"] = amount;
  if (price) sent["price"] = *price;
  // A market order with a price is sized by value: 0.01 at 60000 is sent as a quote amount of 600,
  // not as a quantity of 0.01. What it fills then depends on the market price, not on `amount`.
  if (order_type == "MARKET" && price) {
    // A quote-amount order worth amount × price, in exact decimals.
    const std::string text = quote_amount_text(amount, *price, *market);
    p.emplace_back("quoteOrderQty", text);
    sent["quoteAmount"] = Decimal::parse(text)->to_double();
  } else {
    // Taken by limit orders and by market orders without a price, both of which are sized in the
    // base asset.
    p.emplace_back("quantity", amount_text(amount, *market));
    if (order_type == "LIMIT") {
      if (!price) throw Error("A limit order needs a price");
      p.emplace_back("price", price_text(*price, *market));
      p.emplace_back("timeInForce", "GTC");
    }
  }
  p.emplace_back("newClientOrderId", id);
  // The full answer carries the status and the executed quantity, which map_order reads; a bare
  // acknowledgement would leave them empty.
  p.emplace_back("newOrderRespType", "FULL");
  Json answer = co_await send_order(*api, api_path(market->api, "order"), std::move(p), id, std::move(sent));
  co_return map_order(answer, market->symbol);
}

// Any failure gives false, including an unknown symbol, a missing connection and a time-out. False
// therefore does not prove that the order is still open, only that its cancellation was not
// confirmed.
Task<bool> BinanceClient::cancel_order(std::string order_id, std::string symbol) {
  try {
    auto routed = route(symbol);
  Api* api = routed.first;
  const Market* market = routed.second;
    co_await api->api.signed_call("DELETE", api_path(market->api, "order"), P("symbol", market->id, "orderId", order_id));
    co_return true;
  } catch (const std::exception&) {
    co_return false;
  }
}

Task<std::vector<std::string>> BinanceClient::list_spot_markets(std::optional<std::string> filter) {
  if (!is_connected()) throw Error("Not connected");
  // Both sides are compared in lower case and the filter may match anywhere in the symbol, so
  // "btc" finds "BTC/USDT". An empty filter lists all active spot markets.
  const std::string needle = filter ? to_lower_ascii(*filter) : std::string();
  std::vector<std::string> out;
  for (const Market& m : spot_->markets.markets()) {
    if (!m.spot || !m.active) continue;
    if (!needle.empty() && to_lower_ascii(m.symbol).find(needle) == std::string::npos) continue;
    out.push_back(m.symbol);
  }
  co_return out;
}

Task<std::vector<Order>> BinanceClient::fetch_open_orders(std::optional<std::string> symbol) {
  std::vector<Order> out;
  Json rows;
  // With a symbol the request goes to the API that route picks, which may be a futures one.
  // Without a symbol only spot orders are listed, at a weight of 80 instead of 6.
  if (symbol) {
    auto routed = route(*symbol);
  Api* api = routed.first;
  const Market* market = routed.second;
    rows = co_await api->api.signed_call("GET", api_path(market->api, "openOrders"), P("symbol", market->id), 6);
    for (const Json& r : rows) out.push_back(map_order(r, market->symbol));
  } else {
    if (!is_connected()) throw Error("Not connected");
    rows = co_await spot_->api.signed_call("GET", "/api/v3/openOrders", {}, 80);
    for (const Json& r : rows) {
      const Market* m = spot_->markets.find(str(r, "symbol"));
      // An order on a market that is not in the loaded list is kept under its exchange id, so no
      // open order drops out of the result.
      out.push_back(map_order(r, m ? m->symbol : str(r, "symbol")));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Order& a, const Order& b) { return a.timestamp < b.timestamp; });
  co_return out;
}

namespace {
// Keeps the fully filled orders, sorts them oldest first and then cuts from the front, so the
// newest remain: 60 filled orders with a limit of 50 lose the 10 oldest. A limit of 0 gives an
// empty list and a negative one keeps everything.
template <class O>
std::vector<O> filled_history(std::vector<O> all, int limit) {
  std::vector<O> closed;
  for (auto& o : all)
    if (o.status == "closed") closed.push_back(std::move(o));
  std::stable_sort(closed.begin(), closed.end(), [](const O& a, const O& b) { return a.timestamp < b.timestamp; });
  if (limit >= 0 && closed.size() > static_cast<std::size_t>(limit))
    closed.erase(closed.begin(), closed.end() - limit);
  return closed;
}
}  // namespace

Task<std::vector<Order>> BinanceClient::fetch_order_history(std::string symbol, std::optional<int> limit) {
  auto routed = route(symbol);
  Api* api = routed.first;
  const Market* market = routed.second;
  // The caller's limit is not sent, because the answer also holds open and cancelled orders. It is
  // applied after filtering, so fewer filled orders than the limit may come back.
  Json rows = co_await api->api.signed_call("GET", api_path(market->api, "allOrders"), P("symbol", market->id), 20);
  std::vector<Order> all;
  for (const Json& r : rows) all.push_back(map_order(r, market->symbol));
  co_return filled_history(std::move(all), limit.value_or(50));
}

Task<int> BinanceClient::cancel_all_orders(std::string symbol) {
  auto routed = route(symbol);
  Api* api = routed.first;
  const Market* market = routed.second;
  try {
    Json answer = co_await api->api.signed_call("DELETE", api_path(market->api, "openOrders"), P("symbol", market->id));
    // An array lists the cancelled orders and its size is the count. Any other successful answer
    // counts as 1.
    co_return answer.is_array() ? static_cast<int>(answer.size()) : 1;
  } catch (const std::exception& e) {
    // "Nothing to cancel" already is the state the caller wants, so it gives 0 and not an error.
    if (text_has(e, {"Unknown order", "no order", "-2011"})) co_return 0;
    throw;
  }
}

// ---------------------------------------------------------------- futures

Task<bool> BinanceClient::is_hedge_mode(Api& api) {
  // A failed read or an answer in neither known form counts as one-way mode, so this function
  // reports no read failure to its callers.
  try {
    Json a = co_await api.api.signed_call("GET", api_path(api.api.kind(), "positionSide/dual"), {}, 30);
    if (a.is_boolean()) co_return a.get<bool>();
    if (a.is_object()) {
      if (a.contains("hedged") && a["hedged"].is_boolean()) co_return a["hedged"].get<bool>();
      if (a.contains("dualSidePosition") && a["dualSidePosition"].is_boolean()) co_return a["dualSidePosition"].get<bool>();
    }
  } catch (const std::exception&) {
  }
  co_return false;
}

// A null `market` asks for all positions. The answer can hold more symbols than the one asked for,
// so callers compare the symbol of each result. Empty rows are dropped, so each returned position
// has a size above 0.
Task<std::vector<Position>> BinanceClient::positions_of(Api& api, const std::string& contract_type, const Market* market) {
  const bool usdm = api.api.kind() == BinanceApiKind::usdm;
  Params p;
  if (market) p.emplace_back(usdm ? "symbol" : "pair", market->id);
  if (market && !usdm) p.back() = {"symbol", market->id};
  Json rows = co_await api.api.signed_call("GET", usdm ? "/fapi/v3/positionRisk" : "/dapi/v1/positionRisk", std::move(p), 5);
  std::vector<Position> out;
  if (!rows.is_array()) co_return out;
  for (const Json& r : rows) {
    // The sign holds the direction, negative for a short, while the result keeps it in `side` and
    // stores `size` as a positive number.
    const double amt = num(r, "positionAmt");
    const double contracts = std::fabs(amt);
    const std::string id = str(r, "symbol");
    if (contracts == 0 || id.empty()) continue;
    if (num(r, "entryPrice") == 0) continue;  // not a position
    const Market* m = api.markets.find(id);
    Position pos;
    pos.symbol = m ? m->symbol : id;
    // USD-M names this value `notional` and COIN-M `notionalValue`; both are signed.
    const double notional = opt_num(r, "notional").value_or(num(r, "notionalValue"));
    // The sign of the value decides first, and the sign of the amount only when the value is 0 or
    // missing.
    pos.side = notional > 0 ? "long" : notional < 0 ? "short" : (amt > 0 ? "long" : "short");
    pos.size = contracts;
    pos.entry_price = num(r, "entryPrice");
    pos.mark_price = num(r, "markPrice");
    pos.pnl = num(r, "unRealizedProfit");
    double margin = 0;
    // The profit is measured against the margin, not the full value: a position worth 1000 at 10x
    // ties up 100, so a profit of 25 is 25 percent. Without a leverage the reported initial margin
    // is used, and with no margin at all the percentage is 0, which avoids a division by zero.
    if (auto lev = opt_num(r, "leverage"); lev && *lev > 0) margin = std::fabs(notional) / *lev;
    else margin = num(r, "initialMargin");
    pos.pnl_percent = margin > 0 ? pos.pnl / margin * 100 : 0;
    pos.leverage = opt_num(r, "leverage").value_or(1);
    pos.liquidation_price = num(r, "liquidationPrice");
    pos.contract_type = contract_type;
    if (notional != 0) pos.notional = std::fabs(notional);
    std::string mt = to_lower_ascii(str(r, "marginType"));
    if (mt == "crossed") mt = "cross";
    // When the margin type is missing, it is inferred from the isolated margin: none means cross.
    pos.margin_mode = !mt.empty() ? mt : (num(r, "isolatedMargin") == 0 ? "cross" : "isolated");
    out.push_back(std::move(pos));
  }
  co_return out;
}

Task<std::vector<Position>> BinanceClient::fetch_positions() {
  if (!is_connected()) throw Error("Not connected");
  std::vector<Position> out = co_await positions_of(*usdm_, "usdm", nullptr);
  // USD-M is required and its failure ends the call. A COIN-M failure is only logged, so the
  // result can silently lack the coin-margined positions for the caller.
  try {
    auto coin = co_await positions_of(*coinm_, "coinm", nullptr);
    out.insert(out.end(), coin.begin(), coin.end());
  } catch (const std::exception& e) {
    console_line("[Binance] COIN-M fetchPositions failed: " + failure_text(e));
  }
  co_return out;
}

Task<PerpsBalances> BinanceClient::fetch_perps_balances() {
  if (!is_connected()) throw Error("Not connected");
  // USD-M balances are added up as dollars, while COIN-M balances stay separate and in units of
  // their own coin, since no price is applied here.
  PerpsBalances out;
  Json account = co_await usdm_->api.signed_call("GET", "/fapi/v3/account", {}, 5);
  if (account.is_object() && account.contains("assets")) {
    for (const Json& a : account["assets"]) {
      const std::string asset = str(a, "asset");
      // These stablecoins are counted at one dollar each, so 100 USDT and 50 USDC make 150. Other
      // assets are left out of the sum because they would need a price.
      if (asset == "USDT" || asset == "USDC" || asset == "BUSD" || asset == "TUSD")
        out.usdm_total_usd += opt_num(a, "marginBalance").value_or(num(a, "balance"));
    }
  }
  try {
    Json coin = co_await coinm_->api.signed_call("GET", "/dapi/v1/account", {}, 5);
    if (coin.is_object() && coin.contains("assets")) {
      for (const Json& a : coin["assets"]) {
        // The margin balance includes unrealised profit; the plain balance is used only when that
        // field is missing.
        const double margin = opt_num(a, "marginBalance").value_or(num(a, "balance"));
        if (margin > 0) out.coinm_totals[str(a, "asset")] = margin;
      }
    }
  } catch (const std::exception& e) {
    console_line("[Binance] COIN-M fetchBalance failed: " + failure_text(e));
  }
  co_return out;
}

// Places one stop-loss or take-profit for any of the futures callers. `side` is the closing side,
// opposite to the position. Callers pass `reduce_only` in one-way mode and `position_side` in
// hedge mode, so the two are not sent together.
Task<ConditionalOrder> BinanceClient::place_conditional(Api& api, const Market& market, const std::string& kind,
                                                        const std::string& side, double amount, double trigger,
                                                        std::optional<double> limit, bool reduce_only,
                                                        std::optional<std::string> position_side) {
  const bool stop = kind == "stop_loss";
  // The suffix tells whether a market or a limit order follows the trigger: a stop-loss without a
  // limit price is STOP_MARKET, with one it is STOP, and likewise for TAKE_PROFIT.
  const std::string type = std::string(stop ? "STOP" : "TAKE_PROFIT") + (limit ? "" : "_MARKET");
  const bool usdm = api.api.kind() == BinanceApiKind::usdm;
  const std::string id = client_order_id();
  Params p{{"symbol", market.id}, {"side", side_param(side)}, {"type", type}, {"quantity", amount_text(amount, market)}};
  // The two APIs take conditional orders differently: USD-M through its conditional-order service
  // with `triggerPrice`, COIN-M through the ordinary order endpoint with `stopPrice`. The name of
  // the client id and the path below follow the same split.
  if (usdm) {
    p.insert(p.begin(), {"algoType", "CONDITIONAL"});
    p.emplace_back("triggerPrice", price_text(trigger, market));
  } else {
    p.emplace_back("stopPrice", price_text(trigger, market));
  }
  if (limit) {
    p.emplace_back("price", price_text(*limit, market));
    p.emplace_back("timeInForce", "GTC");
  }
  if (reduce_only) p.emplace_back("reduceOnly", "true");
  if (position_side) p.emplace_back("positionSide", *position_side);
  p.emplace_back(usdm ? "clientAlgoId" : "newClientOrderId", id);
  const std::string path = usdm ? "/fapi/v1/algoOrder" : "/dapi/v1/order";
  Json sent = Json::object();
  sent["exchange"] = name();
  sent["symbol"] = market.symbol;
  sent["side"] = to_lower_ascii(side);
  sent["type"] = kind;
  sent["amount"] = amount;
  sent["triggerPrice"] = trigger;
  if (limit) sent["price"] = *limit;
  sent["contractType"] = api_label(api.api.kind());
  Json answer = co_await send_order(api, path, std::move(p), id, std::move(sent));
  ConditionalOrder c;
  c.id = usdm ? str(answer, "algoId") : str(answer, "orderId");
  // send_order guarantees that the answer held one of the two ids. If it came under the other
  // name, the client id still identifies the order.
  if (c.id.empty()) c.id = id;
  c.type = kind;
  c.order_type = limit ? "limit" : "market";
  c.trigger_price = trigger;
  c.limit_price = limit;
  c.amount = amount;
  c.side = to_lower_ascii(side);
  c.position_side = position_side;
  co_return c;
}

// Works in four stages: check the input, read the position mode and for a reduction the held
// positions, place the entry, then place the protective orders. Failures in the first two stages
// leave nothing on the exchange; one in the last stage leaves the entry open.
Task<PerpOrder> BinanceClient::create_perp_order(std::string symbol, std::string type, std::string side, double amount,
                                                 std::string contract_type, PerpOrderOptions options) {
  Api& api = perp_api(contract_type);
  const Market& market = perp_market(api, symbol);
  const std::string order_type = upper(type);
  if (order_type != "MARKET" && order_type != "LIMIT")
    throw Error("Order type must be \"market\" or \"limit\", got \"" + type + "\"");
  const std::string side_up = side_param(side);
  // Everything that can be checked is checked before anything is sent.
  const std::string quantity = amount_text(amount, market);
  std::optional<std::string> price;
  if (order_type == "LIMIT") {
    if (!options.price) throw Error("A limit order needs a price");
    price = price_text(*options.price, market);
  }
  const std::optional<TriggerConfig> sl = stop_loss_trigger(options);
  const std::optional<TriggerConfig> tp = take_profit_trigger(options);
  for (const auto* cfg : {&sl, &tp}) {
    if (!*cfg) continue;
    // Called only for its exception. place_conditional would refuse the same bad price, but by
    // then the entry would already be placed and left without protection.
    price_text((*cfg)->trigger_price, market);
    if ((*cfg)->limit_price) price_text(*(*cfg)->limit_price, market);
  }

  const bool reduce_only = options.reduce_only.value_or(false);
  std::optional<std::string> named;  // "long" or "short", when the caller named one
  if (options.position_side) {
    const std::string ps = to_lower_ascii(*options.position_side);
    // "both" names no side, so it leaves `named` empty and the side is worked out below, as if the
    // option were missing.
    if (ps == "long" || ps == "short") named = ps;
    else if (ps != "both")
      throw Error("Position side must be \"long\", \"short\" or \"both\", got \"" + *options.position_side + "\"");
  }
  // A reduce-only sell can only shrink a long, a buy only a short.
  const std::string reduces = side_up == "SELL" ? "long" : "short";
  // A sell named "short" would add to the short in hedge mode, so together with reduce-only it is
  // refused before any request.
  if (reduce_only && named && *named != reduces)
    throw Error("A reduce-only " + to_lower_ascii(side_up) + " reduces a " + reduces + " position; position side \"" +
                *named + "\" contradicts it");

  // Hedge mode: every order names LONG or SHORT and none carries reduceOnly,
  // so a reduction is an order on the position it reduces (a sell on LONG);
  // without that position it would open one. One-way mode: one position per
  // symbol, no position side (BOTH), reduceOnly as asked.
  const bool hedge = co_await is_hedge_mode(api);
  std::optional<std::string> position_side;
  if (reduce_only) {
    if (hedge && (sl || tp))
      throw Error("A reduce-only order in hedge mode takes no stop-loss or take-profit: they would add to the " +
                  reduces + " position when they fire; set them on the position instead");
    const std::vector<Position> held = co_await positions_of(api, contract_type, &market);
    // The symbol is compared because the rows may include other contracts of the same pair.
    auto open = [&](const std::string& which) {
      return std::any_of(held.begin(), held.end(), [&](const Position& pos) {
        return pos.symbol == market.symbol && pos.side == which && pos.size > 0;
      });
    };
    if (hedge) {
      if (!open(reduces)) throw Error("No open " + reduces + " position for " + symbol + " to reduce");
      position_side = upper(reduces);
    } else {
      // Only a position in the wrong direction is refused here. With no position at all the order
      // goes out with reduceOnly set, which keeps it from opening one.
      const std::string other = reduces == "long" ? "short" : "long";
      if (open(other))
        throw Error("A reduce-only " + to_lower_ascii(side_up) + " cannot reduce the " + other + " position of " + symbol);
    }
  } else if (hedge) {
    // A named side wins over the one implied by the order side, so a sell with "long" reduces the
    // long. Without a name, a buy opens or adds to LONG and a sell to SHORT.
    position_side = named ? upper(*named) : (side_up == "BUY" ? "LONG" : "SHORT");
  }

  const std::string id = client_order_id();
  Params p{{"symbol", market.id}, {"side", side_up}, {"type", order_type}, {"quantity", quantity}};
  if (price) {
    p.emplace_back("price", *price);
    p.emplace_back("timeInForce", "GTC");
  }
  if (reduce_only && !hedge) p.emplace_back("reduceOnly", "true");
  if (position_side) p.emplace_back("positionSide", *position_side);
  p.emplace_back("newClientOrderId", id);
  // Asks for the resulting state of the order, so a market order can come back with its fill
  // instead of a mere acknowledgement.
  p.emplace_back("newOrderRespType", "RESULT");
  Json sent = Json::object();
  sent["exchange"] = name();
  sent["symbol"] = market.symbol;
  sent["side"] = to_lower_ascii(side);
  sent["type"] = to_lower_ascii(type);
  sent["amount"] = amount;
  if (options.price) sent["price"] = *options.price;
  sent["contractType"] = contract_type;
  Json answer = co_await send_order(api, api_path(api.api.kind(), "order"), std::move(p), id, std::move(sent));

  PerpOrder out = map_perp_order(answer, market.symbol, contract_type);
  // Reports what the caller asked for. In hedge mode the flag was never sent, so the exchange's
  // own value would not show that this was a reduction.
  out.reduce_only = options.reduce_only;
  const std::string opposite = side_up == "BUY" ? "sell" : "buy";
  // The entry is on the exchange now. A protective order that fails is not
  // rolled back; its failure carries the entry so that no one places it again.
  std::exception_ptr unprotected;
  const char* failed_kind = "stop_loss";
  // The stop-loss goes first, and if it fails the take-profit is not tried. Both cover the full
  // requested amount; in one-way mode they are reduce-only, in hedge mode they name the side of
  // the entry.
  try {
    if (sl)
      out.stop_loss_order = co_await place_conditional(api, market, "stop_loss", opposite, amount, sl->trigger_price,
                                                       sl->limit_price, !hedge, position_side);
    // Moved on before the second order is tried, so the handler names the order that failed.
    failed_kind = "take_profit";
    if (tp)
      out.take_profit_order = co_await place_conditional(api, market, "take_profit", opposite, amount,
                                                         tp->trigger_price, tp->limit_price, !hedge, position_side);
  } catch (const std::exception& e) {
    // `out` already holds the stop-loss when only the take-profit failed, so the caller can see
    // which protection is in place.
    unprotected = std::make_exception_ptr(UnprotectedEntryError(out, failed_kind, e));
  }
  if (unprotected) std::rethrow_exception(unprotected);
  co_return out;
}

Task<bool> BinanceClient::cancel_perp_order(std::string order_id, std::string symbol, std::string contract_type) {
  // Declared outside the try block so that the second stage can reuse them. If either is still
  // null, the API or the symbol was not found and there is nothing further to try.
  Api* api = nullptr;
  const Market* market = nullptr;
  try {
    api = &perp_api(contract_type);
    market = &perp_market(*api, symbol);
    co_await api->api.signed_call("DELETE", api_path(api->api.kind(), "order"),
                                  P("symbol", market->id, "orderId", order_id));
    co_return true;
  } catch (const std::exception&) {
  }
  // USD-M stop-loss and take-profit orders live on the conditional-order
  // service under their algo id; an id the order book does not know may be one.
  // That service cancels by id alone, so the order is read first and only one
  // on the approved symbol is cancelled: never another market's stop-loss.
  if (!api || !market || api->api.kind() != BinanceApiKind::usdm) co_return false;
  Json conditional;
  try {
    conditional = co_await api->api.signed_call("GET", "/fapi/v1/algoOrder", P("algoId", order_id));
  } catch (const std::exception&) {
    co_return false;
  }
  // An answer without a symbol is treated like one for another market: the order is left alone
  // unless its market is confirmed.
  if (const std::string owner = str(conditional, "symbol"); owner != market->id) {
    console_line("[Binance] Conditional order " + order_id + " is on " + (owner.empty() ? "no named market" : owner) +
                 ", not " + market->id + ": not cancelled");
    co_return false;
  }
  try {
    co_await api->api.signed_call("DELETE", "/fapi/v1/algoOrder", P("algoId", order_id));
    co_return true;
  } catch (const std::exception&) {
    co_return false;
  }
}

Task<LeverageInfo> BinanceClient::set_leverage(std::string symbol, int leverage, std::string contract_type) {
  // This is the widest range accepted here. A symbol can have a lower maximum, and the exchange
  // then refuses the request.
  if (leverage < 1 || leverage > 125) throw Error("Leverage must be between 1 and 125, got " + std::to_string(leverage));
  // A refusal is the caller's failure: reporting the requested leverage as
  // if it were set would leave the trader believing in a leverage they lack.
  LeverageInfo info{symbol, leverage, 125, "cross"};
  Api& api = perp_api(contract_type);
  const Market& market = perp_market(api, symbol);
  Json a = co_await api.api.signed_call("POST", api_path(api.api.kind(), "leverage"),
                                        P("symbol", market.id, "leverage", std::to_string(leverage)));
  // The exchange's answer replaces the requested value, so the result shows what is in force.
  // Fields the answer omits keep the initial ones: a maximum of 125 and cross margin.
  if (auto l = opt_num(a, "leverage")) info.leverage = static_cast<int>(*l);
  if (auto m = opt_num(a, "maxLeverage")) info.max_leverage = static_cast<int>(*m);
  if (std::string mt = to_lower_ascii(str(a, "marginType")); !mt.empty()) info.margin_type = mt == "crossed" ? "cross" : mt;
  co_return info;
}

Task<LeverageInfo> BinanceClient::get_leverage(std::string symbol, std::string contract_type) {
  // The symbol's own setting, whether or not a position is open: USD-M from
  // its symbol configuration, COIN-M from the position-risk rows, which carry
  // every symbol of the pair. A read that fails, or an answer without the
  // leverage, is a failure (never a made-up 1x).
  LeverageInfo info{symbol, 1, 125, "cross"};
  Api& api = perp_api(contract_type);
  const Market& market = perp_market(api, symbol);
  const bool usdm = api.api.kind() == BinanceApiKind::usdm;
  Json rows = co_await api.api.signed_call("GET", usdm ? "/fapi/v1/symbolConfig" : "/dapi/v1/positionRisk",
                                           P("symbol", market.id), usdm ? 5 : 1);
  // A single object is wrapped into an array so that one loop reads both forms of answer.
  if (rows.is_object()) rows = Json::array({rows});
  if (rows.is_array()) {
    for (const Json& r : rows) {
      // Rows for other contracts of the pair have a leverage of their own and must not be taken
      // for this one.
      if (str(r, "symbol") != market.id) continue;
      const std::optional<double> leverage = opt_num(r, "leverage");
      // A row without a usable leverage is passed over; if no row has one, the function ends in
      // the error below.
      if (!leverage || *leverage < 1) continue;
      info.leverage = static_cast<int>(*leverage);
      std::string mt = to_lower_ascii(str(r, "marginType"));
      if (mt == "crossed") mt = "cross";
      if (!mt.empty()) info.margin_type = mt;
      co_return info;
    }
  }
  throw Error("The exchange did not report the leverage of " + symbol);
}

Task<void> BinanceClient::set_margin_type(std::string symbol, std::string margin_type, std::string contract_type) {
  Api& api = perp_api(contract_type);
  const Market& market = perp_market(api, symbol);
  // Anything other than "isolated", in any letter case, selects cross margin.
  const std::string value = to_lower_ascii(margin_type) == "isolated" ? "ISOLATED" : "CROSSED";
  try {
    co_await api.api.signed_call("POST", api_path(api.api.kind(), "marginType"), P("symbol", market.id, "marginType", value));
  } catch (const std::exception& e) {
    // The exchange refuses a change to the type already set; here that counts as success, so the
    // call can be repeated.
    if (!text_has(e, {"No need to change margin type"})) throw;
  }
}

// Finds the position that closing and protective orders act on, and throws if there is none, so
// callers can use the result without testing it. With no side, or "both", the first open row of
// the symbol is taken; in hedge mode, where a long and a short can be open together, the caller
// should name the side.
Task<BinanceClient::Chosen> BinanceClient::choose_position(Api& api, const std::string& contract_type,
                                                           const std::string& symbol,
                                                           const std::optional<std::string>& position_side) {
  const Market& market = perp_market(api, symbol);
  Chosen chosen;
  chosen.market = &market;
  chosen.hedge = co_await is_hedge_mode(api);
  auto positions = co_await positions_of(api, contract_type, &market);
  const bool by_side = position_side && *position_side != "both";
  for (const Position& p : positions) {
    if (p.symbol != market.symbol) continue;
    if (by_side ? p.side == to_lower_ascii(*position_side) : p.size != 0) {
      if (p.size == 0) break;
      chosen.position = p;
      co_return chosen;
    }
  }
  throw Error("No open position for " + symbol);
}

Task<PerpOrder> BinanceClient::close_position(std::string symbol, std::string contract_type,
                                              std::optional<std::string> position_side) {
  Api& api = perp_api(contract_type);
  Chosen c = co_await choose_position(api, contract_type, symbol, position_side);
  // Closing means trading the opposite way: a long is sold and a short is bought back.
  const std::string side = c.position.side == "long" ? "SELL" : "BUY";
  const std::string id = client_order_id();
  // The size was read just before and may have changed since. In one-way mode reduceOnly keeps the
  // order from turning a position that has shrunk into an opposite one.
  Params p{{"symbol", c.market->id}, {"side", side}, {"type", "MARKET"}, {"quantity", amount_text(c.position.size, *c.market)}};
  // One-way mode sends no position side; hedge mode the chosen position's.
  if (c.hedge) p.emplace_back("positionSide", c.position.side == "long" ? "LONG" : "SHORT");
  else p.emplace_back("reduceOnly", "true");
  p.emplace_back("newClientOrderId", id);
  p.emplace_back("newOrderRespType", "RESULT");
  Json sent = Json::object();
  sent["exchange"] = name();
  sent["symbol"] = c.market->symbol;
  sent["side"] = to_lower_ascii(side);
  sent["type"] = "market";
  sent["amount"] = c.position.size;
  sent["contractType"] = contract_type;
  Json answer = co_await send_order(api, api_path(api.api.kind(), "order"), std::move(p), id, std::move(sent));
  PerpOrder out = map_perp_order(answer, c.market->symbol, contract_type);
  out.type = "market";
  out.reduce_only = !c.hedge;
  co_return out;
}

Task<ConditionalOrder> BinanceClient::protective_order(std::string kind, std::string symbol, double trigger_price,
                                                       std::string contract_type, ConditionalOptions options) {
  Api& api = perp_api(contract_type);
  Chosen c = co_await choose_position(api, contract_type, symbol, options.position_side);
  const char* label = kind == "stop_loss" ? "Stop-loss" : "Take-profit";
  // Without an amount the order covers the whole position. A smaller amount protects a part of it,
  // and a larger one is refused below.
  const double amount = options.amount.value_or(c.position.size);
  // Written as a negation so that a NaN is refused too.
  if (!(amount > 0)) throw Error(std::string(label) + " amount must be greater than 0");
  if (amount > c.position.size)
    throw Error(std::string(label) + " amount (" + number_text(amount) + ") exceeds open position size (" +
                number_text(c.position.size) + ")");
  const std::string side = c.position.side == "long" ? "sell" : "buy";
  std::optional<std::string> ps;
  if (c.hedge) {
    // A named side has already been matched against the position by choose_position, so it agrees
    // with the side worked out in the other branch.
    if (options.position_side && *options.position_side != "both") ps = upper(*options.position_side);
    else ps = c.position.side == "long" ? "LONG" : "SHORT";
  }
  co_return co_await place_conditional(api, *c.market, kind, side, amount, trigger_price, options.limit_price, !c.hedge, ps);
}

// Not a coroutine itself: it hands back the task of protective_order, whose parameters are taken
// by value, so the task does not depend on this function's arguments.
Task<ConditionalOrder> BinanceClient::set_stop_loss(std::string symbol, double trigger_price, std::string contract_type,
                                                    ConditionalOptions options) {
  return protective_order("stop_loss", std::move(symbol), trigger_price, std::move(contract_type), std::move(options));
}

Task<ConditionalOrder> BinanceClient::set_take_profit(std::string symbol, double trigger_price, std::string contract_type,
                                                      ConditionalOptions options) {
  return protective_order("take_profit", std::move(symbol), trigger_price, std::move(contract_type), std::move(options));
}

Task<FundingRateInfo> BinanceClient::fetch_funding_rate(std::string symbol, std::string contract_type) {
  Api& api = perp_api(contract_type);
  const Market& market = perp_market(api, symbol);
  Json a = co_await api.api.get(api_path(api.api.kind(), "premiumIndex"), P("symbol", market.id), 1);
  // As with tickers, COIN-M wraps the single result in an array.
  if (a.is_array()) a = a.empty() ? Json::object() : a[0];
  FundingRateInfo f;
  f.symbol = symbol;
  // A fraction, not a percentage: 0.0001 means 0.01 percent per funding interval.
  f.funding_rate = num(a, "lastFundingRate");
  // A contract without funding reports 0 here, which opt_time takes as missing, so the current
  // time is used.
  f.funding_time = opt_time(a, "nextFundingTime").value_or(now_ms());
  f.mark_price = num(a, "markPrice");
  co_return f;
}

Task<Ticker> BinanceClient::fetch_perp_ticker(std::string symbol, std::string contract_type) {
  Api& api = perp_api(contract_type);
  const Market& market = perp_market(api, symbol);
  Json t = co_await api.api.get(api_path(api.api.kind(), "ticker/24hr"), P("symbol", market.id), 1);
  if (t.is_array()) t = t.empty() ? Json::object() : t[0];
  co_return map_ticker(t, market.symbol, api.api.kind() == BinanceApiKind::coinm);
}

Task<std::vector<std::string>> BinanceClient::list_perp_markets(std::string contract_type) {
  Api& api = perp_api(contract_type);
  std::vector<std::string> out;
  // Answered from the list loaded at connect, without a request, so markets added since then do
  // not appear.
  for (const Market& m : api.markets.markets())
    if (m.active && m.swap) out.push_back(m.symbol);
  co_return out;
}

Task<double> BinanceClient::perp_contract_size(std::string symbol, std::string contract_type) {
  Api& api = perp_api(contract_type);
  const Market& market = perp_market(api, symbol);
  // A listed size wins. COIN-M quantities count contracts, so a missing size there is an error: a
  // guess would misstate the value of each order by the size of the contract.
  if (market.contract_size) co_return *market.contract_size;
  if (api.api.kind() == BinanceApiKind::usdm) co_return 1.0;  // quantities are in the base asset
  throw Error("The exchange did not list the contract size of " + market.symbol);
}

Task<std::string> BinanceClient::fetch_position_mode(std::string symbol, std::string contract_type) {
  Api& api = perp_api(contract_type);
  if (!api.markets.find(symbol)) co_return "oneway";  // as hedge detection answers any failure
  // The mode belongs to the whole account on this API, so the symbol is only looked up and has no
  // part in the request.
  co_return (co_await is_hedge_mode(api)) ? "hedge" : "oneway";
}

Task<std::string> BinanceClient::set_position_mode(std::string symbol, std::string mode, std::string contract_type) {
  Api& api = perp_api(contract_type);
  try {
    // Any mode other than "hedge" asks for one-way mode. The change affects all symbols of this
    // API, not just the one named.
    co_await api.api.signed_call("POST", api_path(api.api.kind(), "positionSide/dual"),
                                 P("dualSidePosition", mode == "hedge" ? "true" : "false"));
  } catch (const std::exception& e) {
    const std::string text = failure_text(e);
    // Asking for the mode already in force is refused by the exchange, and that refusal is
    // accepted here as success.
    if (!text_has(e, {"No need to change position side", "-4059"}) && to_lower_ascii(text).find("same") == std::string::npos)
      throw;
  }
  // The mode is read back, so the caller gets what the exchange reports and not an echo of the
  // request.
  co_return co_await fetch_position_mode(std::move(symbol), std::move(contract_type));
}

Task<std::vector<PerpOrder>> BinanceClient::fetch_perp_open_orders(std::string contract_type, std::optional<std::string> symbol) {
  Api& api = perp_api(contract_type);
  Params p;
  const Market* market = nullptr;
  if (symbol) {
    market = &perp_market(api, *symbol);
    p.emplace_back("symbol", market->id);
  }
  // Leaving out the symbol lists the whole account and costs a weight of 40 instead of 1.
  Json rows = co_await api.api.signed_call("GET", api_path(api.api.kind(), "openOrders"), std::move(p), symbol ? 1 : 40);
  std::vector<PerpOrder> out;
  for (const Json& r : rows) {
    const Market* m = market ? market : api.markets.find(str(r, "symbol"));
    out.push_back(map_perp_order(r, m ? m->symbol : str(r, "symbol"), contract_type));
  }
  if (api.api.kind() == BinanceApiKind::usdm) {
    // USD-M stop-loss and take-profit orders wait on the conditional-order
    // service, not in the order book.
    Params algo;
    if (market) algo.emplace_back("symbol", market->id);
    // A failure here ends the call, so the caller does not receive a list that looks complete but
    // lacks the stop-losses.
    Json conditional = co_await api.api.signed_call("GET", "/fapi/v1/openAlgoOrders", std::move(algo), symbol ? 1 : 40);
    if (conditional.is_array()) {
      for (const Json& r : conditional) {
        const Market* m = market ? market : api.markets.find(str(r, "symbol"));
        out.push_back(map_algo_order(r, m ? m->symbol : str(r, "symbol"), contract_type));
      }
    }
  }
  // Puts the orders from both sources into one sequence by time; without it the conditional orders
  // would all come last.
  std::stable_sort(out.begin(), out.end(), [](const PerpOrder& a, const PerpOrder& b) { return a.timestamp < b.timestamp; });
  co_return out;
}

Task<std::vector<PerpOrder>> BinanceClient::fetch_perp_order_history(std::string contract_type, std::string symbol,
                                                                     std::optional<int> limit) {
  Api& api = perp_api(contract_type);
  const Market& market = perp_market(api, symbol);
  // Reads the order book's history only. On USD-M an order still waiting on the conditional-order
  // service is therefore not part of it.
  Json rows = co_await api.api.signed_call("GET", api_path(api.api.kind(), "allOrders"), P("symbol", market.id), 5);
  std::vector<PerpOrder> all;
  for (const Json& r : rows) all.push_back(map_perp_order(r, market.symbol, contract_type));
  co_return filled_history(std::move(all), limit.value_or(50));
}

Task<int> BinanceClient::cancel_all_perp_orders(std::string symbol, std::string contract_type) {
  Api& api = perp_api(contract_type);
  const Market& market = perp_market(api, symbol);
  // The futures APIs answer with a status object, so a successful call counts 1.
  int cancelled = 0;
  try {
    Json a = co_await api.api.signed_call("DELETE", api_path(api.api.kind(), "allOpenOrders"), P("symbol", market.id));
    cancelled = a.is_array() ? static_cast<int>(a.size()) : 1;
  } catch (const std::exception& e) {
    // An empty order book is no failure, and the function must go on because conditional orders
    // may still be waiting. Any other error leaves before those are touched.
    if (!text_has(e, {"Unknown order", "no order", "-2011"})) throw;
  }
  // COIN-M keeps its conditional orders in the order book, so the first call has already covered
  // them there.
  if (api.api.kind() == BinanceApiKind::usdm) {
    // Stop-loss and take-profit orders of the conditional-order service.
    try {
      co_await api.api.signed_call("DELETE", "/fapi/v1/algoOpenOrders", P("symbol", market.id));
      // Both calls together still count as 1 when each answers with a status object. The result is
      // 0 only when no call succeeded and the exchange reported nothing to cancel.
      if (cancelled == 0) cancelled = 1;
    } catch (const std::exception& e) {
      if (!text_has(e, {"Unknown order", "no order", "-2011"})) throw;
    }
  }
  co_return cancelled;
}

}  // namespace zarno::exchange
