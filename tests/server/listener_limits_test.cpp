// What one peer may hold of the listener: the access token, request ids, the
// number of connections, an unfinished line, output a peer does not take.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "server/server_fixture.hpp"

namespace zarno::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kToken = "4f1c0de5a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c";
// Holds no line feed, so that tests can cut it in two, wrap it in a batch or append to it.
const std::string kAuthenticate =
    std::string(R"({"jsonrpc":"2.0","method":"rpc.authenticate","params":{"token":")") + kToken + "\"}}";

class ListenerLimitsTest : public ServerFixture {
 protected:
  // Sets only the token; the other limits keep their defaults. They are handed over at start, so a
  // test picks either this or its own start call.
  void start_with_token() {
    server::ListenerLimits limits;
    limits.access_token = kToken;
    start(AgentState::running, limits);
  }
};

// The pairs cover a difference in the last byte, a shorter and an empty operand. The explicit
// length 3 keeps the zero byte in the string, so a comparison that stopped there would wrongly
// find "a" equal.
TEST(ConstantTimeCompare, EqualOnlyForTheSameBytes) {
  EXPECT_TRUE(server::equal_in_constant_time("abc", "abc"));
  EXPECT_TRUE(server::equal_in_constant_time("", ""));
  EXPECT_FALSE(server::equal_in_constant_time("abc", "abd"));
  EXPECT_FALSE(server::equal_in_constant_time("abc", "ab"));
  EXPECT_FALSE(server::equal_in_constant_time("", "a"));
  EXPECT_FALSE(server::equal_in_constant_time(std::string("a\0b", 3), "a"));
}

TEST_F(ListenerLimitsTest, WithATokenAnythingButTheAuthenticatingLineFirstIsClosedUnanswered) {
  start_with_token();
  // Only the first digit changes, from 4 to 5, so the length is right and a check of the length
  // alone would let it through.
  const std::string wrong = std::string(kToken).replace(0, 1, "5");
  // Each entry misses in one way: no authentication, a wrong digit, one character too many, no
  // token, array params, an id, a number as token, a batch around a correct line, and text that is
  // no JSON-RPC.
  const std::vector<std::string> first_lines = {
      kStatus,
      R"({"jsonrpc":"2.0","method":"rpc.authenticate","params":{"token":")" + wrong + "\"}}",
      R"({"jsonrpc":"2.0","method":"rpc.authenticate","params":{"token":")" + std::string(kToken) + "0\"}}",
      R"({"jsonrpc":"2.0","method":"rpc.authenticate","params":{}})",
      R"({"jsonrpc":"2.0","method":"rpc.authenticate","params":[")" + std::string(kToken) + "\"]}",
      // A request (it has an id) is not the authenticating notification.
      R"({"jsonrpc":"2.0","id":1,"method":"rpc.authenticate","params":{"token":")" + std::string(kToken) + "\"}}",
      R"({"jsonrpc":"2.0","method":"rpc.authenticate","params":{"token":5}})",
      "[" + kAuthenticate + "]",
      "not json",
      "POST / HTTP/1.1",
  };
  for (const auto& first : first_lines) {
    // A new connection for each attempt, since the server is expected to close it.
    auto c = connect();
    // The attempt carries a request after it; nothing of it may run.
    c->send(first + "\n" + R"({"jsonrpc":"2.0","id":2,"method":"agent.resumeTradeApproval","params":{"approval_id":"x","approved":true}})" + "\n");
    EXPECT_FALSE(c->read_line(300ms)) << first;
    EXPECT_TRUE(c->wait_closed()) << first;
  }
  // The approval sent behind each attempt would have been recorded here, so an empty list shows
  // that the rest of the input was dropped too.
  std::lock_guard lock(agent->mutex);
  EXPECT_TRUE(agent->approvals.empty());
}

TEST_F(ListenerLimitsTest, AnAuthenticatedConnectionIsServedAsWithoutAToken) {
  start_with_token();
  auto same_packet = connect();
  // The status request may arrive in the same read as the token, so bytes behind the
  // authenticating line must be kept and served.
  same_packet->send(kAuthenticate + "\n" + kStatus + "\n");
  auto answer = same_packet->read_line();
  ASSERT_TRUE(answer);
  EXPECT_EQ(Json::parse(*answer)["result"]["model"], "claude-test");

  auto split = connect();
  // The first 20 characters end inside the word "method". The pause makes it likely that the
  // server reads the two parts separately.
  split->send(kAuthenticate.substr(0, 20));
  std::this_thread::sleep_for(20ms);
  split->send(kAuthenticate.substr(20) + "\n");
  Json second = call(*split, kStatus);
  EXPECT_EQ(second["result"]["model"], "claude-test");
  // Authenticating once is enough: a second authenticate line is an
  // ordinary (unknown) notification and gets no answer.
  split->send(kAuthenticate + "\n");
  // call takes the next line as its answer, so a reply to the second authenticate line would show
  // up here instead of the status.
  EXPECT_EQ(call(*split, kStatus)["id"], 1);
}

TEST_F(ListenerLimitsTest, ALongLineBeforeAuthenticatingClosesTheConnection) {
  start_with_token();
  auto c = connect();
  // Without a line feed there is no complete line to check, so the size alone has to close the
  // connection.
  c->send(std::string(server::kMaxUnauthenticatedLineBytes + 10, 'x'));
  EXPECT_TRUE(c->wait_closed());
}

TEST_F(ListenerLimitsTest, RequestIdsAreShortStringsNumbersOrNull) {
  start();
  auto c = connect();
  // Exactly at the limit, counted without the quotes. The cases below accept it and refuse it with
  // one more character.
  const std::string longest(rpc::kMaxIdBytes, 'i');
  struct Case {
    std::string id;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"\"" + longest + "\"", true},  {"\"" + longest + "i\"", false}, {"7", true},   {"-1.5", true},
      {"null", true},                 {"{}", false},                   {"[1]", false}, {"true", false},
  };
  // The cases share one connection, so this also shows that a refused id leaves it usable.
  for (const auto& [id, valid] : cases) {
    const std::string status = R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"agent.status"})";
    if (id == "null") {
      // A null id makes a notification: executed, never answered.
      c->send(status + "\n");
      // An answer here would also be taken for that of the next case.
      EXPECT_FALSE(c->read_line(100ms));
      continue;
    }
    Json answer = call(*c, status);
    if (valid) {
      EXPECT_EQ(answer["id"], Json::parse(id)) << id;
      EXPECT_TRUE(answer.contains("result")) << id;
    } else {
      // The refusal carries a null id and does not repeat the refused one.
      EXPECT_EQ(answer, Json::parse(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})"))
          << id;
    }
  }
  // A stream with an overlong id is refused the same way and never starts.
  Json stream = call(*c, R"({"jsonrpc":"2.0","id":")" + longest +
                             R"(x","method":"agent.chatStream","params":{"message":"hello"}})");
  EXPECT_EQ(stream["error"]["code"], -32600);
  // call has already taken the error line; the silence after it shows that no stream events
  // follow.
  EXPECT_FALSE(c->read_line(200ms));
  std::lock_guard lock(agent->mutex);
  EXPECT_TRUE(agent->turns.empty());
}

TEST_F(ListenerLimitsTest, ConnectionsBeyondTheCapAreClosedAndTheOthersStillAnswered) {
  server::ListenerLimits limits;
  // Far smaller than the 64 connections the whole program is tested with, which keeps the test
  // quick.
  limits.max_connections = 8;
  start(AgentState::running, limits);
  std::vector<std::unique_ptr<LineClient>> open;
  for (int i = 0; i < 8; ++i) {
    open.push_back(connect());
    // Waiting for each answer makes sure the connection counts before the next one is opened.
    EXPECT_EQ(call(*open.back(), kStatus)["id"], 1);  // accepted and served
  }
  auto extra = connect();
  EXPECT_TRUE(extra->wait_closed());
  EXPECT_EQ(call(*open.front(), kStatus)["id"], 1);
  // A freed place is taken again (once the server has seen the close).
  open.back()->close();
  open.pop_back();
  bool served = false;
  // The server notices the close in its own time and may turn attempts away until then. Up to 50
  // tries with 100ms each allow about 5 seconds.
  for (int attempt = 0; attempt < 50 && !served; ++attempt) {
    auto again = connect();
    again->send(std::string(kStatus) + "\n");
    served = again->read_line(100ms).has_value();
  }
  EXPECT_TRUE(served);
}

TEST_F(ListenerLimitsTest, AnUnfinishedLineIsDroppedAfterTheTimeOutAnIdleConnectionIsNot) {
  server::ListenerLimits limits;
  // Short enough for a quick test, yet well above the 20ms between the single bytes sent further
  // down.
  limits.partial_line_timeout = 150ms;
  start(AgentState::running, limits);
  auto idle = connect();
  // After this answer the connection has nothing pending, so the time-out for unfinished lines
  // does not apply to it.
  EXPECT_EQ(call(*idle, kStatus)["id"], 1);
  auto partial = connect();
  partial->send(R"({"jsonrpc":"2.0","id":1,"method":)");
  EXPECT_TRUE(partial->wait_closed(3000ms));
  // Sending more of the same line does not renew its time.
  auto trickle = connect();
  bool closed = false;
  // A byte goes out about every 20ms. If each one renewed the 150ms, the connection would survive
  // the whole loop of about 2 seconds.
  for (int i = 0; i < 100 && !closed; ++i) {
    try {
      trickle->send("x");
    } catch (const std::exception&) {
      // Sending to a connection the server has closed can throw, which here counts as the expected
      // close.
      closed = true;
    }
    closed = closed || trickle->wait_closed(20ms);
  }
  EXPECT_TRUE(closed);
  // By now this connection has been silent for longer than the time-out and must still be served.
  EXPECT_EQ(call(*idle, kStatus)["id"], 1);
}

TEST_F(ListenerLimitsTest, APeerThatDoesNotReadStopsBeingReadWhileItsOutputWaits) {
  server::ListenerLimits limits;
  limits.max_queued_output = 64 * 1024;
  // Much longer than the flood, so the server cannot end it by closing the peer: only the stop in
  // reading is measured.
  limits.write_stall_timeout = std::chrono::minutes(1);
  start(AgentState::running, limits);
  auto greedy = connect();
  // Without the bound the server reads (and answers into memory) all it gets.
  const std::size_t cap = 64u * 1024u * 1024u;
  // Returns how much was sent. The cap of 64 MiB ends the flood even if the server never stops
  // reading.
  const std::size_t sent = greedy->flood(std::string(kStatus) + "\n", 500ms, cap);
  // With the bound the server stops once its mark and the sockets' buffers
  // are full (about 5 MiB here); without it, it went on past 17 MiB.
  EXPECT_LT(sent, 10u * 1024u * 1024u) << "the server kept reading a peer that takes nothing";
  auto other = connect();
  EXPECT_EQ(call(*other, kStatus)["id"], 1);
}

TEST_F(ListenerLimitsTest, APeerThatTakesNoneOfItsOutputIsClosedAfterTheTimeOut) {
  server::ListenerLimits limits;
  // Here the stall time is the short one and the output mark keeps its default, the reverse of the
  // test before.
  limits.write_stall_timeout = 300ms;
  start(AgentState::running, limits);
  auto greedy = connect();
  greedy->flood(std::string(kStatus) + "\n", 2000ms, 64u * 1024u * 1024u);
  EXPECT_TRUE(greedy->wait_closed(5000ms));
  auto other = connect();
  EXPECT_EQ(call(*other, kStatus)["id"], 1);
}

}  // namespace
}  // namespace zarno::testing

namespace zarno::testing {
namespace {

TEST_F(ListenerLimitsTest, AConnectionThatCarriedALotReportsItsEndOnce) {
  // Shared with the callback by value, because the fixture's server outlives the locals of the
  // test body. Atomic, because the callback may run on another thread.
  auto ended = std::make_shared<std::atomic<int>>(0);
  server::ListenerLimits limits;
  limits.large_connection_bytes = 16 * 1024;
  limits.after_large_connection = [ended] { ++*ended; };
  start(AgentState::running, limits);
  // Polls for up to 200 * 10ms = 2 seconds and returns the last count, so a missing report fails
  // the comparison and does not hang.
  auto wait_for = [&](int count) {
    for (int i = 0; i < 200 && ended->load() < count; ++i) std::this_thread::sleep_for(10ms);
    return ended->load();
  };
  // The padding of 20 KiB puts this single request above the 16 KiB threshold.
  const std::string padded = R"({"jsonrpc":"2.0","id":1,"method":"agent.status","params":{"pad":")" +
                             std::string(20 * 1024, 'x') + "\"}}";
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    int reported;  // after the connection closed
  };
  const Case cases[] = {
      {"small requests", {kStatus, kStatus}, 0},
      {"one long request", {padded}, 1},
      {"many small requests adding up", std::vector<std::string>(200, kStatus), 1},
  };
  // A running total, as the counter is never reset: 0 after the first case, 1 after the second, 2
  // after the third.
  int expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = connect();
    for (const auto& line : c.lines) EXPECT_EQ(call(*client, line)["id"], 1);
    // Gives a report that comes too early time to show up before the count is compared.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ended->load(), expected) << "reported while the connection was still open";
    client->close();
    expected += c.reported;
    EXPECT_EQ(wait_for(expected), expected);
  }
  // Nothing more comes later.
  std::this_thread::sleep_for(100ms);
  // Catches a second report for the last connection, which the wait above would miss because it
  // returns once the count is reached.
  EXPECT_EQ(ended->load(), expected);
}

}  // namespace
}  // namespace zarno::testing
