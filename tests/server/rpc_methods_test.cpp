// Parameter rules and result shapes of the methods, through a running server.
#include <gtest/gtest.h>

#include "server/server_fixture.hpp"

namespace zarno::testing {
namespace {

class RpcMethodsTest : public ServerFixture {
 protected:
  Json request(const std::string& method, const std::string& params) {
    return call(*client, R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}");
  }
  void SetUp() override {
    start();
    client = connect();
  }
  std::unique_ptr<LineClient> client;
};

TEST_F(RpcMethodsTest, RequiredParameters) {
  struct Case {
    const char* method;
    const char* params;
    const char* error;  // the -32602 message
  } cases[] = {
      {"agent.switchProvider", R"({"provider":"openai"})", "Missing required fields: provider, model"},
      {"agent.switchProvider", R"({"provider":"","model":"gpt"})", "Missing required fields: provider, model"},
      {"agent.setApiKey", R"({"provider":"openai","api_key":""})", "Missing required fields: provider, api_key"},
      {"agent.deleteSession", R"({"thread_id":"   "})", "Missing required field: thread_id"},
      {"agent.switchSession", R"({})", "Missing required field: thread_id"},
      {"agent.getChatHistory", R"({"thread_id":null})", "Missing required field: thread_id"},
      {"agent.saveChatHistory", R"({"messages":[]})", "Missing required field: thread_id"},
      {"agent.saveChatHistory", R"({"thread_id":"t","revision":-1})", "Invalid revision"},
      {"agent.resumeTradeApproval", R"({"approved":true})", "Missing required field: approval_id"},
  };
  for (const auto& k : cases) {
    Json answer = request(k.method, k.params);
    EXPECT_EQ(answer["error"]["code"], -32602) << k.method << " " << k.params;
    EXPECT_EQ(answer["error"]["message"], k.error) << k.method << " " << k.params;
  }
}

TEST_F(RpcMethodsTest, ParametersOfTheWrongTypeAreServerErrorsNamingTheType) {
  Json answer = request("agent.deleteSession", R"({"thread_id":5})");
  EXPECT_EQ(answer["error"], Json::parse(R"({"code":-32000,"message":"TypeError: thread_id must be a string"})"));
  answer = request("agent.saveChatHistory", R"({"thread_id":"t","messages":{"role":"user"}})");
  EXPECT_EQ(answer["error"]["message"], "TypeError: messages must be an array");
}

TEST_F(RpcMethodsTest, SaveChatHistoryRevisionRule) {
  struct Case {
    const char* revision;
    std::int64_t stored;
  } cases[] = {{"\"7\"", 0}, {"2.9", 2}, {"-0.5", 0}, {"null", 0}, {"1e3", 1000}, {"{}", 0}};
  for (const auto& k : cases) {
    Json answer = request("agent.saveChatHistory", std::string(R"({"thread_id":" t1 ","messages":[],"revision":)") +
                                                       k.revision + "}");
    EXPECT_EQ(answer["result"]["savedRevision"], k.stored) << k.revision;
    EXPECT_EQ(answer["result"]["ignoredAsStale"], false);
  }
  std::lock_guard lock(agent->mutex);
  ASSERT_EQ(agent->saves.size(), std::size(cases));
  EXPECT_EQ(agent->saves[0].first, "t1") << "thread id is trimmed";
}

TEST_F(RpcMethodsTest, OnlyJsonTrueApprovesATrade) {
  const char* values[] = {"true", "\"true\"", "1", "false", "null"};
  for (const char* v : values) {
    Json answer = request("agent.resumeTradeApproval", std::string(R"({"approval_id":" ap ","approved":)") + v + "}");
    EXPECT_EQ(answer["result"]["approval_id"], "ap");
    EXPECT_EQ(answer["result"]["approved"], std::string(v) == "true") << v;
    EXPECT_EQ(answer["result"]["success"], true);
  }
}

TEST_F(RpcMethodsTest, ResultShapes) {
  EXPECT_EQ(request("agent.deleteSession", R"({"thread_id":"other"})")["result"],
            Json::parse(R"({"success":false,"thread_id":"other"})"));
  EXPECT_EQ(request("agent.getCurrentSession", "{}")["result"], Json::parse(R"({"success":true,"session":null})"));
  EXPECT_EQ(request("agent.createSession", "{}")["result"]["session"]["message_count"], 0);
  EXPECT_EQ(request("agent.switchProvider", R"({"provider":"openai","model":"gpt-4o"})")["result"],
            Json::parse(R"({"success":true,"provider":"openai","model":"gpt-4o"})"));
  EXPECT_EQ(request("agent.switchProvider", R"({"provider":"nokey","model":"m"})")["error"],
            Json::parse(R"({"code":-32000,"message":"Error: No API key configured for nokey"})"));
  EXPECT_EQ(request("agent.setApiKey", R"({"provider":"openai","api_key":"sk-1"})")["result"],
            Json::parse(R"({"success":true,"provider":"openai"})"));
  EXPECT_EQ(request("agent.listProviders", "{}")["result"]["providers"].size(), 3u);
  Json status = request("agent.status", "{}")["result"];
  EXPECT_EQ(status, Json::parse(R"({"connected":true,"model":"claude-test","provider":"anthropic","tools_count":42,)"
                                R"("mcp_enabled":false,"mcp_servers":[],"init_error":null})"));
}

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
  EXPECT_EQ(result["messages"][0]["content"], "{}");
  EXPECT_EQ(result["messages"][0]["isReasoning"], true);
  EXPECT_EQ(result["messages"][1]["content"], "42");
  EXPECT_FALSE(result["messages"][1].contains("isReasoning"));
  EXPECT_EQ(result["messages"][2]["role"], "assistant");
  std::lock_guard lock(agent->mutex);
  EXPECT_EQ(agent->turns.back().thread_id, "default") << "the collected form always runs in the default thread";
}

TEST_F(RpcMethodsTest, WatchlistDropsBlankAndNonStringSymbolsAndNeverFails) {
  EXPECT_EQ(request("market.getWatchlist", R"({"symbols":["  ",5]})")["result"], Json::parse(R"({"tickers":[]})"));
  Json answer = request("market.getWatchlist", R"({"symbols":[" BTC/USDT","",null,"ETH/USDT"]})");
  ASSERT_EQ(answer["result"]["tickers"].size(), 2u);
  EXPECT_EQ(answer["result"]["tickers"][0]["symbol"], " BTC/USDT") << "symbols are used exactly as sent";
  portfolio.fail_watchlist = true;
  EXPECT_EQ(request("market.getWatchlist", R"({"symbols":["BTC/USDT"]})")["result"], Json::parse(R"({"tickers":[]})"));
  std::lock_guard lock(portfolio.mutex);
  ASSERT_EQ(portfolio.watchlist_calls.size(), 3u);
  EXPECT_TRUE(portfolio.watchlist_calls[0].empty());
}

TEST_F(RpcMethodsTest, PortfolioFailuresCarryTheirText) {
  EXPECT_EQ(request("portfolio.getSpot", "{}")["result"]["total_usd"], 600.0);
  EXPECT_EQ(request("portfolio.getPerps", "{}")["error"],
            Json::parse(R"({"code":-32000,"message":"Error: futures wallet unreachable"})"));
}

}  // namespace
}  // namespace zarno::testing
