#pragma once
// The composition root of the core service: creates the exchange layer, the
// price and portfolio services and the agent runtime, and starts the agent
// service in the background. New services are wired here, never in server/.
#include <boost/asio/io_context.hpp>
#include <memory>

#include "core/core_config.hpp"
#include "exchange/exchange_manager.hpp"
#include "exchange/order_audit.hpp"
#include "exchange/portfolio_service.hpp"
#include "exchange/price_service.hpp"
#include "net/http_client.hpp"
#include "server/agent_runtime.hpp"
#include "server/portfolio_gateway.hpp"

namespace zarno::core {

// Members are destroyed in reverse order: users of the HTTP client first.
struct CoreServices {
  std::shared_ptr<net::HttpClient> http;  // every outside-service call of the process
  // The order audit log (~/.zarno/logs/orders.jsonl): the Binance adapter
  // records the orders it sends; the agent service records approvals in it.
  std::shared_ptr<exchange::OrderAudit> order_audit;
  std::shared_ptr<exchange::ExchangeManager> exchanges;
  std::shared_ptr<exchange::PriceService> prices;
  std::shared_ptr<exchange::PortfolioService> portfolio_service;
  std::shared_ptr<server::PortfolioGateway> portfolio;
  std::shared_ptr<server::AgentRuntime> runtime;
};

// Creates the services and starts the exchange warm-up on `io` without
// waiting for it.
CoreServices build_core_services(boost::asio::io_context& io, const CoreConfig& config);

// The portfolio service as the protocol's records.
class ExchangePortfolioGateway final : public server::PortfolioGateway {
 public:
  ExchangePortfolioGateway(boost::asio::io_context& io, exchange::ExchangeManager& exchanges,
                           exchange::PortfolioService& portfolio)
      : io_(io), exchanges_(exchanges), portfolio_(portfolio) {}
  boost::asio::awaitable<wire::PortfolioResponse> spot_portfolio() override;
  boost::asio::awaitable<wire::PerpsResponse> perps_portfolio() override;
  boost::asio::awaitable<wire::WatchlistResponse> watchlist(std::vector<std::string> symbols) override;
  void close() override;

 private:
  boost::asio::io_context& io_;
  exchange::ExchangeManager& exchanges_;
  exchange::PortfolioService& portfolio_;
};

}  // namespace zarno::core
