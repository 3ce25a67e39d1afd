#pragma once
// ExchangeAdapter: what every exchange (Binance, Jupiter) offers the manager.
// The first group is required; the rest are capabilities an adapter has or
// lacks: `supports(c)` says which, and an operation the adapter lacks throws
// "<operation> is not supported by this exchange". The manager tests
// `supports` first and answers its own fixed message.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "common/error.hpp"
#include "exchange/types.hpp"

namespace zarno::exchange {

template <class T>
using Task = boost::asio::awaitable<T>;

// createPerpOrder's failure after its entry order was placed: a stop-loss or
// take-profit order that should protect the entry was refused or lost.
// Nothing is rolled back, so the entry (and a protective order placed before
// the failure) stays on the exchange; `entry()` holds it. The message says so:
// "Entry order <id> (<side> <amount> <symbol>) was placed and stays open;
// stop-loss order failed: <reason>" (or "take-profit order failed").
class UnprotectedEntryError : public Error {
 public:
  UnprotectedEntryError(PerpOrder entry, const std::string& failed_kind, const std::exception& cause);
  const PerpOrder& entry() const noexcept { return entry_; }
  // "stop_loss" or "take_profit".
  const std::string& failed_kind() const noexcept { return failed_kind_; }

 private:
  PerpOrder entry_;
  std::string failed_kind_;
};

enum class Capability {
  market_tickers,
  positions,
  perps_balances,
  perp_orders,  // createPerpOrder, cancelPerpOrder
  set_leverage,
  get_leverage,
  set_margin_type,
  close_position,
  funding_rate,
  perp_ticker,
  perp_markets,
  position_mode,
  set_position_mode,
  stop_loss,
  take_profit,
  spot_markets,
  open_orders,
  order_history,
  perp_open_orders,
  perp_order_history,
  cancel_all_orders,
  cancel_all_perp_orders,
  perp_contract_size,
  swap_by_mint,  // getSwapQuoteByMint, createSwapByMint
};

class ExchangeAdapter {
 public:
  virtual ~ExchangeAdapter() = default;

  virtual std::string name() const = 0;
  virtual Task<void> connect() = 0;
  virtual Task<void> disconnect() = 0;
  virtual bool is_connected() const = 0;
  virtual Task<Ticker> fetch_ticker(std::string symbol) = 0;
  virtual Task<std::vector<Candle>> fetch_chart(std::string symbol, std::string timeframe, std::optional<int> limit,
                                                std::optional<std::string> contract_type) = 0;
  virtual Task<std::vector<Balance>> fetch_balance() = 0;
  virtual Task<Order> create_order(std::string symbol, std::string type, std::string side, double amount,
                                   std::optional<double> price) = 0;
  virtual Task<bool> cancel_order(std::string order_id, std::string symbol) = 0;

  virtual bool supports(Capability) const { return false; }
  // True for a simulated account (paper trading, exchange/paper/): its
  // orders never reach the exchange.
  virtual bool paper() const { return false; }

  virtual Task<std::vector<MarketTicker>> fetch_market_tickers() { return unsupported<std::vector<MarketTicker>>("fetchMarketTickers"); }
  virtual Task<std::vector<Position>> fetch_positions() { return unsupported<std::vector<Position>>("fetchPositions"); }
  virtual Task<PerpsBalances> fetch_perps_balances() { return unsupported<PerpsBalances>("fetchPerpsBalances"); }
  virtual Task<PerpOrder> create_perp_order(std::string, std::string, std::string, double, std::string, PerpOrderOptions) {
    return unsupported<PerpOrder>("createPerpOrder");
  }
  virtual Task<bool> cancel_perp_order(std::string, std::string, std::string) { return unsupported<bool>("cancelPerpOrder"); }
  virtual Task<LeverageInfo> set_leverage(std::string, int, std::string) { return unsupported<LeverageInfo>("setLeverage"); }
  virtual Task<LeverageInfo> get_leverage(std::string, std::string) { return unsupported<LeverageInfo>("getLeverage"); }
  virtual Task<void> set_margin_type(std::string, std::string, std::string) { return unsupported<void>("setMarginType"); }
  virtual Task<PerpOrder> close_position(std::string, std::string, std::optional<std::string>) {
    return unsupported<PerpOrder>("closePosition");
  }
  virtual Task<FundingRateInfo> fetch_funding_rate(std::string, std::string) {
    return unsupported<FundingRateInfo>("fetchFundingRate");
  }
  virtual Task<Ticker> fetch_perp_ticker(std::string, std::string) { return unsupported<Ticker>("fetchPerpTicker"); }
  virtual Task<std::vector<std::string>> list_perp_markets(std::string) {
    return unsupported<std::vector<std::string>>("listPerpMarkets");
  }
  // What one contract of a perpetual (symbol, contract type) is worth: on
  // COIN-M the USD value of a contract as the exchange lists it (100 for
  // BTC/USD:BTC, 10 for most others), on USD-M 1 (quantities are in the base
  // asset). A market whose size is not listed is an error, never a default.
  virtual Task<double> perp_contract_size(std::string, std::string) { return unsupported<double>("perpContractSize"); }
  virtual Task<std::string> fetch_position_mode(std::string, std::string) { return unsupported<std::string>("fetchPositionMode"); }
  virtual Task<std::string> set_position_mode(std::string, std::string, std::string) {
    return unsupported<std::string>("setPositionMode");
  }
  virtual Task<ConditionalOrder> set_stop_loss(std::string, double, std::string, ConditionalOptions) {
    return unsupported<ConditionalOrder>("setStopLoss");
  }
  virtual Task<ConditionalOrder> set_take_profit(std::string, double, std::string, ConditionalOptions) {
    return unsupported<ConditionalOrder>("setTakeProfit");
  }
  virtual Task<std::vector<std::string>> list_spot_markets(std::optional<std::string>) {
    return unsupported<std::vector<std::string>>("listSpotMarkets");
  }
  virtual Task<std::vector<Order>> fetch_open_orders(std::optional<std::string>) {
    return unsupported<std::vector<Order>>("fetchOpenOrders");
  }
  virtual Task<std::vector<Order>> fetch_order_history(std::string, std::optional<int>) {
    return unsupported<std::vector<Order>>("fetchOrderHistory");
  }
  virtual Task<std::vector<PerpOrder>> fetch_perp_open_orders(std::string, std::optional<std::string>) {
    return unsupported<std::vector<PerpOrder>>("fetchPerpOpenOrders");
  }
  virtual Task<std::vector<PerpOrder>> fetch_perp_order_history(std::string, std::string, std::optional<int>) {
    return unsupported<std::vector<PerpOrder>>("fetchPerpOrderHistory");
  }
  virtual Task<int> cancel_all_orders(std::string) { return unsupported<int>("cancelAllOrders"); }
  virtual Task<int> cancel_all_perp_orders(std::string, std::string) { return unsupported<int>("cancelAllPerpOrders"); }
  virtual Task<SwapQuote> get_swap_quote_by_mint(SwapParams) { return unsupported<SwapQuote>("getSwapQuoteByMint"); }
  virtual Task<Order> create_swap_by_mint(SwapParams) { return unsupported<Order>("createSwapByMint"); }

 protected:
  template <class T>
  static Task<T> unsupported(const char* operation) {
    throw Error(std::string(operation) + " is not supported by this exchange");
    if constexpr (std::is_void_v<T>) co_return;  // unreachable; makes this a coroutine
    else co_return T{};
  }
};

}  // namespace zarno::exchange
