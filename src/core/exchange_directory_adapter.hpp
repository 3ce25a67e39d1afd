#pragma once
// The exchange manager seen through the tools' exchange directory: the
// listing, the active exchange's name, and switching (which connects the
// adapter first when needed and fails with the manager's own message).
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

 private:
  std::shared_ptr<exchange::ExchangeManager> manager_;
};

}  // namespace zarno::core
