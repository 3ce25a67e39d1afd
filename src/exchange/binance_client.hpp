#pragma once
// BinanceClient: the exchange adapter for Binance, over three REST APIs at
// once (spot, USD-M futures, COIN-M futures).
//
// Connecting measures the exchange's clock and loads the three market lists
// (each with up to four attempts, 800/1600/2400 ms apart, for transient
// failures). The spot side also routes futures symbols ("BTC/USDT:USDT") to
// the futures API of their market, except for creating an order: a spot order
// on a futures market is refused before anything is sent. Order parameters are exact decimal text
// truncated (amounts) or rounded (prices) to the market's steps; every order
// carries a fresh client order id, and order creation is never sent twice.
// Every order request is written to the order audit log: "order_sent" just
// before it goes out, "order_result" with the exchange's answer, its refusal
// or the unknown outcome (see order_audit.hpp).
//
// Perpetuals: USD-M stop-loss and take-profit orders go to the exchange's
// conditional-order service (POST /fapi/v1/algoOrder) and are listed
// (openAlgoOrders) and cancelled (algoOrder, algoOpenOrders) there beside the
// ordinary orders; COIN-M ones are ordinary stop orders. A single conditional
// order is cancelled by its id alone, so it is read first (GET algoOrder) and
// cancelled only when it is on the symbol the cancel names. An entry whose
// protective order fails is not rolled back: UnprotectedEntryError carries it.
// A leverage change the exchange refused, or a leverage read that failed, is
// an error, never the requested or a default leverage.
//
// Position modes: hedge mode takes no reduceOnly, so a reduce-only order is
// sent on the position it reduces (a sell on LONG, a buy on SHORT) once that
// position is read to be open; one that would find nothing to reduce, names
// the other side, or asks for protective orders (they would add to the
// position when they fire) is refused before sending. One-way mode sends
// reduceOnly as asked and no position side whatever the caller named; a
// reduce-only order against the open position's direction is refused.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "exchange/binance_api.hpp"
#include "exchange/binance_markets.hpp"
#include "exchange/exchange_adapter.hpp"
#include "exchange/order_audit.hpp"
#include "net/http_client.hpp"

namespace zarno::exchange {

struct BinanceConfig {
  std::string api_key;
  std::string secret;
  bool sandbox = false;
  std::string spot_url, usdm_url, coinm_url;  // empty: from the base-URL variables
  int max_retries = 4;
  std::chrono::milliseconds request_timeout{20000};
  std::chrono::milliseconds retry_step{800};
  // Client order ids; the default gives "zarno" + 20 random characters.
  std::function<std::string()> next_client_order_id;
  // Where orders are recorded; none records nothing.
  std::shared_ptr<OrderAudit> order_audit;
};

class BinanceClient final : public ExchangeAdapter {
 public:
  BinanceClient(net::HttpClient& http, BinanceConfig config);
  ~BinanceClient() override;

  std::string name() const override { return "binance"; }
  Task<void> connect() override;
  Task<void> disconnect() override;
  bool is_connected() const override;
  bool supports(Capability c) const override { return c != Capability::swap_by_mint; }

  Task<Ticker> fetch_ticker(std::string symbol) override;
  Task<std::vector<Candle>> fetch_chart(std::string symbol, std::string timeframe, std::optional<int> limit,
                                        std::optional<std::string> contract_type) override;
  Task<std::vector<Balance>> fetch_balance() override;
  Task<Order> create_order(std::string symbol, std::string type, std::string side, double amount,
                           std::optional<double> price) override;
  Task<bool> cancel_order(std::string order_id, std::string symbol) override;

  Task<std::vector<MarketTicker>> fetch_market_tickers() override;
  Task<std::vector<std::string>> list_spot_markets(std::optional<std::string> filter) override;
  Task<std::vector<Order>> fetch_open_orders(std::optional<std::string> symbol) override;
  Task<std::vector<Order>> fetch_order_history(std::string symbol, std::optional<int> limit) override;
  Task<int> cancel_all_orders(std::string symbol) override;

  Task<std::vector<Position>> fetch_positions() override;
  Task<PerpsBalances> fetch_perps_balances() override;
  Task<PerpOrder> create_perp_order(std::string symbol, std::string type, std::string side, double amount,
                                    std::string contract_type, PerpOrderOptions options) override;
  Task<bool> cancel_perp_order(std::string order_id, std::string symbol, std::string contract_type) override;
  Task<LeverageInfo> set_leverage(std::string symbol, int leverage, std::string contract_type) override;
  Task<LeverageInfo> get_leverage(std::string symbol, std::string contract_type) override;
  Task<void> set_margin_type(std::string symbol, std::string margin_type, std::string contract_type) override;
  Task<PerpOrder> close_position(std::string symbol, std::string contract_type,
                                 std::optional<std::string> position_side) override;
  Task<FundingRateInfo> fetch_funding_rate(std::string symbol, std::string contract_type) override;
  Task<Ticker> fetch_perp_ticker(std::string symbol, std::string contract_type) override;
  Task<std::vector<std::string>> list_perp_markets(std::string contract_type) override;
  Task<double> perp_contract_size(std::string symbol, std::string contract_type) override;
  Task<std::string> fetch_position_mode(std::string symbol, std::string contract_type) override;
  Task<std::string> set_position_mode(std::string symbol, std::string mode, std::string contract_type) override;
  Task<ConditionalOrder> set_stop_loss(std::string symbol, double trigger_price, std::string contract_type,
                                       ConditionalOptions options) override;
  Task<ConditionalOrder> set_take_profit(std::string symbol, double trigger_price, std::string contract_type,
                                         ConditionalOptions options) override;
  Task<std::vector<PerpOrder>> fetch_perp_open_orders(std::string contract_type,
                                                      std::optional<std::string> symbol) override;
  Task<std::vector<PerpOrder>> fetch_perp_order_history(std::string contract_type, std::string symbol,
                                                        std::optional<int> limit) override;
  Task<int> cancel_all_perp_orders(std::string symbol, std::string contract_type) override;

  // The market a spot-side operation on `symbol` uses (spot first, then the
  // futures lists); throws "Not connected" or BadSymbol as those operations do.
  Market market_of(const std::string& symbol) const { return *route(symbol).second; }

  // Market entries held after connecting (all three lists) and their memory.
  std::size_t market_count() const;
  std::size_t market_memory_bytes() const;

  struct Api;  // one API with its market list

 private:
  struct ConnectAttempt;
  Task<void> do_connect();
  Task<void> with_retry(const std::function<Task<void>()>& step, const std::string& label);
  std::unique_ptr<Api> make_api(BinanceApiKind kind) const;
  // The API and market for a symbol given to a spot-side operation.
  std::pair<Api*, const Market*> route(const std::string& symbol) const;
  Api& perp_api(const std::string& contract_type) const;
  const Market& perp_market(Api& api, const std::string& symbol) const;
  Task<bool> is_hedge_mode(Api& api);
  Task<std::vector<Position>> positions_of(Api& api, const std::string& contract_type, const Market* market);
  struct Chosen;
  Task<Chosen> choose_position(Api& api, const std::string& contract_type, const std::string& symbol,
                               const std::optional<std::string>& position_side);
  Task<ConditionalOrder> place_conditional(Api& api, const Market& market, const std::string& kind,
                                           const std::string& side, double amount, double trigger,
                                           std::optional<double> limit, bool reduce_only,
                                           std::optional<std::string> position_side);
  Task<ConditionalOrder> protective_order(std::string kind, std::string symbol, double trigger_price,
                                          std::string contract_type, ConditionalOptions options);
  std::string client_order_id();
  // Sends one order-creating request (never repeated) between its two audit
  // lines. `sent` holds the order's fields for the "order_sent" line.
  Task<Json> send_order(Api& api, std::string path, Params params, std::string id, Json sent);

  net::HttpClient& http_;
  BinanceConfig config_;
  std::shared_ptr<ServerTimeOffset> time_;
  std::unique_ptr<Api> spot_, usdm_, coinm_;
  bool connected_ = false;
  std::shared_ptr<ConnectAttempt> connecting_;
};

}  // namespace zarno::exchange
