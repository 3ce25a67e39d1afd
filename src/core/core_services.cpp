#include "core/core_services.hpp"

#include "server/rpc_methods.hpp"

namespace zarno::core {

CoreServices build_core_services(boost::asio::io_context&, const CoreConfig&) {
  CoreServices s;
  // No exchange adapters are built in yet: portfolio calls answer with the
  // missing-layer error and the watchlist is empty.
  s.portfolio = std::make_shared<server::MissingPortfolioGateway>();
  // The agent service is not built in yet: the runtime stays in its starting
  // state and agent methods answer "Agent unavailable".
  s.runtime = std::make_shared<server::AgentRuntime>();
  return s;
}

}  // namespace zarno::core
