/*
 * Combines balances, positions and tickers from exchanges_ with prices from prices_ into views
 * valued in USD. The spot and perpetual views each gather their holdings first and then ask for
 * prices in one request, which is skipped when there is nothing to price. The total value is built
 * from those two views, awaited one after the other. A coin without a price adds nothing to a
 * total and does not fail the call.
 */
#include "exchange/portfolio_service.hpp"

#include <algorithm>
#include <set>

#include "exchange/exchange_manager.hpp"
#include "exchange/run_all.hpp"

namespace zarno::exchange {

namespace {
std::string network_of(const std::string& exchange) {
  if (exchange == "binance") return "BSC";
  if (exchange == "jupiter") return "SOL";
  std::string up = exchange;
  // The cast to unsigned char is needed because std::toupper is undefined for negative char
  // values.
  for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return up;
}
}  // namespace

boost::asio::awaitable<SpotPortfolio> PortfolioService::get_spot_portfolio() {
  BalanceMap balances = co_await exchanges_.get_all_balances();
  SpotPortfolio out;
  std::vector<std::string> currencies;
  std::set<std::string> seen;
  for (const auto& entry : balances) {
    for (const Balance& b : entry.second) {
      // The negated comparison drops NaN as well as zero and negative totals.
      if (!(b.total > 0)) continue;
      out.assets.push_back(SpotAsset{b.currency, b.total, 0, network_of(entry.first), entry.first});
      // The set keeps the price request free of duplicates, while a coin held on two exchanges
      // still gets two asset rows.
      if (seen.insert(b.currency).second) currencies.push_back(b.currency);
    }
  }
  if (!currencies.empty()) {
    auto prices = co_await prices_.get_prices(currencies);
    for (SpotAsset& a : out.assets) {
      auto it = prices.find(a.symbol);
      // An asset without a price stays in the list with a value of 0.
      a.value_usd = it == prices.end() ? 0 : it->second * a.amount;
      out.total_usd += a.value_usd;
    }
  }
  co_return out;
}

boost::asio::awaitable<PerpsView> PortfolioService::get_perps_positions() {
  std::vector<Position> positions = co_await exchanges_.get_positions();
  PerpsBalances balances = co_await exchanges_.get_perps_balances();
  PerpsView out;
  for (const Position& p : positions) {
    PerpsRow row;
    row.symbol = p.symbol;
    // The contract type is added to the label in capitals, so "usdm" shows as "BTC/USDT:USDT
    // [USDM]".
    if (!p.contract_type.empty()) {
      std::string ct = p.contract_type;
      for (auto& c : ct) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      row.symbol += " [" + ct + "]";
    }
    row.side = p.side;
    row.size = p.size;
    row.entry_price = p.entry_price;
    row.mark_price = p.mark_price;
    row.pnl = p.pnl;
    row.pnl_percent = p.pnl_percent;
    row.leverage = p.leverage;
    out.total_pnl += p.pnl;
    out.positions.push_back(std::move(row));
  }
  out.usdm_total_usd = balances.usdm_total_usd;
  // These totals are counted in coins, so they need prices, unlike the USD figure copied above:
  // 0.5 of a coin at 20,000 adds 10,000.
  if (!balances.coinm_totals.empty()) {
    std::vector<std::string> currencies;
    for (const auto& entry : balances.coinm_totals) currencies.push_back(entry.first);
    auto prices = co_await prices_.get_prices(currencies);
    for (const auto& entry : balances.coinm_totals) {
      auto it = prices.find(entry.first);
      if (it != prices.end()) out.coinm_total_usd += it->second * entry.second;
    }
  }
  co_return out;
}

boost::asio::awaitable<double> PortfolioService::get_total_value() {
  SpotPortfolio spot = co_await get_spot_portfolio();
  PerpsView perps = co_await get_perps_positions();
  // The positions' total_pnl is not a term of this sum.
  co_return spot.total_usd + perps.usdm_total_usd + perps.coinm_total_usd;
}

boost::asio::awaitable<std::vector<MarketTicker>> PortfolioService::get_market_tickers() {
  co_return co_await exchanges_.get_market_tickers();
}

boost::asio::awaitable<Ticker> PortfolioService::get_ticker(std::string symbol) {
  co_return co_await exchanges_.get_ticker(std::move(symbol));
}

// Given symbols, returns their tickers in the order asked. Given none, returns up to ten tickers
// with the highest quote volume.
boost::asio::awaitable<std::vector<WatchlistTicker>> PortfolioService::watchlist(std::vector<std::string> symbols) {
  std::vector<WatchlistTicker> out;
  if (!symbols.empty()) {
    std::vector<std::function<boost::asio::awaitable<Ticker>()>> tasks;
    // The symbol is captured by value because the task may run after the loop variable is gone.
    for (const auto& s : symbols) tasks.push_back([this, s]() { return exchanges_.get_ticker(s); });
    auto outcomes = co_await run_all(std::move(tasks));
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      // A failed lookup or one without a positive price is skipped, so one bad symbol does not
      // lose the others and the result can be shorter than the request. The error and the empty
      // value are tested before the value is read.
      if (outcomes[i].error || !outcomes[i].value || !(outcomes[i].value->last > 0)) continue;
      const Ticker& t = *outcomes[i].value;
      // Pairs results with symbols by index, so this relies on run_all returning outcomes in task
      // order.
      out.push_back(WatchlistTicker{symbols[i], t.last, t.change_24h, t.volume});
    }
    co_return out;
  }
  std::vector<MarketTicker> all = co_await exchanges_.get_market_tickers();
  std::vector<MarketTicker> priced;
  for (auto& t : all)
    if (t.last > 0) priced.push_back(std::move(t));
  // Stable, so tickers with equal volume keep the order in which they arrived.
  std::stable_sort(priced.begin(), priced.end(),
                   [](const MarketTicker& a, const MarketTicker& b) { return a.quote_volume > b.quote_volume; });
  for (std::size_t i = 0; i < priced.size() && i < 10; ++i)
    out.push_back(WatchlistTicker{priced[i].symbol, priced[i].last, priced[i].change_24h, priced[i].quote_volume});
  co_return out;
}

}  // namespace zarno::exchange
