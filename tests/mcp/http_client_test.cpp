// The MCP client over HTTP against the in-repo fake (tests/fakes/mcp):
// Streamable HTTP answering in JSON and in SSE form with a session id, the
// older HTTP+SSE transport, and the failures of a remote server.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "fakes/mcp/fake_mcp_http.hpp"
#include "mcp/client.hpp"
#include "net/http_client.hpp"
#include "support/async_run.hpp"
#include "support/child_process.hpp"

namespace zarno::mcp {
namespace {

using testing::run_task;
using namespace std::chrono_literals;

// The bearer header set here is what the tests later look up, under the lower-case name
// "authorization", in the requests the fake recorded, so the two texts have to change together.
ServerEntry remote(std::string name, std::string url, HttpEntry::Kind kind) {
  HttpEntry e;
  e.url = std::move(url);
  e.kind = kind;
  e.headers = {{"Authorization", "Bearer remote-token"}};
  return ServerEntry{std::move(name), e};
}

// Flattens the servers to "server/tool" names, so server web with tool echo gives "web/echo". The
// order is kept, which means that comparing the list also checks the order of servers and tools.
std::vector<std::string> tool_names(const std::vector<ServerTools>& servers) {
  std::vector<std::string> out;
  for (const auto& s : servers)
    for (const auto& t : s.tools) out.push_back(s.server + "/" + t.name);
  return out;
}

class McpHttpClient : public ::testing::Test {
 protected:
  McpHttpClient() {
    ClientOptions o;
    o.timeouts.connect = 2000ms;
    o.timeouts.list = 2000ms;
    // Limits how long the tool that never answers can hold up a test. The number is also part of
    // the expected timeout message, "within 700 ms".
    o.timeouts.call = 700ms;
    o.http = &http;
    client = std::make_unique<Client>(io.get_executor(), o);
  }
  // Closing is a task, so it has to run on io while io still exists; the destructor body runs
  // before any member is destroyed. After the streamable test this closes a client that was
  // already closed, so a second close must do no harm.
  ~McpHttpClient() override { run_task(io, client->close()); }

  std::vector<ServerTools> connect(std::vector<ServerEntry> entries) {
    return run_task(io, client->connect(std::move(entries)));
  }
  // For calls that should succeed. Tests that expect a failure pass client->call to failure_of
  // instead, to get the error as text.
  CallOutcome call(const std::string& server, const std::string& tool, Json args = Json::object()) {
    return run_task(io, client->call(server, tool, std::move(args), nullptr));
  }

  // The order of these members matters: they are destroyed in reverse, so the client goes first,
  // then the HTTP client it points to, then the io_context both run on.
  boost::asio::io_context io;
  net::HttpClient http{io};
  std::unique_ptr<Client> client;
};

TEST_F(McpHttpClient, StreamableHttpKeepsTheSessionWhetherAnswersComeAsJsonOrEvents) {
  for (bool in_sse : {false, true}) {
    SCOPED_TRACE(in_sse ? "answers as events" : "answers as JSON");
    fakes::FakeMcpHttp fake(in_sse);
    // Each round gets its own client and therefore its own initialize and session. The options are
    // filled by position with the same limits as in the fixture.
    client = std::make_unique<Client>(io.get_executor(), ClientOptions{{2000ms, 2000ms, 700ms}, &http, Logger()});
    auto servers = connect({remote("web", fake.url("/mcp"), HttpEntry::Kind::streamable)});
    EXPECT_EQ(tool_names(servers), (std::vector<std::string>{"web/echo", "web/hang", "web/broken"}));
    EXPECT_EQ(call("web", "echo", {{"message", "over http"}}).text, "Echo: over http");
    // Closed before the log is read, because the DELETE that ends the session is one of the
    // requests checked below.
    run_task(io, client->close());

    auto requests = fake.requests();
    // Only a lower bound, since the event form adds the answer to the server's ping. It is an
    // ASSERT because the first and last requests are read without another check.
    ASSERT_GE(requests.size(), 5u);
    EXPECT_EQ(Json::parse(requests[0].body)["method"], "initialize");
    bool answered_ping = false;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const auto& r = requests[i];
      EXPECT_EQ(r.headers.at("authorization"), "Bearer remote-token") << r.body;
      if (r.method == "POST") { EXPECT_EQ(r.headers.at("accept"), "application/json, text/event-stream"); }
      // The initialize request cannot name a session yet: the server hands out the id with its
      // answer.
      if (i == 0) continue;
      // Every request after initialize names the session it belongs to.
      EXPECT_EQ(r.headers.count("mcp-session-id") ? r.headers.at("mcp-session-id") : "", "session-42")
          << r.method << " " << r.body;
      // With exceptions turned off, a body that is not JSON becomes a discarded value; is_object()
      // is then false and the request is passed over.
      Json body = Json::parse(r.body, nullptr, false);
      if (body.is_object() && body.value("id", Json()) == "srv-1") {
        EXPECT_EQ(body["result"], Json::object());
        answered_ping = true;
      }
    }
    // The ping with id "srv-1" reaches the client only when answers come as events, so the JSON
    // round must end without an answer to it.
    EXPECT_EQ(answered_ping, in_sse);
    EXPECT_EQ(requests.back().method, "DELETE");
  }
}

// Both failures and the final echo share one connection, so the last call shows whether the
// session survived a timeout and an unreadable answer.
TEST_F(McpHttpClient, RemoteCallFailuresAreErrorsAndTheSessionGoesOn) {
  fakes::FakeMcpHttp fake;
  ASSERT_EQ(connect({remote("web", fake.url("/mcp"), HttpEntry::Kind::streamable)}).size(), 1u);
  EXPECT_EQ(testing::failure_of(io, client->call("web", "hang", Json::object(), nullptr)),
            "TimeoutError: MCP server web did not answer tools/call within 700 ms");
  // Unlike the timeout this is a plain Error, with the reason from the transport appended to the
  // text that names the method and the server.
  const std::string broken = testing::failure_of(io, client->call("web", "broken", Json::object(), nullptr));
  EXPECT_EQ(broken, "Error: Could not send tools/call to MCP server web: MCP server web answered with text that is not JSON");
  EXPECT_EQ(call("web", "echo", {{"message", "still"}}).text, "Echo: still");
}

TEST_F(McpHttpClient, OlderTransportPostsToTheAnnouncedEndpointAndReadsAnswersFromTheStream) {
  fakes::FakeMcpHttp fake;
  auto servers = connect({remote("old", fake.url("/sse"), HttpEntry::Kind::legacy_sse)});
  EXPECT_EQ(tool_names(servers), (std::vector<std::string>{"old/echo", "old/hang", "old/broken"}));
  EXPECT_EQ(call("old", "echo", {{"message", "via stream"}}).text, "Echo: via stream");
  for (const auto& r : fake.requests()) {
    EXPECT_EQ(r.headers.at("authorization"), "Bearer remote-token");
    // The entry names only /sse, so posts have to go to the path the server announces on its
    // stream. The request that opens the stream is not a POST and is left out.
    if (r.method == "POST") { EXPECT_EQ(r.path, "/messages"); }
  }
}

// The three failing entries come before the good one, so the test also shows that a failure
// neither makes connect itself fail nor stops the entries after it.
TEST_F(McpHttpClient, UnreachableServersAreSkipped) {
  fakes::FakeMcpHttp fake;
  // No server is started on this port, so connections to it find nobody listening. The entry
  // "wrong-path" differs: there a server runs but does not serve the path.
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::free_port());
  auto servers = connect({remote("gone", closed + "/mcp", HttpEntry::Kind::streamable),
                          remote("gone-sse", closed + "/sse", HttpEntry::Kind::legacy_sse),
                          remote("wrong-path", fake.url("/nothing"), HttpEntry::Kind::streamable),
                          remote("web", fake.url("/mcp"), HttpEntry::Kind::streamable)});
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].server, "web");
}

}  // namespace
}  // namespace zarno::mcp
