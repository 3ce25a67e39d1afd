// agent.status round trips on one loopback connection, interleaved with
// round trips of a minimal Asio echo server, so both are measured under the
// same conditions in the same run. Counters: microseconds per round trip of
// each and their ratio (goal: status within 2x of echo).
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <thread>

#include "echo_server.hpp"
#include "server/agent_runtime.hpp"
#include "server/rpc_methods.hpp"
#include "server/tcp_server.hpp"
#include "support/line_client.hpp"

namespace {

using namespace zarno;
using Clock = std::chrono::steady_clock;

struct Servers {
  boost::asio::io_context io{1};
  server::AgentRuntime runtime;
  server::MissingPortfolioGateway portfolio;
  rpc::RpcEngine engine{server::build_method_table(runtime, portfolio)};
  server::TcpServer core{io, engine};
  std::uint16_t echo_port = 0;
  std::thread thread;

  Servers() {
    core.listen("127.0.0.1", 0);
    echo_port = bench::start_echo_server(io, 0);
    thread = std::thread([this] { io.run(); });
  }
  ~Servers() {
    io.stop();
    thread.join();
  }
};

void BM_StatusVersusEchoRoundTrip(benchmark::State& state) {
  Servers servers;
  testing::LineClient core("127.0.0.1", servers.core.port());
  testing::LineClient echo("127.0.0.1", servers.echo_port);
  const std::string status = R"({"jsonrpc":"2.0","id":1,"method":"agent.status"})"
                             "\n";
  double core_ns = 0, echo_ns = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    echo.send(status);
    auto e = echo.read_line();
    auto t1 = Clock::now();
    core.send(status);
    auto c = core.read_line();
    auto t2 = Clock::now();
    if (!e || !c) {
      state.SkipWithError("no answer");
      break;
    }
    echo_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    core_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  double n = static_cast<double>(state.iterations());
  state.counters["echo_us"] = echo_ns / n / 1000.0;
  state.counters["status_us"] = core_ns / n / 1000.0;
  state.counters["status_per_s"] = n / (core_ns / 1e9);
  state.counters["status_over_echo"] = core_ns / echo_ns;
}
BENCHMARK(BM_StatusVersusEchoRoundTrip)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
