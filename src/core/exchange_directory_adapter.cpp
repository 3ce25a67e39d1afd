#include "core/exchange_directory_adapter.hpp"

#include "common/error.hpp"

namespace zarno::core {

ManagerExchangeDirectory::ManagerExchangeDirectory(std::shared_ptr<exchange::ExchangeManager> manager)
    : manager_(std::move(manager)) {
  if (!manager_) throw Error("The exchange directory needs the exchange manager");
}

std::vector<std::string> ManagerExchangeDirectory::list_exchanges() const { return manager_->list_exchanges(); }

std::string ManagerExchangeDirectory::active_exchange() const { return manager_->get_active_exchange_name(); }

boost::asio::awaitable<void> ManagerExchangeDirectory::switch_exchange(std::string name) {
  // Keeps the manager alive for the whole switch even if the directory goes.
  auto manager = manager_;
  co_await manager->set_active_exchange(std::move(name));
}

boost::asio::awaitable<exchange::Ticker> ManagerExchangeDirectory::ticker(std::string symbol) {
  auto manager = manager_;
  co_return co_await manager->get_ticker(std::move(symbol));
}

boost::asio::awaitable<std::vector<exchange::Candle>> ManagerExchangeDirectory::chart(
    std::string symbol, std::string timeframe, int limit, std::optional<std::string> contract_type) {
  auto manager = manager_;
  co_return co_await manager->get_chart(std::move(symbol), std::move(timeframe), limit, std::move(contract_type));
}

boost::asio::awaitable<exchange::HealthMap> ManagerExchangeDirectory::health() {
  auto manager = manager_;
  co_return co_await manager->get_health();
}

exchange::ExchangeAdapter& ManagerExchangeDirectory::active_adapter() const {
  exchange::ExchangeAdapter* adapter = manager_->get_active_exchange();
  if (!adapter) throw Error("No active exchange (" + manager_->get_active_exchange_name() + " is not configured)");
  return *adapter;
}

boost::asio::awaitable<exchange::Order> ManagerExchangeDirectory::create_order(std::string symbol, std::string type,
                                                                               std::string side, double amount,
                                                                               std::optional<double> price) {
  auto manager = manager_;
  exchange::ExchangeAdapter& adapter = active_adapter();
  co_return co_await adapter.create_order(std::move(symbol), std::move(type), std::move(side), amount, price);
}

boost::asio::awaitable<bool> ManagerExchangeDirectory::cancel_order(std::string order_id, std::string symbol) {
  auto manager = manager_;
  exchange::ExchangeAdapter& adapter = active_adapter();
  co_return co_await adapter.cancel_order(std::move(order_id), std::move(symbol));
}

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

boost::asio::awaitable<int> ManagerExchangeDirectory::cancel_all_orders(std::string symbol) {
  auto manager = manager_;
  co_return co_await manager->cancel_all_orders(std::move(symbol));
}

boost::asio::awaitable<std::vector<exchange::Order>> ManagerExchangeDirectory::order_history(std::string symbol,
                                                                                           std::optional<int> limit) {
  auto manager = manager_;
  co_return co_await manager->get_order_history(std::move(symbol), limit);
}

}  // namespace zarno::core
