/*
 * Builds the table of service addresses from environment variables, with a built-in default for
 * each. The variables are read at each call and not cached, so a table built earlier keeps its
 * values.
 */
#include "common/service_urls.hpp"

#include "platform/process_info.hpp"

namespace zarno {

namespace {
// A variable that is set but empty counts as unset. Every trailing slash goes, not just one, so a
// path starting with '/' can be appended directly.
std::string pick(const char* var, const char* fallback) {
  auto v = platform::get_env(var);
  std::string out = (v && !v->empty()) ? *v : std::string(fallback);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}
}  // namespace

ServiceUrls service_urls_from_env() {
  const bool sandbox = platform::get_env("BINANCE_SANDBOX").value_or("") == "true";
  ServiceUrls u;
  u.anthropic = pick("ANTHROPIC_BASE_URL", "https://api.anthropic.com");
  u.openai = pick("OPENAI_BASE_URL", "https://api.openai.com/v1");
  u.openrouter = pick("OPENROUTER_BASE_URL", "https://openrouter.ai/api/v1");
  // The sandbox switch changes only the default; a non-empty address variable wins even in sandbox
  // mode.
  u.binance_spot = pick("ZARNO_BINANCE_SPOT_URL", sandbox ? "https://testnet.binance.vision" : "https://api.binance.com");
  u.binance_usdm =
      pick("ZARNO_BINANCE_USDM_URL", sandbox ? "https://testnet.binancefuture.com" : "https://fapi.binance.com");
  u.binance_coinm =
      pick("ZARNO_BINANCE_COINM_URL", sandbox ? "https://testnet.binancefuture.com" : "https://dapi.binance.com");
  u.binance_web3 = pick("ZARNO_BINANCE_WEB3_URL", "https://web3.binance.com");
  u.jupiter_api = pick("ZARNO_JUPITER_API_URL", "https://api.jup.ag");
  u.jupiter_tokens = pick("ZARNO_JUPITER_TOKENS_URL", "https://tokens.jup.ag");
  u.dexscreener = pick("ZARNO_DEXSCREENER_URL", "https://api.dexscreener.com");
  u.solana_rpc = pick("SOLANA_RPC_URL", "https://api.mainnet-beta.solana.com");
  return u;
}

}  // namespace zarno
