/*
 * Supplies scripted agent and portfolio answers and brings a server up and down around them.
 * ServerFixture::start builds the method table over the runtime and the gateway, passes it through
 * the engine to the server, and runs the event loop on one background thread. Calls reach the
 * fakes on that thread, and those whose arguments matter are recorded under a mutex for the test
 * thread to check. start must precede connect, because it sets the port, and TearDown ends the
 * loop before the members it uses are destroyed.
 */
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
// Suspends only the calling coroutine. A blocking sleep would stall the single loop thread, and
// with it every other connection.
awaitable<void> sleep_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

wire::SessionInfo session(const std::string& id) {
  wire::SessionInfo s;
  s.thread_id = id;
  // The name uses the first eight characters of the id: "aaaaaaaa-1" becomes "session-aaaaaaaa".
  s.name = "session-" + id.substr(0, 8);
  s.created_at = 1700000000000;
  return s;
}

wire::ProviderInfo provider(const std::string& name) {
  wire::ProviderInfo p;
  p.name = name;
  p.display_name = name;
  return p;
}

using wire::stream::Done;
using wire::stream::Token;
using wire::stream::ToolEnd;
using wire::stream::ToolStart;
}  // namespace

awaitable<std::vector<wire::ProviderInfo>> FakeAgentBackend::list_providers() {
  std::vector<wire::ProviderInfo> out{provider("anthropic"), provider("openai"), provider("openrouter")};
  co_return out;
}
wire::LlmConfigResponse FakeAgentBackend::get_config() { return {"anthropic", "claude-test", 4096}; }
awaitable<wire::LlmConfigResponse> FakeAgentBackend::switch_provider(std::string provider, std::string model) {
  // Thrown inside a coroutine, so the error reaches whoever awaits the result.
  if (provider == "nokey") throw Error("No API key configured for nokey");
  wire::LlmConfigResponse config{provider, model, 4096};
  co_return config;
}
awaitable<void> FakeAgentBackend::set_api_key(std::string, std::string) { co_return; }
std::vector<wire::SessionInfo> FakeAgentBackend::list_sessions() { return {session("aaaaaaaa-1")}; }
wire::SessionInfo FakeAgentBackend::create_session() { return session("bbbbbbbb-2"); }
bool FakeAgentBackend::delete_session(const std::string& id) {
  std::lock_guard lock(mutex);
  deleted.push_back(id);
  return id == "known";
}
void FakeAgentBackend::switch_session(const std::string&) {}
std::optional<wire::SessionInfo> FakeAgentBackend::current_session() { return std::nullopt; }

awaitable<void> FakeAgentBackend::chat_stream(server::ChatTurn turn, server::EventSink sink, CancelSignalPtr cancel) {
  {
    // The lock ends with this block, before any co_await. Held across a suspension, it would keep
    // the test thread waiting for the length of the turn.
    std::lock_guard lock(mutex);
    turns.push_back(turn);
  }
  const std::string& m = turn.message;
  // The match is exact, including case: "Hello" falls through to the echo branch.
  if (m == "hello") {
    sink(Token{"Hi! "});
    sink(Token{"How can I help?"});
    sink(Done{"Hi! How can I help?", wire::TokenUsage{812, 9, 821}});
  } else if (m == "slow") {
    for (int i = 0; i < 100; ++i) {
      // Checked before each token, so a cancelled turn ends within about one 20 ms pause.
      if (cancel->cancelled()) {
        ++cancelled_streams;
        throw Error("Aborted");
      }
      sink(Token{"x"});
      co_await sleep_ms(20);
    }
    sink(Done{"slow", std::nullopt});
  } else if (m == "tools") {
    sink(ToolStart{"get_ticker", "run-1", "{}"});
    sink(ToolEnd{"get_ticker", "run-1", "42"});
    sink(Done{"", std::nullopt});
  } else if (m == "fail") {
    sink(Token{"partial"});
    throw Error("model exploded");
  } else if (m == "pause") {
    co_await sleep_ms(300);
    sink(Done{"paused", std::nullopt});
  } else {
    sink(Done{"echo: " + m, std::nullopt});
  }
  // Reached only by turns that did not throw, so failed and cancelled ones are not counted.
  ++finished_streams;
}

Json FakeAgentBackend::get_chat_history(const std::string&) { return Json::array(); }
server::SaveHistoryOutcome FakeAgentBackend::save_chat_history(const std::string& id, const Json&, std::int64_t revision) {
  std::lock_guard lock(mutex);
  saves.emplace_back(id, revision);
  // Hands the revision back unchanged and never reports a save as stale.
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

awaitable<wire::PortfolioResponse> FakePortfolioGateway::spot_portfolio() {
  wire::PortfolioResponse out;
  out.total_usd = 600.0;
  co_return out;
}
awaitable<wire::PerpsResponse> FakePortfolioGateway::perps_portfolio() {
  throw Error("futures wallet unreachable");
  // Never reached, but the co_return makes this function a coroutine, so the throw above surfaces
  // on await like a real failure and not at the call.
  co_return wire::PerpsResponse{};
}
awaitable<wire::WatchlistResponse> FakePortfolioGateway::watchlist(std::vector<std::string> symbols) {
  {
    std::lock_guard lock(mutex);
    // Recorded before the failure check, so failing calls show up as well.
    watchlist_calls.push_back(symbols);
  }
  if (fail_watchlist) throw Error("exchange down");
  wire::WatchlistResponse out;
  for (const auto& s : symbols) out.tickers.push_back(wire::WatchlistTicker{s, 1.5, 0, 0});
  co_return out;
}

// With AgentState::starting neither branch runs, and the runtime stays as constructed, without an
// agent.
void ServerFixture::start(AgentState state, server::ListenerLimits limits) {
  if (state == AgentState::running) runtime.set_running(agent);
  if (state == AgentState::failed) runtime.set_failed("No API key configured for provider \"anthropic\"");
  engine = std::make_unique<rpc::RpcEngine>(server::build_method_table(runtime, portfolio));
  server = std::make_unique<server::TcpServer>(io, *engine, std::move(limits));
  // Port 0 lets the system pick a free port, so the number is known only after listen.
  server->listen("127.0.0.1", 0);
  port = server->port();
  // Started last, so everything above is in place before the loop touches it.
  thread = std::thread([this] { io.run(); });
}

void ServerFixture::TearDown() {
  io.stop();
  // A test that never called start has no thread to join; for the others the join is required,
  // since destroying a joinable std::thread ends the process.
  if (thread.joinable()) thread.join();
}

std::unique_ptr<LineClient> ServerFixture::connect() { return std::make_unique<LineClient>("127.0.0.1", port); }

Json ServerFixture::call(LineClient& client, const std::string& line) {
  client.send(line + "\n");
  auto answer = client.read_line();
  if (!answer) {
    // Records the failure without throwing; the caller goes on with a null Json.
    ADD_FAILURE() << "no answer to " << line;
    return Json();
  }
  return Json::parse(*answer);
}

}  // namespace zarno::testing
