#pragma once
// The method table of the protocol, in registration order, bound to the
// agent runtime and the portfolio gateway.
#include <optional>

#include "server/agent_runtime.hpp"
#include "server/portfolio_gateway.hpp"
#include "server/rpc_engine.hpp"

namespace zarno::server {

rpc::MethodTable build_method_table(AgentRuntime& runtime, PortfolioGateway& portfolio);

// The parameter object of agent.chatStream: the first element of an array,
// the object itself, or nothing.
const Json* chat_stream_params(const rpc::Request& request);
const Json* chat_stream_params(const Json& params);

// Reads a chat turn from its parameter object. Throws rpc::RpcError -32602
// for an empty message and zarno::Error (kind "TypeError") for members of the
// wrong JSON type.
ChatTurn read_chat_turn(const Json* params);

// True when the `message` member is present and not a string: the streaming
// writer then hands the line to the engine, whose collected form answers.
bool chat_message_has_wrong_type(const Json* params);

// The gateway used while no exchange layer is wired in.
class MissingPortfolioGateway final : public PortfolioGateway {
 public:
  boost::asio::awaitable<Json> spot_portfolio() override;
  boost::asio::awaitable<Json> perps_portfolio() override;
  boost::asio::awaitable<Json> watchlist(std::vector<std::string> symbols) override;
};

}  // namespace zarno::server
