#pragma once
// ExchangeManager: the one way into the exchanges. It owns one adapter per
// configured exchange ("binance" always, "jupiter" when Solana/Jupiter
// settings exist), keeps the active one, connects on demand or in the
// background warm-up, fans balance requests out to every adapter and forwards
// everything else to the active adapter.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "exchange/exchange_adapter.hpp"
#include "exchange/order_audit.hpp"
#include "exchange/trending_service.hpp"
#include "net/http_client.hpp"

namespace zarno::exchange {

struct JupiterSettings {
  std::string api_key;
  std::string solana_rpc_url;
  std::string private_key;
  // The order audit the manager was given; the factory hands it to the
  // adapter (JupiterConfig::order_audit) so that swaps are recorded.
  std::shared_ptr<OrderAudit> order_audit;
};

// Builds the Jupiter adapter; empty while the adapter is not built in.
using JupiterFactory = std::function<std::shared_ptr<ExchangeAdapter>(const JupiterSettings&)>;

using BalanceMap = std::vector<std::pair<std::string, std::vector<Balance>>>;  // in exchange order

class ExchangeManager {
 public:
  // Adapters in listing order; the first is active. Without a trending
  // service the manager makes one without a DexScreener client (its DEX
  // trending pairs then fail with "DexScreener is not configured").
  explicit ExchangeManager(std::vector<std::shared_ptr<ExchangeAdapter>> adapters,
                           std::shared_ptr<TrendingService> trending = nullptr);

  // Reads BINANCE_API_KEY, BINANCE_SECRET, BINANCE_SANDBOX, JUPITER_API_KEY,
  // SOLANA_PRIVATE_KEY and SOLANA_RPC_URL, and DexScreener's address
  // (ZARNO_DEXSCREENER_URL) for the trending service. Connects nothing. With
  // BINANCE_PAPER "true" the Binance entry is the simulated account
  // (paper/paper_exchange.hpp: no keys used, balances from
  // BINANCE_PAPER_BALANCES, kept in the session database); an invalid
  // BINANCE_PAPER_BALANCES throws. The Binance
  // adapter records its orders in `order_audit` (none: nowhere), and the
  // Jupiter factory receives it in JupiterSettings::order_audit.
  static std::unique_ptr<ExchangeManager> from_env(net::HttpClient& http, JupiterFactory jupiter = {},
                                                   std::shared_ptr<OrderAudit> order_audit = nullptr);

  std::vector<std::string> list_exchanges() const;
  // The listed exchanges whose account is simulated.
  std::vector<std::string> paper_exchanges() const;
  ExchangeAdapter* get_active_exchange() const;
  const std::string& get_active_exchange_name() const { return active_; }
  ExchangeAdapter* adapter(const std::string& name) const;
  Task<void> set_active_exchange(std::string name);
  Task<HealthMap> get_health();
  Task<void> warmup_all();
  Task<void> close_all();

  Task<Ticker> get_ticker(std::string symbol);
  Task<std::vector<Candle>> get_chart(std::string symbol, std::string timeframe, int limit = 50,
                                      std::optional<std::string> contract_type = std::nullopt);
  Task<std::vector<MarketTicker>> get_market_tickers();
  // get_market_tickers(), then the trending service's ranking of the same name.
  Task<std::vector<TrendingToken>> get_top_gainers(int limit = 10);
  Task<std::vector<TrendingToken>> get_top_losers(int limit = 10);
  Task<std::vector<TrendingToken>> get_highest_volume(int limit = 10);
  // DexScreener's trending pairs; no adapter is involved.
  Task<std::vector<DexPair>> get_dex_trending_pairs(int limit = 10);

  Task<std::vector<Position>> get_positions();
  Task<PerpsBalances> get_perps_balances();
  Task<BalanceMap> get_all_balances();

  Task<PerpOrder> create_perp_order(std::string symbol, std::string type, std::string side, double amount,
                                    std::string contract_type, PerpOrderOptions options);
  Task<bool> cancel_perp_order(std::string order_id, std::string symbol, std::string contract_type);
  Task<LeverageInfo> set_leverage(std::string symbol, int leverage, std::string contract_type);
  Task<LeverageInfo> get_leverage(std::string symbol, std::string contract_type);
  Task<void> set_margin_type(std::string symbol, std::string margin_type, std::string contract_type);
  Task<PerpOrder> close_position(std::string symbol, std::string contract_type, std::optional<std::string> side);
  Task<FundingRateInfo> get_funding_rate(std::string symbol, std::string contract_type);
  Task<Ticker> get_perp_ticker(std::string symbol, std::string contract_type);
  Task<std::vector<std::string>> list_perp_markets(std::string contract_type);
  // ExchangeAdapter::perp_contract_size of the active exchange.
  Task<double> perp_contract_size(std::string symbol, std::string contract_type);
  Task<std::string> get_position_mode(std::string symbol, std::string contract_type);
  Task<std::string> set_position_mode(std::string symbol, std::string mode, std::string contract_type);
  Task<ConditionalOrder> set_stop_loss(std::string symbol, double trigger, std::string contract_type, ConditionalOptions o);
  Task<ConditionalOrder> set_take_profit(std::string symbol, double trigger, std::string contract_type, ConditionalOptions o);
  Task<std::vector<std::string>> list_spot_markets(std::optional<std::string> filter);
  Task<std::vector<Order>> get_open_orders(std::optional<std::string> symbol);
  Task<std::vector<Order>> get_order_history(std::string symbol, std::optional<int> limit);
  Task<std::vector<PerpOrder>> get_perp_open_orders(std::string contract_type, std::optional<std::string> symbol);
  Task<std::vector<PerpOrder>> get_perp_order_history(std::string contract_type, std::string symbol,
                                                      std::optional<int> limit);
  Task<int> cancel_all_orders(std::string symbol);
  Task<int> cancel_all_perp_orders(std::string symbol, std::string contract_type);
  // Swaps by mint on the active adapter ("Active exchange does not support token swaps").
  Task<SwapQuote> get_swap_quote_by_mint(SwapParams params);
  Task<Order> create_swap_by_mint(SwapParams params);

  // Attempts per adapter in the balance fan-out, and the wait unit between them.
  int balance_max_retries = 2;
  std::chrono::milliseconds balance_retry_step{400};

  // Whether the balance fan-out tries an adapter again after a failure of this fault.
  static bool retryable_balance_failure(Fault fault);

 private:
  ExchangeAdapter& require(Capability c, const char* message) const;
  Task<std::vector<Balance>> balances_with_retry(std::shared_ptr<ExchangeAdapter> adapter);

  std::vector<std::pair<std::string, std::shared_ptr<ExchangeAdapter>>> exchanges_;
  std::string active_;
  std::shared_ptr<TrendingService> trending_;
};

}  // namespace zarno::exchange
