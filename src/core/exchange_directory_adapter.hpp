/*
 * Lets tools reach exchanges through the ExchangeDirectory interface, so they depend on that
 * interface and not on the manager. The active exchange is not recorded here: the shared manager
 * is the only state. Apart from three plain queries, the public operations return awaitables, and
 * a caller gets the result or the exception only by awaiting them. Strings, optionals and option
 * structs come in by value, because a coroutine that kept a reference to a caller's temporary
 * could find it gone after a suspension.
 */
#pragma once
// The exchange manager seen through the tools' exchange directory: the
// listing, the active exchange's name, switching (which connects the adapter
// first when needed and fails with the manager's own message), and the active
// exchange's ticker and candles, every exchange's health, and the spot order
// operations (orders placed and cancelled by the active adapter, the rest
// through the manager, which answers its own message when the active exchange
// lacks the capability), as the manager gives them; the perpetual
// operations through the manager's operations of the same meaning.
#include <memory>

#include "exchange/exchange_manager.hpp"
#include "tools/exchange_directory.hpp"

namespace zarno::core {

class ManagerExchangeDirectory final : public tools::ExchangeDirectory {
 public:
  // Taking the shared_ptr makes this object a co-owner of the manager, and explicit stops a
  // manager pointer from silently converting into a directory.
  explicit ManagerExchangeDirectory(std::shared_ptr<exchange::ExchangeManager> manager);

  // These three queries return plain values, so they can be called outside a coroutine and cannot
  // suspend to wait for an exchange.
  std::vector<std::string> list_exchanges() const override;
  std::vector<std::string> paper_exchanges() const override;
  std::string active_exchange() const override;
  // Changes state in the manager, which other holders of the same pointer share. Await it before
  // issuing calls meant for the new exchange.
  boost::asio::awaitable<void> switch_exchange(std::string name) override;
  boost::asio::awaitable<exchange::Ticker> ticker(std::string symbol) override;
  // Here contract_type may be absent, which stays distinct from an empty string; the perpetual
  // operations below take it as a plain string and so always need one.
  boost::asio::awaitable<std::vector<exchange::Candle>> chart(std::string symbol, std::string timeframe, int limit,
                                                              std::optional<std::string> contract_type) override;
  boost::asio::awaitable<exchange::HealthMap> health() override;
  // The price is optional because a market order has none to give; nullopt keeps that case apart
  // from a price of 0.
  boost::asio::awaitable<exchange::Order> create_order(std::string symbol, std::string type, std::string side,
                                                       double amount, std::optional<double> price) override;
  boost::asio::awaitable<bool> cancel_order(std::string order_id, std::string symbol) override;
  boost::asio::awaitable<std::vector<std::string>> spot_markets(std::optional<std::string> filter) override;
  boost::asio::awaitable<std::vector<exchange::Order>> open_orders(std::optional<std::string> symbol) override;
  // Unlike open_orders, this requires a symbol, so the interface has no single call that cancels
  // across all markets.
  boost::asio::awaitable<int> cancel_all_orders(std::string symbol) override;
  boost::asio::awaitable<std::vector<exchange::Order>> order_history(std::string symbol,
                                                                     std::optional<int> limit) override;

  boost::asio::awaitable<std::vector<exchange::TrendingToken>> top_gainers(int limit) override;
  boost::asio::awaitable<std::vector<exchange::TrendingToken>> top_losers(int limit) override;
  boost::asio::awaitable<std::vector<exchange::TrendingToken>> highest_volume(int limit) override;
  boost::asio::awaitable<std::vector<exchange::DexPair>> dex_trending_pairs(int limit) override;

  boost::asio::awaitable<std::vector<exchange::Position>> perp_positions() override;
  boost::asio::awaitable<exchange::PerpOrder> create_perp_order(std::string symbol, std::string type, std::string side,
                                                                double amount, std::string contract_type,
                                                                exchange::PerpOrderOptions options) override;
  boost::asio::awaitable<bool> cancel_perp_order(std::string order_id, std::string symbol,
                                                 std::string contract_type) override;
  boost::asio::awaitable<int> cancel_all_perp_orders(std::string symbol, std::string contract_type) override;
  boost::asio::awaitable<exchange::ConditionalOrder> set_stop_loss(std::string symbol, double trigger_price,
                                                                   std::string contract_type,
                                                                   exchange::ConditionalOptions options) override;
  boost::asio::awaitable<exchange::ConditionalOrder> set_take_profit(std::string symbol, double trigger_price,
                                                                     std::string contract_type,
                                                                     exchange::ConditionalOptions options) override;
  // In hedge mode a symbol can have a long and a short position at once, so position_side tells
  // which one to close; in one-way mode there is only one and the side can be left out.
  boost::asio::awaitable<exchange::PerpOrder> close_position(std::string symbol, std::string contract_type,
                                                             std::optional<std::string> position_side) override;
  boost::asio::awaitable<exchange::LeverageInfo> set_leverage(std::string symbol, int leverage,
                                                              std::string contract_type) override;
  boost::asio::awaitable<exchange::LeverageInfo> leverage(std::string symbol, std::string contract_type) override;
  boost::asio::awaitable<void> set_margin_type(std::string symbol, std::string margin_type,
                                               std::string contract_type) override;
  boost::asio::awaitable<std::string> position_mode(std::string symbol, std::string contract_type) override;
  boost::asio::awaitable<std::string> set_position_mode(std::string symbol, std::string mode,
                                                        std::string contract_type) override;
  boost::asio::awaitable<exchange::Ticker> perp_ticker(std::string symbol, std::string contract_type) override;
  boost::asio::awaitable<exchange::SwapQuote> swap_quote(exchange::SwapParams params) override;
  // Takes the same parameters as swap_quote and not an earlier quote, so nothing in the call ties
  // the executed price to one shown before.
  boost::asio::awaitable<exchange::Order> swap(exchange::SwapParams params) override;
  boost::asio::awaitable<exchange::FundingRateInfo> funding_rate(std::string symbol,
                                                                 std::string contract_type) override;
  boost::asio::awaitable<std::vector<std::string>> perp_markets(std::string contract_type) override;
  boost::asio::awaitable<std::vector<exchange::PerpOrder>> perp_open_orders(
      std::string contract_type, std::optional<std::string> symbol) override;
  // Here and in perp_open_orders contract_type comes before symbol, while the other perpetual
  // operations that take both put symbol first. Both are strings, so swapped arguments still
  // compile.
  boost::asio::awaitable<std::vector<exchange::PerpOrder>> perp_order_history(std::string contract_type,
                                                                              std::string symbol,
                                                                              std::optional<int> limit) override;

 private:
  // The active adapter; throws when the manager names none.
  exchange::ExchangeAdapter& active_adapter() const;

  // Keeps the manager alive as long as this object. The reference from active_adapter() owns
  // nothing and is not updated by a switch, so fetch it again rather than keeping it.
  std::shared_ptr<exchange::ExchangeManager> manager_;
};

}  // namespace zarno::core
