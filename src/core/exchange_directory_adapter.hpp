#pragma once
// The exchange manager seen through the tools' exchange directory: the
// listing, the active exchange's name, switching (which connects the adapter
// first when needed and fails with the manager's own message), and the active
// exchange's ticker and candles and every exchange's health, as the manager
// gives them.
#include <memory>

#include "exchange/exchange_manager.hpp"
#include "tools/exchange_directory.hpp"

namespace zarno::core {

class ManagerExchangeDirectory final : public tools::ExchangeDirectory {
 public:
  explicit ManagerExchangeDirectory(std::shared_ptr<exchange::ExchangeManager> manager);

  std::vector<std::string> list_exchanges() const override;
  std::string active_exchange() const override;
  boost::asio::awaitable<void> switch_exchange(std::string name) override;
  boost::asio::awaitable<exchange::Ticker> ticker(std::string symbol) override;
  boost::asio::awaitable<std::vector<exchange::Candle>> chart(std::string symbol, std::string timeframe, int limit,
                                                              std::optional<std::string> contract_type) override;
  boost::asio::awaitable<exchange::HealthMap> health() override;

 private:
  std::shared_ptr<exchange::ExchangeManager> manager_;
};

}  // namespace zarno::core
