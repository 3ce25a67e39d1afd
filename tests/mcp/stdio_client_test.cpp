// The MCP client against the in-repo stdio server (tests/fakes/mcp): the
// handshake with messages in between, paging, calls and their failures,
// servers that fail at start, the child's environment and descriptors, and
// the end of the process at close.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "mcp/client.hpp"
#include "support/async_run.hpp"

namespace zarno::mcp {
namespace {

using testing::run_task;
using namespace std::chrono_literals;

ServerEntry stdio(std::string name, std::vector<std::string> args, TextPairs env = {}) {
  StdioEntry e;
  e.command = FAKE_MCP_STDIO;
  e.args = std::move(args);
  e.env = std::move(env);
  return ServerEntry{std::move(name), e};
}

std::vector<std::string> names(const std::vector<ServerTools>& servers) {
  std::vector<std::string> out;
  for (const auto& s : servers) out.push_back(s.server);
  return out;
}

// Command lines of running processes holding `marker`.
int processes_with(const std::string& marker) {
  int found = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (text.str().find(marker) != std::string::npos) ++found;
  }
  return found;
}

class McpStdioClient : public ::testing::Test {
 protected:
  McpStdioClient() {
    log_path = ::testing::TempDir() + "/mcp-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log";
    ClientOptions o;
    o.timeouts.connect = 1500ms;
    o.timeouts.list = 1500ms;
    o.timeouts.call = 700ms;
    o.logger = Logger::open({log_path, LogLevel::debug, false});
    client = std::make_unique<Client>(io.get_executor(), o);
  }
  ~McpStdioClient() override { run_task(io, client->close()); }

  std::vector<ServerTools> connect(std::vector<ServerEntry> entries) {
    return run_task(io, client->connect(std::move(entries)));
  }
  CallOutcome call(const std::string& server, const std::string& tool, Json args = Json::object()) {
    return run_task(io, client->call(server, tool, std::move(args), nullptr));
  }
  std::vector<Json> log_records(const std::string& msg) {
    std::vector<Json> out;
    std::ifstream in(log_path);
    std::string line;
    while (std::getline(in, line)) {
      Json j = Json::parse(line, nullptr, false);
      if (!j.is_discarded() && j["msg"] == msg) out.push_back(j);
    }
    return out;
  }

  boost::asio::io_context io;
  std::string log_path;
  std::unique_ptr<Client> client;
};

TEST_F(McpStdioClient, ListsEveryPageAndAnswersWhatTheServerSendsInBetween) {
  auto servers = connect({stdio("fake", {"--page-size", "3", "--stderr", "fake server ready"})});
  ASSERT_EQ(names(servers), std::vector<std::string>{"fake"});
  std::vector<std::string> tools;
  for (const auto& t : servers[0].tools) tools.push_back(t.name);
  EXPECT_EQ(tools, (std::vector<std::string>{"echo", "environment", "descriptors", "client_answers", "client_notes",
                                             "failing", "crash", "hang", "noisy"}));
  // The schema arrives as the server wrote it, oneOf included.
  EXPECT_TRUE(servers[0].tools[0].input_schema["properties"]["message"].contains("oneOf"));

  EXPECT_EQ(call("fake", "echo", {{"message", "hello"}}).text, "Echo: hello");
  // Before answering initialize the server sent a ping and a roots/list with
  // the initialize request's own id: the first was answered, the second
  // refused, and neither was taken for the initialize answer.
  Json answers = Json::parse(call("fake", "client_answers").text);
  EXPECT_EQ(answers, Json::parse(R"([{"jsonrpc":"2.0","id":"ping-1","result":{}},
      {"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found: roots/list"}}])"));

  auto stderr_lines = log_records("MCP server stderr");
  ASSERT_EQ(stderr_lines.size(), 1u);
  EXPECT_EQ(stderr_lines[0]["line"], "fake server ready");
  EXPECT_EQ(stderr_lines[0]["server"], "fake");
  auto server_logs = log_records("MCP server log");
  ASSERT_EQ(server_logs.size(), 1u);
  EXPECT_EQ(server_logs[0]["data"], "starting");
}

TEST_F(McpStdioClient, TheServerProcessGetsNoSecretsAndNoDescriptorsOfOurs) {
  ::setenv("BINANCE_SECRET", "binance-secret-value", 1);
  ::setenv("SOLANA_PRIVATE_KEY", "solana-key-value", 1);
  ::setenv("ANTHROPIC_API_KEY", "sk-ant-value", 1);
  const int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  ASSERT_GE(leaked, 3);

  auto servers = connect({stdio("fake", {}, {{"NOTES_DIR", "/data/notes"}, {"PATH", "/usr/bin:/bin"}})});
  ::close(leaked);
  ASSERT_EQ(names(servers), std::vector<std::string>{"fake"});

  Json env = Json::parse(call("fake", "environment").text);
  Json expected = Json::object();
  for (const char* name : {"HOME", "LOGNAME", "SHELL", "TERM", "USER"}) {
    if (const char* v = ::getenv(name)) expected[name] = v;
  }
  expected["PATH"] = "/usr/bin:/bin";
  expected["NOTES_DIR"] = "/data/notes";
  std::set<std::string> got_names, want_names;
  for (const auto& [k, v] : env.items()) got_names.insert(k);
  for (const auto& [k, v] : expected.items()) want_names.insert(k);
  EXPECT_EQ(got_names, want_names) << env;
  for (const auto& [k, v] : expected.items()) EXPECT_EQ(env[k], v) << k;
  EXPECT_EQ(env.dump().find("value"), std::string::npos) << env;

  EXPECT_EQ(Json::parse(call("fake", "descriptors").text), Json::array({0, 1, 2}));
  ::unsetenv("BINANCE_SECRET");
  ::unsetenv("SOLANA_PRIVATE_KEY");
  ::unsetenv("ANTHROPIC_API_KEY");
}

TEST_F(McpStdioClient, ServersThatFailToStartAreSkippedAndTheRestConnect) {
  struct Case {
    std::string server;
    std::vector<std::string> args;
    std::string reason;  // in the skip record's error
  };
  const std::vector<Case> cases = {
      {"hangs", {"--hang-initialize"}, "did not answer initialize within"},
      {"garbage", {"--garbage-initialize"}, "did not answer initialize within"},
      {"ancient", {"--version", "1999-01-01"}, "protocol version 1999-01-01"},
      {"missing", {}, "Could not start MCP server missing"},
  };
  std::vector<ServerEntry> entries;
  for (const auto& c : cases) entries.push_back(stdio(c.server, c.args));
  std::get<StdioEntry>(entries.back().connection).command = "/nonexistent/mcp-server";
  entries.push_back(stdio("good", {}));

  auto servers = connect(entries);
  EXPECT_EQ(names(servers), std::vector<std::string>{"good"});
  EXPECT_EQ(call("good", "echo", {{"message", "still here"}}).text, "Echo: still here");

  auto skipped = log_records("MCP server skipped");
  for (const auto& c : cases) {
    auto it = std::find_if(skipped.begin(), skipped.end(), [&](const Json& r) { return r["server"] == c.server; });
    ASSERT_NE(it, skipped.end()) << c.server;
    EXPECT_NE((*it)["error"].get<std::string>().find(c.reason), std::string::npos) << *it;
  }
  // The garbage line was logged, not taken for an answer.
  EXPECT_FALSE(log_records("MCP server sent an unreadable message").empty());
}

TEST_F(McpStdioClient, CallFailuresComeBackAsErrorsOrErrorResults) {
  ASSERT_EQ(names(connect({stdio("fake", {})})), std::vector<std::string>{"fake"});

  CallOutcome failing = call("fake", "failing");
  EXPECT_TRUE(failing.is_error);
  EXPECT_EQ(failing.text, "the fake tool failed");

  // Noise and a notification before the answer change nothing.
  EXPECT_EQ(call("fake", "noisy", {{"message", "x"}}).text, "Echo: x");

  EXPECT_EQ(testing::failure_of(io, client->call("fake", "hang", Json::object(), nullptr)),
            "TimeoutError: MCP server fake did not answer tools/call within 700 ms");
  EXPECT_EQ(call("fake", "echo", {{"message", "after hang"}}).text, "Echo: after hang");

  auto cancel = std::make_shared<CancelSignal>();
  cancel->cancel();
  EXPECT_EQ(testing::failure_of(io, client->call("fake", "hang", Json::object(), cancel)),
            "CancelledError: tools/call to MCP server fake was cancelled");

  // The server heard that nobody waits for those two calls any more.
  EXPECT_EQ(Json::parse(call("fake", "client_notes").text),
            Json::array({"notifications/initialized", "notifications/cancelled: timed out",
                         "notifications/cancelled: cancelled"}));

  const std::string crashed = testing::failure_of(io, client->call("fake", "crash", Json::object(), nullptr));
  EXPECT_EQ(crashed, "ConnectionError: MCP server fake is not connected: the server process ended (exit status: 3)");
  EXPECT_EQ(testing::failure_of(io, client->call("fake", "echo", Json::object(), nullptr)), crashed);
  EXPECT_EQ(testing::failure_of(io, client->call("nobody", "echo", Json::object(), nullptr)),
            "ConnectionError: MCP server nobody is not connected");
}

TEST_F(McpStdioClient, CloseEndsTheServerProcessesAndTheHelpersTheyStarted) {
  const std::string marker = "close-marker-" + std::to_string(::getpid());
  // Server a ends as soon as its input does; its helper would live on.
  ASSERT_EQ(names(connect({stdio("a", {"--stderr", marker, "--helper", "helper-" + marker}),
                           stdio("b", {"--stderr", marker})})),
            (std::vector<std::string>{"a", "b"}));
  ASSERT_GT(processes_with("helper-" + marker), 0);
  run_task(io, client->close());
  EXPECT_EQ(processes_with(marker), 0);
  EXPECT_EQ(testing::failure_of(io, client->call("a", "echo", Json::object(), nullptr)),
            "ConnectionError: MCP server a is not connected");
}

}  // namespace
}  // namespace zarno::mcp
