/*
 * Turns exchange-style calls into HTTP requests to the Jupiter, DexScreener and Solana RPC
 * services, and turns their JSON answers into tickers, candles, balances, quotes and orders.
 * connect() creates the RPC client and loads the wallet, which balances, charts and swaps need.
 * Both order entry points settle the mints and the input's decimals, then hand over to swap(),
 * which gets an unsigned transaction, signs it, records it, posts it once and records the outcome.
 * Names of tokens outside the built-in table come from a token cache that refresh_token_list()
 * fills and token_metadata() reads. Read-only extras such as volume and balances degrade to zero
 * or empty on failure, while prices and swaps throw.
 */
#include "exchange/jupiter_client.hpp"

#include <cmath>
#include <cstdio>
#include <functional>
#include <set>

#include "common/base58.hpp"
#include "common/base64.hpp"
#include "common/json.hpp"
#include "common/service_urls.hpp"
#include "common/text.hpp"
#include "exchange/binance_signing.hpp"
#include "exchange/console.hpp"
#include "exchange/run_all.hpp"
#include "exchange/solana/transaction.hpp"

namespace zarno::exchange {

namespace {

// Milliseconds. The age test is a strict "less than", so a list exactly 600000 ms old is already
// fetched again.
constexpr std::int64_t kTokenListTtlMs = 600000;

// The cast to unsigned char matters: std::toupper is undefined for negative values, which a plain
// char can hold for non-ASCII bytes.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Accepts a JSON number or a string that is a number from start to end: 12.5 and "12.5" both give
// 12.5, while "12abc", "" and a missing key give nothing. strtod also reads "inf" and "nan", so
// the result may not be finite.
std::optional<double> number_field(const Json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (!s.empty() && end && *end == '\0') return v;
  }
  return std::nullopt;
}

// A missing key, a value of another type and a non-object all come back as the empty string, so
// callers need only test empty().
std::string string_field(const Json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// "1234" for an atomic amount (whole number, no exponent).
std::string integer_text(double v) {
  char buf[64];
  // The truncation comes first because %.0f rounds: 2.7 has to give "2", not "3".
  std::snprintf(buf, sizeof buf, "%.0f", std::trunc(v));
  return buf;
}

// The error text of an HTTP failure's body: its `error` member, else "unknown error".
std::string answer_error(const std::string& body) {
  // With exceptions off, a body that is not JSON parses to a discarded value. That is not an
  // object, so string_field returns empty and the default text is used.
  Json j = Json::parse(body, nullptr, false);
  std::string e = string_field(j, "error");
  return e.empty() ? "unknown error" : e;
}

}  // namespace

double to_atomic(double amount, int decimals) {
  // Rounding absorbs binary fractions: 0.29 with 2 decimals multiplies out to 28.999999999999996
  // and must become 29.
  const double atomic = std::round(amount * std::pow(10.0, decimals));
  // Also catches amounts below half an atomic unit: 0.0000001 with 6 decimals is 0.1, which rounds
  // to 0 and is refused instead of being sent as an empty swap.
  if (!std::isfinite(atomic) || atomic <= 0)
    throw Error("Invalid amount conversion for decimals=" + std::to_string(decimals));
  return atomic;
}

double from_atomic(double atomic, int decimals) {
  const double human = atomic / std::pow(10.0, decimals);
  // Zero is accepted here, unlike in to_atomic; a caller that needs a positive amount has to check
  // before converting, as get_swap_quote_by_mint does.
  if (!std::isfinite(human) || human < 0)
    throw Error("Invalid atomic conversion for decimals=" + std::to_string(decimals));
  return human;
}

// Examples: 75.9 gives 75, 0.5 and -3 give 1, 20000 gives 10000.
int swap_slippage_bps(std::optional<double> given) {
  if (!given || !std::isfinite(*given)) return 50;
  // The limits are applied while the value is still a double, because casting one outside int's
  // range is undefined.
  const double t = std::trunc(*given);
  if (t < 1) return 1;
  if (t > 10000) return 10000;
  return static_cast<int>(t);
}

// The HTTP client is held by reference and must outlive this object. clock_ may point at this
// object's own system_clock_, and it reads config_, so config_ has to stay declared before clock_
// in the class.
JupiterClient::JupiterClient(net::HttpClient& http, JupiterConfig config)
    : http_(http), config_(std::move(config)), clock_(config_.clock ? config_.clock : &system_clock_) {
  // Replaces a null log with one that can be called, so swap() uses the pointer without testing
  // it.
  if (!config_.order_audit) config_.order_audit = no_order_audit();
  const ServiceUrls urls = service_urls_from_env();
  // An address given in the configuration wins; the environment only fills those left empty.
  if (config_.api_url.empty()) config_.api_url = urls.jupiter_api;
  if (config_.tokens_url.empty()) config_.tokens_url = urls.jupiter_tokens;
  if (config_.dexscreener_url.empty()) config_.dexscreener_url = urls.dexscreener;
  if (config_.solana_rpc_url.empty()) config_.solana_rpc_url = urls.solana_rpc;
  // A key of blanks becomes empty here, so api_headers() and connect() treat it as no key at all.
  config_.api_key = trim(config_.api_key);
}

JupiterClient::~JupiterClient() = default;

std::optional<std::string> JupiterClient::wallet_address() const {
  if (!wallet_) return std::nullopt;
  return wallet_->address();
}

// Without a key the header is left out rather than sent empty.
std::vector<std::pair<std::string, std::string>> JupiterClient::api_headers() const {
  std::vector<std::pair<std::string, std::string>> h;
  if (!config_.api_key.empty()) h.emplace_back("x-api-key", config_.api_key);
  return h;
}

// ---- connection -------------------------------------------------------------

Task<void> JupiterClient::connect() {
  try {
    // Created once and kept: disconnect() does not reset it, so a later connect() reuses both the
    // RPC client and a wallet already loaded.
    if (!rpc_) rpc_ = std::make_unique<solana::RpcClient>(http_, config_.solana_rpc_url, config_.request_timeout);
    // A key that cannot be read is only logged. The connection goes on without a wallet, so
    // fetch_balance() returns an empty list and the order calls throw.
    if (!wallet_ && !trim(config_.private_key).empty()) {
      try {
        solana::ParsedKey parsed = solana::parse_private_key(config_.private_key);
        wallet_ = parsed.keypair;
        if (parsed.from_seed)
          console_line("[Jupiter] Loaded wallet from 32-byte seed (" + parsed.format + "): " + wallet_->address());
        console_line("[Jupiter] Wallet loaded: " + wallet_->address());
      } catch (const std::exception& e) {
        // The reader's errors never quote the key.
        console_line(std::string("[Jupiter] Failed to load wallet private key (") + e.what() +
                     "). Supported formats: JSON array, hex, base64, base58. Balances will be empty.");
      }
    } else if (!wallet_) {
      console_line("[Jupiter] No private key provided. Wallet not loaded.");
    }

    bool verified = false;
    // Either of two probes is enough to count as connected. The price probe runs only with an API
    // key; its failure is logged and leads on to the RPC probe.
    if (!config_.api_key.empty()) {
      try {
        const std::string sol = find_known_solana_token("SOL")->mint;
        std::vector<std::string> ids{sol};
        std::string prefix = "Jupiter price check";
        auto prices = co_await fetch_prices(std::move(ids), std::move(prefix));
        // The price itself is tested because fetch_prices returns an empty map, not an error, for
        // an answer it cannot read.
        if (auto it = prices.find(sol); it != prices.end() && it->second.usd > 0) {
          verified = true;
          console_line("[Jupiter] Verified via Price API");
        }
      } catch (const std::exception& e) {
        console_line(std::string("[Jupiter] Price API check failed: ") + failure_text(e));
      }
    }
    // Reached without an API key or after a failed price probe; a slot above zero shows that the
    // node is answering with chain data.
    if (!verified) {
      try {
        const std::uint64_t slot = co_await rpc_->get_slot();
        if (slot > 0) {
          verified = true;
          console_line("[Jupiter] Verified via Solana RPC (slot: " + std::to_string(slot) + ")");
        }
      } catch (const std::exception& e) {
        console_line(std::string("[Jupiter] Solana RPC check failed: ") + failure_text(e));
      }
    }
    if (!verified) throw Error("Unable to verify connection. Check JUPITER_API_KEY and SOLANA_RPC_URL.");
    // Set only after a probe has succeeded, so a first connect() that throws leaves is_connected()
    // false.
    connected_ = true;
    console_line("[Jupiter] Connected to Solana via Jupiter API");
    if (config_.api_key.empty()) console_line("[Jupiter] Warning: JUPITER_API_KEY not set. Price/ticker APIs may fail.");
  } catch (const std::exception& e) {
    console_line(std::string("[Jupiter] Failed to connect: ") + failure_text(e));
    throw;
  }
}

Task<void> JupiterClient::disconnect() {
  // Only the flag changes. rpc_ and wallet_ stay, and the other methods test those two, not the
  // flag.
  connected_ = false;
  console_line("[Jupiter] Disconnected");
  co_return;
}

// ---- prices, volume, candles -------------------------------------------------

Task<std::map<std::string, JupiterClient::PriceEntry>> JupiterClient::fetch_prices(std::vector<std::string> mints,
                                                                                   std::string failure_prefix) {
  std::string ids;
  // The comma goes before each mint but the first: A and B give "A,B".
  for (const auto& m : mints) ids += (ids.empty() ? "" : ",") + m;
  net::HttpRequest req;
  req.url = config_.api_url + "/price/v3?ids=" + url_encode(ids);
  req.headers = api_headers();
  req.timeout = config_.request_timeout;
  // Lets an error status come back as a response, so that the check below can report it with the
  // caller's own prefix.
  req.fail_on_status = false;
  net::HttpResponse res = co_await http_.request(std::move(req));
  if (res.status >= 400) throw Error(failure_prefix + ": HTTP " + std::to_string(res.status), "Error", net::status_fault(res.status));
  Json body = Json::parse(res.body, nullptr, false);
  std::map<std::string, PriceEntry> out;
  // An unreadable answer yields an empty map; callers then find no entry for their mint and report
  // a missing price.
  if (!body.is_object()) co_return out;
  for (auto it = body.begin(); it != body.end(); ++it) {
    PriceEntry e;
    // The object test guards find(), and usdPrice is preferred over price. Only JSON numbers count
    // here; a price given as a string is ignored.
    auto usd = it.value().is_object() ? it.value().find("usdPrice") : it.value().end();
    if (it.value().is_object() && usd != it.value().end() && usd->is_number()) e.usd = usd->get<double>();
    else if (auto p = it.value().is_object() ? it.value().find("price") : it.value().end();
             it.value().is_object() && p != it.value().end() && p->is_number())
      e.usd = p->get<double>();
    if (it.value().is_object())
      if (auto c = it.value().find("priceChange24h"); c != it.value().end() && c->is_number()) e.change_24h = c->get<double>();
    // Stored even when no price was found. Its usd is then 0, which callers treat the same as a
    // missing entry.
    out[it.key()] = e;
  }
  co_return out;
}

// Volume is an extra on the ticker, so a failed request or an unusable answer gives 0 instead of
// failing fetch_ticker.
Task<double> JupiterClient::dex_volume(std::string base_mint, std::string base, std::string quote) {
  try {
    net::HttpRequest req;
    req.url = config_.dexscreener_url + "/token-pairs/v1/solana/" + base_mint;
    req.timeout = config_.request_timeout;
    net::HttpResponse res = co_await http_.request(std::move(req));
    Json pairs = Json::parse(res.body, nullptr, false);
    if (!pairs.is_array() || pairs.empty()) co_return 0.0;
    // The answer's symbols are upper-cased to compare with the base name, which fetch_ticker
    // upper-cases too.
    auto symbol_of = [](const Json& p, const char* side) {
      return p.is_object() && p.contains(side) ? upper(string_field(p[side], "symbol")) : std::string();
    };
    // These point into pairs, which must stay alive and unchanged until the loop below is done.
    std::vector<const Json*> matching;
    // An empty quote matches every quote token, so a ticker without a quote considers all pairs
    // whose base symbol fits.
    for (const Json& p : pairs)
      if (symbol_of(p, "baseToken") == base && (quote.empty() || symbol_of(p, "quoteToken") == quote))
        matching.push_back(&p);
    // When no pair fits by symbol, all pairs returned for this mint are considered instead.
    if (matching.empty())
      for (const Json& p : pairs) matching.push_back(&p);
    // Takes the largest single pair, not the sum: volumes of 100, 250 and 40 give 250. Entries
    // without a finite h24 volume are passed over.
    double best = 0;
    for (const Json* p : matching) {
      if (!p->is_object() || !p->contains("volume")) continue;
      if (auto v = number_field((*p)["volume"], "h24"); v && std::isfinite(*v) && *v > best) best = *v;
    }
    co_return best;
  } catch (const std::exception& e) {
    console_line(std::string("[Jupiter] DexScreener volume unavailable: ") + failure_text(e));
    co_return 0.0;
  }
}

Task<Ticker> JupiterClient::fetch_ticker(std::string symbol) {
  const auto slash = symbol.find('/');
  // Without a slash the position is npos, and substr(0, npos) takes the whole symbol as the base.
  const std::string base = upper(trim(symbol.substr(0, slash)));
  if (base.empty()) throw Error("Invalid symbol: " + symbol);
  const SolanaToken* base_token = find_known_solana_token(base);
  if (!base_token) throw Error("Unknown token: " + base);
  const std::string quote_text = slash == std::string::npos ? std::string() : upper(trim(symbol.substr(slash + 1)));
  // No quote and a quote outside the table both give null, which leaves the price in US dollars.
  const SolanaToken* quote_token = quote_text.empty() ? nullptr : find_known_solana_token(quote_text);

  std::vector<std::string> mints{base_token->mint};
  if (quote_token) mints.push_back(quote_token->mint);
  std::string prefix = "Failed to fetch ticker for " + base;
  // Both mints go into one request, so the two prices of the ratio come from the same answer.
  auto prices = co_await fetch_prices(std::move(mints), std::move(prefix));
  const PriceEntry b = prices.count(base_token->mint) ? prices[base_token->mint] : PriceEntry{};
  if (b.usd <= 0) throw Error("No price data for " + base);
  double last = b.usd;
  double change = b.change_24h.value_or(0);
  if (quote_token) {
    const PriceEntry q = prices.count(quote_token->mint) ? prices[quote_token->mint] : PriceEntry{};
    if (q.usd <= 0) throw Error("No price data for " + quote_token->symbol);
    // Both prices are in dollars, so their ratio is the pair's price: a base at 150 and a quote at
    // 0.5 give 300.
    last = b.usd / q.usd;
    // Growth factors are divided, not percentages subtracted: base +21% and quote +10% give 1.21 /
    // 1.10 = 1.10, so +10%. If either change is missing, the base's own dollar change (or 0)
    // stands.
    if (b.change_24h && q.change_24h) change = ((1 + *b.change_24h / 100) / (1 + *q.change_24h / 100) - 1) * 100;
  }
  if (!std::isfinite(last) || last <= 0) throw Error("Invalid computed price for " + symbol);
  Ticker t;
  t.symbol = symbol;
  // The price service gives one price and no order book, so bid and ask equal last and the spread
  // is zero.
  t.last = t.bid = t.ask = last;
  t.change_24h = change;
  // Named first: GCC 12 mishandles temporaries built inside a co_await expression.
  std::string base_mint = base_token->mint;
  std::string quote_symbol = quote_token ? quote_token->symbol : std::string();
  t.volume = co_await dex_volume(std::move(base_mint), base, std::move(quote_symbol));
  t.timestamp = clock_->now_ms();
  co_return t;
}

Task<std::vector<Candle>> JupiterClient::fetch_chart(std::string symbol, std::string timeframe, std::optional<int> limit,
                                                     std::optional<std::string>) {
  if (!rpc_ || !wallet_) throw Error("Not connected");
  const std::string base = trim(symbol.substr(0, symbol.find('/')));
  const SolanaToken* token = find_known_solana_token(base);
  if (!token) throw Error("Unknown token: " + base);
  net::HttpRequest req;
  // An empty timeframe asks for hourly candles; any other text is passed on as the interval
  // unchanged.
  req.url = config_.api_url + "/v2/history?mint=" + url_encode(token->mint) +
            "&interval=" + url_encode(timeframe.empty() ? "1h" : timeframe);
  req.headers = api_headers();
  req.timeout = config_.request_timeout;
  net::HttpResponse res = co_await http_.request(std::move(req));
  Json body = Json::parse(res.body, nullptr, false);
  if (!body.is_object() || !body.contains("data") || !body["data"].is_array())
    throw Error("Jupiter price history answer has no data list");
  std::vector<Candle> out;
  for (const Json& row : body["data"]) {
    // A row that is not a list of at least six cells is skipped, so the result can be shorter than
    // the answer.
    if (!row.is_array() || row.size() < 6) continue;
    // Reads a cell given as a number or as text; any other type counts as 0. The temporary string
    // lives until the end of the full expression, so strtod's pointer stays valid.
    auto num = [&](std::size_t i) { return row[i].is_number() ? row[i].get<double>() : std::strtod(row[i].is_string() ? row[i].get<std::string>().c_str() : "0", nullptr); };
    out.push_back(Candle{static_cast<std::int64_t>(num(0)), num(1), num(2), num(3), num(4), num(5)});
  }
  // Keeps the last rows in the order received: 100 rows with a limit of 24 lose the first 76. No
  // limit, zero or a negative one returns them all.
  if (limit && *limit > 0 && out.size() > static_cast<std::size_t>(*limit))
    out.erase(out.begin(), out.end() - *limit);
  co_return out;
}

// ---- tokens and balances -------------------------------------------------------

Task<void> JupiterClient::refresh_token_list() {
  JupiterTokenCache& cache = jupiter_token_cache();
  const std::int64_t now = clock_->now_ms();
  // A stamp of 0 means that no list has been fetched yet, so it forces a fetch whatever the clock
  // says.
  if (cache.token_list_fetched_ms != 0 && now - cache.token_list_fetched_ms < kTokenListTtlMs) co_return;
  try {
    net::HttpRequest req;
    req.url = config_.tokens_url + "/strict";
    req.timeout = config_.request_timeout;
    net::HttpResponse res = co_await http_.request(std::move(req));
    Json list = Json::parse(res.body, nullptr, false);
    if (!list.is_array()) throw Error("Jupiter token list is not a list");
    // Built aside and moved into the cache only when complete, so an error on the way cannot leave
    // half a list there.
    std::vector<SolanaToken> tokens;
    for (const Json& t : list) {
      SolanaToken tok;
      tok.mint = string_field(t, "address");
      // The mint is the key for lookups, so an entry without one is useless. A missing symbol is
      // tolerated, as token_metadata makes one up.
      if (tok.mint.empty()) continue;
      tok.symbol = string_field(t, "symbol");
      auto d = number_field(t, "decimals");
      // Missing or negative decimals fall back to 6. Swaps do not rely on this value:
      // resolve_decimals uses the built-in table or the chain.
      tok.decimals = d && *d >= 0 ? static_cast<int>(*d) : 6;
      tokens.push_back(std::move(tok));
    }
    cache.token_list = std::move(tokens);
    // The stamp is the time read before the request. After a failure it stays unchanged, so the
    // next call tries again at once.
    cache.token_list_fetched_ms = now;
  } catch (const std::exception& e) {
    // The older list stays in use.
    console_line(std::string("[Jupiter] Token list refresh failed: ") + failure_text(e));
  }
}

Task<std::optional<SolanaToken>> JupiterClient::token_metadata(std::string mint) {
  JupiterTokenCache& cache = jupiter_token_cache();
  // Mints already found are answered without touching the list. Misses are not remembered, so an
  // unknown mint is searched for again on each call.
  if (auto it = cache.metadata.find(mint); it != cache.metadata.end()) co_return it->second;
  co_await refresh_token_list();
  // Keep this loop free of co_await: refresh_token_list replaces this vector, and another lookup
  // could do so while this one was suspended.
  for (const auto& t : cache.token_list) {
    if (t.mint != mint) continue;
    // A token listed without a symbol is named by the first six characters of its mint.
    SolanaToken meta{t.symbol.empty() ? mint.substr(0, 6) : t.symbol, mint, t.decimals};
    cache.metadata[mint] = meta;
    co_return meta;
  }
  co_return std::nullopt;
}

Task<std::vector<Balance>> JupiterClient::fetch_balance() {
  if (!rpc_ || !wallet_) {
    console_line("[Jupiter] Balance fetching requires Solana wallet configuration");
    co_return std::vector<Balance>{};
  }
  try {
    const std::string owner = wallet_->address();
    std::vector<Balance> out;
    const std::uint64_t lamports = co_await rpc_->get_balance(owner);
    // One SOL is 10^9 lamports, so 2500000000 lamports become 2.5.
    const double sol = static_cast<double>(lamports) / 1e9;
    if (sol > 0) out.push_back(Balance{"SOL", sol, 0, sol});
    std::vector<solana::TokenAccount> accounts = co_await rpc_->get_token_accounts(owner);
    // Token accounts can remain on chain with nothing in them. The negated test drops those, and
    // would drop a NaN amount too.
    std::erase_if(accounts, [](const solana::TokenAccount& a) { return a.mint.empty() || !(a.amount > 0); });
    // A set, so a mint held in several accounts is looked up once; mints in the built-in table
    // need no lookup.
    std::set<std::string> mints;
    for (const auto& a : accounts)
      if (!find_known_solana_token_by_mint(a.mint)) mints.insert(a.mint);
    // One list refresh before the lookups, so that they do not each fetch it.
    if (!mints.empty()) co_await refresh_token_list();
    std::vector<std::function<Task<std::optional<SolanaToken>>()>> lookups;
    // The mint is captured by value because the task is started later, inside run_all, when the
    // loop variable is gone.
    for (const auto& m : mints) lookups.push_back([this, m]() { return token_metadata(m); });
    co_await run_all(std::move(lookups));  // fills the metadata cache; a failed lookup leaves the mint unknown
    const auto& metadata = jupiter_token_cache().metadata;
    // One entry per account: two accounts of the same mint give two entries with the same
    // currency, not a sum. The name comes from the built-in table, then the metadata cache, then
    // the mint's first six characters.
    for (const auto& a : accounts) {
      std::string currency;
      if (const SolanaToken* known = find_known_solana_token_by_mint(a.mint)) currency = known->symbol;
      else if (auto it = metadata.find(a.mint); it != metadata.end()) currency = it->second.symbol;
      else currency = a.mint.substr(0, 6);
      out.push_back(Balance{currency, a.amount, 0, a.amount});
    }
    co_return out;
  } catch (const std::exception& e) {
    // Any failure here discards what was already gathered, the SOL balance included, so an empty
    // list can mean an error as well as an empty wallet.
    console_line(std::string("[Jupiter] fetchBalance failed; returning empty balances: ") + failure_text(e));
    co_return std::vector<Balance>{};
  }
}

// ---- mints, decimals, quotes and swaps ----------------------------------------------

std::string JupiterClient::resolve_mint(const std::string& identifier) const {
  // Takes a known symbol or a mint. It checks only the form, 32 bytes of Base58 as for any Solana
  // public key, not that such a mint exists. Re-encoding gives callers one spelling to compare.
  const std::string id = trim(identifier);
  std::string candidate = id;
  if (const SolanaToken* t = find_known_solana_token(id)) candidate = t->mint;
  auto bytes = base58::decode(candidate);
  if (!bytes || bytes->size() != 32) throw Error("Invalid Solana mint address or unsupported symbol: " + identifier);
  return base58::encode(*bytes);
}

Task<int> JupiterClient::resolve_decimals(std::string mint) {
  // Mints in the built-in table are answered without a request and even before connect().
  if (const SolanaToken* t = find_known_solana_token_by_mint(mint)) co_return t->decimals;
  if (!rpc_) throw Error("Jupiter client is not connected");
  std::optional<int> d;
  try {
    d = co_await rpc_->get_mint_decimals(mint);
  } catch (const std::exception& e) {
    throw Error("Unable to resolve token decimals for mint: " + mint, e);
  }
  // There is no default here, because decimals scale the amount sent: taking a 9-decimal token for
  // a 6-decimal one would be off by a factor of 1000.
  if (!d) throw Error("Unable to resolve token decimals for mint: " + mint);
  co_return *d;
}

// Only a failed request or an error status throws. Fields missing from the answer stay empty or 0,
// and each caller checks those it needs: the quote its amounts, the swap its transaction and
// request id.
Task<JupiterClient::UltraOrder> JupiterClient::ultra_order(std::string input_mint, std::string output_mint,
                                                           double atomic_amount, int slippage, bool with_taker) {
  std::string url = config_.api_url + "/ultra/v1/order?inputMint=" + url_encode(input_mint) +
                    "&outputMint=" + url_encode(output_mint) + "&amount=" + integer_text(atomic_amount) +
                    "&slippageBps=" + std::to_string(slippage);
  // Names the wallet the swap is for. Without a wallet the parameter is left out, so a quote can
  // still be requested.
  if (with_taker && wallet_) url += "&taker=" + url_encode(wallet_->address());
  net::HttpRequest req;
  req.url = std::move(url);
  req.headers = api_headers();
  req.timeout = config_.request_timeout;
  req.fail_on_status = false;
  net::HttpResponse res;
  try {
    res = co_await http_.request(std::move(req));
  } catch (const std::exception& e) {
    throw Error("Jupiter Ultra order failed", e);
  }
  if (res.status >= 400)
    throw Error("Jupiter Ultra order failed: HTTP " + std::to_string(res.status) + " " + answer_error(res.body), "Error",
                net::status_fault(res.status));
  Json body = Json::parse(res.body, nullptr, false);
  UltraOrder o;
  o.transaction = string_field(body, "transaction");
  o.request_id = string_field(body, "requestId");
  o.in_amount = number_field(body, "inAmount").value_or(0);
  o.out_amount = number_field(body, "outAmount").value_or(0);
  // Kept rather than thrown, so that swap() can give it as the reason when no transaction came.
  o.error = string_field(body, "error");
  co_return o;
}

Task<SwapQuote> JupiterClient::get_swap_quote_by_mint(SwapParams params) {
  if (!std::isfinite(params.amount) || params.amount <= 0) throw Error("Quote amount must be greater than 0");
  const std::string in = resolve_mint(params.input_mint);
  const std::string out = resolve_mint(params.output_mint);
  // Compared after resolving, so a symbol and its own mint count as the same token.
  if (in == out) throw Error("Input and output token must be different");
  const int in_decimals = co_await resolve_decimals(in);
  const int out_decimals = co_await resolve_decimals(out);
  const int slippage = swap_slippage_bps(params.slippage_bps);
  // The amount leaves in atomic units: 1.5 of a 9-decimal token is requested as 1500000000.
  UltraOrder o = co_await ultra_order(in, out, to_atomic(params.amount, in_decimals), slippage, true);
  // Written as a negated "greater than" so that NaN is refused along with 0 and negative amounts.
  if (!(o.in_amount > 0)) throw Error("Jupiter quote missing inAmount");
  if (!(o.out_amount > 0)) throw Error("Jupiter quote missing outAmount");
  SwapQuote q;
  q.input_mint = in;
  q.output_mint = out;
  // Both amounts come from the service's answer, each scaled by its own token's decimals;
  // 225000000 at 6 decimals reads as 225.
  q.input_amount = from_atomic(o.in_amount, in_decimals);
  q.output_amount = from_atomic(o.out_amount, out_decimals);
  q.slippage_bps = slippage;
  if (!o.request_id.empty()) q.request_id = o.request_id;
  co_return q;
}

// Expects resolved mints, an amount in human units of the input token and that token's decimals.
// Everything up to the "order_sent" record can fail without anything having been executed.
Task<Order> JupiterClient::swap(std::string input_mint, std::string output_mint, double amount, int decimals) {
  const double atomic = to_atomic(amount, decimals);
  // 50 basis points is 0.5%.
  UltraOrder o = co_await ultra_order(input_mint, output_mint, atomic, 50, true);
  if (o.transaction.empty() || o.request_id.empty())
    throw Error("Jupiter Ultra order missing transaction/requestId: " + (o.error.empty() ? "unknown error" : o.error));
  if (!wallet_) throw Error("Wallet is required to sign Ultra transaction");

  // Sign only the message of the transaction the order returned, in the
  // wallet's own slot, after checking that it is ours to sign.
  auto raw = base64::decode(o.transaction);
  if (!raw) throw Error("Jupiter Ultra order returned a transaction that is not Base64");
  solana::DecodedTransaction tx = solana::decode_transaction(std::move(*raw));
  const std::size_t slot = solana::signer_index(tx, wallet_->public_key());
  // A signature covers the message alone, not the signature slots, so writing it into its slot
  // afterwards does not invalidate it.
  const solana::Signature signature = wallet_->sign(tx.message());
  const std::vector<std::uint8_t> signed_bytes = solana::with_signature(tx, slot, signature);
  // The transaction's id is its first signature (the fee payer's).
  const solana::DecodedTransaction signed_tx = solana::decode_transaction(signed_bytes);
  const std::string tx_signature = base58::encode(signed_tx.signature(0));

  // The audit lines name the swap by its request id and its transaction's
  // public id; the signed bytes and the key never go into them.
  std::shared_ptr<OrderAudit> audit = config_.order_audit;
  Json sent = Json::object();
  sent["exchange"] = name();
  sent["requestId"] = o.request_id;
  sent["inputMint"] = input_mint;
  sent["outputMint"] = output_mint;
  sent["amountAtomic"] = integer_text(atomic);
  sent["signature"] = tx_signature;
  // Must stay ahead of the request and outside the try block: a swap refused here was not sent, so
  // it gets no "order_result" line.
  if (!audit->record("order_sent", std::move(sent))) throw unrecorded_order_error(o.request_id);

  // Built before the try block because both the success path and the catch block complete and
  // record it.
  Json result = Json::object();
  result["requestId"] = o.request_id;
  result["signature"] = tx_signature;
  try {
    Json body = {{"requestId", o.request_id}, {"signedTransaction", base64::encode(signed_bytes)}};
    net::HttpRequest req;
    req.method = "POST";
    req.url = config_.api_url + "/ultra/v1/execute";
    req.headers = api_headers();
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = body.dump();
    req.timeout = config_.execute_timeout;
    req.fail_on_status = false;
    // Built before the request because every error with an unknown outcome below quotes it.
    const std::string lookup = "request id " + o.request_id + ", transaction signature " + tx_signature;
    net::HttpResponse res;
    try {
      res = co_await http_.request(std::move(req));
    } catch (const net::HttpError& e) {
      // Refused or unresolved: nothing reached the service. Anything else may
      // have reached it, and execute is never sent twice.
      if (e.failure() == net::HttpFailure::refused || e.failure() == net::HttpFailure::dns)
        throw Error("Jupiter Ultra execute failed: the signed transaction was not sent", e);
      throw Error("Jupiter Ultra swap status unknown: the signed transaction was sent but no answer came back (" +
                      lookup + "). Look it up before swapping again.",
                  e, "Error", Fault::outcome_unknown);
    }
    // Has to come before the 4xx test, which would match these too. A server error does not tell
    // whether the transaction was already passed on, so the outcome is unknown; a 4xx counts as a
    // refusal.
    if (res.status >= 500)
      throw Error("Jupiter Ultra swap status unknown: execute answered HTTP " + std::to_string(res.status) + " " +
                      answer_error(res.body) + " (" + lookup + "). Look it up before swapping again.",
                  "Error", Fault::outcome_unknown);
    if (res.status >= 400)
      throw Error("Jupiter Ultra execute failed: HTTP " + std::to_string(res.status) + " " + answer_error(res.body),
                  "Error", net::status_fault(res.status));
    Json answer = Json::parse(res.body, nullptr, false);
    const std::string status = string_field(answer, "status");
    // An accepted execute whose answer cannot be read says nothing of the swap.
    if (status.empty())
      throw Error("Jupiter Ultra swap status unknown: execute answered HTTP " + std::to_string(res.status) +
                      " without a readable status (" + lookup + "). Look it up before swapping again.",
                  "Error", Fault::outcome_unknown);
    // Any readable status other than success, in whatever letter case, is a definite failure and
    // not an unknown outcome.
    if (to_lower_ascii(status) != "success") {
      std::string reason = string_field(answer, "error");
      // The reason is the error text if there is one, else the code, else the status itself. A
      // numeric code is written out as its JSON text, so 42 becomes "42".
      if (reason.empty() && answer.is_object() && answer.contains("code") && !answer["code"].is_null())
        reason = answer["code"].is_string() ? answer["code"].get<std::string>() : answer["code"].dump();
      if (reason.empty()) reason = status;
      throw Error("Jupiter Ultra swap failed: " + reason);
    }
    Order order;
    const std::string executed = string_field(answer, "signature");
    // The service's signature is preferred as the order id; without one the request id still
    // identifies the swap.
    order.id = executed.empty() ? o.request_id : executed;
    order.type = "market";
    order.status = "closed";
    // Both are the requested amount in units of the input token; the answer's own amounts are not
    // read.
    order.amount = amount;
    order.filled = amount;
    order.timestamp = clock_->now_ms();
    if (!executed.empty()) result["signature"] = executed;
    result["status"] = status;
    // The result of this call is not checked: the swap has already happened, and failing now would
    // misreport it.
    audit->record("order_result", std::move(result));
    co_return order;
  } catch (const std::exception& e) {
    // Only an unresolved swap gets a status here; a definite failure is recorded with its error
    // alone.
    if (fault_of(e) == Fault::outcome_unknown) result["status"] = "unknown";
    result["error"] = failure_text(e);
    audit->record("order_result", std::move(result));
    // Rethrows the same exception, so the caller still sees its fault and can tell an unknown
    // outcome from a refusal.
    throw;
  }
}

Task<Order> JupiterClient::create_swap_by_mint(SwapParams params) {
  // Checked before any request is made; swap() tests the wallet again before signing.
  if (!wallet_) throw Error("Jupiter order creation requires a configured Solana wallet");
  if (!std::isfinite(params.amount) || params.amount <= 0) throw Error("Order amount must be greater than 0");
  const std::string in = resolve_mint(params.input_mint);
  const std::string out = resolve_mint(params.output_mint);
  if (in == out) throw Error("Input and output token must be different");
  const int decimals = co_await resolve_decimals(in);
  Order order = co_await swap(in, out, params.amount, decimals);
  order.symbol = in + "/" + out;
  // The amount is in the input token, so the swap is described as selling the input for the
  // output.
  order.side = "sell";
  order.price = 0;
  co_return order;
}

// Handles pairs of built-in tokens only; other tokens go through create_swap_by_mint. The price
// takes no part in the swap and is only copied into the returned order.
Task<Order> JupiterClient::create_order(std::string symbol, std::string type, std::string side, double amount,
                                        std::optional<double> price) {
  if (to_lower_ascii(type) != "market") throw Error("Jupiter Ultra only supports market-style swaps via createOrder");
  if (!wallet_) throw Error("Jupiter order creation requires a configured Solana wallet");
  if (!std::isfinite(amount) || amount <= 0) throw Error("Order amount must be greater than 0");
  const auto slash = symbol.find('/');
  // Refuses a symbol with no slash or with an empty side, such as "/USDC" or "SOL/".
  if (slash == std::string::npos || slash == 0 || slash + 1 == symbol.size())
    throw Error("Invalid symbol format for Jupiter: " + symbol);
  const SolanaToken* base = find_known_solana_token(symbol.substr(0, slash));
  const SolanaToken* quote = find_known_solana_token(symbol.substr(slash + 1));
  if (!base || !quote) throw Error("Unsupported token pair for Jupiter: " + symbol);
  const std::string s = to_lower_ascii(side);
  if (s != "buy" && s != "sell") throw Error("Unsupported order side for Jupiter: " + side);
  // The amount counts units of the token spent, which for a buy is the quote: buying "SOL/USDC"
  // with amount 30 spends 30 USDC and does not ask for 30 SOL.
  const SolanaToken* spent = s == "sell" ? base : quote;
  const SolanaToken* got = s == "sell" ? quote : base;
  Order order = co_await swap(spent->mint, got->mint, amount, spent->decimals);
  order.symbol = symbol;
  order.side = s;
  order.price = price.value_or(0);
  co_return order;
}

// Swaps run to their end inside create_order, so there is no open order to withdraw.
Task<bool> JupiterClient::cancel_order(std::string, std::string) { co_return false; }

}  // namespace zarno::exchange
