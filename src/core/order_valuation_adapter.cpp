#include "core/order_valuation_adapter.hpp"

#include "common/error.hpp"

namespace zarno::core {

namespace asio = boost::asio;

exchange::ExchangeAdapter& BinanceOrderValuation::binance() const {
  exchange::ExchangeAdapter* adapter = manager_->adapter("binance");
  if (!adapter) throw Error("Binance is not configured");
  return *adapter;
}

asio::awaitable<double> BinanceOrderValuation::spot_last_price(std::string symbol) {
  auto manager = manager_;
  exchange::Ticker ticker = co_await binance().fetch_ticker(symbol);
  if (!(ticker.last > 0)) throw Error("No last price for " + symbol);
  co_return ticker.last;
}

asio::awaitable<double> BinanceOrderValuation::mark_price(std::string symbol, std::string contract_type) {
  auto manager = manager_;
  exchange::FundingRateInfo index = co_await binance().fetch_funding_rate(symbol, contract_type);
  if (!(index.mark_price > 0)) throw Error("No mark price for " + symbol);
  co_return index.mark_price;
}

asio::awaitable<double> BinanceOrderValuation::current_leverage(std::string symbol, std::string contract_type) {
  auto manager = manager_;
  exchange::LeverageInfo info = co_await binance().get_leverage(symbol, contract_type);
  co_return static_cast<double>(info.leverage);
}

}  // namespace zarno::core
