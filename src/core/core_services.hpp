#pragma once
// The composition root of the core service: creates the exchange layer, the
// price and portfolio services and the agent runtime, and starts the agent
// service in the background. New services are wired here, never in server/.
#include <boost/asio/io_context.hpp>
#include <memory>

#include "core/core_config.hpp"
#include "server/agent_runtime.hpp"
#include "server/portfolio_gateway.hpp"

namespace zarno::core {

struct CoreServices {
  std::shared_ptr<server::PortfolioGateway> portfolio;
  std::shared_ptr<server::AgentRuntime> runtime;
};

CoreServices build_core_services(boost::asio::io_context& io, const CoreConfig& config);

}  // namespace zarno::core
