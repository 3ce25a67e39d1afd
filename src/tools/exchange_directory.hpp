#pragma once
// The tools' one port to the exchange layer: which exchanges exist, which one
// is active, switching, and the market data of the active exchange. Tools see
// the exchanges only through it; the composition root implements it over the
// exchange manager (list_exchanges -> listExchanges, active_exchange -> the
// active name, switch_exchange -> setActiveExchange, which connects the
// adapter first when needed and throws "Exchange <name> not supported" for
// unknown names; ticker, chart and health -> getTicker, getChart, getHealth;
// the spot order operations -> the active adapter's createOrder and
// cancelOrder, and the manager's listSpotMarkets, getOpenOrders,
// cancelAllOrders and getOrderHistory; the perpetual operations -> the
// manager's operation of the same meaning, which answers "Active exchange
// does not support ..." when the active adapter lacks it; the trending lists
// -> getTopGainers, getTopLosers, getHighestVolume, getDexTrendingPairs).
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/exchange_adapter.hpp"
#include "exchange/trending_service.hpp"
#include "exchange/types.hpp"
#include "tools/tool.hpp"

namespace zarno::tools {

class ExchangeDirectory {
 public:
  virtual ~ExchangeDirectory() = default;
  // Names of the configured exchanges, in listing order.
  virtual std::vector<std::string> list_exchanges() const = 0;
  // The listed exchanges whose account is simulated (paper trading).
  virtual std::vector<std::string> paper_exchanges() const { return {}; }
  // Name of the active exchange.
  virtual std::string active_exchange() const = 0;
  // Makes `name` active; throws the manager's error when it cannot.
  virtual boost::asio::awaitable<void> switch_exchange(std::string name) = 0;

  // The active exchange's ticker for `symbol`; throws the exchange's error.
  virtual boost::asio::awaitable<exchange::Ticker> ticker(std::string symbol) = 0;
  // The active exchange's candles, oldest first; `contract_type` ("usdm",
  // "coinm") asks for the futures market, none for spot.
  virtual boost::asio::awaitable<std::vector<exchange::Candle>> chart(std::string symbol, std::string timeframe,
                                                                      int limit,
                                                                      std::optional<std::string> contract_type) = 0;
  // Whether each exchange answers, in listing order (failures are answers: false).
  virtual boost::asio::awaitable<exchange::HealthMap> health() = 0;

  // ---- spot orders on the active exchange; each throws the exchange's error.
  // Places an order of `type` "market" or "limit". A limit order needs
  // `price`. A market order with a price is a quote-amount order worth
  // amount x price; without one, `amount` is the base quantity.
  virtual boost::asio::awaitable<exchange::Order> create_order(std::string symbol, std::string type,
                                                               std::string side, double amount,
                                                               std::optional<double> price) = 0;
  // Whether the exchange cancelled the order (a refusal is false, not an error).
  virtual boost::asio::awaitable<bool> cancel_order(std::string order_id, std::string symbol) = 0;
  // Active spot symbols ("BTC/USDT") containing `filter`, compared in lower case.
  virtual boost::asio::awaitable<std::vector<std::string>> spot_markets(std::optional<std::string> filter) = 0;
  // Open spot orders of `symbol`, or of the whole account; oldest first.
  virtual boost::asio::awaitable<std::vector<exchange::Order>> open_orders(std::optional<std::string> symbol) = 0;
  // Cancels every open order of `symbol`; the number cancelled (0 when none).
  virtual boost::asio::awaitable<int> cancel_all_orders(std::string symbol) = 0;
  // The most recent fully filled orders of `symbol`, at most `limit` (none:
  // the exchange's default), oldest first.
  virtual boost::asio::awaitable<std::vector<exchange::Order>> order_history(std::string symbol,
                                                                             std::optional<int> limit) = 0;

  // ---- trending lists. The first three rank the active exchange's spot
  // tickers (the manager's "Active exchange does not support market tickers"
  // where it has none); the DEX pairs come from DexScreener whatever exchange
  // is active. A directory without them throws "Trending lists are not
  // available through this exchange directory".
  virtual boost::asio::awaitable<std::vector<exchange::TrendingToken>> top_gainers(int limit);
  virtual boost::asio::awaitable<std::vector<exchange::TrendingToken>> top_losers(int limit);
  virtual boost::asio::awaitable<std::vector<exchange::TrendingToken>> highest_volume(int limit);
  virtual boost::asio::awaitable<std::vector<exchange::DexPair>> dex_trending_pairs(int limit);

  // ---- perpetual futures on the active exchange. `contract_type` is "usdm"
  // or "coinm"; each throws the exchange's or the manager's error. A
  // directory without perpetual trading throws "Perpetual futures are not
  // available through this exchange directory" from each.
  // Every open position of the active exchange (none where it has no futures).
  virtual boost::asio::awaitable<std::vector<exchange::Position>> perp_positions();
  // An entry order ("market" or "limit") with its optional stop-loss and
  // take-profit orders. When the entry was placed and a protective order
  // failed, throws exchange::UnprotectedEntryError carrying the entry.
  virtual boost::asio::awaitable<exchange::PerpOrder> create_perp_order(std::string symbol, std::string type,
                                                                        std::string side, double amount,
                                                                        std::string contract_type,
                                                                        exchange::PerpOrderOptions options);
  // Whether the exchange cancelled the order or conditional order (a refusal is false).
  virtual boost::asio::awaitable<bool> cancel_perp_order(std::string order_id, std::string symbol,
                                                         std::string contract_type);
  // Cancels every open order and conditional order of `symbol`; 1 after a
  // successful cancellation, 0 when the exchange reports none.
  virtual boost::asio::awaitable<int> cancel_all_perp_orders(std::string symbol, std::string contract_type);
  virtual boost::asio::awaitable<exchange::ConditionalOrder> set_stop_loss(std::string symbol, double trigger_price,
                                                                           std::string contract_type,
                                                                           exchange::ConditionalOptions options);
  virtual boost::asio::awaitable<exchange::ConditionalOrder> set_take_profit(std::string symbol, double trigger_price,
                                                                             std::string contract_type,
                                                                             exchange::ConditionalOptions options);
  // A market order for the whole of the chosen position.
  virtual boost::asio::awaitable<exchange::PerpOrder> close_position(std::string symbol, std::string contract_type,
                                                                     std::optional<std::string> position_side);
  // The leverage in effect after the change; a refusal throws the exchange's error.
  virtual boost::asio::awaitable<exchange::LeverageInfo> set_leverage(std::string symbol, int leverage,
                                                                      std::string contract_type);
  // The symbol's leverage as the exchange reports it; a failed read throws.
  virtual boost::asio::awaitable<exchange::LeverageInfo> leverage(std::string symbol, std::string contract_type);
  virtual boost::asio::awaitable<void> set_margin_type(std::string symbol, std::string margin_type,
                                                       std::string contract_type);
  // "hedge" or "oneway".
  virtual boost::asio::awaitable<std::string> position_mode(std::string symbol, std::string contract_type);
  // The mode read back after the change.
  virtual boost::asio::awaitable<std::string> set_position_mode(std::string symbol, std::string mode,
                                                                std::string contract_type);
  virtual boost::asio::awaitable<exchange::Ticker> perp_ticker(std::string symbol, std::string contract_type);
  virtual boost::asio::awaitable<exchange::FundingRateInfo> funding_rate(std::string symbol,
                                                                         std::string contract_type);
  // Active perpetual symbols, in the exchange's order.
  virtual boost::asio::awaitable<std::vector<std::string>> perp_markets(std::string contract_type);
  // Open orders and waiting conditional orders of `symbol`, or of the whole
  // futures account; oldest first.
  virtual boost::asio::awaitable<std::vector<exchange::PerpOrder>> perp_open_orders(
      std::string contract_type, std::optional<std::string> symbol);
  // The most recent fully filled orders of `symbol`, at most `limit`, oldest first.
  virtual boost::asio::awaitable<std::vector<exchange::PerpOrder>> perp_order_history(std::string contract_type,
                                                                                      std::string symbol,
                                                                                      std::optional<int> limit);

  // ---- Solana token swaps on the active exchange (getSwapQuoteByMint and
  // createSwapByMint of the Jupiter adapter); each throws the exchange's or the
  // manager's error. A directory without swaps throws "Token swaps are not
  // available through this exchange directory" from each.
  virtual boost::asio::awaitable<exchange::SwapQuote> swap_quote(exchange::SwapParams params);
  virtual boost::asio::awaitable<exchange::Order> swap(exchange::SwapParams params);
};

// The guard of the spot ("binance") and swap ("jupiter") tools: none when the
// active exchange, lower-cased, is `required`; otherwise the failure text
// "Error: Active exchange is '<active>'. Switch to <required> first.".
std::optional<std::string> exchange_guard_failure(const ExchangeDirectory& exchanges, std::string_view required);

// Wraps a body so that it first applies the guard and answers the failure
// envelope, without running the body, when the guard fails.
ToolBody guarded_by_exchange(std::shared_ptr<ExchangeDirectory> exchanges, std::string required, std::string tool_name,
                             ToolBody body);

// The `switch_exchange` tool.
ToolPtr make_switch_exchange_tool(std::shared_ptr<ExchangeDirectory> exchanges);

}  // namespace zarno::tools
