#pragma once
// Runs a real TcpServer on a loopback port in a background thread, with a
// scripted agent backend and portfolio gateway.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <mutex>
#include <thread>

#include "server/agent_runtime.hpp"
#include "server/portfolio_gateway.hpp"
#include "server/rpc_engine.hpp"
#include "server/tcp_server.hpp"
#include "support/line_client.hpp"

namespace zarno::testing {

// The status request, the one call a test needs when any answer will do.
inline constexpr const char* kStatus = R"({"jsonrpc":"2.0","id":1,"method":"agent.status"})";

// Scripted by the message text of a turn:
//   "hello"  two tokens, then done with usage
//   "slow"   a token every 20 ms for 2 s, stopping when cancelled
//   "tools"  a tool start/end pair, then done
//   "fail"   one token, then a failure
//   "pause"  nothing for 300 ms, then done
class FakeAgentBackend final : public server::AgentBackend {
 public:
  server::AgentStatusInfo status() override { return {"claude-test", "anthropic", 42, {}}; }
  boost::asio::awaitable<std::vector<wire::ProviderInfo>> list_providers() override;
  wire::LlmConfigResponse get_config() override;
  boost::asio::awaitable<wire::LlmConfigResponse> switch_provider(std::string provider, std::string model) override;
  boost::asio::awaitable<void> set_api_key(std::string provider, std::string api_key) override;
  std::vector<wire::SessionInfo> list_sessions() override;
  wire::SessionInfo create_session() override;
  bool delete_session(const std::string& thread_id) override;
  void switch_session(const std::string& thread_id) override;
  std::optional<wire::SessionInfo> current_session() override;
  boost::asio::awaitable<void> chat_stream(server::ChatTurn turn, server::EventSink sink,
                                           CancelSignalPtr cancel) override;
  Json get_chat_history(const std::string& thread_id) override;
  server::SaveHistoryOutcome save_chat_history(const std::string& thread_id, const Json& messages,
                                               std::int64_t revision) override;
  void resume_trade_approval(const std::string& approval_id, bool approved) override;
  boost::asio::awaitable<void> close() override;

  // Observations, readable from the test thread.
  std::mutex mutex;
  std::vector<server::ChatTurn> turns;
  std::vector<std::pair<std::string, bool>> approvals;
  std::vector<std::pair<std::string, std::int64_t>> saves;
  std::vector<std::string> deleted;
  std::atomic<int> cancelled_streams{0};
  std::atomic<int> finished_streams{0};
  std::atomic<bool> closed{false};
};

class FakePortfolioGateway final : public server::PortfolioGateway {
 public:
  boost::asio::awaitable<wire::PortfolioResponse> spot_portfolio() override;
  boost::asio::awaitable<wire::PerpsResponse> perps_portfolio() override;
  boost::asio::awaitable<wire::WatchlistResponse> watchlist(std::vector<std::string> symbols) override;

  std::mutex mutex;
  std::vector<std::vector<std::string>> watchlist_calls;
  std::atomic<bool> fail_watchlist{false};
};

class ServerFixture : public ::testing::Test {
 protected:
  enum class AgentState { running, starting, failed };

  void start(AgentState state = AgentState::running, server::ListenerLimits limits = {});
  void TearDown() override;
  std::unique_ptr<LineClient> connect();
  // Sends one line and returns the parsed answer line.
  Json call(LineClient& client, const std::string& line);

  boost::asio::io_context io{1};
  std::shared_ptr<FakeAgentBackend> agent = std::make_shared<FakeAgentBackend>();
  FakePortfolioGateway portfolio;
  server::AgentRuntime runtime;
  std::unique_ptr<rpc::RpcEngine> engine;
  std::unique_ptr<server::TcpServer> server;
  std::thread thread;
  int port = 0;
};

}  // namespace zarno::testing
