/*
 * Turns exchange tickers and DexScreener answers into ranked lists. The ticker side is
 * synchronous: one shared template filters, sorts, cuts and converts, and each public ranking
 * supplies its own filter and ordering. The DEX side runs as coroutines: it fetches boosted
 * tokens, starts one pairs request per token, pools the parsed pairs and hands them to the ranking
 * that removes duplicates. Parsing is lenient, so a missing or mistyped field becomes a default,
 * while transport errors, bad statuses and unreadable JSON are thrown. The client keeps only a
 * reference to the HTTP client, which must outlive it and its running tasks.
 */
#include "exchange/trending_service.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>

#include "common/error.hpp"
#include "common/logger.hpp"
#include "exchange/run_all.hpp"

namespace zarno::exchange {

namespace {

bool ends_with(const std::string& s, const std::string& suffix) {
  // The size test must come first: the subtraction is unsigned and would wrap around for a text
  // shorter than the suffix.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The volume comes from the quote volume, not the base volume, so tokens of very different prices
// compare in USDT. The source keeps its default.
TrendingToken token_of(const MarketTicker& t) {
  TrendingToken out;
  out.symbol = t.symbol;
  out.price = t.last;
  out.change_24h = t.change_24h;
  out.volume_24h = t.quote_volume;
  return out;
}

// Sorting works on whole tickers and converts afterwards, so an ordering may use ticker fields
// that the result does not carry. The spot USDT test is applied here, ahead of the caller's
// filter, and so holds for each ranking built on this.
template <class Keep, class Before>
std::vector<TrendingToken> rank(const std::vector<MarketTicker>& tickers, int limit, Keep keep, Before before) {
  std::vector<MarketTicker> kept;
  for (const auto& t : tickers)
    if (is_spot_usdt_symbol(t.symbol) && keep(t)) kept.push_back(t);
  std::stable_sort(kept.begin(), kept.end(), before);
  std::vector<TrendingToken> out;
  // A negative limit is raised to 0 before the cast; cast directly it would become a huge unsigned
  // number and return the whole list. With 3 kept tickers, limit 10 gives 3 and limit -1 gives
  // none.
  const std::size_t n = std::min(kept.size(), static_cast<std::size_t>(std::max(limit, 0)));
  for (std::size_t i = 0; i < n; ++i) out.push_back(token_of(kept[i]));
  return out;
}

// encodeURIComponent: everything but letters, digits and -_.!~*'() is escaped.
std::string uri_component(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Bytes are read as unsigned because a negative char would be an invalid argument for isalnum
  // and a negative index into the hex table. UTF-8 text is escaped byte by byte; "/" (0x2F)
  // becomes "%2F", from 15 as the low half.
  for (unsigned char c : text) {
    if (std::isalnum(c) || std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// The fallback covers a missing key, a value that is not a string and a parent that is not an
// object. A string that is present but empty is returned as it is.
std::string text_or(const Json& object, const char* key, const std::string& fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

// Returns a reference, either into the given object, which must outlive it, or to one shared null.
// Since null is not an object, lookups can be nested: a pair without "volume" gives null for "h24"
// too, and dex_number turns that into 0.
const Json& member(const Json& object, const char* key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

// A DexScreener GET; an HTTP error status becomes "<what> request failed: <status>".
Task<Json> dex_get(net::HttpClient& http, std::string url, std::string what) {
  net::HttpRequest req;
  req.method = "GET";
  req.url = std::move(url);
  req.timeout = std::chrono::milliseconds(0);
  // Error statuses have to come back as ordinary responses, so that the range check below can
  // build the message and fault from the status.
  req.fail_on_status = false;
  net::HttpResponse res;
  try {
    res = co_await http.request(std::move(req));
  } catch (const std::exception& e) {
    throw Error(what + " request failed", e);
  }
  if (res.status < 200 || res.status > 299)
    throw Error(what + " request failed: " + std::to_string(res.status), "Error", net::status_fault(res.status));
  try {
    co_return Json::parse(res.body);
  } catch (const std::exception& e) {
    throw Error(what + " answer is not JSON", e);
  }
}

}  // namespace

bool is_spot_usdt_symbol(const std::string& symbol) {
  return ends_with(symbol, "/USDT") && symbol.find(':') == std::string::npos;
}

// The sign of the change is not checked: in a falling market the list holds the tokens that fell
// least.
std::vector<TrendingToken> top_gainers(const std::vector<MarketTicker>& tickers, int limit, double min_quote_volume) {
  return rank(
      tickers, limit, [&](const MarketTicker& t) { return t.quote_volume >= min_quote_volume; },
      [](const MarketTicker& a, const MarketTicker& b) { return a.change_24h > b.change_24h; });
}

// Ascending order puts the steepest fall first: changes of 3, -2 and -8 come out as -8, -2, 3.
std::vector<TrendingToken> top_losers(const std::vector<MarketTicker>& tickers, int limit, double min_quote_volume) {
  return rank(
      tickers, limit, [&](const MarketTicker& t) { return t.quote_volume >= min_quote_volume; },
      [](const MarketTicker& a, const MarketTicker& b) { return a.change_24h < b.change_24h; });
}

std::vector<TrendingToken> highest_volume(const std::vector<MarketTicker>& tickers, int limit) {
  return rank(
      tickers, limit, [](const MarketTicker&) { return true; },
      [](const MarketTicker& a, const MarketTicker& b) { return a.quote_volume > b.quote_volume; });
}

double dex_number(const Json& value) {
  double v = 0;
  if (value.is_number()) {
    v = value.get<double>();
  } else if (value.is_string()) {
    const std::string s = value.get<std::string>();
    if (s.empty()) return 0;
    char* end = nullptr;
    v = std::strtod(s.c_str(), &end);
    // The whole text must be consumed, so "12.5" gives 12.5 but "12.5abc" gives 0 rather than its
    // leading number. The finite check at the end also catches text such as "inf" or "nan", which
    // strtod accepts.
    if (end != s.c_str() + s.size()) return 0;
  } else {
    return 0;
  }
  return std::isfinite(v) ? v : 0;
}

std::vector<BoostedToken> parse_boosted_tokens(const Json& answer) {
  std::vector<BoostedToken> out;
  if (!answer.is_array()) return out;
  for (const auto& item : answer) {
    BoostedToken t;
    t.chain_id = text_or(item, "chainId", "");
    t.token_address = text_or(item, "tokenAddress", "");
    t.amount = dex_number(member(item, "amount"));
    t.total_amount = dex_number(member(item, "totalAmount"));
    // Both fields are needed later to build the token-pairs path, so an item lacking either is
    // skipped without failing the rest.
    if (t.chain_id.empty() || t.token_address.empty()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// Does not throw on an odd shape: even a value that is not an object yields a pair, with symbol
// "/USD" and an empty address, which rank_dex_pairs later drops.
DexPair parse_dex_pair(const Json& pair, const std::string& asked_chain) {
  DexPair p;
  p.symbol = text_or(member(pair, "baseToken"), "symbol", "") + "/" + text_or(member(pair, "quoteToken"), "symbol", "USD");
  p.chain_id = text_or(pair, "chainId", asked_chain);
  p.dex_id = text_or(pair, "dexId", "unknown");
  p.pair_address = text_or(pair, "pairAddress", "");
  p.price_usd = dex_number(member(pair, "priceUsd"));
  p.change_24h = dex_number(member(member(pair, "priceChange"), "h24"));
  p.volume_24h = dex_number(member(member(pair, "volume"), "h24"));
  p.liquidity_usd = dex_number(member(member(pair, "liquidity"), "usd"));
  if (const Json& url = member(pair, "url"); url.is_string()) p.url = url.get<std::string>();
  return p;
}

std::vector<DexPair> rank_dex_pairs(const std::vector<DexPair>& pairs, int limit) {
  std::vector<DexPair> unique;
  std::map<std::string, std::size_t> index;
  for (const auto& p : pairs) {
    if (p.pair_address.empty()) continue;
    // The map holds positions in the list, not pointers, which growth of the vector would
    // invalidate. Volumes A 100, B 50, A 300 leave A 300 at position 0 and B 50 at position 1. A
    // replacement keeps the slot of the first sighting, which decides the order between equal
    // volumes after the stable sort.
    auto [it, fresh] = index.emplace(p.pair_address, unique.size());
    if (fresh) {
      unique.push_back(p);
    } else if (p.volume_24h > unique[it->second].volume_24h) {
      unique[it->second] = p;
    }
  }
  std::stable_sort(unique.begin(), unique.end(),
                   [](const DexPair& a, const DexPair& b) { return a.volume_24h > b.volume_24h; });
  if (unique.size() > static_cast<std::size_t>(std::max(limit, 0))) unique.resize(static_cast<std::size_t>(std::max(limit, 0)));
  return unique;
}

Json to_json(const TrendingToken& t) {
  return Json{{"symbol", t.symbol},
              {"price", t.price},
              {"change24h", t.change_24h},
              {"volume24h", t.volume_24h},
              {"source", t.source}};
}

Json to_json(const DexPair& p) {
  Json out{{"symbol", p.symbol},         {"chainId", p.chain_id},       {"dexId", p.dex_id},
           {"pairAddress", p.pair_address}, {"priceUsd", p.price_usd},    {"change24h", p.change_24h},
           {"volume24h", p.volume_24h},   {"liquidityUsd", p.liquidity_usd}};
  // The key is left out when there is no link, rather than written as null.
  if (p.url) out["url"] = *p.url;
  return out;
}

DexScreenerClient::DexScreenerClient(net::HttpClient& http, std::string base_url)
    : http_(http), base_url_(std::move(base_url)) {}

Task<std::vector<BoostedToken>> DexScreenerClient::fetch_top_boosted_tokens(int limit) {
  const Json answer = co_await dex_get(http_, base_url_ + "/token-boosts/top/v1", "DexScreener boosts");
  std::vector<BoostedToken> tokens = parse_boosted_tokens(answer);
  if (tokens.size() > static_cast<std::size_t>(std::max(limit, 0))) tokens.resize(static_cast<std::size_t>(std::max(limit, 0)));
  co_return tokens;
}

Task<std::vector<DexPair>> DexScreenerClient::fetch_token_pairs(std::string chain_id, std::string token_address) {
  // Both parts are escaped so that a "/" or "?" inside an identifier cannot change the request
  // path.
  const std::string url = base_url_ + "/token-pairs/v1/" + uri_component(chain_id) + "/" + uri_component(token_address);
  const Json answer = co_await dex_get(http_, url, "DexScreener token-pairs");
  std::vector<DexPair> out;
  // An answer that is valid JSON but not an array counts as no pairs, not as an error.
  if (answer.is_array())
    for (const auto& pair : answer) out.push_back(parse_dex_pair(pair, chain_id));
  co_return out;
}

Task<std::vector<DexPair>> DexScreenerClient::fetch_trending_pairs(int limit) {
  // Twice the limit is requested because tokens may fail, have no pairs or share a pair address:
  // limit 10 asks for up to 20 tokens. An error here is not caught and ends the whole operation.
  const std::vector<BoostedToken> boosted = co_await fetch_top_boosted_tokens(2 * limit);
  std::vector<std::function<Task<std::vector<DexPair>>()>> tasks;
  for (const auto& token : boosted) {
    std::string chain = token.chain_id;
    std::string address = token.token_address;
    // The strings are captured by value, so each task stays independent of the loop variables that
    // are gone by the time it may run.
    tasks.push_back([this, chain, address]() { return fetch_token_pairs(chain, address); });
  }
  // Outcomes are matched to tokens by position below, so exactly one task has to be added per
  // boosted token, in the same order.
  auto outcomes = co_await run_all<std::vector<DexPair>>(std::move(tasks));
  std::vector<DexPair> all;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    auto& o = outcomes[i];
    if (!o.value) {  // a token whose pairs cannot be read adds none
      root_logger().child_module("trending").warn(
          "DexScreener token pairs skipped",
          Json{{"chainId", boosted[i].chain_id}, {"tokenAddress", boosted[i].token_address},
               {"error", failure_text(o.error)}});
      continue;
    }
    for (auto& p : *o.value) all.push_back(std::move(p));
  }
  co_return rank_dex_pairs(all, limit);
}

Task<std::vector<DexPair>> TrendingService::get_dex_trending_pairs(int limit) {
  // A null client is a permitted state of the service, so it is tested before the pointer is used;
  // the ticker rankings work without it.
  if (!dex_) throw Error("DexScreener is not configured");
  co_return co_await dex_->fetch_trending_pairs(limit);
}

}  // namespace zarno::exchange
