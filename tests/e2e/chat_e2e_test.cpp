// End to end in a real terminal: zarno in tmux with a temporary HOME, its
// launched core talking to an in-process fake model provider and fake
// Binance. A message is typed, its answer streams in with a tool call and
// ends with its completion line; after quitting and starting again the
// session's transcript is shown.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "fakes/binance/fake_binance.hpp"
#include "fakes/models/fake_model_server.hpp"
#include "support/child_process.hpp"

namespace zarno::testing {
namespace {

using namespace std::chrono_literals;

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string run_capture(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// A tmux server of its own with one window running a shell.
class Tmux {
 public:
  explicit Tmux(const std::string& shell_env)
      : socket_("zarno-chat-e2e-" + std::to_string(::getpid())) {
    std::system((tmux() + " -f /dev/null new-session -d -s e2e -x 120 -y 40 " +
                 quoted("env " + shell_env + " bash --norc --noprofile"))
                    .c_str());
  }
  ~Tmux() { std::system((tmux() + " kill-server 2>/dev/null").c_str()); }

  void type(const std::string& text) { std::system((tmux() + " send-keys -t e2e -l " + quoted(text)).c_str()); }
  void key(const std::string& name) { std::system((tmux() + " send-keys -t e2e " + name).c_str()); }
  std::string screen() { return run_capture(tmux() + " capture-pane -p -t e2e"); }

  bool wait_for(const std::string& text, std::chrono::seconds limit) {
    return wait_until([&](const std::string& s) { return s.find(text) != std::string::npos; }, limit);
  }
  bool wait_for_regex(const std::string& pattern, std::chrono::seconds limit) {
    std::regex re(pattern);
    return wait_until([&](const std::string& s) { return std::regex_search(s, re); }, limit);
  }

 private:
  std::string tmux() const { return "tmux -L " + socket_; }
  template <typename F>
  bool wait_until(F f, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (f(screen())) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  std::string socket_;
};

fakes::Reply tool_call_stream() {
  Json first = Json::parse(R"({"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"role":"assistant",
    "tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"write_todos","arguments":""}}]},
    "finish_reason":null}]})");
  Json args = Json::parse(R"({"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"tool_calls":
    [{"index":0,"function":{"arguments":"{\"todos\":[{\"content\":\"check BTC\",\"status\":\"in_progress\"}]}"}}]},
    "finish_reason":null}]})");
  Json end = Json::parse(R"({"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{},
    "finish_reason":"tool_calls"}]})");
  Json usage = Json::parse(R"({"id":"c1","object":"chat.completion.chunk","choices":[],
    "usage":{"prompt_tokens":20,"completion_tokens":8,"total_tokens":28}})");
  return fakes::Reply::stream().data(first).data(args).data(end).data(usage).done();
}

TEST(ChatEndToEnd, AnswerStreamsWithToolGroupAndTheTranscriptComesBack) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux not installed";
  const std::string home = make_temp_dir();
  std::filesystem::create_directories(home + "/.zarno");
  std::ofstream(home + "/.zarno/settings.json")
      << R"({"binance":{"api_key":"fake-api-key","secret":"fake-secret"},)"
      << R"("agent":{"provider":"openai","openai_api_key":"sk-e2e","model":"gpt-e2e","trade_approval":false}})";

  fakes::FakeModelServer model;
  fakes::FakeBinance binance;
  model.enqueue_matching("/chat/completions", "Generate a concise session title",
                         fakes::Reply::json(200, Json::parse(R"({"id":"t","object":"chat.completion","choices":[
                           {"index":0,"message":{"role":"assistant","content":"BTC check"},"finish_reason":"stop"}],
                           "usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7}})")));
  model.enqueue("/chat/completions", tool_call_stream());
  model.enqueue("/chat/completions", fakes::openai_text_stream({"BTC looks ", "calm today."}, 30, 6));

  // Every outside service is a fake or a closed port on 127.0.0.1.
  const std::string closed = "http://127.0.0.1:9";
  std::string env = "-u ZARNO_CONFIG_PATH -u ZARNO_DEV_CORE TERM=xterm-256color HISTFILE=/dev/null HOME=" + quoted(home);
  env += " OPENAI_BASE_URL=" + model.url() + " ANTHROPIC_BASE_URL=" + closed + " OPENROUTER_BASE_URL=" + closed;
  for (const char* v : {"ZARNO_BINANCE_SPOT_URL", "ZARNO_BINANCE_USDM_URL", "ZARNO_BINANCE_COINM_URL"})
    env += std::string(" ") + v + "=" + binance.url();
  for (const char* v : {"ZARNO_BINANCE_WEB3_URL", "ZARNO_JUPITER_API_URL", "ZARNO_JUPITER_TOKENS_URL",
                        "ZARNO_DEXSCREENER_URL", "SOLANA_RPC_URL"})
    env += std::string(" ") + v + "=" + closed;

  Tmux tmux(env);
  const std::string command = quoted(ZARNO_PATH) + "; echo EXIT=$?";
  tmux.type(command);
  tmux.key("Enter");
  ASSERT_TRUE(tmux.wait_for("Type a message", 60s)) << tmux.screen();

  tmux.type("how is BTC?");
  tmux.key("Enter");
  ASSERT_TRUE(tmux.wait_for("calm today.", 60s)) << tmux.screen();
  ASSERT_TRUE(tmux.wait_for_regex("gpt-e2e - [0-9]+s", 20s)) << "completion line\n" << tmux.screen();
  EXPECT_TRUE(tmux.wait_for("[+] View (1 tool)", 5s)) << "the tool call is one collapsed group\n" << tmux.screen();
  EXPECT_NE(tmux.screen().find("how is BTC?"), std::string::npos);
  EXPECT_GE(model.requests_to("/chat/completions").size(), 2u) << "a model call for the tool call, one for the answer";

  tmux.type("/quit");
  tmux.key("Enter");
  ASSERT_TRUE(tmux.wait_for_regex("EXIT=[0-9]+", 30s)) << tmux.screen();
  EXPECT_TRUE(tmux.wait_for("EXIT=0", 1s)) << tmux.screen();

  // Started again, the current session shows its saved transcript.
  tmux.key("C-l");
  tmux.type(command);
  tmux.key("Enter");
  ASSERT_TRUE(tmux.wait_for("Type a message", 60s)) << tmux.screen();
  EXPECT_TRUE(tmux.wait_for("calm today.", 20s)) << tmux.screen();
  EXPECT_TRUE(tmux.wait_for("how is BTC?", 5s)) << tmux.screen();
  EXPECT_TRUE(tmux.wait_for("[+] View (1 tool)", 5s)) << tmux.screen();
  EXPECT_TRUE(tmux.wait_for_regex("gpt-e2e - [0-9]+s", 5s)) << tmux.screen();

  // An answer stopped half-way: a message typed meanwhile is queued, Esc
  // stops the answer, and its stream is closed all the way to the model.
  auto piece = [](const std::string& text) {
    Json chunk = Json::parse(R"({"id":"c2","object":"chat.completion.chunk","choices":[{"index":0,"delta":{},"finish_reason":null}]})");
    chunk["choices"][0]["delta"]["content"] = text;
    return chunk;
  };
  model.enqueue("/chat/completions", fakes::Reply::stream().data(piece("Half an ")).wait("hold").data(piece("answer")).done());
  tmux.type("and ETH?");
  tmux.key("Enter");
  ASSERT_TRUE(tmux.wait_for("Half an", 30s)) << tmux.screen();
  tmux.type("later");
  tmux.key("Enter");
  EXPECT_TRUE(tmux.wait_for("Message queued (1)", 10s)) << tmux.screen();
  tmux.key("Escape");
  EXPECT_TRUE(tmux.wait_for("Stopped by user", 10s)) << tmux.screen();
  model.release("hold");
  EXPECT_TRUE(model.wait_for_disconnect(10s)) << "stopping closes the model's stream";

  tmux.type("/quit");
  tmux.key("Enter");
  EXPECT_TRUE(tmux.wait_for("EXIT=0", 30s)) << "the screen was cleared before the second start\n" << tmux.screen();
  EXPECT_EQ(tmux.screen().find("sk-e2e"), std::string::npos) << "a secret reached the terminal";

  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

}  // namespace
}  // namespace zarno::testing
