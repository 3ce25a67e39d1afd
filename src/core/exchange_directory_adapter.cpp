/*
 * Gives the tools one directory of exchange operations and passes them to the exchange manager.
 * Most calls are coroutines that copy the manager's shared pointer into their frame, move their
 * arguments on and return the manager's answer unchanged. Creating and cancelling a single spot
 * order are the exception: they go to the active adapter directly. The directory keeps no trading
 * state and checks no symbols, amounts or limits itself, so failures reach the caller as the
 * exceptions thrown below it.
 */
#include "core/exchange_directory_adapter.hpp"

#include "common/error.hpp"

namespace zarno::core {

// Refusing a null manager here lets the other methods dereference it without a check.
ManagerExchangeDirectory::ManagerExchangeDirectory(std::shared_ptr<exchange::ExchangeManager> manager)
    : manager_(std::move(manager)) {
  if (!manager_) throw Error("The exchange directory needs the exchange manager");
}

std::vector<std::string> ManagerExchangeDirectory::list_exchanges() const { return manager_->list_exchanges(); }
std::vector<std::string> ManagerExchangeDirectory::paper_exchanges() const { return manager_->paper_exchanges(); }

// A name does not prove that the exchange can be used: active_adapter may find no adapter behind
// it and then puts this name in its error.
std::string ManagerExchangeDirectory::active_exchange() const { return manager_->get_active_exchange_name(); }

boost::asio::awaitable<void> ManagerExchangeDirectory::switch_exchange(std::string name) {
  // Keeps the manager alive for the whole switch even if the directory goes.
  auto manager = manager_;
  co_await manager->set_active_exchange(std::move(name));
}

// Arguments are taken by value because the coroutine starts only when awaited; a reference to a
// caller's temporary could be dead by then. The same holds for the other coroutines here.
boost::asio::awaitable<exchange::Ticker> ManagerExchangeDirectory::ticker(std::string symbol) {
  auto manager = manager_;
  co_return co_await manager->get_ticker(std::move(symbol));
}

// An absent contract type is passed on as absent, which leaves the choice of market to the
// manager.
boost::asio::awaitable<std::vector<exchange::Candle>> ManagerExchangeDirectory::chart(
    std::string symbol, std::string timeframe, int limit, std::optional<std::string> contract_type) {
  auto manager = manager_;
  co_return co_await manager->get_chart(std::move(symbol), std::move(timeframe), limit, std::move(contract_type));
}

boost::asio::awaitable<exchange::HealthMap> ManagerExchangeDirectory::health() {
  auto manager = manager_;
  co_return co_await manager->get_health();
}

// Looks up the adapter afresh at each call and turns a missing one into an error that names the
// exchange. The result is a bare reference obtained from the manager, so callers hold a share of
// the manager while they use it.
exchange::ExchangeAdapter& ManagerExchangeDirectory::active_adapter() const {
  exchange::ExchangeAdapter* adapter = manager_->get_active_exchange();
  if (!adapter) throw Error("No active exchange (" + manager_->get_active_exchange_name() + " is not configured)");
  return *adapter;
}

boost::asio::awaitable<exchange::Order> ManagerExchangeDirectory::create_order(std::string symbol, std::string type,
                                                                               std::string side, double amount,
                                                                               std::optional<double> price) {
  // Taken before the adapter is looked up, so that the manager stays alive for the whole order,
  // even if the directory is destroyed while the exchange is answering.
  auto manager = manager_;
  // Chosen once, before the wait: if the active exchange changes while the order is under way,
  // this call still finishes on the adapter it began with.
  exchange::ExchangeAdapter& adapter = active_adapter();
  co_return co_await adapter.create_order(std::move(symbol), std::move(type), std::move(side), amount, price);
}

// The order id is sent to whichever exchange is active now. An order placed on one exchange must
// be cancelled while that exchange is active, because nothing here remembers where it was created.
boost::asio::awaitable<bool> ManagerExchangeDirectory::cancel_order(std::string order_id, std::string symbol) {
  auto manager = manager_;
  exchange::ExchangeAdapter& adapter = active_adapter();
  co_return co_await adapter.cancel_order(std::move(order_id), std::move(symbol));
}

// The filter is handed over untouched, so how it matches, and what its absence means, is up to the
// manager.
boost::asio::awaitable<std::vector<std::string>> ManagerExchangeDirectory::spot_markets(
    std::optional<std::string> filter) {
  auto manager = manager_;
  co_return co_await manager->list_spot_markets(std::move(filter));
}

boost::asio::awaitable<std::vector<exchange::Order>> ManagerExchangeDirectory::open_orders(
    std::optional<std::string> symbol) {
  auto manager = manager_;
  co_return co_await manager->get_open_orders(std::move(symbol));
}

// Unlike cancel_order, this goes through the manager and not active_adapter, so the "No active
// exchange" error above is not raised on this path. The manager's integer is returned as it is.
boost::asio::awaitable<int> ManagerExchangeDirectory::cancel_all_orders(std::string symbol) {
  auto manager = manager_;
  co_return co_await manager->cancel_all_orders(std::move(symbol));
}

// The symbol is required but the limit is not; a missing limit is forwarded as missing and no
// default is put in here.
boost::asio::awaitable<std::vector<exchange::Order>> ManagerExchangeDirectory::order_history(std::string symbol,
                                                                                           std::optional<int> limit) {
  auto manager = manager_;
  co_return co_await manager->get_order_history(std::move(symbol), limit);
}

// ---- perpetual futures: the manager's operations, the manager kept alive
// for the whole call.

boost::asio::awaitable<std::vector<exchange::Position>> ManagerExchangeDirectory::perp_positions() {
  auto manager = manager_;
  co_return co_await manager->get_positions();
}

// Symbol, type, side and contract type are all plain strings, so the compiler cannot catch two of
// them changing places. Keep the order the same in the declaration, here and in the manager's
// call.
boost::asio::awaitable<exchange::PerpOrder> ManagerExchangeDirectory::create_perp_order(
    std::string symbol, std::string type, std::string side, double amount, std::string contract_type,
    exchange::PerpOrderOptions options) {
  auto manager = manager_;
  co_return co_await manager->create_perp_order(std::move(symbol), std::move(type), std::move(side), amount,
                                                std::move(contract_type), std::move(options));
}

// The contract type goes along with the id and symbol, so the caller has to know which kind of
// contract the order was placed on.
boost::asio::awaitable<bool> ManagerExchangeDirectory::cancel_perp_order(std::string order_id, std::string symbol,
                                                                         std::string contract_type) {
  auto manager = manager_;
  co_return co_await manager->cancel_perp_order(std::move(order_id), std::move(symbol), std::move(contract_type));
}

boost::asio::awaitable<int> ManagerExchangeDirectory::cancel_all_perp_orders(std::string symbol,
                                                                             std::string contract_type) {
  auto manager = manager_;
  co_return co_await manager->cancel_all_perp_orders(std::move(symbol), std::move(contract_type));
}

// The trigger price is not compared with the market or the position here. A price on the wrong
// side of the market is passed on like any other.
boost::asio::awaitable<exchange::ConditionalOrder> ManagerExchangeDirectory::set_stop_loss(
    std::string symbol, double trigger_price, std::string contract_type, exchange::ConditionalOptions options) {
  auto manager = manager_;
  co_return co_await manager->set_stop_loss(std::move(symbol), trigger_price, std::move(contract_type),
                                            std::move(options));
}

// Has the same parameters as set_stop_loss, and only the manager's method differs; a mix-up
// between the two would compile and place the opposite kind of order.
boost::asio::awaitable<exchange::ConditionalOrder> ManagerExchangeDirectory::set_take_profit(
    std::string symbol, double trigger_price, std::string contract_type, exchange::ConditionalOptions options) {
  auto manager = manager_;
  co_return co_await manager->set_take_profit(std::move(symbol), trigger_price, std::move(contract_type),
                                              std::move(options));
}

// The result is an order and not a plain success flag, so the caller can look at what was placed.
// An absent side is passed on as absent.
boost::asio::awaitable<exchange::PerpOrder> ManagerExchangeDirectory::close_position(
    std::string symbol, std::string contract_type, std::optional<std::string> position_side) {
  auto manager = manager_;
  co_return co_await manager->close_position(std::move(symbol), std::move(contract_type), std::move(position_side));
}

// Gives back the same record as leverage below, so a caller can treat the answer to a change like
// that of a query.
boost::asio::awaitable<exchange::LeverageInfo> ManagerExchangeDirectory::set_leverage(std::string symbol, int leverage,
                                                                                      std::string contract_type) {
  auto manager = manager_;
  co_return co_await manager->set_leverage(std::move(symbol), leverage, std::move(contract_type));
}

boost::asio::awaitable<exchange::LeverageInfo> ManagerExchangeDirectory::leverage(std::string symbol,
                                                                                  std::string contract_type) {
  auto manager = manager_;
  co_return co_await manager->get_leverage(std::move(symbol), std::move(contract_type));
}

// There is no value to return: completion means that the manager accepted the call, and failure
// shows only as an exception.
boost::asio::awaitable<void> ManagerExchangeDirectory::set_margin_type(std::string symbol, std::string margin_type,
                                                                       std::string contract_type) {
  auto manager = manager_;
  co_await manager->set_margin_type(std::move(symbol), std::move(margin_type), std::move(contract_type));
}

boost::asio::awaitable<std::string> ManagerExchangeDirectory::position_mode(std::string symbol,
                                                                            std::string contract_type) {
  auto manager = manager_;
  co_return co_await manager->get_position_mode(std::move(symbol), std::move(contract_type));
}

// Returns the manager's text and not the mode that was passed in, so callers should use the answer
// and not assume that it equals their request.
boost::asio::awaitable<std::string> ManagerExchangeDirectory::set_position_mode(std::string symbol, std::string mode,
                                                                                std::string contract_type) {
  auto manager = manager_;
  co_return co_await manager->set_position_mode(std::move(symbol), std::move(mode), std::move(contract_type));
}

boost::asio::awaitable<exchange::Ticker> ManagerExchangeDirectory::perp_ticker(std::string symbol,
                                                                               std::string contract_type) {
  auto manager = manager_;
  co_return co_await manager->get_perp_ticker(std::move(symbol), std::move(contract_type));
}

// Only asks for a quote. Its result is not kept, so a later swap knows nothing of it.
boost::asio::awaitable<exchange::SwapQuote> ManagerExchangeDirectory::swap_quote(exchange::SwapParams params) {
  auto manager = manager_;
  co_return co_await manager->get_swap_quote_by_mint(std::move(params));
}

// Takes the swap parameters again and not a quote, so nothing in this class ties the executed
// price to one quoted earlier.
boost::asio::awaitable<exchange::Order> ManagerExchangeDirectory::swap(exchange::SwapParams params) {
  auto manager = manager_;
  co_return co_await manager->create_swap_by_mint(std::move(params));
}

boost::asio::awaitable<exchange::FundingRateInfo> ManagerExchangeDirectory::funding_rate(std::string symbol,
                                                                                         std::string contract_type) {
  auto manager = manager_;
  co_return co_await manager->get_funding_rate(std::move(symbol), std::move(contract_type));
}

// The limit is forwarded without a range check, here and in the three listings that follow, so
// zero or a negative number reaches the manager too.
boost::asio::awaitable<std::vector<exchange::TrendingToken>> ManagerExchangeDirectory::top_gainers(int limit) {
  auto manager = manager_;
  co_return co_await manager->get_top_gainers(limit);
}

boost::asio::awaitable<std::vector<exchange::TrendingToken>> ManagerExchangeDirectory::top_losers(int limit) {
  auto manager = manager_;
  co_return co_await manager->get_top_losers(limit);
}

boost::asio::awaitable<std::vector<exchange::TrendingToken>> ManagerExchangeDirectory::highest_volume(int limit) {
  auto manager = manager_;
  co_return co_await manager->get_highest_volume(limit);
}

boost::asio::awaitable<std::vector<exchange::DexPair>> ManagerExchangeDirectory::dex_trending_pairs(int limit) {
  auto manager = manager_;
  co_return co_await manager->get_dex_trending_pairs(limit);
}

boost::asio::awaitable<std::vector<std::string>> ManagerExchangeDirectory::perp_markets(std::string contract_type) {
  auto manager = manager_;
  co_return co_await manager->list_perp_markets(std::move(contract_type));
}

// The contract type comes first here and the symbol second, the reverse of most calls above. A
// plain string converts to the optional symbol, so swapped arguments would still compile.
boost::asio::awaitable<std::vector<exchange::PerpOrder>> ManagerExchangeDirectory::perp_open_orders(
    std::string contract_type, std::optional<std::string> symbol) {
  auto manager = manager_;
  co_return co_await manager->get_perp_open_orders(std::move(contract_type), std::move(symbol));
}

// Also takes the contract type first. Both are plain strings, so a call written in the order used
// by funding_rate, symbol then contract type, would compile and ask for the wrong thing.
boost::asio::awaitable<std::vector<exchange::PerpOrder>> ManagerExchangeDirectory::perp_order_history(
    std::string contract_type, std::string symbol, std::optional<int> limit) {
  auto manager = manager_;
  co_return co_await manager->get_perp_order_history(std::move(contract_type), std::move(symbol), limit);
}

}  // namespace zarno::core
