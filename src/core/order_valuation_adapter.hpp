#pragma once
// Market facts for held orders, read from the Binance adapter while Binance
// is the active exchange (held spot and perpetual orders go to it); with
// another exchange active every lookup fails without asking Binance, and the
// request goes out without the facts.
#include <memory>

#include "agent/approval/order_valuation.hpp"
#include "exchange/exchange_manager.hpp"

namespace zarno::core {

class BinanceOrderValuation final : public agent::OrderValuation {
 public:
  explicit BinanceOrderValuation(std::shared_ptr<exchange::ExchangeManager> manager) : manager_(std::move(manager)) {}

  // The ticker's last price; fails when it is not above 0.
  boost::asio::awaitable<double> spot_last_price(std::string symbol) override;
  // The mark price of the premium index; fails when it is not above 0.
  boost::asio::awaitable<double> mark_price(std::string symbol, std::string contract_type) override;
  boost::asio::awaitable<double> current_leverage(std::string symbol, std::string contract_type) override;

 private:
  exchange::ExchangeAdapter& binance() const;
  std::shared_ptr<exchange::ExchangeManager> manager_;
};

}  // namespace zarno::core
