#pragma once
// The method table of the protocol, in registration order, bound to the
// agent runtime and the portfolio gateway. Every method is bound with a
// parameter record (rpc_params.hpp) and a result record (src/wire);
// agent.chatStream is a streaming method whose collected form answers in
// batches.
#include "server/agent_runtime.hpp"
#include "server/portfolio_gateway.hpp"
#include "server/rpc_engine.hpp"

namespace zarno::server {

rpc::MethodTable build_method_table(AgentRuntime& runtime, PortfolioGateway& portfolio);

// The gateway used while no exchange layer is wired in.
class MissingPortfolioGateway final : public PortfolioGateway {
 public:
  boost::asio::awaitable<wire::PortfolioResponse> spot_portfolio() override;
  boost::asio::awaitable<wire::PerpsResponse> perps_portfolio() override;
  boost::asio::awaitable<wire::WatchlistResponse> watchlist(std::vector<std::string> symbols) override;
};

}  // namespace zarno::server
