/*
 * Prices each distinct symbol through a chain: a fresh cache entry, a fixed 1 for stable coins,
 * then a Binance ticker or the Jupiter API, chosen by the symbol's shape. get_prices drives the
 * chain and turns failed fetches into 0, so its result has an entry for each requested symbol. The
 * cache and the Binance market list live as long as the object, and the list is loaded on first
 * need.
 */
#include "exchange/price_service.hpp"

#include <set>

#include "common/service_urls.hpp"
#include "common/text.hpp"
#include "exchange/jupiter_tokens.hpp"
#include "platform/process_info.hpp"

namespace zarno::exchange {

namespace {
// Accepts a JSON number or a numeric string, so 101.5 and "101.5" give the same value. A missing
// key or another type gives 0, which get_prices takes as "no price".
double number_of(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) return std::strtod(it->get_ref<const std::string&>().c_str(), nullptr);
  return 0;
}

// Decides the route in get_prices by shape alone: "ABC123" goes to the Jupiter list, "BTC" to the
// Binance list.
bool six_alphanumerics(const std::string& s) {
  if (s.size() != 6) return false;
  for (unsigned char c : s)
    if (!std::isalnum(c)) return false;
  return true;
}
}  // namespace

// A passed clock is kept by pointer and must outlive the service; null selects the object's own
// system clock.
PriceService::PriceService(net::HttpClient& http, PriceServiceConfig config, const Clock* clock)
    : http_(http), config_(std::move(config)), clock_(clock ? clock : &system_clock_) {
  if (config_.binance_spot_url.empty()) {
    auto v = platform::get_env("ZARNO_BINANCE_SPOT_URL");
    config_.binance_spot_url = v && !v->empty() ? *v : "https://api.binance.com";
    while (!config_.binance_spot_url.empty() && config_.binance_spot_url.back() == '/') config_.binance_spot_url.pop_back();
  }
  if (config_.jupiter_api_url.empty()) config_.jupiter_api_url = service_urls_from_env().jupiter_api;
  if (config_.jupiter_api_key.empty()) config_.jupiter_api_key = trim(platform::get_env("JUPITER_API_KEY").value_or(""));
  BinanceApi::Config c;
  c.kind = BinanceApiKind::spot;
  c.base_url = config_.binance_spot_url;
  price_client_ = std::make_unique<BinanceApi>(http_, std::move(c), std::make_shared<ServerTimeOffset>());
}

PriceService::~PriceService() = default;

boost::asio::awaitable<double> PriceService::binance_price(const std::string& symbol) {
  if (!markets_loaded_) {
    Json info = co_await price_client_->get("/api/v3/exchangeInfo", {}, 20);
    markets_ = MarketList::from_exchange_info(info, BinanceApiKind::spot);
    // Set only after both the download and the parsing succeed, so a throw leaves it false and the
    // next call tries again.
    markets_loaded_ = true;
  }
  // "BTC" is looked up as "BTC/USDT"; a symbol without such a market costs no ticker request.
  const Market* m = markets_.find(symbol + "/USDT");
  if (!m) co_return 0.0;
  Params p{{"symbol", m->id}};
  Json t = co_await price_client_->get("/api/v3/ticker/24hr", std::move(p), 2);
  co_return number_of(t, "lastPrice");
}

boost::asio::awaitable<double> PriceService::jupiter_price(const std::string& mint) {
  std::vector<std::string> ids{mint};
  auto prices = co_await fetch_jupiter_prices(http_, config_.jupiter_api_url, config_.jupiter_api_key, ids);
  auto it = prices.find(mint);
  co_return it == prices.end() ? 0.0 : it->second;
}

boost::asio::awaitable<std::map<std::string, double>> PriceService::get_prices(std::vector<std::string> symbols) {
  // Read once, before any request, so an entry's age also counts the time its fetch took.
  const std::int64_t now = clock_->now_ms();
  std::map<std::string, double> out;
  std::vector<std::string> binance_list, solana_list;
  std::set<std::string> seen;
  for (const auto& s : symbols) {
    if (!seen.insert(s).second) continue;
    // The limit is exclusive: with a ttl_ms of 5000, an entry 4999 ms old is served and one 5000
    // ms old is fetched again.
    if (auto it = cache_.find(s); it != cache_.end() && now - it->second.timestamp < config_.ttl_ms) {
      out[s] = it->second.price;
      continue;
    }
    const std::string upper = [&] {
      std::string u = s;
      for (auto& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return u;
    }();
    if (upper == "USDT" || upper == "USDC") {
      out[s] = 1;
      cache_[s] = {1, now};
      continue;
    }
    (six_alphanumerics(s) ? solana_list : binance_list).push_back(s);
  }

  for (const auto& s : binance_list) {
    double price = 0;
    try {
      price = co_await binance_price(s);
    } catch (const std::exception&) {
      price = 0;
    }
    // 0 covers both an unlisted market and a failed request, so a known Solana token gets a second
    // chance at Jupiter in either case.
    if (price == 0) {
      if (const SolanaToken* token = find_known_solana_token(s)) {
        try {
          price = co_await jupiter_price(token->mint);
        } catch (const std::exception&) {
          price = 0;
        }
      }
    }
    out[s] = price;
    if (price != 0) cache_[s] = {price, now};
  }

  if (!solana_list.empty()) {
    JupiterTokenCache& tokens = jupiter_token_cache();
    std::vector<std::pair<std::string, std::string>> resolved;  // symbol, mint
    for (const auto& s : solana_list) {
      std::string mint = s;
      for (const auto& t : tokens.token_list) {
        if (t.symbol == s || t.mint == s) {
          mint = t.mint;
          tokens.metadata[t.mint] = t;
          break;
        }
      }
      resolved.emplace_back(s, mint);
    }
    std::vector<std::string> mints;
    // An unresolved symbol still stands as its own mint; at six characters it fails the length
    // test and is not sent. Symbols sharing a mint send it once.
    for (const auto& [s, mint] : resolved)
      if (mint.size() > 10 && std::find(mints.begin(), mints.end(), mint) == mints.end()) mints.push_back(mint);
    if (!mints.empty()) {
      try {
        auto prices = co_await fetch_jupiter_prices(http_, config_.jupiter_api_url, config_.jupiter_api_key, mints);
        for (const auto& [mint, price] : prices) {
          for (const auto& [s, m] : resolved) {
            if (m != mint) continue;
            out[s] = price;
            cache_[s] = {price, now};
            break;
          }
        }
      } catch (const std::exception&) {
      }
    }
    // try_emplace leaves prices already found alone and gives 0 to the rest, also after a failed
    // request.
    for (const auto& s : solana_list) out.try_emplace(s, 0.0);
  }
  co_return out;
}

}  // namespace zarno::exchange
