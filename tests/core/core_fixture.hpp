#pragma once
// A running zarno-core for end-to-end tests: the child process on a free
// port, pointed at the fake model API and the fake Binance, with helpers for
// single calls and streamed chat turns.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <memory>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "fakes/binance/fake_binance.hpp"
#include "fakes/models/fake_model_server.hpp"
#include "support/child_process.hpp"
#include "support/line_client.hpp"

namespace zarno::testing {

using fakes::Reply;

inline constexpr const char* kMessages = "/v1/messages";
inline constexpr const char* kTitleRequest = "Generate a concise session title";

// An Anthropic stream whose answer is one tool call (and optional text first).
inline Reply anthropic_tool_call(const std::string& id, const std::string& name, const Json& input,
                          const std::string& text = "") {
  Reply r = Reply::stream();
  r.sse("message_start", {{"type", "message_start"},
                          {"message",
                           {{"id", "msg_" + id},
                            {"type", "message"},
                            {"role", "assistant"},
                            {"content", Json::array()},
                            {"usage", {{"input_tokens", 100}, {"output_tokens", 1}}}}}});
  int index = 0;
  if (!text.empty()) {
    r.sse("content_block_start", {{"type", "content_block_start"}, {"index", index}, {"content_block", {{"type", "text"}, {"text", ""}}}});
    r.sse("content_block_delta",
          {{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", "text_delta"}, {"text", text}}}});
    r.sse("content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
    ++index;
  }
  r.sse("content_block_start",
        {{"type", "content_block_start"},
         {"index", index},
         {"content_block", {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", Json::object()}}}});
  r.sse("content_block_delta", {{"type", "content_block_delta"},
                                {"index", index},
                                {"delta", {{"type", "input_json_delta"}, {"partial_json", input.dump()}}}});
  r.sse("content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
  r.sse("message_delta", {{"type", "message_delta"},
                          {"delta", {{"stop_reason", "tool_use"}, {"stop_sequence", nullptr}}},
                          {"usage", {{"output_tokens", 20}}}});
  r.sse("message_stop", {{"type", "message_stop"}});
  return r;
}

// A whole (not streamed) Anthropic answer: titles and summaries.
inline Reply anthropic_answer(const std::string& text) {
  return Reply::json(200, {{"id", "msg_plain"},
                           {"type", "message"},
                           {"role", "assistant"},
                           {"content", Json::array({{{"type", "text"}, {"text", text}}})},
                           {"stop_reason", "end_turn"},
                           {"usage", {{"input_tokens", 30}, {"output_tokens", 5}}}});
}

struct StreamResult {
  std::vector<Json> events;  // every StreamEvent, titles included, in arrival order
  Json end;                  // the final line or the error line

  std::vector<Json> of_type(const std::string& type) const {
    std::vector<Json> out;
    for (const auto& e : events) {
      if (e["type"] == type) out.push_back(e);
    }
    return out;
  }
  std::string tokens() const {
    std::string out;
    for (const auto& e : of_type("token")) out += e["content"].get<std::string>();
    return out;
  }
};

// A parameter of a request the fake exchange recorded, "(none)" when it was not sent.
inline std::string param_of(const fakes::RecordedRequest& r, const std::string& name) {
  auto it = r.params.find(name);
  return it == r.params.end() ? "(none)" : it->second;
}

class CoreAgent : public ::testing::Test {
 protected:
  ~CoreAgent() override { stop(); }

  // The core with Binance keys, BTC at $60,000 and 10,000 USDT on the fake,
  // its markets loaded; `extra` adds to (or overrides) the environment.
  void start_with_binance(std::map<std::string, std::string> extra = {}) {
    binance.set_spot_ticker("BTCUSDT", 60000, 1e9, 1.5, 20000);
    binance.set_balance("USDT", 10000);
    extra["BINANCE_API_KEY"] = fakes::FakeBinance::kApiKey;
    extra["BINANCE_SECRET"] = fakes::FakeBinance::kSecret;
    start(extra);
    wait_for_markets();
  }

  ChildOptions core_options(const std::map<std::string, std::string>& extra = {}) const {
    ChildOptions o;
    o.argv = {ZARNO_CORE_PATH};
    const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port);
    o.env = {{"HOME", home},
             {"ZARNO_RPC_PORT", std::to_string(port)},
             {"ANTHROPIC_API_KEY", "sk-ant-test"},
             {"ANTHROPIC_BASE_URL", models.url()},
             {"OPENAI_BASE_URL", closed},
             {"OPENROUTER_BASE_URL", closed},
             {"ZARNO_BINANCE_SPOT_URL", binance.url()},
             {"ZARNO_BINANCE_USDM_URL", binance.url()},
             {"ZARNO_BINANCE_COINM_URL", binance.url()},
             {"ZARNO_BINANCE_WEB3_URL", closed},
             {"ZARNO_JUPITER_API_URL", closed},
             {"ZARNO_JUPITER_TOKENS_URL", closed},
             {"ZARNO_DEXSCREENER_URL", closed},
             {"SOLANA_RPC_URL", closed}};
    for (const auto& [k, v] : extra) o.env[k] = v;
    o.unset = {"OPENAI_API_KEY", "OPENROUTER_API_KEY", "AGENT_MODEL", "AGENT_MAX_TOKENS", "AGENT_TEMPERATURE",
               "AGENT_TOP_P", "AGENT_SUMMARY_PROVIDER", "AGENT_SUMMARY_MODEL", "AGENT_SUMMARY_MAX_TOKENS",
               "AGENT_MESSAGE_TOKENS", "AGENT_SUMMARY_THRESHOLD", "AGENT_SUMMARY_RECENT_MESSAGES",
               "ZARNO_SESSION_DB_PATH", "MCP_CONFIG_PATH", "BINANCE_API_KEY", "BINANCE_SECRET", "BINANCE_SANDBOX",
               "JUPITER_API_KEY", "SOLANA_PRIVATE_KEY", "LOG_LEVEL", "NODE_ENV", "LOG_CONSOLE", "ZARNO_RPC_HOST"};
    for (const auto& [k, v] : extra) std::erase(o.unset, k);
    o.cwd = home;
    o.stdout_path = home + "/stdout.txt";
    o.stderr_path = home + "/stderr.txt";
    return o;
  }

  void start(const std::map<std::string, std::string>& extra = {}) {
    core = std::make_unique<ChildProcess>(core_options(extra));
    ASSERT_TRUE(wait_for_port("127.0.0.1", port, std::chrono::milliseconds(5000)));
    for (int i = 0; i < 250; ++i) {
      Json status = call("agent.status")["result"];
      ASSERT_EQ(status["init_error"], nullptr) << status;
      if (status["connected"] == true) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FAIL() << "the agent service never came up";
  }

  void stop() {
    if (!core) return;
    core->signal(SIGINT);
    EXPECT_EQ(core->wait(std::chrono::milliseconds(5000)), std::optional<int>(0));
    core.reset();
  }

  Json call(const std::string& method, const Json& params = Json::object()) {
    LineClient client("127.0.0.1", port);
    Json request{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
    client.send(request.dump() + "\n");
    auto line = client.read_line(std::chrono::milliseconds(10000));
    if (!line) return Json{{"error", "no answer"}};
    return Json::parse(*line);
  }

  // Queues the title answer of a thread's first turn, so that the title
  // request never takes a reply meant for the turn.
  // Waits until the exchange's warm-up has loaded its markets (BTC/USDT has
  // a ticker); tools that name a symbol fail until then.
  void wait_for_markets() {
    Json watch;
    for (int i = 0; i < 250; ++i) {
      watch = call("market.getWatchlist", {{"symbols", {"BTC/USDT"}}})["result"]["tickers"];
      if (!watch.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(watch.empty()) << "the exchange warm-up never finished";
  }

  void title_reply(const std::string& title = "General chat") {
    models.enqueue_matching(kMessages, kTitleRequest, anthropic_answer(title));
  }

  // One chat turn on its own connection, read until its final or error line.
  StreamResult chat(const std::string& message, const std::string& thread, const Json& history = Json::array()) {
    LineClient client("127.0.0.1", port);
    Json request{{"jsonrpc", "2.0"},
                 {"id", 7},
                 {"method", "agent.chatStream"},
                 {"params", {{"message", message}, {"history", history}, {"threadId", thread}}}};
    client.send(request.dump() + "\n");
    StreamResult out;
    while (auto line = client.read_line(std::chrono::milliseconds(10000))) {
      Json j = Json::parse(*line);
      if (j.contains("result") && j["result"].value("stream", false)) {
        out.events.push_back(j["result"]["event"]);
        continue;
      }
      out.end = j;
      break;
    }
    return out;
  }

  Json session(const std::string& thread) {
    const Json answer = call("agent.listSessions");
    for (const auto& s : answer["result"]["sessions"]) {
      if (s["thread_id"] == thread) return s;
    }
    return nullptr;
  }

  fakes::FakeModelServer models;
  fakes::FakeBinance binance;
  std::string home = make_temp_dir();
  int port = free_port();
  int closed_port = free_port();
  std::unique_ptr<ChildProcess> core;
};

}  // namespace zarno::testing
