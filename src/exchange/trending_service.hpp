#pragma once
// Rankings of the active exchange's spot tickers (top gainers, top losers,
// highest volume) and trending pairs on decentralised exchanges, found
// through DexScreener's public API (no key, no extra header).
//
// Rankings never fail: they work on the tickers they are given. Only spot
// USDT symbols take part (ending with "/USDT" and holding no ":", so
// "BTC/USDT:USDT" does not); gainers and losers also need a quote volume of at
// least the minimum (inclusive). Sorting is stable: equal keys keep the
// exchange's order.
//
// Trending pairs: the top boosted tokens (2 x limit asked for), the pairs of
// each token fetched at the same time (a token whose request fails gives no
// pairs), pairs without an address dropped, one pair kept per address (the
// larger 24 h volume, the first seen on a tie), sorted by 24 h volume
// descending, first `limit`. Only a failed boosts request fails the whole:
//   "DexScreener boosts request failed: <status>"
//   "DexScreener token-pairs request failed: <status>" (one token's pairs)
// (a transfer failure keeps the HTTP client's error as the cause).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "exchange/exchange_adapter.hpp"
#include "exchange/types.hpp"
#include "net/http_client.hpp"

namespace zarno::exchange {

struct TrendingToken {
  std::string symbol;
  double price = 0;      // the ticker's last price
  double change_24h = 0;  // percent
  double volume_24h = 0;  // quote volume (USDT)
  std::string source = "exchange";
};

struct BoostedToken {
  std::string chain_id;
  std::string token_address;
  double amount = 0;
  double total_amount = 0;
};

struct DexPair {
  std::string symbol;  // "<base>/<quote>", quote "USD" when missing
  std::string chain_id;
  std::string dex_id;
  std::string pair_address;
  double price_usd = 0;
  double change_24h = 0;
  double volume_24h = 0;
  double liquidity_usd = 0;
  std::optional<std::string> url;
};

inline constexpr double kMinRankingQuoteVolume = 1'000'000;

bool is_spot_usdt_symbol(const std::string& symbol);

std::vector<TrendingToken> top_gainers(const std::vector<MarketTicker>& tickers, int limit = 10,
                                       double min_quote_volume = kMinRankingQuoteVolume);
std::vector<TrendingToken> top_losers(const std::vector<MarketTicker>& tickers, int limit = 10,
                                      double min_quote_volume = kMinRankingQuoteVolume);
std::vector<TrendingToken> highest_volume(const std::vector<MarketTicker>& tickers, int limit = 10);

// DexScreener numbers: a number or numeric text; anything else (missing, not
// numeric, not finite) is 0.
double dex_number(const Json& value);
// The boosts answer's items, without those lacking a chain or an address.
std::vector<BoostedToken> parse_boosted_tokens(const Json& answer);
// One pair; `asked_chain` stands in for a missing chainId.
DexPair parse_dex_pair(const Json& pair, const std::string& asked_chain);
// Drops pairs without an address, keeps one per address (larger volume, the
// first on a tie), sorts by volume descending and keeps the first `limit`.
std::vector<DexPair> rank_dex_pairs(const std::vector<DexPair>& pairs, int limit);

Json to_json(const TrendingToken& token);
Json to_json(const DexPair& pair);

class DexScreenerClient {
 public:
  DexScreenerClient(net::HttpClient& http, std::string base_url);

  Task<std::vector<BoostedToken>> fetch_top_boosted_tokens(int limit = 10);
  Task<std::vector<DexPair>> fetch_token_pairs(std::string chain_id, std::string token_address);
  Task<std::vector<DexPair>> fetch_trending_pairs(int limit = 10);

 private:
  net::HttpClient& http_;
  std::string base_url_;
};

class TrendingService {
 public:
  // Without a client the DEX operation fails with "DexScreener is not configured".
  explicit TrendingService(std::shared_ptr<DexScreenerClient> dex = nullptr) : dex_(std::move(dex)) {}

  std::vector<TrendingToken> get_top_gainers(const std::vector<MarketTicker>& tickers, int limit = 10,
                                             double min_quote_volume = kMinRankingQuoteVolume) const {
    return top_gainers(tickers, limit, min_quote_volume);
  }
  std::vector<TrendingToken> get_top_losers(const std::vector<MarketTicker>& tickers, int limit = 10,
                                            double min_quote_volume = kMinRankingQuoteVolume) const {
    return top_losers(tickers, limit, min_quote_volume);
  }
  std::vector<TrendingToken> get_highest_volume(const std::vector<MarketTicker>& tickers, int limit = 10) const {
    return highest_volume(tickers, limit);
  }
  Task<std::vector<DexPair>> get_dex_trending_pairs(int limit = 10);

 private:
  std::shared_ptr<DexScreenerClient> dex_;
};

}  // namespace zarno::exchange
