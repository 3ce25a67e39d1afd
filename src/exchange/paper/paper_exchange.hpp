#pragma once
// PaperExchange: Binance without keys. The adapter stands where the Binance
// one would (its name is "binance", so the manager and every tool treat it
// alike) and answers in the same records, but:
//  - market data (tickers, candles, market lists, premium index) comes live
//    from the exchange's public endpoints through a keyless BinanceClient;
//  - every account operation (orders, cancels, open orders, history,
//    balances) goes to the simulated account of paper_account.hpp, kept in
//    the session database (sessions/paper_store.hpp) across restarts. The
//    account starts with the configured balances the first time it is opened.
// A resting limit order is checked against the live last price whenever its
// symbol's ticker is read and before balances, open orders and history are
// answered; a check that cannot read the price fails the operation.
//
// Every simulated order is written to the order audit log like a real one
// ("order_sent", "order_result"), with "paper": true and exchange
// "binance-paper". No signed request ever leaves the program.
//
// USD-M perpetuals are simulated too (paper_perps.hpp): orders fill at the
// mark price of the public premium index, leverage and margin type are kept
// per symbol, positions are one-way, stop-loss and take-profit orders rest
// until a mark crosses their trigger. Resting perpetual orders, triggers and
// liquidations are checked against the marks of the symbols with orders or
// positions before positions, perpetual balances, open orders and history
// are answered. Perpetual orders are audited with exchange
// "binance-futures-paper". COIN-M is not simulated: its reads answer empty
// lists and its orders and settings are refused.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.hpp"
#include "exchange/binance_client.hpp"
#include "exchange/order_audit.hpp"
#include "exchange/paper/paper_account.hpp"
#include "exchange/paper/paper_perps.hpp"

namespace zarno::sessions {
class PaperStore;
}

namespace zarno::exchange {

struct PaperSettings {
  std::string db_path;                                          // the session database
  std::map<std::string, double> starting_balances{{"USDT", 10000}};
  std::shared_ptr<OrderAudit> order_audit;                      // none: nothing recorded
  std::shared_ptr<const Clock> clock;                           // none: the system clock
  std::function<std::string()> next_order_id;                   // none: "paper-" + a counter after the stored orders
};

// BINANCE_PAPER: only the exact text "true" turns paper trading on.
bool paper_trading_enabled(const std::optional<std::string>& setting);

// BINANCE_PAPER_BALANCES: a JSON object of asset to amount
// ({"USDT":10000,"BTC":0.5}); absent or blank gives 10000 USDT. Anything else
// (not an object, an amount that is not a number of at least 0) throws Error.
std::map<std::string, double> paper_balances_from(const std::optional<std::string>& setting);

class PaperExchange final : public ExchangeAdapter {
 public:
  PaperExchange(std::shared_ptr<BinanceClient> market_data, PaperSettings settings);
  ~PaperExchange() override;

  std::string name() const override { return "binance"; }
  bool paper() const override { return true; }
  // Connects the market data and opens the account.
  Task<void> connect() override;
  Task<void> disconnect() override;
  bool is_connected() const override;
  bool supports(Capability c) const override;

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
  Task<FundingRateInfo> fetch_funding_rate(std::string symbol, std::string contract_type) override;
  Task<Ticker> fetch_perp_ticker(std::string symbol, std::string contract_type) override;
  Task<std::vector<std::string>> list_perp_markets(std::string contract_type) override;
  Task<double> perp_contract_size(std::string symbol, std::string contract_type) override;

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

 private:
  PaperAccount& account();
  // Fills what the live price of each symbol with resting orders crosses.
  Task<void> check_resting();
  void after_fills(const std::vector<PaperOrder>& filled);
  void save(const std::vector<PaperOrder>& changed);
  std::string next_id();

  PaperPerpAccount& perps();
  // The USD-M market of `symbol`; throws for another contract type or market.
  PaperPerpMarket perp_market(const std::string& symbol, const std::string& contract_type) const;
  Task<double> mark_of(std::string symbol);
  // Fires and fills what the marks of the watched symbols cross; returns the marks read.
  Task<std::map<std::string, double>> check_perps();
  void after_perp_changes(const std::vector<PaperPerpOrder>& changed);
  void save_perps();
  // Places one perpetual order with its audit lines.
  PaperPerpOrder place_perp(const PaperPerpMarket& market, const std::string& type, const std::string& side,
                            double amount, std::optional<double> limit, bool reduce_only, double mark);
  PaperPerpOrder place_conditional(const PaperPerpMarket& market, const std::string& kind, const std::string& side,
                                   double amount, const TriggerConfig& trigger, double mark);
  // Writes `sent` as the order's "order_sent" line, runs `place` and writes
  // its "order_result" line, the refusal included; a refusal is thrown.
  PaperPerpOrder audited_perp_order(const std::string& id, Json sent, const std::function<PaperPerpOrder()>& place);
  Task<ConditionalOrder> protective_order(std::string kind, std::string symbol, double trigger_price,
                                          std::string contract_type, ConditionalOptions options);

  std::shared_ptr<BinanceClient> market_;
  PaperSettings settings_;
  std::unique_ptr<sessions::PaperStore> store_;
  std::optional<PaperAccount> account_;
  std::optional<PaperPerpAccount> perps_;
  long long counter_ = 0;
};

}  // namespace zarno::exchange
