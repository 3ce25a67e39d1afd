// End to end in a real terminal: zarno in tmux with a temporary HOME, its
// launched core talking to an in-process fake model provider and fake
// Binance. A message is typed, its answer streams in with a tool call and
// ends with its completion line; after quitting and starting again the
// session's transcript is shown. Lines typed on the input line that look
// like internal commands are only ever chat messages. Turns of every run
// survive restarts, with or without the session switched between runs. The
// mouse scrolls the chat and copies a dragged selection.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <csignal>
#include <memory>

#include "fakes/binance/fake_binance.hpp"
#include "fakes/models/fake_model_server.hpp"
#include "support/core_access.hpp"
#include "support/child_process.hpp"
#include "support/line_client.hpp"

namespace zarno::testing {
namespace {

using namespace std::chrono_literals;

std::string shell_quoted(const std::string& s) {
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
                 shell_quoted("env " + shell_env + " bash --norc --noprofile"))
                    .c_str());
  }
  ~Tmux() { std::system((tmux() + " kill-server 2>/dev/null").c_str()); }

  void type(const std::string& text) { std::system((tmux() + " send-keys -t e2e -l " + shell_quoted(text)).c_str()); }
  // Bytes as the terminal would send them (mouse reports), in one write.
  void bytes(const std::string& raw) {
    std::string hex;
    char buf[4];
    for (unsigned char c : raw) {
      std::snprintf(buf, sizeof buf, " %02x", c);
      hex += buf;
    }
    std::system((tmux() + " send-keys -t e2e -H" + hex).c_str());
  }
  // Any other tmux command against this server; its output.
  std::string command(const std::string& args) { return run_capture(tmux() + " " + args + " 2>/dev/null"); }
  void key(const std::string& name) { std::system((tmux() + " send-keys -t e2e " + name).c_str()); }
  std::string screen() { return run_capture(tmux() + " capture-pane -p -t e2e"); }
  // The screen with its colours as escape sequences.
  std::string styled_screen() { return run_capture(tmux() + " capture-pane -p -e -t e2e"); }

  bool wait_for(const std::string& text, std::chrono::seconds limit) {
    return wait_until([&](const std::string& s) { return s.find(text) != std::string::npos; }, limit);
  }
  bool wait_until_gone(const std::string& text, std::chrono::seconds limit) {
    return wait_until([&](const std::string& s) { return s.find(text) == std::string::npos; }, limit);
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

// A temporary HOME with the fake provider's settings, and the environment
// that points every outside service at a fake or a closed port on 127.0.0.1.
struct Sandbox {
  std::string home = make_temp_dir();
  fakes::FakeModelServer model;
  fakes::FakeBinance binance;
  std::string env;

  Sandbox() {
    std::filesystem::create_directories(home + "/.zarno");
    std::ofstream(home + "/.zarno/settings.json")
        << R"({"binance":{"api_key":"fake-api-key","secret":"fake-secret"},)"
        << R"("agent":{"provider":"openai","openai_api_key":"sk-e2e","model":"gpt-e2e","trade_approval":false}})";
    const std::string closed = "http://127.0.0.1:9";
    env = "-u ZARNO_CONFIG_PATH -u ZARNO_DEV_CORE TERM=xterm-256color HISTFILE=/dev/null HOME=" + shell_quoted(home);
    env += " OPENAI_BASE_URL=" + model.url() + " ANTHROPIC_BASE_URL=" + closed + " OPENROUTER_BASE_URL=" + closed;
    for (const char* v : {"ZARNO_BINANCE_SPOT_URL", "ZARNO_BINANCE_USDM_URL", "ZARNO_BINANCE_COINM_URL"})
      env += std::string(" ") + v + "=" + binance.url();
    for (const char* v : {"ZARNO_BINANCE_WEB3_URL", "ZARNO_JUPITER_API_URL", "ZARNO_JUPITER_TOKENS_URL",
                          "ZARNO_DEXSCREENER_URL", "SOLANA_RPC_URL"})
      env += std::string(" ") + v + "=" + closed;
  }
  ~Sandbox() {
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }

  void expect_title() {
    model.enqueue_matching("/chat/completions", "Generate a concise session title",
                           fakes::Reply::json(200, Json::parse(R"({"id":"t","object":"chat.completion","choices":[
                             {"index":0,"message":{"role":"assistant","content":"BTC check"},"finish_reason":"stop"}],
                             "usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7}})")));
  }

  // The launched core's port, from the banner in its log.
  std::optional<int> core_port() const {
    std::ifstream in(home + "/.zarno/logs/core.log");
    std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::smatch m;
    if (!std::regex_search(log, m, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)"))) return std::nullopt;
    return std::stoi(m[1].str());
  }
};

// One JSON-RPC call to the core; the result, or null on any failure.
Json core_call(int port, const std::string& method, Json params) {
  LineClient client("127.0.0.1", port);
  client.send(authenticate_line(launched_core_token(port)));  // the launched core wants its token first
  Json request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", std::move(params)}};
  client.send(request.dump() + "\n");
  auto line = client.read_line(std::chrono::milliseconds(5000));
  if (!line) return nullptr;
  Json answer = Json::parse(*line, nullptr, false);
  if (answer.is_discarded() || !answer.contains("result")) return nullptr;
  return answer["result"];
}

// True when some request to the model carried `text` as a user message.
bool model_received_user_message(const fakes::FakeModelServer& model, const std::string& text) {
  for (const auto& r : model.requests_to("/chat/completions")) {
    Json body = Json::parse(r.body, nullptr, false);
    if (body.is_discarded() || !body.contains("messages")) continue;
    for (const auto& m : body["messages"])
      if (m.value("role", "") == "user" && m.contains("content") && m["content"].is_string() &&
          m["content"].get<std::string>() == text)
        return true;
  }
  return false;
}

TEST(ChatEndToEnd, AnswerStreamsWithToolGroupAndTheTranscriptComesBack) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux not installed";
  Sandbox box;
  auto& model = box.model;
  box.expect_title();
  model.enqueue("/chat/completions", tool_call_stream());
  model.enqueue("/chat/completions", fakes::openai_text_stream({"BTC looks ", "calm today."}, 30, 6));
  const std::string& env = box.env;

  Tmux tmux(env);
  const std::string command = shell_quoted(ZARNO_PATH) + "; echo EXIT=$?";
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
}

// Lines shaped like the commands of the session and trade dialogs, typed on
// the input line, go to the model as the user's messages: the session is
// neither deleted nor emptied, and nothing is approved.
TEST(ChatEndToEnd, TypedCommandLookalikesAreOnlyChatMessages) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux not installed";
  Sandbox box;
  box.expect_title();
  box.model.enqueue("/chat/completions", fakes::openai_text_stream({"first ", "answer."}, 10, 2));
  box.model.enqueue("/chat/completions", fakes::openai_text_stream({"second ", "answer."}, 10, 2));
  box.model.enqueue("/chat/completions", fakes::openai_text_stream({"third ", "answer."}, 10, 2));

  Tmux tmux(box.env);
  tmux.type(shell_quoted(ZARNO_PATH) + "; echo EXIT=$?");
  tmux.key("Enter");
  ASSERT_TRUE(tmux.wait_for("Type a message", 60s)) << tmux.screen();
  tmux.type("hello there");
  tmux.key("Enter");
  ASSERT_TRUE(tmux.wait_for("first answer.", 60s)) << tmux.screen();
  ASSERT_TRUE(tmux.wait_for_regex("gpt-e2e - [0-9]+s", 20s)) << tmux.screen();

  const std::optional<int> port = box.core_port();
  ASSERT_TRUE(port) << "no listening line in the core's log";
  const Json current = core_call(*port, "agent.getCurrentSession", Json::object());
  ASSERT_TRUE(current.is_object() && current.contains("session") && current["session"].is_object()) << current.dump();
  const std::string thread = current["session"]["thread_id"].get<std::string>();
  ASSERT_FALSE(thread.empty());

  const std::string deletion = "__delete_session__:" + thread;
  const std::string approval = "__submit_trade_approval__:x:true";
  tmux.type(deletion);
  tmux.key("Enter");
  ASSERT_TRUE(tmux.wait_for("second answer.", 30s)) << tmux.screen();
  tmux.type(approval);
  tmux.key("Enter");
  ASSERT_TRUE(tmux.wait_for("third answer.", 30s)) << tmux.screen();

  EXPECT_TRUE(model_received_user_message(box.model, deletion)) << "the model got the deletion-like line";
  EXPECT_TRUE(model_received_user_message(box.model, approval)) << "the model got the approval-like line";
  EXPECT_TRUE(tmux.wait_for(deletion, 5s)) << "shown as the user's entry\n" << tmux.screen();

  // The session is still listed and keeps its whole transcript (the last
  // save may land just after the answer is shown).
  const Json sessions = core_call(*port, "agent.listSessions", Json::object());
  ASSERT_TRUE(sessions.is_object() && sessions["sessions"].is_array()) << sessions.dump();
  bool listed = false;
  for (const auto& s : sessions["sessions"]) listed = listed || s.value("thread_id", "") == thread;
  EXPECT_TRUE(listed) << sessions.dump();
  std::vector<std::string> contents;
  for (int attempt = 0; attempt < 50; ++attempt) {
    const Json history = core_call(*port, "agent.getChatHistory", Json{{"thread_id", thread}});
    contents.clear();
    if (history.is_object() && history["messages"].is_array())
      for (const auto& m : history["messages"]) contents.push_back(m.value("content", ""));
    if (contents.size() >= 6) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(contents, (std::vector<std::string>{"hello there", "first answer.", deletion, "second answer.", approval,
                                                "third answer."}));
  EXPECT_TRUE(box.binance.requests("POST", "/api/v3/order").empty()) << "no order was placed";
  EXPECT_EQ(tmux.screen().find("session > deleted"), std::string::npos);

  tmux.type("/quit");
  tmux.key("Enter");
  EXPECT_TRUE(tmux.wait_for("EXIT=0", 30s)) << tmux.screen();
}

// zarno started, used and quit again and again in one terminal, each run
// with a core of its own over the same HOME.
class Runs {
 public:
  explicit Runs(Sandbox& box) : box_(box), tmux_(box.env) {}

  // Starts zarno on a cleared screen and waits for the input line.
  void start() {
    tmux_.key("C-l");
    tmux_.type(shell_quoted(ZARNO_PATH) + "; echo EXIT=$?");
    tmux_.key("Enter");
    ASSERT_TRUE(tmux_.wait_for("Type a message", 60s)) << tmux_.screen();
    // The interface is drawn while its core starts: the calls a test makes
    // of the core wait until the sidebar says it answers.
    ASSERT_TRUE(tmux_.wait_for("rpc connected", 60s)) << tmux_.screen();
  }
  // One turn answered with `answer` by the fake model (the first turn of a
  // session also gets its title).
  void turn(const std::string& text, const std::string& answer, bool first_of_session = false) {
    if (first_of_session) box_.expect_title();
    box_.model.enqueue("/chat/completions", fakes::openai_text_stream({answer}, 10, 2));
    tmux_.type(text);
    tmux_.key("Enter");
    ASSERT_TRUE(tmux_.wait_for(answer, 30s)) << tmux_.screen();
    // The answer is complete once its completion line is drawn.
    ASSERT_TRUE(tmux_.wait_for_regex(answer + "[^\\n]*\\n\\s*gpt-e2e - [0-9]+s", 20s)) << tmux_.screen();
  }
  void quit() {
    tmux_.type("/quit");
    tmux_.key("Enter");
    ASSERT_TRUE(tmux_.wait_for_regex("EXIT=[0-9]+", 30s)) << tmux_.screen();
    EXPECT_TRUE(tmux_.wait_for("EXIT=0", 1s)) << tmux_.screen();
  }
  // Every text is on the screen, in this order.
  void expect_shown_in_order(const std::vector<std::string>& texts) {
    std::string pattern;
    for (const auto& t : texts) pattern += (pattern.empty() ? "" : "[\\s\\S]*") + t;
    EXPECT_TRUE(tmux_.wait_for_regex(pattern, 20s)) << tmux_.screen();
  }
  // The stored transcript of `thread`, read from the running core.
  std::vector<std::string> stored(const std::string& thread) {
    const std::optional<int> port = box_.core_port();
    if (!port) return {"<no core port>"};
    const Json history = core_call(*port, "agent.getChatHistory", Json{{"thread_id", thread}});
    std::vector<std::string> out;
    if (history.is_object() && history["messages"].is_array())
      for (const auto& m : history["messages"]) out.push_back(m.value("content", ""));
    return out;
  }
  Json call(const std::string& method, Json params) {
    const std::optional<int> port = box_.core_port();
    return port ? core_call(*port, method, std::move(params)) : Json(nullptr);
  }
  std::string current_thread() {
    const Json current = call("agent.getCurrentSession", Json::object());
    if (!current.is_object() || !current.contains("session") || !current["session"].is_object()) return "";
    return current["session"].value("thread_id", "");
  }
  Tmux& tmux() { return tmux_; }

 private:
  Sandbox& box_;
  Tmux tmux_;
};

// Each run's save revisions start at 1 while the store keeps the thread's
// highest: a turn of a later run must still be stored, not refused as stale.
TEST(ChatEndToEnd, TurnsOfEveryRunSurviveRestarts) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux not installed";
  Sandbox box;
  Runs runs(box);
  ASSERT_NO_FATAL_FAILURE(runs.start());
  ASSERT_NO_FATAL_FAILURE(runs.turn("first question", "first answer", true));
  ASSERT_NO_FATAL_FAILURE(runs.turn("second question", "second answer"));
  ASSERT_NO_FATAL_FAILURE(runs.turn("third question", "third answer"));
  ASSERT_NO_FATAL_FAILURE(runs.quit());

  ASSERT_NO_FATAL_FAILURE(runs.start());
  runs.expect_shown_in_order({"first question", "third answer"});
  ASSERT_NO_FATAL_FAILURE(runs.turn("fourth question", "fourth answer"));
  ASSERT_NO_FATAL_FAILURE(runs.quit());

  ASSERT_NO_FATAL_FAILURE(runs.start());
  runs.expect_shown_in_order({"first question", "first answer", "second question", "second answer", "third question",
                              "third answer", "fourth question", "fourth answer"});
  const std::string thread = runs.current_thread();
  ASSERT_FALSE(thread.empty());
  EXPECT_EQ(runs.stored(thread),
            (std::vector<std::string>{"first question", "first answer", "second question", "second answer",
                                      "third question", "third answer", "fourth question", "fourth answer"}));
  ASSERT_NO_FATAL_FAILURE(runs.quit());
}

// The same with the core's current session switched between runs (there is
// no session picker: a second session is created and made current through
// the protocol, used for a run, and the first made current again).
TEST(ChatEndToEnd, TurnsSurviveRestartsWithTheSessionSwitchedBetweenRuns) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux not installed";
  Sandbox box;
  Runs runs(box);
  ASSERT_NO_FATAL_FAILURE(runs.start());
  ASSERT_NO_FATAL_FAILURE(runs.turn("first question", "first answer", true));
  ASSERT_NO_FATAL_FAILURE(runs.turn("second question", "second answer"));
  ASSERT_NO_FATAL_FAILURE(runs.turn("third question", "third answer"));
  const std::string first = runs.current_thread();
  ASSERT_FALSE(first.empty());
  const Json created = runs.call("agent.createSession", Json::object());
  ASSERT_TRUE(created.is_object() && created.contains("session")) << created.dump();
  const std::string second = created["session"].value("thread_id", "");
  ASSERT_FALSE(second.empty());
  ASSERT_NE(second, first);
  ASSERT_TRUE(runs.call("agent.switchSession", Json{{"thread_id", second}}).is_object());
  ASSERT_NO_FATAL_FAILURE(runs.quit());

  // A run in the second session.
  ASSERT_NO_FATAL_FAILURE(runs.start());
  ASSERT_EQ(runs.current_thread(), second);
  ASSERT_NO_FATAL_FAILURE(runs.turn("other question", "other answer", true));
  ASSERT_TRUE(runs.call("agent.switchSession", Json{{"thread_id", first}}).is_object());
  ASSERT_NO_FATAL_FAILURE(runs.quit());

  // Back in the first session: one more turn, then it is shown whole.
  ASSERT_NO_FATAL_FAILURE(runs.start());
  runs.expect_shown_in_order({"first question", "third answer"});
  ASSERT_NO_FATAL_FAILURE(runs.turn("fourth question", "fourth answer"));
  ASSERT_NO_FATAL_FAILURE(runs.quit());

  ASSERT_NO_FATAL_FAILURE(runs.start());
  ASSERT_EQ(runs.current_thread(), first);
  runs.expect_shown_in_order({"first question", "first answer", "second question", "second answer", "third question",
                              "third answer", "fourth question", "fourth answer"});
  EXPECT_EQ(runs.stored(first),
            (std::vector<std::string>{"first question", "first answer", "second question", "second answer",
                                      "third question", "third answer", "fourth question", "fourth answer"}));
  EXPECT_EQ(runs.stored(second), (std::vector<std::string>{"other question", "other answer"}));
  EXPECT_EQ(runs.tmux().screen().find("other answer"), std::string::npos) << runs.tmux().screen();
  ASSERT_NO_FATAL_FAILURE(runs.quit());
}

// A turn the core fails (the model answers 500) ends with the failure text
// under one "Error: " and a "failed" completion line, also after a restart.
TEST(ChatEndToEnd, AFailedTurnSaysFailedWithOneErrorPrefix) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux not installed";
  Sandbox box;
  box.expect_title();
  Runs runs(box);
  ASSERT_NO_FATAL_FAILURE(runs.start());
  runs.tmux().type("this one fails");  // no reply queued: the model answers 500
  runs.tmux().key("Enter");
  const std::string failed_line = "Error: [^\\n]*\\n(\\s*[^\\n]*\\n)*?\\s*failed\\s";
  ASSERT_TRUE(runs.tmux().wait_for_regex(failed_line, 90s)) << runs.tmux().screen();
  EXPECT_EQ(runs.tmux().screen().find("Error: Error:"), std::string::npos) << runs.tmux().screen();
  EXPECT_TRUE(runs.tmux().wait_for("Error: InternalServerError: OpenAI API error (500)", 1s))
      << "the core's failure text, \"Kind: message\", under one prefix\n"
      << runs.tmux().screen();
  EXPECT_EQ(runs.tmux().screen().find("completed"), std::string::npos) << runs.tmux().screen();
  ASSERT_NO_FATAL_FAILURE(runs.quit());

  ASSERT_NO_FATAL_FAILURE(runs.start());
  EXPECT_TRUE(runs.tmux().wait_for_regex(failed_line, 20s)) << "stored as failed\n" << runs.tmux().screen();
  ASSERT_NO_FATAL_FAILURE(runs.quit());
}

// Ctrl+P, "theme", Enter, a theme picked: it is stored in settings.json
// (owner-only) and is the theme of the next start.
TEST(ChatEndToEnd, ThemeChosenInThePaletteIsStoredAndKept) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux not installed";
  Sandbox box;
  Runs runs(box);
  ASSERT_NO_FATAL_FAILURE(runs.start());
  runs.tmux().key("C-p");
  ASSERT_TRUE(runs.tmux().wait_for("Command Center", 10s)) << runs.tmux().screen();
  runs.tmux().type("theme");
  runs.tmux().key("Enter");
  ASSERT_TRUE(runs.tmux().wait_for("Marganta", 10s)) << runs.tmux().screen();
  runs.tmux().key("Down");
  runs.tmux().key("Enter");
  const std::string settings = box.home + "/.zarno/settings.json";
  Json stored;
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::ifstream in(settings);
    stored = Json::parse(in, nullptr, false);
    if (!stored.is_discarded() && stored.value("theme", "") == "Orange") break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(stored.is_discarded());
  EXPECT_EQ(stored.value("theme", ""), "Orange") << stored.dump();
  EXPECT_EQ(stored["agent"].value("model", ""), "gpt-e2e") << "the rest of the file is kept";
  EXPECT_EQ(std::filesystem::status(settings).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_NO_FATAL_FAILURE(runs.quit());

  ASSERT_NO_FATAL_FAILURE(runs.start());
  runs.tmux().type("/theme");
  runs.tmux().key("Enter");
  EXPECT_TRUE(runs.tmux().wait_for("\u25B8 \u25AA  Orange", 10s)) << "the picker opens at the stored theme\n"
                                                                << runs.tmux().screen();
  // A lone Esc followed at once by more keys reads as Alt+key: wait until
  // the picker is closed before typing on.
  runs.tmux().key("Escape");
  bool closed = false;
  for (int attempt = 0; attempt < 100 && !closed; ++attempt) {
    closed = runs.tmux().screen().find("Marganta") == std::string::npos;
    if (!closed) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(closed) << runs.tmux().screen();
  ASSERT_NO_FATAL_FAILURE(runs.quit());
}

// A streamed tool call of the OpenAI-compatible API.
fakes::Reply openai_tool_call(const std::string& id, const std::string& name, const Json& arguments,
                              const std::string& gate = "") {
  Json call = Json::parse(R"({"id":"c3","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"role":"assistant",
    "tool_calls":[{"index":0,"type":"function","function":{}}]},"finish_reason":null}]})");
  auto& tool = call["choices"][0]["delta"]["tool_calls"][0];
  tool["id"] = id;
  tool["function"]["name"] = name;
  tool["function"]["arguments"] = arguments.dump();
  Json end = Json::parse(R"({"id":"c3","object":"chat.completion.chunk","choices":[{"index":0,"delta":{},
    "finish_reason":"tool_calls"}]})");
  fakes::Reply reply = fakes::Reply::stream();
  if (!gate.empty()) reply.wait(gate);
  return reply.data(call).data(end).done();
}

// A held market order opens the dialog with " Cancel " chosen; Left then
// Enter sends exactly one order to the exchange; Esc on the next one
// rejects it and nothing more is sent.
TEST(ChatEndToEnd, HeldMarketOrderIsDecidedInTheDialog) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux not installed";
  Sandbox box;
  std::ofstream(box.home + "/.zarno/settings.json")
      << R"({"binance":{"api_key":"fake-api-key","secret":"fake-secret"},)"
      << R"("agent":{"provider":"openai","openai_api_key":"sk-e2e","model":"gpt-e2e","trade_approval":true}})";
  box.binance.set_spot_ticker("BTCUSDT", 60000, 1e9, 1.5, 20000);
  box.binance.set_balance("USDT", 10000);
  auto script_purchase = [&](const std::string& tag) {
    box.model.enqueue("/chat/completions", openai_tool_call("call_task_" + tag, "task",
                                                            {{"description", "Buy 0.01 BTC"}, {"subagent_type", "trading"}}));
    box.model.enqueue("/chat/completions", openai_tool_call("call_order_" + tag, "place_market_order",
                                                            {{"symbol", "BTC/USDT"}, {"side", "buy"}, {"amount", 0.01}}));
    box.model.enqueue("/chat/completions", fakes::openai_text_stream({"Order handled."}, 10, 2));
    box.model.enqueue("/chat/completions", fakes::openai_text_stream({"Done " + tag + "."}, 10, 2));
  };
  box.expect_title();
  script_purchase("one");
  Runs runs(box);
  ASSERT_NO_FATAL_FAILURE(runs.start());
  runs.tmux().type("buy 0.01 BTC");
  runs.tmux().key("Enter");
  ASSERT_TRUE(runs.tmux().wait_for("Trade Approval", 60s)) << runs.tmux().screen();
  EXPECT_TRUE(runs.tmux().wait_for("place_market_order", 1s)) << runs.tmux().screen();
  // " Cancel " is the chosen button: black on red.
  EXPECT_NE(runs.tmux().styled_screen().find("48;2;255;85;85m Cancel "), std::string::npos)
      << runs.tmux().styled_screen();
  runs.tmux().key("Left");
  runs.tmux().key("Enter");
  ASSERT_TRUE(runs.tmux().wait_for("Done one.", 60s)) << runs.tmux().screen();
  EXPECT_EQ(box.binance.count("POST", "/api/v3/order"), 1);

  script_purchase("two");
  runs.tmux().type("buy again");
  runs.tmux().key("Enter");
  ASSERT_TRUE(runs.tmux().wait_for("Trade Approval", 60s)) << runs.tmux().screen();
  runs.tmux().key("Escape");
  ASSERT_TRUE(runs.tmux().wait_for("Done two.", 60s)) << runs.tmux().screen();
  EXPECT_EQ(box.binance.count("POST", "/api/v3/order"), 1) << "the rejected order was not sent";
  ASSERT_NO_FATAL_FAILURE(runs.quit());
}

// A new user with no keys at all: the first-run wizard with paper trading on,
// then a market buy through the approval dialog fills in the simulated
// account. The sidebar title and the dialog say PAPER, the sidebar shows the
// bought BTC and the USDT it cost, and the fake exchange only ever served
// public market data: no request carried a key or a signature.
TEST(ChatEndToEnd, NewUserTradesOnPaperWithoutKeys) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux not installed";
  Sandbox box;
  std::filesystem::remove(box.home + "/.zarno/settings.json");
  box.binance.set_spot_ticker("BTCUSDT", 60000, 1e9, 1.5, 20000);
  box.expect_title();
  box.model.enqueue("/chat/completions", openai_tool_call("call_task", "task",
                                                          {{"description", "Buy 0.001 BTC"}, {"subagent_type", "trading"}}));
  box.model.enqueue("/chat/completions", openai_tool_call("call_order", "place_market_order",
                                                          {{"symbol", "BTC/USDT"}, {"side", "buy"}, {"amount", 0.001}}));
  box.model.enqueue("/chat/completions", fakes::openai_text_stream({"Order handled."}, 10, 2));
  box.model.enqueue("/chat/completions", fakes::openai_text_stream({"Bought on paper."}, 10, 2));

  Tmux tmux(box.env + " ZARNO_TUI_RPC_POLL_MS=1000");
  tmux.type(shell_quoted(ZARNO_PATH) + "; echo EXIT=$?");
  tmux.key("Enter");
  // Each answer waits for its own question, so nothing typed ahead is lost.
  const std::vector<std::pair<std::string, std::string>> answers{
      {"Paper trading (no keys needed) [y/N]", "y"},
      {"BINANCE API key (optional)", ""},
      {"BINANCE secret (optional)", ""},
      {"BINANCE sandbox", ""},
      // The Solana RPC URL comes from the environment: the wizard skips it.
      {"Solana private key (optional)", ""},
      {"Jupiter API key (optional)", ""},
      {"Choose provider", "2"},
      {"OPENAI API key", "sk-e2e-paper-key"},
      {"Agent model (optional)", "gpt-e2e"},
      {"Agent max tokens", ""},
      {"Agent temperature", ""},
      {"Agent top_p", ""},
      {"Conversation history token budget", ""},
      {"Summarize after message count", ""},
      {"Recent messages to keep with summary", ""},
      {"Summary provider override", ""},
      {"Summary model override", ""},
      {"Summary max tokens", ""},
      {"Require approval before executing trades", "y"},
      {"Spending limit per order in USD", ""},
      {"Spending limit per day in USD", ""},
  };
  for (const auto& [question, answer] : answers) {
    ASSERT_TRUE(tmux.wait_for(question, 60s)) << question << "\n" << tmux.screen();
    if (!answer.empty()) tmux.type(answer);
    tmux.key("Enter");
  }
  ASSERT_TRUE(tmux.wait_for("Type a message", 60s)) << tmux.screen();
  EXPECT_TRUE(tmux.wait_for("ZARNO AGENTS v0.7.7  PAPER", 30s)) << "the sidebar title\n" << tmux.screen();
  EXPECT_TRUE(tmux.wait_for_regex("USDT +10000\\.0000 \\$10000\\.00", 30s)) << tmux.screen();

  tmux.type("buy 0.001 BTC at market");
  tmux.key("Enter");
  ASSERT_TRUE(tmux.wait_for("Trade Approval", 60s)) << tmux.screen();
  EXPECT_TRUE(tmux.wait_for("simulated, no real order is sent", 5s)) << tmux.screen();
  EXPECT_TRUE(tmux.wait_for("binance-paper", 5s)) << tmux.screen();
  tmux.key("Left");
  tmux.key("Enter");
  ASSERT_TRUE(tmux.wait_for("Bought on paper.", 60s)) << tmux.screen();

  // 0.001 BTC at 60000 costs 60 USDT; the 0.1% fee leaves 0.000999 BTC ($59.94).
  EXPECT_TRUE(tmux.wait_for_regex("BTC +0\\.0010 \\$ +59\\.94", 30s)) << tmux.screen();
  EXPECT_TRUE(tmux.wait_for_regex("USDT +9940\\.0000 \\$ *9940\\.00", 5s)) << tmux.screen();
  EXPECT_TRUE(tmux.wait_for("SPOT  Total: $9999.94", 5s)) << tmux.screen();
  EXPECT_TRUE(tmux.wait_for("ZARNO AGENTS v0.7.7  PAPER", 1s)) << tmux.screen();

  EXPECT_FALSE(box.binance.requests().empty()) << "market data came from the fake";
  for (const auto& r : box.binance.requests()) {
    EXPECT_FALSE(r.params.count("signature")) << r.method << " " << r.path << " was signed";
    EXPECT_TRUE(r.api_key.empty()) << r.method << " " << r.path << " carried a key";
  }
  EXPECT_EQ(box.binance.count("POST", "/api/v3/order"), 0);

  tmux.type("/quit");
  tmux.key("Enter");
  EXPECT_TRUE(tmux.wait_for("EXIT=0", 30s)) << tmux.screen();
  // The wizard shows the key's first six characters only.
  EXPECT_EQ(tmux.screen().find("sk-e2e-paper-key"), std::string::npos) << "a secret reached the terminal";
}

// /session while an answer streams: the other session is shown, the answer
// goes on in the background and is there when switching back.
TEST(ChatEndToEnd, SwitchingSessionsWhileAnAnswerStreams) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux not installed";
  Sandbox box;
  Runs runs(box);
  ASSERT_NO_FATAL_FAILURE(runs.start());
  ASSERT_NO_FATAL_FAILURE(runs.turn("first question", "first answer.", true));
  runs.tmux().type("/new");
  runs.tmux().key("Enter");
  bool emptied = false;
  for (int attempt = 0; attempt < 100 && !emptied; ++attempt) {
    emptied = runs.tmux().screen().find("first answer.") == std::string::npos;
    if (!emptied) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(emptied) << "a new session starts empty\n" << runs.tmux().screen();

  auto piece = [](const std::string& text) {
    Json chunk = Json::parse(R"({"id":"c4","object":"chat.completion.chunk","choices":[{"index":0,"delta":{},"finish_reason":null}]})");
    chunk["choices"][0]["delta"]["content"] = text;
    return chunk;
  };
  box.expect_title();
  box.model.enqueue("/chat/completions",
                    fakes::Reply::stream().data(piece("Partial ")).wait("hold").data(piece("rest of B.")).done());
  runs.tmux().type("second question");
  runs.tmux().key("Enter");
  ASSERT_TRUE(runs.tmux().wait_for("Partial", 30s)) << runs.tmux().screen();

  // The picker opens at the shown session (the newer one, listed last);
  // Up goes to the first.
  runs.tmux().type("/session");
  runs.tmux().key("Enter");
  ASSERT_TRUE(runs.tmux().wait_for("Sessions", 10s)) << runs.tmux().screen();
  runs.tmux().key("Up");
  runs.tmux().key("Enter");
  ASSERT_TRUE(runs.tmux().wait_for("first answer.", 20s)) << runs.tmux().screen();
  EXPECT_EQ(runs.tmux().screen().find("Partial"), std::string::npos) << runs.tmux().screen();

  box.model.release("hold");
  runs.tmux().type("/session");
  runs.tmux().key("Enter");
  ASSERT_TRUE(runs.tmux().wait_for("Sessions", 10s)) << runs.tmux().screen();
  runs.tmux().key("Down");
  runs.tmux().key("Enter");
  EXPECT_TRUE(runs.tmux().wait_for("Partial rest of B.", 20s)) << runs.tmux().screen();
  EXPECT_TRUE(runs.tmux().wait_for("second question", 5s)) << runs.tmux().screen();
  ASSERT_NO_FATAL_FAILURE(runs.quit());
}

// A trade held in a session the user switched away from is refused at
// once: no dialog, nothing sent, the refusal in the order audit log; the
// session's answer is there when switching back.
TEST(ChatEndToEnd, ATradeOfABackgroundSessionIsRejected) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux not installed";
  Sandbox box;
  std::ofstream(box.home + "/.zarno/settings.json")
      << R"({"binance":{"api_key":"fake-api-key","secret":"fake-secret"},)"
      << R"("agent":{"provider":"openai","openai_api_key":"sk-e2e","model":"gpt-e2e","trade_approval":true}})";
  box.binance.set_spot_ticker("BTCUSDT", 60000, 1e9, 1.5, 20000);
  box.binance.set_balance("USDT", 10000);
  box.expect_title();
  box.model.enqueue("/chat/completions",
                    openai_tool_call("call_task_bg", "task", {{"description", "Buy 0.01 BTC"}, {"subagent_type", "trading"}},
                                     "hold"));
  box.model.enqueue("/chat/completions", openai_tool_call("call_order_bg", "place_market_order",
                                                          {{"symbol", "BTC/USDT"}, {"side", "buy"}, {"amount", 0.01}}));
  box.model.enqueue("/chat/completions", fakes::openai_text_stream({"Order handled."}, 10, 2));
  box.model.enqueue("/chat/completions", fakes::openai_text_stream({"Done bg."}, 10, 2));
  Runs runs(box);
  ASSERT_NO_FATAL_FAILURE(runs.start());
  runs.tmux().type("buy in background");
  runs.tmux().key("Enter");
  ASSERT_TRUE(runs.tmux().wait_for("buy in background", 10s)) << runs.tmux().screen();
  runs.tmux().type("/new");
  runs.tmux().key("Enter");
  bool away = false;
  for (int attempt = 0; attempt < 100 && !away; ++attempt) {
    away = runs.tmux().screen().find("buy in background") == std::string::npos;
    if (!away) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(away) << runs.tmux().screen();
  box.model.release("hold");

  const std::string audit = box.home + "/.zarno/logs/orders.jsonl";
  bool rejected = false;
  for (int attempt = 0; attempt < 200 && !rejected; ++attempt) {
    std::ifstream in(audit);
    for (std::string line; std::getline(in, line);) {
      Json entry = Json::parse(line, nullptr, false);
      if (!entry.is_discarded() && entry.value("event", "") == "approval_decided" &&
          entry.value("decision", "") == "rejected")
        rejected = true;
    }
    if (!rejected) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(rejected) << "no refusal in the order audit log";
  EXPECT_EQ(runs.tmux().screen().find("Trade Approval"), std::string::npos) << runs.tmux().screen();
  EXPECT_EQ(box.binance.count("POST", "/api/v3/order"), 0);

  runs.tmux().type("/session");
  runs.tmux().key("Enter");
  ASSERT_TRUE(runs.tmux().wait_for("Sessions", 10s)) << runs.tmux().screen();
  runs.tmux().key("Enter");
  EXPECT_TRUE(runs.tmux().wait_for("Done bg.", 20s)) << runs.tmux().screen();
  ASSERT_NO_FATAL_FAILURE(runs.quit());
}

// The sidebar with a launched core: the connection, the spot portfolio and
// the watchlist come from the fake Binance through the status poller; a
// symbol added from the sidebar is saved to settings.json and polled next.
namespace sidebar {

void write_watchlist_settings(const Sandbox& box) {
  std::ofstream(box.home + "/.zarno/settings.json")
      << R"({"watchlist_symbols":["BTC/USDT","ETH/USDT"],)"
      << R"("binance":{"api_key":"fake-api-key","secret":"fake-secret"},)"
      << R"("agent":{"provider":"openai","openai_api_key":"sk-e2e","model":"gpt-e2e","trade_approval":false}})";
}

void seed_account(fakes::FakeBinance& binance) {
  binance.set_balance("BTC", 0.5);
  binance.set_balance("USDT", 25);
  binance.set_spot_ticker("BTCUSDT", 62000, 5e9, 1.5, 80000);
  binance.set_spot_ticker("SOLUSDT", 150.25, 1e9, -2.5, 1000);
}

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace sidebar

TEST(SidebarEndToEnd, BalancesWatchlistAndAnAddedSymbol) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux not installed";
  Sandbox box;
  sidebar::write_watchlist_settings(box);
  sidebar::seed_account(box.binance);
  Tmux tmux(box.env + " ZARNO_TUI_RPC_POLL_MS=5000");
  tmux.type(shell_quoted(ZARNO_PATH) + "; echo EXIT=$?");
  tmux.key("Enter");
  ASSERT_TRUE(tmux.wait_for("Type a message", 60s)) << tmux.screen();

  EXPECT_TRUE(tmux.wait_for("rpc connected", 30s)) << tmux.screen();
  EXPECT_TRUE(tmux.wait_for("SPOT  Total: $31025.00", 30s)) << tmux.screen();
  EXPECT_TRUE(tmux.wait_for_regex("● BTC +0\\.5000 \\$31000\\.00", 5s)) << tmux.screen();
  EXPECT_TRUE(tmux.wait_for_regex("BTC +62000 +▲ 1\\.5%", 30s)) << tmux.screen();
  EXPECT_TRUE(tmux.wait_for_regex("ETH +3000\\.0 +▼ 0\\.5%", 5s)) << tmux.screen();

  tmux.key("Tab");
  tmux.type("a");
  ASSERT_TRUE(tmux.wait_for("Add symbol (e.g. BTC/USDT)", 10s)) << tmux.screen();
  tmux.type("SOL/USDT");
  tmux.key("Enter");
  EXPECT_TRUE(tmux.wait_for("Added SOL/USDT", 10s)) << tmux.screen();
  const std::string settings = sidebar::file_text(box.home + "/.zarno/settings.json");
  EXPECT_NE(settings.find(R"("SOL/USDT")"), std::string::npos) << settings;
  EXPECT_NE(settings.find(R"("agent")"), std::string::npos) << "the other settings stay\n" << settings;
  // Within one poll interval (5 s) and its calls.
  EXPECT_TRUE(tmux.wait_for_regex("SOL +150\\.[23] +▼ 2\\.5%", 15s)) << tmux.screen();

  tmux.key("Tab");
  tmux.type("/quit");
  tmux.key("Enter");
  EXPECT_TRUE(tmux.wait_for("EXIT=0", 30s)) << tmux.screen();
}

// A developer's core (ZARNO_DEV_CORE=1, on a port of the test's choosing)
// that is stopped and started again: the sidebar says "rpc disconnected" on
// the next failed call and "rpc connected" with fresh balances once the core
// answers again, and zarno keeps running throughout.
TEST(SidebarEndToEnd, DeveloperCoreStoppedAndStartedAgain) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux not installed";
  Sandbox box;
  sidebar::write_watchlist_settings(box);
  sidebar::seed_account(box.binance);
  int port = free_port();
  while (port == 9100) port = free_port();

  ChildOptions core_options;
  core_options.argv = {ZARNO_CORE_PATH};
  core_options.unset = {"ZARNO_CONFIG_PATH", "ZARNO_DEV_CORE"};
  core_options.env = {{"HOME", box.home},
                      {"ZARNO_RPC_HOST", "127.0.0.1"},
                      {"ZARNO_RPC_PORT", std::to_string(port)},
                      {"BINANCE_API_KEY", "fake-api-key"},
                      {"BINANCE_SECRET", "fake-secret"},
                      {"OPENAI_BASE_URL", box.model.url()}};
  for (const char* v : {"ZARNO_BINANCE_SPOT_URL", "ZARNO_BINANCE_USDM_URL", "ZARNO_BINANCE_COINM_URL"})
    core_options.env[v] = box.binance.url();
  for (const char* v : {"ANTHROPIC_BASE_URL", "OPENROUTER_BASE_URL", "ZARNO_BINANCE_WEB3_URL", "ZARNO_JUPITER_API_URL",
                        "ZARNO_JUPITER_TOKENS_URL", "ZARNO_DEXSCREENER_URL", "SOLANA_RPC_URL"})
    core_options.env[v] = "http://127.0.0.1:9";
  core_options.stdout_path = core_options.stderr_path = box.home + "/dev-core.log";
  auto core_answers = [&] {
    try {
      return core_call(port, "agent.status", Json::array()) != nullptr;
    } catch (const std::exception&) {
      return false;  // not listening yet
    }
  };
  auto wait_core = [&] {
    for (int i = 0; i < 200 && !core_answers(); ++i) std::this_thread::sleep_for(100ms);
    return core_answers();
  };
  auto core = std::make_unique<ChildProcess>(core_options);
  ASSERT_TRUE(wait_core()) << read_file(box.home + "/dev-core.log");

  Tmux tmux(box.env + " ZARNO_DEV_CORE=1 ZARNO_DEV_CORE_PORT=" + std::to_string(port) +
            " ZARNO_TUI_RPC_POLL_MS=5000 ZARNO_TUI_RPC_RETRY_MS=500");
  tmux.type(shell_quoted(ZARNO_PATH) + "; echo EXIT=$?");
  tmux.key("Enter");
  ASSERT_TRUE(tmux.wait_for("Type a message", 60s)) << tmux.screen();
  ASSERT_TRUE(tmux.wait_for("rpc connected", 30s)) << tmux.screen();
  ASSERT_TRUE(tmux.wait_for("SPOT  Total: $31025.00", 30s)) << tmux.screen();

  core->signal(SIGTERM);
  ASSERT_TRUE(core->wait(15000ms)) << "the developer's core did not stop";
  core.reset();
  EXPECT_TRUE(tmux.wait_for("rpc disconnected", 20s)) << tmux.screen();

  box.binance.set_balance("USDT", 125);
  core = std::make_unique<ChildProcess>(core_options);
  ASSERT_TRUE(wait_core()) << read_file(box.home + "/dev-core.log");
  EXPECT_TRUE(tmux.wait_for("rpc connected", 30s)) << tmux.screen();
  EXPECT_TRUE(tmux.wait_for("SPOT  Total: $31125.00", 30s)) << tmux.screen();

  tmux.type("/quit");
  tmux.key("Enter");
  EXPECT_TRUE(tmux.wait_for("EXIT=0", 30s)) << tmux.screen();
  core->signal(SIGTERM);
  core->wait(15000ms);
}

}  // namespace
}  // namespace zarno::testing

namespace zarno::testing {
namespace {

namespace mouse {

// An SGR mouse report for a 0-based cell.
std::string sgr(int code, int column, int row, bool release = false) {
  return "\x1b[<" + std::to_string(code) + ";" + std::to_string(column + 1) + ";" + std::to_string(row + 1) +
         (release ? "m" : "M");
}

// The 0-based cell where `text` starts on the captured screen (characters
// before it on its line counted as one column each).
std::optional<std::pair<int, int>> find_cell(const std::string& screen, const std::string& text) {
  int row = 0;
  std::size_t start = 0;
  while (start <= screen.size()) {
    std::size_t end = screen.find('\n', start);
    if (end == std::string::npos) end = screen.size();
    const std::string line = screen.substr(start, end - start);
    if (auto at = line.find(text); at != std::string::npos) {
      int column = 0;
      for (std::size_t i = 0; i < at; ++i)
        if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) ++column;
      return std::make_pair(column, row);
    }
    ++row;
    start = end + 1;
  }
  return std::nullopt;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace mouse

// The wheel over the chat moves the view; a drag over three words copies
// exactly those words, through the clipboard program found on PATH (a stub
// that keeps what it reads) and through the terminal's clipboard request,
// which tmux takes into its paste buffer. A click on the palette's Quit row
// ends the program.
TEST(MouseEndToEnd, WheelScrollsTheChatAndADragCopiesTheSelection) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux not installed";
  Sandbox box;
  box.expect_title();
  std::string answer = "The quick brown fox jumps over the lazy dog.\n\n";
  for (int i = 1; i <= 60; ++i) answer += "- entry-" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "\n";
  box.model.enqueue("/chat/completions", fakes::openai_text_stream({answer}, 10, 60));

  const std::string stubs = box.home + "/bin";
  std::filesystem::create_directories(stubs);
  const std::string clip = box.home + "/clip.txt";
  {
    std::ofstream stub(stubs + "/wl-copy");
    stub << "#!/bin/sh\ncat > " << shell_quoted(clip + ".part") << " && mv " << shell_quoted(clip + ".part") << " "
         << shell_quoted(clip) << "\n";
  }
  std::filesystem::permissions(stubs + "/wl-copy", std::filesystem::perms::owner_all);

  Tmux tmux(box.env + " PATH=" + shell_quoted(stubs + ":/usr/local/bin:/usr/bin:/bin"));
  tmux.command("set-option -s set-clipboard on");
  tmux.type(shell_quoted(ZARNO_PATH) + "; echo EXIT=$?");
  tmux.key("Enter");
  ASSERT_TRUE(tmux.wait_for("Type a message", 60s)) << tmux.screen();
  tmux.type("list them");
  tmux.key("Enter");
  ASSERT_TRUE(tmux.wait_for_regex("gpt-e2e - [0-9]+s", 60s)) << tmux.screen();
  ASSERT_TRUE(tmux.wait_for("entry-60", 5s)) << "the view follows the end\n" << tmux.screen();
  EXPECT_EQ(tmux.screen().find("quick brown"), std::string::npos) << tmux.screen();

  // Ten wheel steps up over the chat: twenty lines further up.
  for (int i = 0; i < 10; ++i) tmux.bytes(mouse::sgr(64, 10, 5));
  EXPECT_TRUE(tmux.wait_until_gone("entry-60", 10s)) << tmux.screen();
  EXPECT_TRUE(tmux.wait_for("entry-30", 5s)) << tmux.screen();
  for (int i = 0; i < 30; ++i) tmux.bytes(mouse::sgr(64, 10, 5));
  ASSERT_TRUE(tmux.wait_for("quick brown fox", 10s)) << tmux.screen();

  const auto at = mouse::find_cell(tmux.screen(), "quick brown fox");
  ASSERT_TRUE(at) << tmux.screen();
  const auto [column, row] = *at;
  const int last = column + static_cast<int>(std::string("quick brown fox").size()) - 1;
  tmux.bytes(mouse::sgr(0, column, row));
  tmux.bytes(mouse::sgr(32, column + 6, row));
  tmux.bytes(mouse::sgr(32, last, row));
  tmux.bytes(mouse::sgr(0, last, row, true));
  EXPECT_TRUE(tmux.wait_for("Copied to clipboard", 10s)) << tmux.screen();

  std::string copied;
  for (int i = 0; i < 50 && copied.empty(); ++i) {
    copied = mouse::read_file(clip);
    if (copied.empty()) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(copied, "quick brown fox");
  EXPECT_EQ(tmux.command("show-buffer"), "quick brown fox") << "the terminal's clipboard request";

  // The palette's Quit row, clicked, ends the program as Enter on it does.
  tmux.key("C-p");
  tmux.type("quit");
  ASSERT_TRUE(tmux.wait_for("Exit the application", 10s)) << tmux.screen();
  const auto quit = mouse::find_cell(tmux.screen(), "Exit the application");
  ASSERT_TRUE(quit) << tmux.screen();
  tmux.bytes(mouse::sgr(0, quit->first, quit->second));
  EXPECT_TRUE(tmux.wait_for("EXIT=0", 30s)) << tmux.screen();
}

}  // namespace
}  // namespace zarno::testing
