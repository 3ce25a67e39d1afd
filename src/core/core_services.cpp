#include "core/core_services.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/error.hpp"
#include "common/logger.hpp"

namespace zarno::core {

namespace asio = boost::asio;

CoreServices build_core_services(asio::io_context& io, const CoreConfig&) {
  CoreServices s;
  s.http = std::make_shared<net::HttpClient>(io);
  // The manager reads the exchange settings from the environment itself. The
  // Jupiter adapter is not built in yet: with Solana settings it says so.
  s.exchanges = std::shared_ptr<exchange::ExchangeManager>(exchange::ExchangeManager::from_env(*s.http));
  s.prices = std::make_shared<exchange::PriceService>(*s.http);
  s.portfolio_service = std::make_shared<exchange::PortfolioService>(*s.exchanges, *s.prices);
  s.portfolio = std::make_shared<ExchangePortfolioGateway>(io, *s.exchanges, *s.portfolio_service);
  // The agent service is not built in yet: the runtime stays in its starting
  // state and agent methods answer "Agent unavailable".
  s.runtime = std::make_shared<server::AgentRuntime>();

  auto exchanges = s.exchanges;
  asio::co_spawn(
      io, [exchanges]() -> asio::awaitable<void> { co_await exchanges->warmup_all(); },
      [](std::exception_ptr e) {
        if (e) root_logger().error("Exchange warm-up failed", Json{{"error", failure_text(e)}});
      });
  return s;
}

asio::awaitable<Json> ExchangePortfolioGateway::spot_portfolio() {
  exchange::SpotPortfolio spot = co_await portfolio_.get_spot_portfolio();
  Json assets = Json::array();
  for (const auto& a : spot.assets) {
    Json row = Json::object();
    row["symbol"] = a.symbol;
    row["amount"] = a.amount;
    row["value_usd"] = a.value_usd;
    row["network"] = a.network;
    row["exchange"] = a.exchange;
    row["change_24h"] = nullptr;
    assets.push_back(std::move(row));
  }
  Json out = Json::object();
  out["total_usd"] = spot.total_usd;
  out["assets"] = std::move(assets);
  co_return out;
}

asio::awaitable<Json> ExchangePortfolioGateway::perps_portfolio() {
  exchange::PerpsView view = co_await portfolio_.get_perps_positions();
  Json positions = Json::array();
  for (const auto& p : view.positions) {
    Json row = Json::object();
    row["symbol"] = p.symbol;
    row["side"] = p.side;
    row["size"] = p.size;
    row["entry_price"] = p.entry_price;
    row["mark_price"] = p.mark_price;
    row["pnl"] = p.pnl;
    row["pnl_percent"] = p.pnl_percent;
    row["leverage"] = p.leverage;
    row["exchange"] = p.exchange;
    positions.push_back(std::move(row));
  }
  Json out = Json::object();
  out["positions"] = std::move(positions);
  out["total_pnl"] = view.total_pnl;
  out["usdm_total_usd"] = view.usdm_total_usd;
  out["coinm_total_usd"] = view.coinm_total_usd;
  co_return out;
}

asio::awaitable<Json> ExchangePortfolioGateway::watchlist(std::vector<std::string> symbols) {
  auto tickers = co_await portfolio_.watchlist(std::move(symbols));
  Json rows = Json::array();
  for (const auto& t : tickers) {
    Json row = Json::object();
    row["symbol"] = t.symbol;
    row["last"] = t.last;
    row["change_24h"] = t.change_24h;
    row["volume"] = t.volume;
    rows.push_back(std::move(row));
  }
  Json out = Json::object();
  out["tickers"] = std::move(rows);
  co_return out;
}

void ExchangePortfolioGateway::close() {
  exchange::ExchangeManager* exchanges = &exchanges_;
  asio::co_spawn(io_, [exchanges]() -> asio::awaitable<void> { co_await exchanges->close_all(); }, asio::detached);
}

}  // namespace zarno::core
