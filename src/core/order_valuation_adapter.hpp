#pragma once
// Market facts for valuing held orders, read from the exchange that will
// carry them out: Binance for spot and perpetual orders (while Binance is the
// active exchange; held orders go to it), Jupiter for swaps (while Jupiter is
// active). With another exchange active a lookup fails without asking
// anyone, and the order has no dollar value (refused where a spending limit
// needs one).
#include <memory>

#include "agent/approval/order_valuation.hpp"
#include "exchange/exchange_manager.hpp"

namespace zarno::core {

class ExchangeOrderValuation final : public agent::OrderValuation {
 public:
  explicit ExchangeOrderValuation(std::shared_ptr<exchange::ExchangeManager> manager) : manager_(std::move(manager)) {}

  // The ticker's last price; fails when it is not above 0.
  boost::asio::awaitable<double> spot_last_price(std::string symbol) override;
  // The mark price of the premium index; fails when it is not above 0.
  boost::asio::awaitable<double> mark_price(std::string symbol, std::string contract_type) override;
  // The contract size the COIN-M market list gives.
  boost::asio::awaitable<double> contract_size_usd(std::string symbol) override;
  // Jupiter's dollar price of the token (its ticker without a quote).
  boost::asio::awaitable<double> token_usd_price(std::string token) override;

 private:
  exchange::ExchangeAdapter& active(const char* name) const;
  std::shared_ptr<exchange::ExchangeManager> manager_;
};

}  // namespace zarno::core
