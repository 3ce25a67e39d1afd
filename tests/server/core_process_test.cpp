// The zarno-core program as a whole: start-up, banner, log file, .env,
// listener failure and shutdown on SIGINT.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "common/json.hpp"
#include "support/child_process.hpp"
#include "support/line_client.hpp"
#include "support/loopback.hpp"
#include "server/core_run.hpp"

namespace zarno::testing {
namespace {

using namespace std::chrono_literals;

TEST(CoreProcess, StartsServesAndStopsOnSigintWithStatusZero) {
  CoreRun run;
  // An ofstream creates no folders, so the test makes them itself to have an old log in place
  // before the start.
  std::filesystem::create_directories(run.home + "/.zarno/logs");
  { std::ofstream(run.log_path()) << "{\"msg\":\"left over from an earlier run\"}\n"; }

  ChildProcess core(run.options());
  ASSERT_TRUE(wait_for_port("127.0.0.1", run.port, 5000ms));
  LineClient client("127.0.0.1", run.port);
  // The three requests travel in one send, each ended by its own line feed, so the core has to
  // split them.
  client.send(R"({"jsonrpc":"2.0","id":1,"method":"agent.status"})"
              "\n"
              R"({"jsonrpc":"2.0","id":2,"method":"portfolio.getSpot"})"
              "\n"
              R"({"jsonrpc":"2.0","id":3,"method":"market.getWatchlist","params":{"symbols":["BTC/USDT"]}})"
              "\n");
  // Keyed by id, because the answers need not arrive in the order of the requests: the spot answer
  // may take much longer than the others.
  std::map<int, Json> answers;
  for (int i = 0; i < 3; ++i) {
    auto line = client.read_line(15000ms);  // the spot answer waits for the market loads' retries
    ASSERT_TRUE(line);
    Json j = Json::parse(*line);
    answers[j["id"].get<int>()] = j;
  }
  EXPECT_EQ(answers[1]["result"]["connected"], false);
  // Without any model key the agent service cannot start; the reason is kept.
  EXPECT_EQ(answers[1]["result"]["init_error"],
            "No API key found for Anthropic. Set ANTHROPIC_API_KEY or use agent.setApiKey");
  EXPECT_EQ(answers[2]["error"]["code"], -32000);
  // The match stops after "binance: " and leaves the cause of the failed connection open.
  EXPECT_NE(answers[2]["error"]["message"].get<std::string>().find("balances failed for all exchanges: binance: "), std::string::npos);
  // With the exchanges unreachable, the watchlist answers with an empty list, unlike the spot
  // request, which answers with an error.
  EXPECT_EQ(answers[3]["result"], Json::parse(R"({"tickers":[]})"));

  core.signal(SIGINT);
  auto status = core.wait(5000ms);
  ASSERT_TRUE(status);
  // Status 0 means the core handled the signal and left by itself; the default action of SIGINT
  // would have killed it.
  EXPECT_EQ(*status, 0);

  std::string banner = read_file(run.out);
  EXPECT_NE(banner.find("║  JSON-RPC Server listening on 127.0.0.1:" + std::to_string(run.port) + "                 ║"),
            std::string::npos)
      << banner;

  std::string log = read_file(run.log_path());
  EXPECT_EQ(log.find("left over"), std::string::npos) << "the log is emptied at every start";
  std::istringstream lines(log);
  std::string first;
  ASSERT_TRUE(std::getline(lines, first));
  Json record = Json::parse(first);
  // Collected in the order the object stores them. Json keeps insertion order, so this is the
  // order in the log line.
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  // Guards the range of four taken below, and leaves room for "msg" as a separate last key.
  ASSERT_GE(keys.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 4),
            (std::vector<std::string>{"level", "time", "pid", "hostname"}));
  EXPECT_EQ(keys.back(), "msg");
  EXPECT_EQ(record["pid"], core.pid());
}

TEST(CoreProcess, ListenerFailureIsPrintedWithoutABannerAndTheProcessStaysUp) {
  CoreRun run;
  // The port is taken before the core starts, so its own attempt to listen has to fail.
  int blocker = listen_on_loopback(run.port, 1);
  ASSERT_GE(blocker, 0);

  ChildProcess core(run.options());
  // Polls for at most 200 * 10ms = 2 seconds and goes on as soon as something was printed.
  for (int i = 0; i < 200 && read_file(run.err).empty(); ++i) std::this_thread::sleep_for(10ms);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(read_file(run.err).rfind("TCP server error: ", 0), 0u) << read_file(run.err);
  // Leaves the process time to exit after its message, so that the next check means it really
  // stayed up.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(core.running());
  core.signal(SIGINT);
  // Shutdown must work without a listener too, and still end with status 0.
  EXPECT_EQ(core.wait(5000ms), std::optional<int>(0));
  EXPECT_EQ(read_file(run.out).find("JSON-RPC Server listening"), std::string::npos)
      << "no banner announces a server that is not listening:\n" << read_file(run.out);
  ::close(blocker);
}

TEST(CoreProcess, DotEnvFillsOnlyUnsetVariables) {
  CoreRun run;
  int env_port = free_port();
  { std::ofstream(run.home + "/.env") << "# local settings\nZARNO_RPC_PORT=" << env_port << "\nLOG_LEVEL='warn'\n"; }

  // The .env port is used when the variable is unset ...
  ChildOptions o = run.options();
  // Removing the entry is not enough: the variable could still come from the test's own
  // environment, so it is also listed under unset. LOG_LEVEL is already on that list.
  o.env.erase("ZARNO_RPC_PORT");
  o.unset.push_back("ZARNO_RPC_PORT");
  {
    // The inner block ends this core before the second one starts, as both use the same home and
    // log file.
    ChildProcess core(o);
    ASSERT_TRUE(wait_for_port("127.0.0.1", env_port, 5000ms));
    core.signal(SIGINT);
    EXPECT_EQ(core.wait(5000ms), std::optional<int>(0));
    // Only the agent's start failure (no model key here) is left at that level.
    std::istringstream records(read_file(run.log_path()));
    // The check compares the raw start of each line, so it relies on "level" being the first key
    // of a record.
    for (std::string line; std::getline(records, line);) {
      EXPECT_TRUE(line.rfind(R"({"level":"warn")", 0) == 0 || line.rfind(R"({"level":"error")", 0) == 0)
          << "LOG_LEVEL=warn from .env drops the info records: " << line;
    }
  }
  // ... and an already set variable wins over the file.
  ChildProcess core(run.options());
  // The .env file is still in place and names the other port; listening on run.port shows that the
  // set variable was kept.
  ASSERT_TRUE(wait_for_port("127.0.0.1", run.port, 5000ms));
  core.signal(SIGINT);
  EXPECT_EQ(core.wait(5000ms), std::optional<int>(0));
}

}  // namespace
}  // namespace zarno::testing
