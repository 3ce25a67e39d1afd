#include "core/order_valuation_adapter.hpp"

#include "common/error.hpp"
#include "common/text.hpp"

namespace zarno::core {

namespace asio = boost::asio;

exchange::ExchangeAdapter& BinanceOrderValuation::binance() const {
  // With another exchange active a held Binance order fails its guard after
  // approval; Binance is not asked anything on its behalf before that.
  const std::string active = to_lower_ascii(manager_->get_active_exchange_name());
  if (active != "binance") throw Error("The active exchange is '" + active + "', so nothing is valued at Binance");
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
