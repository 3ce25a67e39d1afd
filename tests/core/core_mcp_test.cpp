// External tool servers through a running core: the reference "everything"
// server from the npm registry, and the in-repo fake for refused names,
// duplicates, a hanging server and a crash in the middle of a call.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/core_fixture.hpp"

namespace zarno::testing {
namespace {

using namespace std::chrono_literals;

class CoreMcp : public CoreAgent {
 protected:
  void write_config(const std::string& name, const Json& config) {
    std::ofstream(home + "/" + name) << config.dump(2);
  }

  // agent.status once the external tools have loaded (or the limit passed).
  Json status_after_load(std::chrono::milliseconds limit = 20000ms) {
    Json status;
    for (auto waited = 0ms; waited < limit; waited += 50ms) {
      status = call("agent.status")["result"];
      if (status["mcp_enabled"] == true) return status;
      std::this_thread::sleep_for(50ms);
    }
    return status;
  }

  std::vector<Json> log_records(const std::string& msg) {
    std::vector<Json> out;
    std::ifstream in(home + "/.zarno/logs/deep-agent.log");
    std::string line;
    while (std::getline(in, line)) {
      Json j = Json::parse(line, nullptr, false);
      if (!j.is_discarded() && j["msg"] == msg) out.push_back(j);
    }
    return out;
  }

  bool wait_for_log(const std::string& msg, std::chrono::milliseconds limit = 20000ms) {
    for (auto waited = 0ms; waited < limit; waited += 50ms) {
      if (!log_records(msg).empty()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The tool results the model received in its requests, in order.
  std::vector<std::string> tool_results_sent() {
    std::vector<std::string> out;
    for (const auto& r : models.requests_to(kMessages)) {
      Json body = r.json();
      if (!body.contains("tools")) continue;  // titles
      const Json& last = body["messages"].back();
      if (!last["content"].is_array()) continue;
      for (const auto& block : last["content"]) {
        if (block["type"] == "tool_result") {
          const Json& c = block["content"];
          out.push_back(c.is_string() ? c.get<std::string>() : c.dump());
        }
      }
    }
    return out;
  }

  Json first_tool_list() {
    for (const auto& r : models.requests_to(kMessages)) {
      Json body = r.json();
      if (body.contains("tools")) return body["tools"];
    }
    return nullptr;
  }
};

TEST_F(CoreMcp, ReferenceServerConnectsOverStdioAndItsEchoAnswersTheModel) {
  const std::string everything = ZARNO_MCP_EVERYTHING;
  if (everything.empty()) GTEST_SKIP() << "npm is not installed: the reference MCP server could not be installed";
  ASSERT_TRUE(std::filesystem::exists(everything)) << "the npm install of the reference server is missing: " << everything;

  // A relative path, with white space around it, is read from the core's working directory.
  // Its calls run without a request: the entry opts out of approval.
  write_config("servers.json", {{"mcpServers", {{"everything", {{"command", "node"},
                                                                 {"args", {everything, "stdio"}},
                                                                 {"approval", "never"}}}}}});
  start({{"MCP_CONFIG_PATH", "  servers.json  "}});
  Json status = status_after_load();
  ASSERT_EQ(status["mcp_enabled"], true) << status;
  EXPECT_EQ(status["mcp_servers"], Json::array({"everything"}));

  title_reply();
  models.enqueue(kMessages, anthropic_tool_call("toolu_echo", "echo", {{"message", "hello from zarno"}}));
  models.enqueue(kMessages, fakes::anthropic_text_stream({"The server said: Echo: hello from zarno"}, 80, 9));
  StreamResult turn = chat("Echo this through the server", "mcp-thread");
  ASSERT_TRUE(turn.end.contains("result")) << turn.end;

  auto ends = turn.of_type("tool_end");
  ASSERT_EQ(ends.size(), 1u) << turn.end;
  EXPECT_EQ(ends[0]["result"], "Echo: hello from zarno") << ends[0];
  EXPECT_EQ(tool_results_sent(), std::vector<std::string>{"Echo: hello from zarno"});
  EXPECT_EQ(turn.tokens(), "The server said: Echo: hello from zarno");

  // The main agent offered the model the server's tools with their schemas as written.
  Json tools = first_tool_list();
  auto echo = std::find_if(tools.begin(), tools.end(), [](const Json& t) { return t["name"] == "echo"; });
  ASSERT_NE(echo, tools.end()) << tools;
  EXPECT_EQ((*echo)["input_schema"]["properties"]["message"]["type"], "string");
  EXPECT_TRUE((*echo)["input_schema"].contains("$schema")) << *echo;
}

TEST_F(CoreMcp, BadNamesAndHangingServersAreLeftOutAndACrashIsTheToolsAnswer) {
  const std::string fake = FAKE_MCP_STDIO;
  write_config("servers.json",
               {{"notes", {{"command", fake}, {"args", {"--extra-tools", "bad name,notes_search"}}, {"autoApprove", {"crash"}}}},
                {"twin", {{"command", fake}, {"args", Json::array()}}},
                {"stuck", {{"command", fake}, {"args", {"--hang-initialize"}}}}});
  start({{"MCP_CONFIG_PATH", home + "/servers.json"}, {"ZARNO_MCP_CONNECT_TIMEOUT_MS", "1000"}});
  // The load waits a second for the hanging server: until then the agent runs without external tools.
  Json before = call("agent.status")["result"];
  EXPECT_EQ(before["mcp_enabled"], false) << before;
  Json status = status_after_load();
  ASSERT_EQ(status["mcp_enabled"], true) << status;
  EXPECT_EQ(status["mcp_servers"], Json::array({"notes", "twin"}));
  // Every tool of "notes" but the badly named one counts; "twin" only repeats names "notes" has.
  EXPECT_EQ(status["tools_count"].get<int>(), before["tools_count"].get<int>() + 10) << status;

  std::vector<std::string> skipped;
  for (const auto& r : log_records("MCP tool skipped")) skipped.push_back(r["server"].get<std::string>() + "/" + r["tool"].get<std::string>());
  EXPECT_NE(std::find(skipped.begin(), skipped.end(), "notes/bad name"), skipped.end());
  EXPECT_NE(std::find(skipped.begin(), skipped.end(), "twin/echo"), skipped.end());
  auto server_skips = log_records("MCP server skipped");
  ASSERT_EQ(server_skips.size(), 1u);
  EXPECT_EQ(server_skips[0]["server"], "stuck");

  title_reply();
  models.enqueue(kMessages, anthropic_tool_call("toolu_crash", "crash", Json::object()));
  models.enqueue(kMessages, fakes::anthropic_text_stream({"The notes server went away."}, 80, 9));
  StreamResult turn = chat("Use the crash tool", "crash-thread");
  ASSERT_TRUE(turn.end.contains("result")) << turn.end;
  EXPECT_EQ(tool_results_sent(),
            std::vector<std::string>{"Error: MCP server notes is not connected: the server process ended (exit status: 3)"});
  EXPECT_EQ(turn.tokens(), "The notes server went away.");
}

TEST_F(CoreMcp, AReservedToolNameLeavesTheAgentWithoutExternalTools) {
  const std::string fake = FAKE_MCP_STDIO;
  const std::string marker = "reserved-marker-" + std::to_string(::getpid());
  write_config("servers.json", {{"mcpServers", {{"files", {{"command", fake},
                                                           {"args", {"--extra-tools", "read_file", "--stderr", marker}}}}}}});
  start({{"MCP_CONFIG_PATH", "servers.json"}});
  ASSERT_TRUE(wait_for_log("Failed to load MCP tools asynchronously"));
  Json status = call("agent.status")["result"];
  EXPECT_EQ(status["mcp_enabled"], false);
  EXPECT_EQ(status["mcp_servers"], Json::array());
  // Nothing holds the connection any more: its process was ended.
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = true;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::ifstream in(entry.path() / "cmdline", std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      if (text.str().find(marker) != std::string::npos) gone = false;
    }
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone);
}

TEST_F(CoreMcp, FilesThatHoldNoServersGiveNoExternalTools) {
  const std::string fake = FAKE_MCP_STDIO;
  // A rejected entry spoils the valid one beside it.
  write_config("servers.json", {{"good", {{"command", fake}, {"args", Json::array()}}}, {"bad", {{"command", fake}}}});
  start({{"MCP_CONFIG_PATH", "servers.json"}});
  ASSERT_TRUE(wait_for_log("MCP configuration refused"));
  EXPECT_EQ(call("agent.status")["result"]["mcp_enabled"], false);
}

// An external tool can do anything its server does: its call is held like an
// order, showing the server, the tool and the arguments whole, and reaches
// the server only once approved, with exactly those arguments.
TEST_F(CoreMcp, ExternalCallsWaitForTheUsersApproval) {
  const std::string fake = FAKE_MCP_STDIO;
  write_config("servers.json", {{"notes", {{"command", fake}, {"args", Json::array()}}}});
  start({{"MCP_CONFIG_PATH", "servers.json"}});
  ASSERT_EQ(status_after_load()["mcp_enabled"], true);
  title_reply();

  auto held_turn = [&](const std::string& tag, bool approve) {
    models.enqueue(kMessages, anthropic_tool_call("toolu_" + tag, "echo", {{"message", "from " + tag}}));
    models.enqueue(kMessages, fakes::anthropic_text_stream({"Finished " + tag}, 80, 9));
    LineClient client("127.0.0.1", port);
    Json chat_request{{"jsonrpc", "2.0"},
                      {"id", 7},
                      {"method", "agent.chatStream"},
                      {"params", {{"message", "Echo " + tag}, {"history", Json::array()}, {"threadId", "held"}}}};
    client.send(chat_request.dump() + "\n");
    Json request;
    while (auto line = client.read_line(10000ms)) {
      Json j = Json::parse(*line);
      if (!j.contains("result") || !j["result"].value("stream", false)) break;
      if (j["result"]["event"]["type"] == "trade_approval_request") {
        request = j["result"]["event"]["request"];
        call("agent.resumeTradeApproval", {{"approval_id", request["approvalId"]}, {"approved", approve}});
      }
    }
    return request;
  };

  const Json rejected = held_turn("first", false);
  ASSERT_TRUE(rejected.is_object()) << "the call ran without a request";
  EXPECT_EQ(rejected["exchange"], "notes");
  EXPECT_EQ(rejected["symbol"], "echo");
  EXPECT_EQ(rejected["arguments"], R"({"message":"from first"})");
  EXPECT_FALSE(rejected.contains("side"));

  const Json approved = held_turn("second", true);
  ASSERT_TRUE(approved.is_object());
  const auto results = tool_results_sent();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_NE(results[0].find("Trade cancelled by user"), std::string::npos) << results[0];
  EXPECT_EQ(results[1], "Echo: from second");
}

}  // namespace
}  // namespace zarno::testing
