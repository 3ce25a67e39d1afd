// The protocol over a real loopback socket: framing, envelope errors,
// notifications, batches and the streaming writer.
#include <gtest/gtest.h>

#include <thread>

#include "server/server_fixture.hpp"

namespace zarno::testing {
namespace {

using namespace std::chrono_literals;


// Leaves start to each test, because some need the agent still starting or failed.
class TcpServerTest : public ServerFixture {};

// The cut falls inside the key "method", so the server has to keep the first half until the rest
// arrives.
TEST_F(TcpServerTest, RequestSplitOverTwoPacketsIsAnsweredWhenItsLineFeedArrives) {
  start();
  auto c = connect();
  c->send(R"({"jsonrpc":"2.0","id":7,"met)");
  // Silence here shows that an incomplete line is neither answered nor reported as a parse error.
  EXPECT_FALSE(c->read_line(150ms));
  c->send("hod\":\"agent.getConfig\"}\n");
  auto line = c->read_line();
  ASSERT_TRUE(line);
  // Compared as text, not as parsed JSON, so member order and spacing are part of the check.
  EXPECT_EQ(*line,
            R"({"jsonrpc":"2.0","id":7,"result":{"provider":"anthropic","model":"claude-test","max_tokens":4096}})");
}

// The packet mixes an empty line, one of blanks and one with a tab, and ends lines with both CR LF
// and a bare line feed.
TEST_F(TcpServerTest, TwoRequestsInOnePacketAndBlankLines) {
  start();
  auto c = connect();
  c->send(std::string("\n   \r\n") + R"({"jsonrpc":"2.0","id":"a","method":"agent.getConfig"})" + "\r\n\t\n" +
          R"({"jsonrpc":"2.0","id":"b","method":"agent.getConfig"})" + "\n");
  // A set, because the test does not depend on which of the two answers comes first.
  std::set<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    auto line = c->read_line();
    ASSERT_TRUE(line);
    ids.insert(Json::parse(*line)["id"].get<std::string>());
  }
  EXPECT_EQ(ids, (std::set<std::string>{"a", "b"}));
  EXPECT_FALSE(c->read_line(150ms)) << "blank lines are not answered";
}

// A missing id and an explicit null id both make a request a notification. Even an unknown method
// stays unanswered then.
TEST_F(TcpServerTest, NotificationsAreExecutedButNeverAnswered) {
  start();
  auto c = connect();
  c->send(R"({"jsonrpc":"2.0","method":"agent.resumeTradeApproval","params":{"approval_id":"n1","approved":true}})"
          "\n"
          R"({"jsonrpc":"2.0","id":null,"method":"agent.resumeTradeApproval","params":{"approval_id":"n2"}})"
          "\n"
          R"({"jsonrpc":"2.0","method":"no.such.method"})"
          "\n");
  // Serves as a marker: if the first line to arrive has id 1, none of the notifications before it
  // produced one.
  c->send(std::string(kStatus) + "\n");
  auto line = c->read_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(Json::parse(*line)["id"], 1);
  EXPECT_FALSE(c->read_line(150ms));
  std::lock_guard lock(agent->mutex);
  ASSERT_EQ(agent->approvals.size(), 2u);
  EXPECT_EQ(agent->approvals[0], std::make_pair(std::string("n1"), true));
  // n2 was sent without approved, and a missing flag must count as false.
  EXPECT_EQ(agent->approvals[1], std::make_pair(std::string("n2"), false));
}

// A broken envelope is answered with id null even when the request had a usable id, such as 3.
// Only the last case, whose envelope is valid, gets its own id back. A request without an id but
// with a bad method is answered too, since it does not qualify as a notification.
TEST_F(TcpServerTest, EnvelopeErrors) {
  start();
  auto c = connect();
  struct Case {
    const char* line;
    const char* answer;
  } cases[] = {
      {"{not json", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse Error","data":{}}})"},
      {"[]", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})"},
      {"42", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"agent.status","params":null})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})"},
      {R"({"jsonrpc":"1.0","id":3,"method":"agent.status"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})"},
      {R"({"jsonrpc":"2.0","id":{"x":1},"method":"agent.status"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})"},
      {R"({"jsonrpc":"2.0","method":5})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})"},
      {R"({"jsonrpc":"2.0","id":"q","method":"agent.nope"})",
       R"({"jsonrpc":"2.0","id":"q","error":{"code":-32601,"message":"Method not found"}})"},
  };
  // All cases share one connection, so this also checks that an error leaves it open for the next
  // line.
  for (const auto& k : cases) {
    c->send(std::string(k.line) + "\n");
    auto line = c->read_line();
    ASSERT_TRUE(line) << k.line;
    EXPECT_EQ(*line, k.answer) << k.line;
  }
}

// Four entries give three answers: the notification adds none, and the bare 7 gets an
// invalid-request error in its own place.
TEST_F(TcpServerTest, Batches) {
  start();
  auto c = connect();
  c->send(R"([{"jsonrpc":"2.0","id":1,"method":"agent.getConfig"},)"
          R"({"jsonrpc":"2.0","method":"agent.status"},)"
          R"(7,)"
          R"({"jsonrpc":"2.0","id":2,"method":"agent.deleteSession","params":{"thread_id":"  known "}}])"
          "\n");
  auto line = c->read_line();
  ASSERT_TRUE(line);
  Json batch = Json::parse(*line);
  ASSERT_TRUE(batch.is_array());
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[0]["id"], 1);
  EXPECT_EQ(batch[1], Json::parse(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})"));
  // The id was sent as "  known "; only the trimmed form matches the one id the fake deletes.
  EXPECT_EQ(batch[2]["result"], Json::parse(R"({"success":true,"thread_id":"known"})"));

  // Only notifications: nothing is written at all.
  c->send(R"([{"jsonrpc":"2.0","method":"agent.status"},{"jsonrpc":"2.0","method":"agent.getConfig"}])"
          "\n");
  // Again a marker: had the batch of notifications been answered, even with an empty array, that
  // line would be read first.
  c->send(std::string(kStatus) + "\n");
  line = c->read_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(Json::parse(*line)["id"], 1);
}

// The same array form that leaves agent.deleteSession without its thread_id is unwrapped by
// agent.chatStream, which takes the first element as its params.
TEST_F(TcpServerTest, ArrayParamsHaveNoNamedMembersExceptForChatStream) {
  start();
  auto c = connect();
  EXPECT_EQ(call(*c, R"({"jsonrpc":"2.0","id":4,"method":"agent.deleteSession","params":["known"]})")["error"],
            Json::parse(R"({"code":-32602,"message":"Missing required field: thread_id"})"));

  c->send(R"({"jsonrpc":"2.0","id":5,"method":"agent.chatStream","params":[{"message":" hello ","threadId":"t1"}]})"
          "\n");
  std::vector<Json> lines;
  while (auto line = c->read_line()) {
    lines.push_back(Json::parse(*line));
    if (lines.back()["result"].value("stream", true) == false || lines.back().contains("error")) break;
  }
  // Two tokens, the done event and the closing line.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], Json::parse(R"({"jsonrpc":"2.0","id":5,"result":{"stream":false,"done":true}})"));
  std::lock_guard lock(agent->mutex);
  ASSERT_EQ(agent->turns.size(), 1u);
  // Sent as " hello "; without trimming, the fake would have echoed it and given only two lines.
  EXPECT_EQ(agent->turns[0].message, "hello");
  EXPECT_EQ(agent->turns[0].thread_id, "t1");
}

TEST_F(TcpServerTest, ChatStreamWritesEachEventThenTheFinalLine) {
  start();
  auto c = connect();
  c->send(R"({"jsonrpc":"2.0","id":12,"method":"agent.chatStream","params":{"message":"Hello","history":[],"threadId":"default"}})"
          "\n");
  // "Hello" is not scripted: the fake echoes it, so use the scripted turn.
  auto first = c->read_line();
  ASSERT_TRUE(first);
  // The fake sends no usage with an echo, so tokenUsage must be left out and not written as null.
  EXPECT_EQ(*first,
            R"({"jsonrpc":"2.0","id":12,"result":{"stream":true,"event":{"type":"done","finalResponse":"echo: Hello"}}})");
  EXPECT_EQ(*c->read_line(), R"({"jsonrpc":"2.0","id":12,"result":{"stream":false,"done":true}})");

  // Id 12 can be used again because the first stream has already written its closing line.
  c->send(R"({"jsonrpc":"2.0","id":12,"method":"agent.chatStream","params":{"message":"hello"}})"
          "\n");
  const char* expected[] = {
      R"({"jsonrpc":"2.0","id":12,"result":{"stream":true,"event":{"type":"token","content":"Hi! "}}})",
      R"({"jsonrpc":"2.0","id":12,"result":{"stream":true,"event":{"type":"token","content":"How can I help?"}}})",
      R"({"jsonrpc":"2.0","id":12,"result":{"stream":true,"event":{"type":"done","finalResponse":"Hi! How can I help?","tokenUsage":{"inputTokens":812,"outputTokens":9,"totalTokens":821}}}})",
      R"({"jsonrpc":"2.0","id":12,"result":{"stream":false,"done":true}})",
  };
  for (const char* e : expected) {
    auto line = c->read_line();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, e);
  }
}

// Without an id a chat stream is not silent like other notifications: it still writes its lines,
// each with the id member left out and not set to null.
TEST_F(TcpServerTest, ChatStreamWithoutIdWritesLinesWithoutId) {
  start();
  auto c = connect();
  c->send(R"({"jsonrpc":"2.0","method":"agent.chatStream","params":{"message":"tools"}})"
          "\n");
  std::vector<Json> lines;
  // Tool start, tool end, done and the closing line.
  for (int i = 0; i < 4; ++i) {
    auto line = c->read_line();
    ASSERT_TRUE(line);
    lines.push_back(Json::parse(*line));
    EXPECT_FALSE(lines.back().contains("id")) << *line;
  }
  EXPECT_EQ(lines[0]["result"]["event"]["type"], "tool_start");
  EXPECT_EQ(lines[1]["result"]["event"]["toolCallId"], "run-1");
  EXPECT_EQ(lines[3]["result"], Json::parse(R"({"stream":false,"done":true})"));
}

// The second case has no id, and its error line has none either, unlike an envelope error, which
// carries a null id.
TEST_F(TcpServerTest, ChatStreamRefusals) {
  start();
  auto c = connect();
  struct Case {
    const char* line;
    const char* answer;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"agent.chatStream","params":{"message":"   "}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Missing required field: message"}})"},
      {R"({"jsonrpc":"2.0","method":"agent.chatStream","params":{}})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Missing required field: message"}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"agent.chatStream","params":{"message":"fail"}})",
       R"({"jsonrpc":"2.0","id":2,"result":{"stream":true,"event":{"type":"token","content":"partial"}}})"},
  };
  // One line is read per case. The last case produces a second one, the error, which is left for
  // the check after the loop.
  for (const auto& k : cases) {
    c->send(std::string(k.line) + "\n");
    auto line = c->read_line();
    ASSERT_TRUE(line) << k.line;
    EXPECT_EQ(*line, k.answer);
  }
  // The failed run ends with an error line and no final line.
  EXPECT_EQ(*c->read_line(), R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"Error: model exploded"}})");
  // The pause would catch a closing line written after the error.
  EXPECT_FALSE(c->read_line(150ms));

  // Parameters of the wrong type are refused by the stream before it starts.
  Json answer = call(*c, R"({"jsonrpc":"2.0","id":3,"method":"agent.chatStream","params":{"message":17}})");
  EXPECT_EQ(answer["error"]["code"], -32000);
  EXPECT_EQ(answer["error"]["message"], "TypeError: message must be a string");
  answer = call(*c, R"({"jsonrpc":"2.0","id":4,"method":"agent.chatStream","params":{"message":"x","history":{}}})");
  EXPECT_EQ(answer["error"]["message"], "TypeError: history must be an array");
  std::lock_guard lock(agent->mutex);
  // Five requests were sent, but those with bad params never reached the agent and so left no
  // recorded turn.
  EXPECT_EQ(agent->turns.size(), 1u) << "only the failing run reached the agent";
}

// Covers a wrong version, a missing version, an object as id, and params that are neither object
// nor array. Each gets one ordinary error line with a null id, not the stream's own form of
// answer.
TEST_F(TcpServerTest, ChatStreamWithABrokenEnvelopeIsAnInvalidRequestLikeAnyOther) {
  start();
  auto c = connect();
  const char* lines[] = {
      R"({"jsonrpc":"1.0","id":5,"method":"agent.chatStream","params":{"message":"hello"}})",
      R"({"id":6,"method":"agent.chatStream","params":{"message":"hello"}})",
      R"({"jsonrpc":"2.0","id":{"n":7},"method":"agent.chatStream","params":{"message":"hello"}})",
      R"({"jsonrpc":"2.0","id":8,"method":"agent.chatStream","params":"hello"})",
  };
  for (const char* line : lines) {
    c->send(std::string(line) + "\n");
    auto answer = c->read_line();
    ASSERT_TRUE(answer) << line;
    EXPECT_EQ(*answer, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})") << line;
  }
  EXPECT_FALSE(c->read_line(150ms)) << "no stream line follows";
  std::lock_guard lock(agent->mutex);
  // An empty list shows that the envelope is checked before a turn is handed to the agent.
  EXPECT_TRUE(agent->turns.empty());
}

// Within one read the lines are handled in order, and a stream holds up those behind it. A line
// from a later read runs beside the stream.
TEST_F(TcpServerTest, LinesOfTheSameReadWaitForTheStreamLaterReadsDoNot) {
  start();
  auto c = connect();
  // Same packet: the getConfig answer must come after the stream's final line.
  c->send(R"({"jsonrpc":"2.0","id":"s","method":"agent.chatStream","params":{"message":"pause"}})"
          "\n"
          R"({"jsonrpc":"2.0","id":"after","method":"agent.getConfig"})"
          "\n");
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto line = c->read_line();
    ASSERT_TRUE(line);
    ids.push_back(Json::parse(*line)["id"].get<std::string>());
  }
  // The paused turn writes its done event and closing line, both with id "s", before the request
  // behind it is answered.
  EXPECT_EQ(ids, (std::vector<std::string>{"s", "s", "after"}));

  // Later read: answered while the stream is still running.
  c->send(R"({"jsonrpc":"2.0","id":"s2","method":"agent.chatStream","params":{"message":"pause"}})"
          "\n");
  // Keeps the two sends from arriving in one read, yet is well short of the 300 ms pause, so the
  // stream is still running when the second request comes.
  std::this_thread::sleep_for(50ms);
  c->send(R"({"jsonrpc":"2.0","id":"now","method":"agent.getConfig"})"
          "\n");
  auto line = c->read_line();
  ASSERT_TRUE(line);
  // Must arrive ahead of any line of s2. The test ends with that stream unfinished, and TearDown
  // stops the loop under it.
  EXPECT_EQ(Json::parse(*line)["id"], "now");
}

// Tries both ways a client can go away: a full close, and closing only its sending side while it
// could still read.
TEST_F(TcpServerTest, ClosingOrHalfClosingCancelsTheRunningStream) {
  start();
  {
    auto c = connect();
    c->send(R"({"jsonrpc":"2.0","id":1,"method":"agent.chatStream","params":{"message":"slow"}})"
            "\n");
    // Waiting for one token makes sure the turn is running; otherwise the close might come before
    // there is a stream to cancel.
    ASSERT_TRUE(c->read_line());
    c->close();
  }
  // Polls for up to about a second (100 times 10 ms), since the fake notices the cancellation only
  // at its next token. The loop ends early once the count is reached.
  for (int i = 0; i < 100 && agent->cancelled_streams < 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(agent->cancelled_streams, 1);

  auto c = connect();
  c->send(R"({"jsonrpc":"2.0","id":1,"method":"agent.chatStream","params":{"message":"slow"}})"
          "\n");
  ASSERT_TRUE(c->read_line());
  c->shutdown_write();
  // A half-closed client is not served to the end of the stream; the server closes its side as
  // well.
  EXPECT_TRUE(c->wait_closed());
  for (int i = 0; i < 100 && agent->cancelled_streams < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(agent->cancelled_streams, 2);
  // Both turns left by throwing, so neither may have run on to its normal end.
  EXPECT_EQ(agent->finished_streams, 0);
}

// One slow turn lasts about 2 s. If the second stream had to wait for the first, b's read would
// run out after 1000 ms.
TEST_F(TcpServerTest, TwoStreamsOnTwoConnectionsRunAtTheSameTime) {
  start();
  auto a = connect();
  auto b = connect();
  a->send(R"({"jsonrpc":"2.0","id":"a","method":"agent.chatStream","params":{"message":"slow"}})"
          "\n");
  b->send(R"({"jsonrpc":"2.0","id":"b","method":"agent.chatStream","params":{"message":"slow"}})"
          "\n");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(a->read_line(1000ms));
    ASSERT_TRUE(b->read_line(1000ms));
  }
}

// The first lines are two HTTP request lines and a header line. Each is followed by a well-formed
// approval, which must not run even though it would be valid on its own.
TEST_F(TcpServerTest, HttpLookingFirstLineClosesTheConnectionUnanswered) {
  start();
  for (const char* first : {"POST / HTTP/1.1\r\n", "GET /rpc?x=1 HTTP/1.0\n", "Host: 127.0.0.1:9100\r\n"}) {
    auto c = connect();
    c->send(std::string(first) + R"({"jsonrpc":"2.0","id":1,"method":"agent.resumeTradeApproval","params":{"approval_id":"web","approved":true}})" +
            "\n");
    // The client does not close first, so this waits for the server to do it.
    EXPECT_TRUE(c->wait_closed()) << first;
    EXPECT_FALSE(c->read_line(50ms)) << first;
  }
  std::lock_guard lock(agent->mutex);
  // Checked after all three connections, so none of the approvals behind an HTTP line may have
  // reached the agent.
  EXPECT_TRUE(agent->approvals.empty());
}

// The data has no line feed at all, so the server has to give up on size alone instead of waiting
// for the end of the line.
TEST_F(TcpServerTest, OverlongLineIsRefusedAndTheConnectionClosed) {
  start();
  auto c = connect();
  std::string big(rpc::kMaxLineBytes + 1024, 'a');
  // Sends from a second thread because a block this large can stall once the server stops reading,
  // while this thread has to be ready for the answer.
  std::thread sender([&] {
    try {
      c->send(big);
    } catch (...) {
      // The server may close before everything is sent.
    }
  });
  auto line = c->read_line(5000ms);
  // Joined before the assertion: a failing ASSERT returns at once, and destroying a thread that is
  // still joinable would end the process.
  sender.join();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse Error","data":{}}})");
  EXPECT_TRUE(c->wait_closed());
}

// Despite its name this starts only the state in which the agent is still starting; the failed
// start has its own test below.
TEST_F(TcpServerTest, AgentUnavailableWhileStartingAndAfterAFailedStart) {
  start(AgentState::starting);
  auto c = connect();
  // Status answers without an agent, with null for the model and provider. init_error is null too,
  // because nothing has failed yet.
  EXPECT_EQ(call(*c, kStatus)["result"],
            Json::parse(R"({"connected":false,"model":null,"provider":null,"tools_count":0,)"
                        R"("mcp_enabled":false,"mcp_servers":[],"init_error":null})"));
  // The methods that cannot work without an agent; agent.status is left out because it must answer
  // in any state.
  const char* needing_agent[] = {"agent.listProviders",     "agent.getConfig",     "agent.switchProvider",
                                 "agent.setApiKey",         "agent.listSessions",  "agent.createSession",
                                 "agent.deleteSession",     "agent.switchSession", "agent.getCurrentSession",
                                 "agent.getChatHistory",    "agent.saveChatHistory", "agent.resumeTradeApproval",
                                 "agent.chatStream"};
  for (const char* method : needing_agent) {
    // Checked before any parameter: the empty params would be refused otherwise.
    Json answer = call(*c, std::string(R"({"jsonrpc":"2.0","id":9,"method":")") + method + R"(","params":{}})");
    EXPECT_EQ(answer["error"], Json::parse(R"({"code":-32000,"message":"Agent unavailable: agent service is still initializing"})"))
        << method;
  }
}

// The text given to set_failed appears twice: unchanged as init_error in the status, and behind
// "Agent unavailable: " when a method needs the agent.
TEST_F(TcpServerTest, FailedStartIsReportedByStatusAndRefusals) {
  start(AgentState::failed);
  auto c = connect();
  Json status = call(*c, kStatus)["result"];
  EXPECT_EQ(status["connected"], false);
  EXPECT_EQ(status["init_error"], "No API key configured for provider \"anthropic\"");
  EXPECT_EQ(call(*c, R"({"jsonrpc":"2.0","id":2,"method":"agent.listSessions"})")["error"]["message"],
            "Agent unavailable: No API key configured for provider \"anthropic\"");
}

}  // namespace
}  // namespace zarno::testing
