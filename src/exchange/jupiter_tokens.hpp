#pragma once
// Jupiter pieces shared by the Jupiter adapter and the price service: the
// fixed table of well-known Solana tokens, the process-wide token-list and
// metadata caches, and the price request.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.hpp"

namespace zarno::exchange {

struct SolanaToken {
  std::string symbol;
  std::string mint;  // base58 address
  int decimals = 6;
};

// SOL, USDC, USDT, JUP, BONK, WIF, RAY, ORCA.
const std::vector<SolanaToken>& known_solana_tokens();
// The table entry for a symbol, compared case-insensitively.
const SolanaToken* find_known_solana_token(std::string_view symbol);
// The table entry whose mint is exactly `mint`.
const SolanaToken* find_known_solana_token_by_mint(std::string_view mint);

// Process-wide caches. The Jupiter adapter fills the token list; the price
// service only reads it and records metadata of the tokens it resolves.
struct JupiterTokenCache {
  std::vector<SolanaToken> token_list;
  std::int64_t token_list_fetched_ms = 0;       // 0: never fetched
  std::map<std::string, SolanaToken> metadata;  // by mint address
};
JupiterTokenCache& jupiter_token_cache();

// GET <jupiter_api>/price/v3?ids=<mints joined by commas>, with the
// x-api-key header when a key is given. Answers mint → USD price (usdPrice,
// else price) for every answered mint with a price. Throws on failure.
boost::asio::awaitable<std::map<std::string, double>> fetch_jupiter_prices(net::HttpClient& http,
                                                                          std::string jupiter_api_url,
                                                                          std::string api_key,
                                                                          std::vector<std::string> mints);

}  // namespace zarno::exchange
