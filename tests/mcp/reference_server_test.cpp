// The MCP client against the reference "everything" server from the npm
// registry, over each of the three transports.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>

#include "mcp/client.hpp"
#include "net/http_client.hpp"
#include "support/async_run.hpp"
#include "support/child_process.hpp"
#include "support/line_client.hpp"

namespace zarno::mcp {
namespace {

using namespace std::chrono_literals;

TEST(McpReferenceServer, EchoWorksOverEveryTransport) {
  const std::string everything = ZARNO_MCP_EVERYTHING;
  // An empty path skips the test, while a path that is set but does not exist fails it, so a
  // broken install is not mistaken for a machine without npm.
  if (everything.empty()) GTEST_SKIP() << "npm is not installed: the reference MCP server could not be installed";
  ASSERT_TRUE(std::filesystem::exists(everything)) << "the npm install of the reference server is missing: " << everything;

  struct Case {
    const char* mode;  // the server's own argument
    // No value means stdio, where the client starts the server itself and the path is not used.
    std::optional<HttpEntry::Kind> http;
    const char* path;
  };
  const Case cases[] = {
      {"stdio", std::nullopt, ""},
      {"streamableHttp", HttpEntry::Kind::streamable, "/mcp"},
      {"sse", HttpEntry::Kind::legacy_sse, "/sse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    boost::asio::io_context io;
    net::HttpClient http(io);
    ServerEntry entry;
    entry.name = "everything";
    // Declared outside the branch so that the process lives for the whole round, and before the
    // client so that it is destroyed after it.
    std::unique_ptr<testing::ChildProcess> server;
    if (c.http) {
      const int port = testing::free_port();
      testing::ChildOptions o;
      o.argv = {"/usr/bin/env", "node", everything, c.mode};
      o.env = {{"PORT", std::to_string(port)}};
      server = std::make_unique<testing::ChildProcess>(o);
      // The node process needs time to start listening, and connecting earlier would make the
      // client skip the server.
      ASSERT_TRUE(testing::wait_for_port("127.0.0.1", port, 15000ms));
      HttpEntry e;
      e.url = "http://127.0.0.1:" + std::to_string(port) + c.path;
      e.kind = *c.http;
      entry.connection = e;
    } else {
      entry.connection = StdioEntry{"node", {everything, "stdio"}, {}, ""};
    }
    ClientOptions options;
    // Over stdio the node process starts only during connect, so the limit has to cover its
    // startup too.
    options.timeouts.connect = 15000ms;
    options.http = &http;
    Client client(io.get_executor(), options);
    auto servers = testing::run_task(io, client.connect({entry}));
    ASSERT_EQ(servers.size(), 1u);
    const auto& tools = servers[0].tools;
    auto echo = std::find_if(tools.begin(), tools.end(), [](const ToolInfo& t) { return t.name == "echo"; });
    // Stops here if echo is missing, because the next line dereferences the iterator.
    ASSERT_NE(echo, tools.end());
    EXPECT_EQ(echo->input_schema["properties"]["message"]["type"], "string");
    CallOutcome out = testing::run_task(io, client.call("everything", "echo", Json{{"message", "ping over the wire"}}, nullptr));
    EXPECT_FALSE(out.is_error);
    EXPECT_EQ(out.text, "Echo: ping over the wire");
    // Closed while the io_context and the server process of this round still exist.
    testing::run_task(io, client.close());
  }
}

}  // namespace
}  // namespace zarno::mcp
