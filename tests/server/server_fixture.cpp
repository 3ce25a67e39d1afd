#include "server/server_fixture.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/error.hpp"
#include "server/rpc_methods.hpp"

namespace zarno::testing {

namespace asio = boost::asio;
using asio::awaitable;

namespace {
awaitable<void> sleep_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

Json session(const std::string& id) {
  return Json{{"thread_id", id}, {"name", "session-" + id.substr(0, 8)}, {"created_at", 1700000000000}, {"message_count", 0}};
}
}  // namespace

awaitable<Json> FakeAgentBackend::list_providers() {
  co_return Json::array({Json{{"name", "anthropic"}}, Json{{"name", "openai"}}, Json{{"name", "openrouter"}}});
}
Json FakeAgentBackend::get_config() { return Json{{"provider", "anthropic"}, {"model", "claude-test"}, {"max_tokens", 4096}}; }
awaitable<Json> FakeAgentBackend::switch_provider(std::string provider, std::string model) {
  if (provider == "nokey") throw Error("No API key configured for nokey");
  co_return Json{{"provider", provider}, {"model", model}, {"max_tokens", 4096}};
}
awaitable<void> FakeAgentBackend::set_api_key(std::string, std::string) { co_return; }
Json FakeAgentBackend::list_sessions() { return Json::array({session("aaaaaaaa-1")}); }
Json FakeAgentBackend::create_session() { return session("bbbbbbbb-2"); }
bool FakeAgentBackend::delete_session(const std::string& id) {
  std::lock_guard lock(mutex);
  deleted.push_back(id);
  return id == "known";
}
void FakeAgentBackend::switch_session(const std::string&) {}
Json FakeAgentBackend::current_session() { return nullptr; }

awaitable<void> FakeAgentBackend::chat_stream(server::ChatTurn turn, server::EventSink sink, CancelSignalPtr cancel) {
  {
    std::lock_guard lock(mutex);
    turns.push_back(turn);
  }
  const std::string& m = turn.message;
  if (m == "hello") {
    sink(Json{{"type", "token"}, {"content", "Hi! "}});
    sink(Json{{"type", "token"}, {"content", "How can I help?"}});
    sink(Json{{"type", "done"},
              {"finalResponse", "Hi! How can I help?"},
              {"tokenUsage", {{"inputTokens", 812}, {"outputTokens", 9}, {"totalTokens", 821}}}});
  } else if (m == "slow") {
    for (int i = 0; i < 100; ++i) {
      if (cancel->cancelled()) {
        ++cancelled_streams;
        throw Error("Aborted");
      }
      sink(Json{{"type", "token"}, {"content", "x"}});
      co_await sleep_ms(20);
    }
    sink(Json{{"type", "done"}, {"finalResponse", "slow"}});
  } else if (m == "tools") {
    sink(Json{{"type", "tool_start"}, {"toolName", "get_ticker"}, {"toolCallId", "run-1"}, {"args", "{}"}});
    sink(Json{{"type", "tool_end"}, {"toolName", "get_ticker"}, {"toolCallId", "run-1"}, {"result", "42"}});
    sink(Json{{"type", "done"}, {"finalResponse", ""}});
  } else if (m == "fail") {
    sink(Json{{"type", "token"}, {"content", "partial"}});
    throw Error("model exploded");
  } else if (m == "pause") {
    co_await sleep_ms(300);
    sink(Json{{"type", "done"}, {"finalResponse", "paused"}});
  } else {
    sink(Json{{"type", "done"}, {"finalResponse", "echo: " + m}});
  }
  ++finished_streams;
}

Json FakeAgentBackend::get_chat_history(const std::string&) { return Json::array(); }
server::SaveHistoryOutcome FakeAgentBackend::save_chat_history(const std::string& id, const Json&, std::int64_t revision) {
  std::lock_guard lock(mutex);
  saves.emplace_back(id, revision);
  return {revision, false};
}
void FakeAgentBackend::resume_trade_approval(const std::string& id, bool approved) {
  std::lock_guard lock(mutex);
  approvals.emplace_back(id, approved);
}
awaitable<void> FakeAgentBackend::close() {
  closed = true;
  co_return;
}

awaitable<Json> FakePortfolioGateway::spot_portfolio() {
  co_return Json{{"total_usd", 600.0}, {"assets", Json::array()}};
}
awaitable<Json> FakePortfolioGateway::perps_portfolio() { throw Error("futures wallet unreachable"); co_return Json(); }
awaitable<Json> FakePortfolioGateway::watchlist(std::vector<std::string> symbols) {
  {
    std::lock_guard lock(mutex);
    watchlist_calls.push_back(symbols);
  }
  if (fail_watchlist) throw Error("exchange down");
  Json tickers = Json::array();
  for (const auto& s : symbols) tickers.push_back(Json{{"symbol", s}, {"last", 1.5}, {"change_24h", 0}, {"volume", 0}});
  co_return Json{{"tickers", tickers}};
}

void ServerFixture::start(AgentState state) {
  if (state == AgentState::running) runtime.set_running(agent);
  if (state == AgentState::failed) runtime.set_failed("No API key configured for provider \"anthropic\"");
  engine = std::make_unique<rpc::RpcEngine>(server::build_method_table(runtime, portfolio));
  server = std::make_unique<server::TcpServer>(io, *engine, runtime);
  server->listen("127.0.0.1", 0);
  port = server->port();
  thread = std::thread([this] { io.run(); });
}

void ServerFixture::TearDown() {
  io.stop();
  if (thread.joinable()) thread.join();
}

std::unique_ptr<LineClient> ServerFixture::connect() { return std::make_unique<LineClient>("127.0.0.1", port); }

Json ServerFixture::call(LineClient& client, const std::string& line) {
  client.send(line + "\n");
  auto answer = client.read_line();
  if (!answer) {
    ADD_FAILURE() << "no answer to " << line;
    return Json();
  }
  return Json::parse(*answer);
}

}  // namespace zarno::testing
