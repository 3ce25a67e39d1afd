/*
 * Looks up well-known Solana tokens in a fixed table and asks Jupiter for USD prices by mint
 * address. Both finders scan the same static table and return pointers into it, which stay valid
 * for the life of the program, or null when nothing matches. The price request stands apart from
 * the table and the cache: it takes the mints it is given and returns a map of those that came
 * back with a usable price.
 */
#include "exchange/jupiter_tokens.hpp"

#include "common/json.hpp"
#include "common/text.hpp"
#include "exchange/binance_signing.hpp"

namespace zarno::exchange {

const std::vector<SolanaToken>& known_solana_tokens() {
  static const std::vector<SolanaToken> tokens = {
      {"SOL", "So11111111111111111111111111111111111111112", 9},
      {"USDC", "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v", 6},
      {"USDT", "Es9vMFrzaCERmJfrF4H2FYD4KCoNkY11McCe8BenwNYB", 6},
      {"JUP", "JUPyiwrYJFskUPiHa7hkeR8VUtAeFoSYbKedZNsDvCN", 6},
      {"BONK", "DezXAZ8z7PnrnRJjz3wXBoRgixCa6xjnB7YaB1pPB263", 5},
      {"WIF", "EKpQGSJtjMFqKZ9KQanSqYXRcF8fBopzLHYxdM65zcjm", 6},
      {"RAY", "4k3Dyjzvzp8eMZWUXbBCjEvwSkkk59S5iCNLY3QrkX6R", 6},
      {"ORCA", "orcaEKTdK7LKz57vaAYr9QeNsVEPfiu6QeMU1kektZE", 6},
  };
  return tokens;
}

const SolanaToken* find_known_solana_token(std::string_view symbol) {
  // The table's symbols are all upper case, so folding the argument alone is enough: "bonk"
  // becomes "BONK" and matches. The cast to unsigned char is needed because std::toupper is
  // undefined for negative char values.
  const std::string upper = [&] {
    std::string s(symbol);
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  for (const auto& t : known_solana_tokens())
    if (t.symbol == upper) return &t;
  return nullptr;
}

const SolanaToken* find_known_solana_token_by_mint(std::string_view mint) {
  for (const auto& t : known_solana_tokens())
    if (t.mint == mint) return &t;
  return nullptr;
}

JupiterTokenCache& jupiter_token_cache() {
  static JupiterTokenCache cache;
  return cache;
}

boost::asio::awaitable<std::map<std::string, double>> fetch_jupiter_prices(net::HttpClient& http,
                                                                          std::string jupiter_api_url,
                                                                          std::string api_key,
                                                                          std::vector<std::string> mints) {
  std::string ids;
  for (const auto& m : mints) {
    if (!ids.empty()) ids.push_back(',');
    ids += m;
  }
  net::HttpRequest req;
  req.url = jupiter_api_url + "/price/v3?ids=" + url_encode(ids);
  req.timeout = std::chrono::seconds(10);
  if (!api_key.empty()) req.headers.emplace_back("x-api-key", api_key);
  net::HttpResponse res = co_await http.request(std::move(req));
  Json body = Json::parse(res.body, nullptr, false);
  std::map<std::string, double> out;
  // A body that is not JSON parses to a discarded value instead of throwing, so it ends here too,
  // with an empty map.
  if (!body.is_object()) co_return out;
  for (auto it = body.begin(); it != body.end(); ++it) {
    const Json& entry = it.value();
    if (!entry.is_object()) continue;
    double price = 0;
    // "price" is read only when "usdPrice" is missing, zero or not numeric: {"usdPrice": 0,
    // "price": "1.5"} gives 1.5.
    for (const char* key : {"usdPrice", "price"}) {
      auto f = entry.find(key);
      if (f == entry.end()) continue;
      if (f->is_number()) price = f->get<double>();
      else if (f->is_string()) price = std::strtod(f->get_ref<const std::string&>().c_str(), nullptr);
      if (price != 0) break;
    }
    // A mint without a positive price is left out, so callers must look for a missing key, not for
    // a zero.
    if (price > 0) out[it.key()] = price;
  }
  co_return out;
}

}  // namespace zarno::exchange
