// Parameter rules and result shapes of the methods, through a running server.
#include <gtest/gtest.h>

#include "server/server_fixture.hpp"

namespace zarno::testing {
namespace {

// Runs against a running agent with one client connected for the whole test. Requests go out one
// at a time and wait for their answer, so a test can look at the fakes' records as soon as the
// last answer is in.
class RpcMethodsTest : public ServerFixture {
 protected:
  // Pastes params into the envelope as raw JSON text, so a case can send any JSON value there,
  // including arrays, but the text must be valid JSON by itself. The id is fixed at 1, which is
  // enough because call reads the answer before the next request is sent.
  Json request(const std::string& method, const std::string& params) {
    return call(*client, R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}");
  }
  // start has to come first: it binds the listener and stores the port that connect dials.
  void SetUp() override {
    start();
    client = connect();
  }
  std::unique_ptr<LineClient> client;
};

// Every parameter refusal of every method: -32602 for what is missing, a
// -32000 TypeError for a member of the wrong JSON type. The batch form is
// used for agent.chatStream so that every case answers with one line.
TEST_F(RpcMethodsTest, ParameterRefusalsOfEveryMethod) {
  // Empty, whitespace-only and null values count as missing: a thread_id of "   " gives -32602,
  // while 5 gives -32000. Array params have no named members here, so ["t1"] also reads as a
  // missing thread_id. A negative revision is a parameter error, not a type error.
  struct Case {
    const char* method;
    const char* params;
    int code;
    const char* message;
  } cases[] = {
      {"agent.switchProvider", R"({"provider":"openai"})", -32602, "Missing required fields: provider, model"},
      {"agent.switchProvider", R"({"provider":"","model":"gpt"})", -32602, "Missing required fields: provider, model"},
      {"agent.switchProvider", R"(["openai","gpt"])", -32602, "Missing required fields: provider, model"},
      {"agent.switchProvider", R"({"provider":"openai","model":4})", -32000, "TypeError: model must be a string"},
      {"agent.setApiKey", R"({"provider":"openai","api_key":""})", -32602, "Missing required fields: provider, api_key"},
      {"agent.setApiKey", R"({"provider":true,"api_key":"k"})", -32000, "TypeError: provider must be a string"},
      {"agent.deleteSession", R"({"thread_id":"   "})", -32602, "Missing required field: thread_id"},
      {"agent.deleteSession", R"({"thread_id":5})", -32000, "TypeError: thread_id must be a string"},
      {"agent.switchSession", R"({})", -32602, "Missing required field: thread_id"},
      {"agent.switchSession", R"({"thread_id":["a"]})", -32000, "TypeError: thread_id must be a string"},
      {"agent.getChatHistory", R"({"thread_id":null})", -32602, "Missing required field: thread_id"},
      {"agent.getChatHistory", R"(["t1"])", -32602, "Missing required field: thread_id"},
      {"agent.saveChatHistory", R"({"messages":[]})", -32602, "Missing required field: thread_id"},
      {"agent.saveChatHistory", R"({"thread_id":"t","revision":-1})", -32602, "Invalid revision"},
      {"agent.saveChatHistory", R"({"thread_id":"t","messages":{"role":"user"}})", -32000,
       "TypeError: messages must be an array"},
      {"agent.resumeTradeApproval", R"({"approved":true})", -32602, "Missing required field: approval_id"},
      {"agent.resumeTradeApproval", R"({"approval_id":1,"approved":true})", -32000,
       "TypeError: approval_id must be a string"},
  };
  for (const auto& k : cases) {
    Json answer = request(k.method, k.params);
    // Compares the whole error object, so an extra member such as data would fail the case too.
    EXPECT_EQ(answer["error"], (Json{{"code", k.code}, {"message", k.message}})) << k.method << " " << k.params;
  }

  // Kept apart from the table above because these go out as a batch. An array around the params is
  // accepted here, and its first element is read as the params object, so [{"message":null}] is
  // refused for its message and [] for having none.
  struct ChatCase {
    const char* params;
    int code;
    const char* message;
  } chat_cases[] = {
      {R"({"message":"  "})", -32602, "Missing required field: message"},
      {R"({})", -32602, "Missing required field: message"},
      {R"([])", -32602, "Missing required field: message"},
      {R"([{"message":null}])", -32602, "Missing required field: message"},
      {R"({"message":17})", -32000, "TypeError: message must be a string"},
      {R"({"message":"x","history":{}})", -32000, "TypeError: history must be an array"},
      {R"({"message":"x","threadId":3})", -32000, "TypeError: threadId must be a string"},
  };
  for (const auto& k : chat_cases) {
    // A batch of one is answered by an array of one, which is why the error is read from
    // answer[0].
    Json answer = call(*client, std::string(R"([{"jsonrpc":"2.0","id":1,"method":"agent.chatStream","params":)") +
                                    k.params + "}]");
    EXPECT_EQ(answer[0]["error"], (Json{{"code", k.code}, {"message", k.message}})) << k.params;
  }
}

// Thread ids are at most 256 characters (not bytes) wherever a method takes one.
TEST_F(RpcMethodsTest, ThreadIdsLongerThan256CharactersAreRefused) {
  std::string too_long;
  for (int i = 0; i < 257; ++i) too_long += "\u00e9";  // two bytes each
  // Dropping two bytes removes exactly one whole character: 514 bytes become 512, and the string
  // stays valid UTF-8, which dump() needs.
  const std::string longest = too_long.substr(2);     // 256 characters, 512 bytes
  const Json refusal{{"code", -32602}, {"message", "Invalid thread_id: longer than 256 characters"}};
  for (const char* method : {"agent.deleteSession", "agent.switchSession", "agent.getChatHistory",
                             "agent.saveChatHistory"}) {
    // One params object serves all four methods; messages is there for agent.saveChatHistory, so
    // that the id is the only thing left to refuse.
    Json answer = request(method, Json{{"thread_id", too_long}, {"messages", Json::array()}}.dump());
    EXPECT_EQ(answer["error"], refusal) << method;
  }
  // The exact limit must pass. At 512 bytes this id would be refused if the server counted bytes
  // instead of characters.
  Json saved = request("agent.saveChatHistory", Json{{"thread_id", longest}, {"messages", Json::array()}}.dump());
  EXPECT_FALSE(saved.contains("error")) << saved.dump();

  // The chat method spells the member threadId, and its refusal must use that spelling instead of
  // thread_id.
  Json chat = call(*client, Json::array({Json{{"jsonrpc", "2.0"},
                                               {"id", 1},
                                               {"method", "agent.chatStream"},
                                               {"params", Json{{"message", "hi"}, {"threadId", too_long}}}}})
                                .dump());
  EXPECT_EQ(chat[0]["error"],
            (Json{{"code", -32602}, {"message", "Invalid threadId: longer than 256 characters"}}));
}

// Fractions are cut toward zero and values that are not numbers become 0: 2.9 is stored as 2, "7"
// as 0. So -0.5 is accepted as 0, while -1 is refused in the parameter table above.
TEST_F(RpcMethodsTest, SaveChatHistoryRevisionRule) {
  struct Case {
    const char* revision;
    std::int64_t stored;
  } cases[] = {{"\"7\"", 0}, {"2.9", 2}, {"-0.5", 0}, {"null", 0}, {"1e3", 1000}, {"{}", 0}};
  for (const auto& k : cases) {
    Json answer = request("agent.saveChatHistory", std::string(R"({"thread_id":" t1 ","messages":[],"revision":)") +
                                                       k.revision + "}");
    // The fake returns the revision it was handed, so this value shows what the server made of the
    // raw JSON before calling the agent.
    EXPECT_EQ(answer["result"]["savedRevision"], k.stored) << k.revision;
    EXPECT_EQ(answer["result"]["ignoredAsStale"], false);
  }
  // saves is filled on the server's thread, so it is read under the same mutex.
  std::lock_guard lock(agent->mutex);
  ASSERT_EQ(agent->saves.size(), std::size(cases));
  EXPECT_EQ(agent->saves[0].first, "t1") << "thread id is trimmed";
}

// Anything but the JSON literal true counts as a refusal of the trade, not as a type error: the
// string "true" and the number 1 both come back with approved false and success true.
TEST_F(RpcMethodsTest, OnlyJsonTrueApprovesATrade) {
  const char* values[] = {"true", "\"true\"", "1", "false", "null"};
  for (const char* v : values) {
    // The blanks around ap check that the approval id is trimmed before it is used and echoed.
    Json answer = request("agent.resumeTradeApproval", std::string(R"({"approval_id":" ap ","approved":)") + v + "}");
    EXPECT_EQ(answer["result"]["approval_id"], "ap");
    EXPECT_EQ(answer["result"]["approved"], std::string(v) == "true") << v;
    EXPECT_EQ(answer["result"]["success"], true);
  }
}

TEST_F(RpcMethodsTest, ResultShapes) {
  // The fake deletes only "known", so any other id shows that a session not found is a normal
  // result with success false, not an error.
  EXPECT_EQ(request("agent.deleteSession", R"({"thread_id":"other"})")["result"],
            Json::parse(R"({"success":false,"thread_id":"other"})"));
  // The fake has no current session; the empty optional must appear as an explicit null, not as a
  // left-out member.
  EXPECT_EQ(request("agent.getCurrentSession", "{}")["result"], Json::parse(R"({"success":true,"session":null})"));
  EXPECT_EQ(request("agent.createSession", "{}")["result"]["session"]["message_count"], 0);
  EXPECT_EQ(request("agent.switchProvider", R"({"provider":"openai","model":"gpt-4o"})")["result"],
            Json::parse(R"({"success":true,"provider":"openai","model":"gpt-4o"})"));
  // The provider name "nokey" makes the fake throw, and its text must arrive behind the "Error: "
  // prefix with code -32000.
  EXPECT_EQ(request("agent.switchProvider", R"({"provider":"nokey","model":"m"})")["error"],
            Json::parse(R"({"code":-32000,"message":"Error: No API key configured for nokey"})"));
  EXPECT_EQ(request("agent.setApiKey", R"({"provider":"openai","api_key":"sk-1"})")["result"],
            Json::parse(R"({"success":true,"provider":"openai"})"));
  EXPECT_EQ(request("agent.listProviders", "{}")["result"]["providers"].size(), 3u);
  Json status = request("agent.status", "{}")["result"];
  // The model, provider and tool count come from the fake's status(); the remaining members must
  // be present even when they are empty or null.
  EXPECT_EQ(status, Json::parse(R"({"connected":true,"model":"claude-test","provider":"anthropic","tools_count":42,)"
                                R"("mcp_enabled":false,"mcp_servers":[],"init_error":null})"));
}

// In a batch the events cannot be streamed, so the turn's tool start, tool end and done become
// three messages in one result. The scripted done carries an empty text, which is replaced by "No
// response from agent".
TEST_F(RpcMethodsTest, ChatStreamInsideABatchIsCollectedIntoOneResult) {
  client->send(R"([{"jsonrpc":"2.0","id":"c","method":"agent.chatStream","params":{"message":"tools","threadId":"x"}}])"
               "\n");
  auto line = client->read_line();
  ASSERT_TRUE(line);
  Json result = Json::parse(*line)[0]["result"];
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["final_response"], "No response from agent");
  ASSERT_EQ(result["messages"].size(), 3u);
  EXPECT_EQ(result["messages"][0]["role"], "tool");
  // The first message holds the tool's input and the second its output; of these two, only the
  // start is marked as reasoning.
  EXPECT_EQ(result["messages"][0]["content"], "{}");
  EXPECT_EQ(result["messages"][0]["isReasoning"], true);
  EXPECT_EQ(result["messages"][1]["content"], "42");
  EXPECT_FALSE(result["messages"][1].contains("isReasoning"));
  EXPECT_EQ(result["messages"][2]["role"], "assistant");
  std::lock_guard lock(agent->mutex);
  // The request asked for thread "x", so "default" shows that the id was ignored and not merely
  // absent.
  EXPECT_EQ(agent->turns.back().thread_id, "default") << "the collected form always runs in the default thread";
}

// Blankness is judged on the trimmed text, but a kept symbol is passed on untrimmed. From "
// BTC/USDT", "", null and "ETH/USDT" two symbols remain, the first still with its leading blank.
TEST_F(RpcMethodsTest, WatchlistDropsBlankAndNonStringSymbolsAndNeverFails) {
  EXPECT_EQ(request("market.getWatchlist", R"({"symbols":["  ",5]})")["result"], Json::parse(R"({"tickers":[]})"));
  Json answer = request("market.getWatchlist", R"({"symbols":[" BTC/USDT","",null,"ETH/USDT"]})");
  ASSERT_EQ(answer["result"]["tickers"].size(), 2u);
  EXPECT_EQ(answer["result"]["tickers"][0]["symbol"], " BTC/USDT") << "symbols are used exactly as sent";
  // From here on the gateway throws, and the method must turn that into an empty ticker list,
  // unlike the portfolio methods, which report an error.
  portfolio.fail_watchlist = true;
  EXPECT_EQ(request("market.getWatchlist", R"({"symbols":["BTC/USDT"]})")["result"], Json::parse(R"({"tickers":[]})"));
  std::lock_guard lock(portfolio.mutex);
  // The failing call counts as well, because the fake records the symbols before it throws. The
  // first entry is empty: the gateway is asked even when no symbol survives the filter.
  ASSERT_EQ(portfolio.watchlist_calls.size(), 3u);
  EXPECT_TRUE(portfolio.watchlist_calls[0].empty());
}

// The spot call succeeds and the perps call throws in the fake, so one failing portfolio method
// does not affect the other.
TEST_F(RpcMethodsTest, PortfolioFailuresCarryTheirText) {
  EXPECT_EQ(request("portfolio.getSpot", "{}")["result"]["total_usd"], 600.0);
  EXPECT_EQ(request("portfolio.getPerps", "{}")["error"],
            Json::parse(R"({"code":-32000,"message":"Error: futures wallet unreachable"})"));
}

}  // namespace
}  // namespace zarno::testing
