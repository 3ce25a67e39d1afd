/*
 * Gives prices and contract sizes for valuing held orders. Each lookup first has active() confirm
 * that the exchange it needs is the active one, then awaits a single figure from that adapter and
 * throws unless the figure is above 0.
 */
#include "core/order_valuation_adapter.hpp"

#include "common/error.hpp"
#include "common/text.hpp"

namespace zarno::core {

namespace asio = boost::asio;

exchange::ExchangeAdapter& ExchangeOrderValuation::active(const char* name) const {
  // With another exchange active a held order fails its guard after
  // approval; no exchange is asked anything on its behalf before that.
  const std::string active = to_lower_ascii(manager_->get_active_exchange_name());
  // The name is compared with a lower-cased one, so callers must pass it in lower case, as
  // "binance" and "jupiter" are.
  if (active != name) {
    throw Error("The active exchange is '" + active + "', so nothing is valued at " + std::string(name));
  }
  exchange::ExchangeAdapter* adapter = manager_->adapter(name);
  if (!adapter) throw Error(std::string(name) + " is not configured");
  return *adapter;
}

asio::awaitable<double> ExchangeOrderValuation::spot_last_price(std::string symbol) {
  // This copy in the coroutine frame keeps the manager alive while the fetch is suspended, even if
  // this object goes away meanwhile. The other lookups do the same.
  auto manager = manager_;
  exchange::Ticker ticker = co_await active("binance").fetch_ticker(symbol);
  // Written as a negated comparison so that NaN is refused too; ticker.last <= 0 would let it
  // through.
  if (!(ticker.last > 0)) throw Error("No last price for " + symbol);
  co_return ticker.last;
}

asio::awaitable<double> ExchangeOrderValuation::mark_price(std::string symbol, std::string contract_type) {
  auto manager = manager_;
  exchange::FundingRateInfo index = co_await active("binance").fetch_funding_rate(symbol, contract_type);
  if (!(index.mark_price > 0)) throw Error("No mark price for " + symbol);
  co_return index.mark_price;
}

asio::awaitable<double> ExchangeOrderValuation::contract_size_usd(std::string symbol) {
  auto manager = manager_;
  const double size = co_await active("binance").perp_contract_size(symbol, "coinm");
  if (!(size > 0)) throw Error("No contract size for " + symbol);
  co_return size;
}

asio::awaitable<double> ExchangeOrderValuation::token_usd_price(std::string token) {
  auto manager = manager_;
  exchange::Ticker ticker = co_await active("jupiter").fetch_ticker(token);
  if (!(ticker.last > 0)) throw Error("No dollar price for " + token);
  co_return ticker.last;
}

}  // namespace zarno::core
