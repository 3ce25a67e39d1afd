#pragma once
// Addresses of every outside service, each overridable by one environment
// variable so that tests and local setups can point them at other servers.
// Values never end with '/'.
#include <string>

namespace zarno {

struct ServiceUrls {
  std::string anthropic;       // ANTHROPIC_BASE_URL
  std::string openai;          // OPENAI_BASE_URL
  std::string openrouter;      // OPENROUTER_BASE_URL
  std::string binance_spot;    // ZARNO_BINANCE_SPOT_URL
  std::string binance_usdm;    // ZARNO_BINANCE_USDM_URL
  std::string binance_coinm;   // ZARNO_BINANCE_COINM_URL
  std::string binance_web3;    // ZARNO_BINANCE_WEB3_URL
  std::string jupiter_api;     // ZARNO_JUPITER_API_URL
  std::string jupiter_tokens;  // ZARNO_JUPITER_TOKENS_URL
  std::string dexscreener;     // ZARNO_DEXSCREENER_URL
  std::string solana_rpc;      // SOLANA_RPC_URL
};

// Reads the variables now; `binance_sandbox` selects the Binance test-network
// defaults (only when BINANCE_SANDBOX is exactly "true").
ServiceUrls service_urls_from_env();

}  // namespace zarno
