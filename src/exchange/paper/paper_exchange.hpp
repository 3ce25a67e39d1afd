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
// Perpetual account operations (positions, perpetual orders, leverage) are
// not simulated yet: they answer "<operation> is not supported by this
// exchange".
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.hpp"
#include "exchange/binance_client.hpp"
#include "exchange/order_audit.hpp"
#include "exchange/paper/paper_account.hpp"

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

 private:
  PaperAccount& account();
  // Fills what the live price of each symbol with resting orders crosses.
  Task<void> check_resting();
  void after_fills(const std::vector<PaperOrder>& filled);
  void save(const std::vector<PaperOrder>& changed);
  std::string next_id();

  std::shared_ptr<BinanceClient> market_;
  PaperSettings settings_;
  std::unique_ptr<sessions::PaperStore> store_;
  std::optional<PaperAccount> account_;
  long long counter_ = 0;
};

}  // namespace zarno::exchange
