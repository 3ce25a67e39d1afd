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

}  // namespace zarno::core
