#pragma once
// JupiterClient: the exchange adapter for swapping Solana tokens through
// Jupiter's order-and-execute ("Ultra") service. The service builds each swap
// transaction; the adapter checks it, signs it here with the wallet's key and
// hands the signed transaction back for execution. The key never leaves this
// object: not in a request, a log line, or an error text.
//
// It also reads the wallet's balances from a Solana JSON-RPC node (SOL and
// SPL token accounts, commitment "confirmed"), prices the well-known tokens
// with the Jupiter price API, takes 24-hour volume from DexScreener, resolves
// symbols to mints and decimals (fixed table, token list cached for ten
// minutes, mint accounts on chain), and quotes swaps.
//
// Time-outs: every request has one (`request_timeout`, `execute_timeout`).
// Execute is sent once and never again: when its answer is lost (time-out,
// dropped connection, 5xx) the swap fails with fault `outcome_unknown` and
// "Jupiter Ultra swap status unknown ... request id <id>, transaction
// signature <base58>" so the user can look it up instead of swapping twice;
// so is an execute answer without a readable status.
//
// Every swap is written to the order audit log: "order_sent" (exchange
// "jupiter", requestId, inputMint, outputMint, amountAtomic, and signature:
// the locally computed transaction signature, the transaction's public id)
// just before execute leaves, and "order_result" (requestId, signature, then
// the answer's status, or the refusal as error, or status "unknown" with the
// error). A swap whose "order_sent" line is not kept is not executed.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "exchange/exchange_adapter.hpp"
#include "exchange/jupiter_tokens.hpp"
#include "exchange/order_audit.hpp"
#include "exchange/solana/keypair.hpp"
#include "exchange/solana/rpc_client.hpp"
#include "net/http_client.hpp"

namespace zarno::exchange {

struct JupiterConfig {
  std::string api_key;
  std::string private_key;  // the wallet's secret in any accepted form; empty: no wallet
  // Empty: from the base-URL variables (service_urls.hpp).
  std::string api_url, tokens_url, dexscreener_url, solana_rpc_url;
  std::chrono::milliseconds request_timeout{15000};
  std::chrono::milliseconds execute_timeout{60000};
  const Clock* clock = nullptr;  // none: the system clock
  // Where swaps are recorded (order_audit.hpp); none records nothing.
  std::shared_ptr<OrderAudit> order_audit;
};

class JupiterClient final : public ExchangeAdapter {
 public:
  JupiterClient(net::HttpClient& http, JupiterConfig config);
  ~JupiterClient() override;

  std::string name() const override { return "jupiter"; }
  Task<void> connect() override;
  Task<void> disconnect() override;
  bool is_connected() const override { return connected_; }
  bool supports(Capability c) const override { return c == Capability::swap_by_mint; }

  Task<Ticker> fetch_ticker(std::string symbol) override;
  Task<std::vector<Candle>> fetch_chart(std::string symbol, std::string timeframe, std::optional<int> limit,
                                        std::optional<std::string> contract_type) override;
  Task<std::vector<Balance>> fetch_balance() override;
  Task<Order> create_order(std::string symbol, std::string type, std::string side, double amount,
                           std::optional<double> price) override;
  Task<bool> cancel_order(std::string order_id, std::string symbol) override;
  Task<SwapQuote> get_swap_quote_by_mint(SwapParams params) override;
  Task<Order> create_swap_by_mint(SwapParams params) override;

  // The wallet's address, when a wallet is loaded.
  std::optional<std::string> wallet_address() const;

 private:
  struct UltraOrder {
    std::string transaction;  // Base64, may be empty
    std::string request_id;   // may be empty
    double in_amount = 0, out_amount = 0;
    std::string error;
  };
  struct PriceEntry {
    double usd = 0;
    std::optional<double> change_24h;
  };

  Task<std::map<std::string, PriceEntry>> fetch_prices(std::vector<std::string> mints, std::string failure_prefix);
  Task<double> dex_volume(std::string base_mint, std::string base, std::string quote);
  Task<void> refresh_token_list();
  Task<std::optional<SolanaToken>> token_metadata(std::string mint);
  std::string resolve_mint(const std::string& identifier) const;
  Task<int> resolve_decimals(std::string mint);
  Task<UltraOrder> ultra_order(std::string input_mint, std::string output_mint, double atomic_amount, int slippage,
                               bool with_taker);
  Task<Order> swap(std::string input_mint, std::string output_mint, double amount, int decimals);
  std::vector<std::pair<std::string, std::string>> api_headers() const;

  net::HttpClient& http_;
  JupiterConfig config_;
  SystemClock system_clock_;
  const Clock* clock_;
  std::unique_ptr<solana::RpcClient> rpc_;
  std::optional<solana::Keypair> wallet_;
  bool connected_ = false;
};

// Atomic units of a human amount: round(amount × 10^decimals). Throws
// "Invalid amount conversion for decimals=<d>" when that is not finite or ≤ 0.
double to_atomic(double amount, int decimals);
// Human units of an atomic amount. Throws "Invalid atomic conversion for
// decimals=<d>" when not finite or negative.
double from_atomic(double atomic, int decimals);
// The slippage a quote uses: truncated, at least 1; 50 when none or not finite.
int swap_slippage_bps(std::optional<double> given);

}  // namespace zarno::exchange
