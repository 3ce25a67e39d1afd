// The agent service over a scripted chat model: creation, the graph a turn
// keeps, titles, turn counting, provider switches and per-turn event routing.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <map>

#include "agent/service/agent_service.hpp"
#include "common/error.hpp"
#include "sessions/session_store.hpp"
#include "support/async_run.hpp"
#include "support/child_process.hpp"

namespace zarno::agent {
namespace {

namespace asio = boost::asio;
using namespace tools::schema;

// What the scripted model answers to one streamed request.
struct Answer {
  std::string text;
  std::vector<llm::ToolCall> calls;
};

// A chat model whose answers come from the test; every model the service
// creates is one of these, remembering the configuration it was made for.
class ScriptedModel : public llm::ChatModel {
 public:
  using Script = std::function<Answer(const llm::ChatRequest&)>;
  ScriptedModel(llm::LlmConfig config, Script script, std::function<std::string(const llm::ChatRequest&)> invoke)
      : config_(std::move(config)), script_(std::move(script)), invoke_(std::move(invoke)) {}

  const std::string& provider() const override { return config_.provider; }
  const std::string& model() const override { return config_.model; }
  const llm::LlmConfig& config() const { return config_; }

  asio::awaitable<llm::ChatAnswer> stream(llm::ChatRequest request, llm::ChatEventSink on_event,
                                          CancelSignalPtr) override {
    ++streams;
    Answer a = script_(request);
    llm::ChatAnswer answer;
    if (!a.text.empty()) {
      llm::ChatEvent ev;
      ev.text = a.text;
      on_event(ev);
    }
    answer.text = a.text;
    answer.tool_calls = a.calls;
    answer.usage = llm::TokenUsage{7, 3, 10};
    co_return answer;
  }

  asio::awaitable<llm::ChatAnswer> invoke(llm::ChatRequest request, CancelSignalPtr) override {
    if (invoke_gate && *invoke_gate) {
      std::shared_ptr<asio::steady_timer> gate = *invoke_gate;
      co_await gate->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    invokes.push_back(request);
    llm::ChatAnswer answer;
    answer.text = invoke_(request);
    co_return answer;
  }

  int streams = 0;
  std::vector<llm::ChatRequest> invokes;
  // When it points to a timer, every invoke (titles, summaries) waits for it.
  const std::shared_ptr<asio::steady_timer>* invoke_gate = nullptr;

 private:
  llm::LlmConfig config_;
  Script script_;
  std::function<std::string(const llm::ChatRequest&)> invoke_;
};

std::string last_user_text(const llm::ChatRequest& request) {
  for (auto it = request.messages.rbegin(); it != request.messages.rend(); ++it) {
    if (it->role == llm::Role::user) return it->content;
  }
  return "";
}

// A tool of the main agent (loaded as an external tool) that waits a little,
// so that concurrent turns overlap, then raises a stream event through the
// run that called it.
tools::ToolPtr announce_tool() {
  return tools::make_tool(
      "announce", "Raises a stream event for the calling turn", object({field("text", string("Text"))}),
      [](const Json& args, tools::ToolContext& ctx) -> asio::awaitable<std::string> {
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor, std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::use_awaitable);
        auto* run = dynamic_cast<RunContext*>(&ctx);
        if (run && run->stream_event) {
          wire::TradeApprovalRequest request;
          request.approval_id = args.at("text").get<std::string>();
          run->stream_event(wire::stream::TradeApprovalRequest{request});
        }
        co_return "announced";
      });
}

// A tool of the main agent (loaded as an external tool) that notes in
// `trace` when a call starts and ends. In between it waits on the test's
// gate for its text when there is one (the test decides when it ends), else
// a few milliseconds, so that turns running at once overlap.
using Gates = std::map<std::string, std::shared_ptr<asio::steady_timer>>;
tools::ToolPtr pause_tool(std::vector<std::string>* trace, Gates* gates) {
  return tools::make_tool(
      "pause", "Waits a moment", object({field("text", string("Text"))}),
      [trace, gates](const Json& args, tools::ToolContext& ctx) -> asio::awaitable<std::string> {
        const std::string text = args.at("text");
        trace->push_back("start " + text);
        // The run's thread state, read before the wait and written after it:
        // two runs of one thread at once would each write over the other.
        auto* run = dynamic_cast<RunContext*>(&ctx);
        const std::string seen = run && run->state ? run->state->files["/turns.md"].content : std::string();
        std::shared_ptr<asio::steady_timer> timer;
        if (auto it = gates->find(text); it != gates->end()) {
          timer = it->second;
        } else {
          auto executor = co_await asio::this_coro::executor;
          timer = std::make_shared<asio::steady_timer>(executor, std::chrono::milliseconds(5));
        }
        co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        trace->push_back("end " + text);
        if (run && run->state) run->state->files["/turns.md"].content = seen + text + "\n";
        co_return "paused";
      });
}

// The model calls `pause` with the user's message, then answers "ok".
Answer pause_then_answer(const llm::ChatRequest& r) {
  if (r.messages.back().role == llm::Role::tool) return Answer{"ok", {}};
  const std::string who = last_user_text(r);
  return Answer{"", {llm::ToolCall{"call-" + who, "pause", Json{{"text", who}}}}};
}

// The user messages of a thread's saved state, in order.
std::vector<std::string> saved_user_messages(AgentService& service, const std::string& thread) {
  std::vector<std::string> out;
  for (const auto& m : service.graph()->checkpoints->load(thread).messages) {
    if (m.at("role") == "user") out.push_back(m.at("content"));
  }
  return out;
}

// A thread's saved messages in short form: "user:<text>", "assistant:<text>"
// or "assistant:-><call id>", "tool:<result>".
std::vector<std::string> saved_transcript(AgentService& service, const std::string& thread) {
  std::vector<std::string> out;
  for (const auto& m : service.graph()->checkpoints->load(thread).messages) {
    std::string line = m.at("role").get<std::string>() + ":";
    if (auto calls = m.find("tool_calls"); calls != m.end() && !calls->empty()) {
      for (const auto& call : *calls) line += "->" + call.at("id").get<std::string>();
    } else {
      line += m.at("content").get<std::string>();
    }
    out.push_back(line);
  }
  return out;
}

tools::ToolSets small_tool_sets() {
  auto noop = [](std::string name) {
    return tools::make_tool(name, "does nothing", object({}),
                            [](const Json&, tools::ToolContext&) -> asio::awaitable<std::string> { co_return "{}"; });
  };
  tools::ToolSets sets;
  sets.research = {noop("get_ticker"), noop("get_chart")};
  sets.portfolio = {noop("get_spot_portfolio")};
  sets.trading = {noop("switch_exchange")};
  return sets;
}

class AgentServiceTest : public ::testing::Test {
 protected:
  AgentServiceTest() {
    env_vars["ANTHROPIC_API_KEY"] = "sk-ant-test";
    script = [](const llm::ChatRequest& r) { return Answer{"Answer to " + last_user_text(r), {}}; };
    title = [](const llm::ChatRequest&) { return std::string("  Bitcoin price check  "); };
  }

  AgentServiceOptions options() {
    AgentServiceOptions o;
    o.tool_sets = small_tool_sets();
    o.exchanges = {"binance"};
    o.db_path = dir + "/sessions.db";
    llm::ProviderRegistry::Options p;
    p.settings_path = dir + "/settings.json";
    p.env = [this](const char* name) -> std::optional<std::string> {
      auto it = env_vars.find(name);
      if (it == env_vars.end()) return std::nullopt;
      return it->second;
    };
    providers = std::make_shared<llm::ProviderRegistry>(p);
    o.providers = providers;
    o.env = p.env;
    o.models = [this](const llm::LlmConfig& config) -> std::shared_ptr<llm::ChatModel> {
      if (config.model == "broken-model") throw Error("Unknown model broken-model");
      if (!providers->has_key(config.provider)) {
        const auto* spec = llm::find_provider(config.provider);
        throw Error("No API key found for " + (spec ? spec->display_name : config.provider));
      }
      auto model = std::make_shared<ScriptedModel>(config, [this](const llm::ChatRequest& r) { return script(r); },
                                                   [this](const llm::ChatRequest& r) { return title(r); });
      model->invoke_gate = &invoke_gate;
      created.push_back(model);
      return model;
    };
    o.clock = std::make_shared<ManualClock>(1'700'000'000'000);
    o.logger = Logger::open({dir + "/agent.log", LogLevel::debug, false});
    return o;
  }

  std::shared_ptr<AgentService> create(AgentServiceOptions o) {
    return AgentService::create(io.get_executor(), std::move(o));
  }

  // Runs one turn and the background work it started; returns its events.
  std::vector<Json> turn(AgentService& service, const std::string& message, const std::string& thread,
                         std::string* failure = nullptr, Json history = Json::array()) {
    std::vector<Json> events;
    TurnOptions turn_options;
    turn_options.thread_id = thread;
    std::string f = testing::failure_of(io, service.chat_stream(message, std::move(history),
                                                                [&](const wire::StreamEvent& e) { events.push_back(wire::encode(e)); },
                                                                turn_options));
    io.restart();
    io.run();  // lets the title generation finish
    if (failure) *failure = f;
    else EXPECT_EQ(f, "");
    return events;
  }

  std::vector<Json> log_records() {
    std::vector<Json> out;
    std::istringstream lines(testing::read_file(dir + "/agent.log"));
    for (std::string line; std::getline(lines, line);) out.push_back(Json::parse(line));
    return out;
  }

  std::string dir = testing::make_temp_dir();
  asio::io_context io;
  std::map<std::string, std::string> env_vars;
  std::shared_ptr<llm::ProviderRegistry> providers;
  std::function<Answer(const llm::ChatRequest&)> script;
  std::function<std::string(const llm::ChatRequest&)> title;
  std::vector<std::shared_ptr<ScriptedModel>> created;
  std::shared_ptr<asio::steady_timer> invoke_gate;  // null: invokes answer at once
};

// The service with the `pause` tool loaded and the model scripted to call it.
class ConcurrentTurnsTest : public AgentServiceTest {
 protected:
  void SetUp() override {
    AgentServiceOptions o = options();
    o.load_external = [this]() -> asio::awaitable<ExternalTools> {
      ExternalTools loaded;
      loaded.tools = {pause_tool(&trace, &gates)};
      loaded.servers = {"local"};
      co_return loaded;
    };
    service = create(std::move(o));
    io.run();
    script = pause_then_answer;
  }

  // Starts a turn without running it; its failure text goes to `failures`.
  void spawn(const std::string& message, const std::string& thread, CancelSignalPtr cancel = nullptr,
             Json history = Json::array()) {
    TurnOptions t;
    t.thread_id = thread;
    t.cancel = std::move(cancel);
    asio::co_spawn(io, service->chat_stream(message, std::move(history),
                                            [this, message](const wire::StreamEvent& e) { events[message].push_back(wire::encode(e)); },
                                            t),
                   [this, message](std::exception_ptr e) { failures[message] = e ? failure_text(e) : ""; });
  }

  // Holds the `pause` call of `text` until `open` is called for it.
  void hold(const std::string& text) {
    gates[text] = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
  }
  void open(const std::string& text) { gates.at(text)->cancel(); }

  std::vector<std::string> trace;
  Gates gates;
  std::shared_ptr<AgentService> service;
  std::map<std::string, std::vector<Json>> events;
  std::map<std::string, std::string> failures;
};

Json session_of(AgentService& service, const std::string& thread) {
  for (const auto& s : service.list_sessions()) {
    if (s["thread_id"] == thread) return s;
  }
  return nullptr;
}

TEST_F(AgentServiceTest, CreationLogsInOrderAndCountsTheThreeToolSets) {
  auto service = create(options());
  EXPECT_EQ(service->config().provider, "anthropic");
  EXPECT_EQ(service->tools_count(), 4);
  EXPECT_FALSE(service->external_tools_enabled());

  std::vector<std::string> messages;
  for (const auto& r : log_records()) messages.push_back(r["msg"]);
  const std::vector<std::string> order{"Initializing multi-agent service graph", "Using SQLite checkpointer",
                                       "Agent graph created successfully"};
  auto it = messages.begin();
  for (const auto& m : order) {
    it = std::find(it, messages.end(), m);
    ASSERT_NE(it, messages.end()) << "missing or out of order: " << m;
  }
  EXPECT_EQ(log_records().front()["dbPath"], dir + "/sessions.db");
}

TEST_F(AgentServiceTest, CreationFailsWithTheMissingKeyMessage) {
  env_vars.clear();
  try {
    create(options());
    FAIL() << "creation succeeded without a key";
  } catch (const std::exception& e) {
    EXPECT_EQ(error_message(e), "No API key found for Anthropic");
  }
}

TEST_F(AgentServiceTest, LoadedExternalToolsJoinTheGraphAndTheMainAgent) {
  AgentServiceOptions o = options();
  o.load_external = []() -> asio::awaitable<ExternalTools> {
    ExternalTools loaded;
    loaded.tools = {announce_tool()};
    loaded.servers = {"notes"};
    co_return loaded;
  };
  auto service = create(std::move(o));
  const auto first = service->graph();
  io.run();
  EXPECT_EQ(service->tools_count(), 5);
  EXPECT_EQ(service->external_servers(), std::vector<std::string>{"notes"});
  EXPECT_TRUE(service->external_tools_enabled());
  EXPECT_EQ(service->graph()->memory, first->memory) << "the memory store outlives builds";
  EXPECT_NE(tools::find_tool(service->graph()->agent.tools, "announce"), nullptr);
}

TEST_F(AgentServiceTest, FirstTurnNamesTheSessionAndEveryTurnCounts) {
  auto service = create(options());
  auto events = turn(*service, "What is BTC doing?", "t1");
  std::vector<Json> titles;
  for (const auto& e : events) if (e["type"] == "session_title_updated") titles.push_back(e);
  EXPECT_EQ(titles, std::vector<Json>{(Json{{"type", "session_title_updated"}, {"threadId", "t1"}, {"title", "Bitcoin price check"}})});
  EXPECT_EQ(session_of(*service, "t1")["name"], "Bitcoin price check");
  EXPECT_EQ(session_of(*service, "t1")["message_count"], 1);
  // The title model runs on the current configuration without sampling settings.
  bool title_model_seen = false;
  for (const auto& m : created) title_model_seen |= !m->config().temperature && !m->config().top_p;
  EXPECT_TRUE(title_model_seen);

  title = [](const llm::ChatRequest&) -> std::string { throw Error("a second title was asked for"); };
  events = turn(*service, "And ETH?", "t1");
  for (const auto& e : events) EXPECT_NE(e["type"], "session_title_updated");
  EXPECT_EQ(session_of(*service, "t1")["message_count"], 2);
  EXPECT_EQ(service->current_session()["thread_id"], "t1");
}

TEST_F(AgentServiceTest, BlankTitleKeepsTheDefaultName) {
  title = [](const llm::ChatRequest&) { return std::string(" \n "); };
  auto service = create(options());
  auto events = turn(*service, "hello", "");
  for (const auto& e : events) EXPECT_NE(e["type"], "session_title_updated");
  EXPECT_EQ(session_of(*service, "default")["name"], "session-default");
}

TEST_F(AgentServiceTest, FailedTurnStillCounts) {
  script = [](const llm::ChatRequest&) -> Answer { throw Error("Anthropic API error: invalid x-api-key"); };
  auto service = create(options());
  std::string failure;
  turn(*service, "hi", "t2", &failure);
  EXPECT_EQ(failure, "Error: Anthropic API error: invalid x-api-key");
  EXPECT_EQ(session_of(*service, "t2")["message_count"], 1);
}

TEST_F(AgentServiceTest, SwitchWithoutKeyChangesNeitherTheGraphNorTheStoredChoice) {
  auto service = create(options());
  const auto before = service->graph();
  const auto stored_before = providers->load_stored_configuration();
  try {
    service->switch_provider("openai", "gpt-4o");
    FAIL() << "switch succeeded without an OpenAI key";
  } catch (const std::exception& e) {
    EXPECT_EQ(error_message(e), "No API key found for OpenAI");
  }
  EXPECT_EQ(service->graph(), before);
  EXPECT_EQ(service->config().provider, "anthropic");
  // Storing the choice would make the next start fail on it.
  auto stored = providers->load_stored_configuration();
  EXPECT_EQ(stored.has_value(), stored_before.has_value());
  if (stored && stored_before) {
    EXPECT_EQ(stored->provider, stored_before->provider);
    EXPECT_EQ(stored->model, stored_before->model);
  }

  std::string tokens;
  for (const auto& e : turn(*service, "still there?", "t3")) if (e["type"] == "token") tokens += e["content"];
  EXPECT_EQ(tokens, "Answer to still there?");

  service->set_api_key("openai", "sk-openai");
  service->switch_provider("openai", "gpt-4o");
  EXPECT_EQ(service->config().provider, "openai");
  EXPECT_EQ(service->config().max_tokens, before->config.max_tokens);
  EXPECT_FALSE(service->config().temperature);
  stored = providers->load_stored_configuration();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->provider, "openai");
  EXPECT_EQ(stored->model, "gpt-4o");
  EXPECT_FALSE(stored->temperature);
}

TEST_F(AgentServiceTest, TurnKeepsTheGraphItStartedWith) {
  auto service = create(options());
  env_vars["OPENAI_API_KEY"] = "sk-openai";
  // The first model call switches provider while the turn runs and calls a
  // tool, so that the turn needs a second model call after the switch.
  bool switched = false;
  script = [&](const llm::ChatRequest&) -> Answer {
    if (switched) return Answer{"done", {}};
    switched = true;
    service->switch_provider("openai", "gpt-4o");
    return Answer{"", {llm::ToolCall{"c1", "write_todos", Json{{"todos", Json::array()}}}}};
  };
  auto events = turn(*service, "plan something", "t4");
  EXPECT_EQ(service->config().provider, "openai");
  std::map<std::string, int> streams;
  for (const auto& m : created) streams[m->provider()] += m->streams;
  EXPECT_EQ(streams["anthropic"], 2);
  EXPECT_EQ(streams["openai"], 0);
  Json done;
  for (const auto& e : events) if (e["type"] == "done") done = e;
  EXPECT_EQ(done["finalResponse"], "done");
}

TEST_F(AgentServiceTest, EachTurnReceivesTheEventsItsOwnRunRaises) {
  AgentServiceOptions o = options();
  o.load_external = []() -> asio::awaitable<ExternalTools> {
    ExternalTools loaded;
    loaded.tools = {announce_tool()};
    loaded.servers = {"local"};
    co_return loaded;
  };
  auto service = create(std::move(o));
  io.run();
  script = [](const llm::ChatRequest& r) -> Answer {
    if (r.messages.back().role == llm::Role::tool) return Answer{"ok", {}};
    const std::string who = last_user_text(r);
    return Answer{"", {llm::ToolCall{"call-" + who, "announce", Json{{"text", who}}}}};
  };
  std::map<std::string, std::vector<Json>> received;
  for (std::string who : {"alpha", "beta"}) {
    TurnOptions t;
    t.thread_id = who;
    asio::co_spawn(io, service->chat_stream(who, Json::array(), [&received, who](const wire::StreamEvent& e) {
      received[who].push_back(wire::encode(e));
    }, t), [who](std::exception_ptr e) { EXPECT_FALSE(e) << who << ": " << failure_text(e); });
  }
  io.restart();
  io.run();
  for (std::string who : {"alpha", "beta"}) {
    std::vector<Json> announced;
    for (const auto& e : received[who]) if (e["type"] == "trade_approval_request") announced.push_back(e["request"]["approvalId"]);
    EXPECT_EQ(announced, std::vector<Json>{Json(who)}) << who;
  }
}

TEST_F(ConcurrentTurnsTest, TurnsOfOneThreadRunOneAfterAnotherInArrivalOrder) {
  std::vector<std::string> sent, expected_trace, expected_state;
  for (int i = 0; i < 10; ++i) {
    const std::string m = "m" + std::to_string(i);
    sent.push_back(m);
    expected_trace.insert(expected_trace.end(), {"start " + m, "end " + m});
    expected_state = {"user:" + m, "assistant:->call-" + m, "tool:paused", "assistant:ok"};
  }
  for (const auto& m : sent) spawn(m, "shared");
  io.restart();
  io.run();

  for (const auto& m : sent) EXPECT_EQ(failures.at(m), "") << m;
  EXPECT_EQ(trace, expected_trace) << "turns of one thread overlapped or ran out of order";
  // The thread's checkpoint holds the last turn whole (the history reaches
  // the model through each turn's input, not through the checkpoint).
  EXPECT_EQ(saved_transcript(*service, "shared"), expected_state);
  // Every turn left its mark in the thread's state, in the order they ran.
  std::string marks;
  for (const auto& m : sent) marks += m + "\n";
  EXPECT_EQ(service->graph()->checkpoints->load("shared").files["/turns.md"].content, marks);
  // Each turn saw the count its predecessors left: one title, ten turns.
  int titles = 0;
  for (const auto& [m, list] : events) {
    for (const auto& e : list) titles += e["type"] == "session_title_updated";
  }
  EXPECT_EQ(titles, 1);
  EXPECT_EQ(session_of(*service, "shared")["message_count"], 10);
}

TEST_F(ConcurrentTurnsTest, TurnsOfDifferentThreadsOverlap) {
  hold("x");
  spawn("x", "thread-x");
  spawn("y", "thread-y");
  io.restart();
  io.poll();
  // "x" is held inside its tool call; "y" must not wait for it.
  while (std::find(trace.begin(), trace.end(), "end y") == trace.end() && io.run_one()) {
  }
  open("x");
  io.run();
  EXPECT_EQ(trace, (std::vector<std::string>{"start x", "start y", "end y", "end x"}));
  EXPECT_EQ(failures.at("x"), "");
  EXPECT_EQ(failures.at("y"), "");
  EXPECT_EQ(saved_user_messages(*service, "thread-x"), std::vector<std::string>{"x"});
  EXPECT_EQ(saved_user_messages(*service, "thread-y"), std::vector<std::string>{"y"});
}

TEST_F(ConcurrentTurnsTest, CancelledWaitingTurnLeavesTheQueue) {
  hold("q1");
  auto cancel = std::make_shared<CancelSignal>();
  spawn("q1", "q");
  spawn("q2", "q", cancel);
  spawn("q3", "q");
  io.restart();
  io.poll();  // q1 holds the thread, q2 and q3 wait
  cancel->cancel();
  io.poll();
  EXPECT_EQ(failures.at("q2"), "AbortError: The turn was cancelled while it waited for an earlier turn of its thread");
  EXPECT_EQ(failures.count("q3"), 0u) << "q3 must still wait for q1";
  open("q1");
  io.run();
  EXPECT_EQ(failures.at("q1"), "");
  EXPECT_EQ(failures.at("q3"), "");
  EXPECT_EQ(trace, (std::vector<std::string>{"start q1", "end q1", "start q3", "end q3"}));
  EXPECT_EQ(saved_user_messages(*service, "q"), (std::vector<std::string>{"q3"})) << "the last turn that ran";
  EXPECT_EQ(session_of(*service, "q")["message_count"], 2);
}

TEST_F(ConcurrentTurnsTest, DeletingASessionWhileItsTurnRunsKeepsItDeleted) {
  // A long history makes the turn store a running summary before its run.
  Json history = Json::array();
  for (int i = 0; i < 10; ++i) {
    history.push_back(Json{{"role", i % 2 ? "assistant" : "user"}, {"content", "old " + std::to_string(i)},
                           {"timestamp", i}});
  }
  title = [](const llm::ChatRequest&) { return std::string("secret plans"); };
  hold("doomed");
  spawn("doomed", "d", nullptr, history);
  spawn("queued behind", "d");
  io.restart();
  io.poll();  // the turn waits inside its tool call; the second one waits for the thread
  sessions::SessionStore store(dir + "/sessions.db");
  ASSERT_TRUE(store.load_summary("d")) << "the fixture should have stored a summary";

  EXPECT_TRUE(service->delete_session("d"));
  open("doomed");
  io.run();

  EXPECT_EQ(failures.at("doomed"), "") << "a cancelled turn ends with done";
  EXPECT_EQ(failures.at("queued behind"), "AbortError: The session was deleted before this turn started");
  EXPECT_EQ(trace, (std::vector<std::string>{"start doomed", "end doomed"}));
  EXPECT_TRUE(session_of(*service, "d").is_null()) << "the end of the turn brought the session back";
  EXPECT_FALSE(store.get_session("d"));
  EXPECT_FALSE(store.load_summary("d"));
  EXPECT_TRUE(service->graph()->checkpoints->load("d").messages.empty());

  // A later turn on the same id starts from nothing.
  std::vector<llm::ChatRequest> requests;
  script = [&requests](const llm::ChatRequest& r) {
    requests.push_back(r);
    return Answer{"fresh", {}};
  };
  spawn("new start", "d");
  io.restart();
  io.run();
  EXPECT_EQ(failures.at("new start"), "");
  ASSERT_EQ(requests.size(), 1u);
  for (const auto& m : requests[0].messages) {
    EXPECT_EQ(m.content.find("old "), std::string::npos) << m.content;
    EXPECT_EQ(m.content.find("doomed"), std::string::npos) << m.content;
    EXPECT_EQ(m.content.find("secret plans"), std::string::npos) << m.content;
  }
  EXPECT_EQ(saved_user_messages(*service, "d"), std::vector<std::string>{"new start"});
  EXPECT_EQ(session_of(*service, "d")["message_count"], 1);
}

TEST_F(ConcurrentTurnsTest, TitleArrivingAfterTheSessionWasDeletedDoesNotBringItBack) {
  script = [](const llm::ChatRequest&) { return Answer{"quick answer", {}}; };
  invoke_gate = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
  spawn("first words", "late");
  io.restart();
  while (!failures.count("first words") && io.run_one()) {
  }
  ASSERT_EQ(failures.at("first words"), "");
  EXPECT_EQ(session_of(*service, "late")["message_count"], 1);

  EXPECT_TRUE(service->delete_session("late"));
  invoke_gate->cancel();  // the title answer arrives now
  io.run();
  EXPECT_TRUE(session_of(*service, "late").is_null());
  for (const auto& e : events["first words"]) EXPECT_NE(e["type"], "session_title_updated");
}

TEST_F(AgentServiceTest, SummaryModelSettingsComeFromTheEnvironment) {
  auto service = create(options());
  llm::LlmConfig current;
  current.provider = "anthropic";
  current.model = "claude-sonnet-4-20250514";
  struct Case {
    std::map<std::string, std::string> vars;
    SummaryChoice expected;
  };
  const std::vector<Case> cases{
      {{}, {"anthropic", "claude-sonnet-4-20250514", 256}},
      {{{"AGENT_SUMMARY_PROVIDER", ""}, {"AGENT_SUMMARY_MODEL", ""}}, {"anthropic", "claude-sonnet-4-20250514", 256}},
      {{{"AGENT_SUMMARY_PROVIDER", "openai"}, {"AGENT_SUMMARY_MODEL", "gpt-4o-mini"}, {"AGENT_SUMMARY_MAX_TOKENS", "512"}},
       {"openai", "gpt-4o-mini", 512}},
      {{{"AGENT_SUMMARY_MAX_TOKENS", "lots"}}, {"anthropic", "claude-sonnet-4-20250514", 256}},
  };
  for (const auto& c : cases) {
    env_vars = c.vars;
    SummaryChoice got = service->summary_choice(current);
    EXPECT_EQ(got.provider, c.expected.provider);
    EXPECT_EQ(got.model, c.expected.model);
    EXPECT_EQ(got.max_tokens, c.expected.max_tokens);
  }
}

TEST_F(AgentServiceTest, SummaryModelIsMadeOnlyForAProviderWithAKey) {
  Json history = Json::array();
  for (int i = 0; i < 10; ++i) {
    history.push_back(Json{{"role", i % 2 ? "assistant" : "user"}, {"content", "m" + std::to_string(i)}, {"timestamp", i}});
  }
  struct Case {
    std::map<std::string, std::string> vars;
    std::string summary_provider;  // empty: no summary model is used
    bool warned;
  };
  const std::vector<Case> cases{
      {{{"AGENT_SUMMARY_PROVIDER", "openai"}}, "", false},
      {{{"AGENT_SUMMARY_PROVIDER", "openai"}, {"OPENAI_API_KEY", "sk-openai"}}, "openai", false},
      {{{"AGENT_SUMMARY_MODEL", "broken-model"}}, "", true},
  };
  for (const auto& c : cases) {
    dir = testing::make_temp_dir();
    created.clear();
    env_vars = c.vars;
    env_vars["ANTHROPIC_API_KEY"] = "sk-ant-test";
    auto service = create(options());
    turn(*service, "first", "s");
    turn(*service, "m10", "s", nullptr, history);

    std::string used;
    for (const auto& m : created) {
      if (m->config().temperature == 0.2 && m->config().top_p == 0.9 && !m->invokes.empty()) {
        used = m->provider();
        EXPECT_EQ(m->config().max_tokens, 256);
        EXPECT_EQ(m->invokes[0].messages.at(0).content.rfind("Create a concise summary", 0), 0u);
      }
    }
    EXPECT_EQ(used, c.summary_provider) << c.vars.begin()->second;
    bool warned = false;
    for (const auto& r : log_records()) {
      warned |= r["msg"] == "Could not create summary LLM \u2013 summarisation disabled";
    }
    EXPECT_EQ(warned, c.warned) << c.vars.begin()->second;
  }
}

TEST_F(AgentServiceTest, UnknownApprovalIsLoggedAndCloseShutsTheStores) {
  auto service = create(options());
  service->resume_trade_approval("ap-1", true);
  bool logged = false;
  for (const auto& r : log_records()) {
    logged |= r["msg"] == "Trade approval not found (may have expired or already resolved)" && r["approvalId"] == "ap-1";
  }
  EXPECT_TRUE(logged);
  testing::run_task(io, service->close());
  EXPECT_ANY_THROW(service->list_sessions());
}

// The trading sub-agent holds `place_market_order` (a fake that counts its
// calls); the main agent delegates one purchase to it and answers "done".
// A held call that is never decided keeps the loop busy: the tests below
// stop waiting after this long instead of hanging, and then fail.
constexpr auto kNoHang = std::chrono::seconds(10);

class HeldTradeTest : public AgentServiceTest {
 protected:
  void SetUp() override {
    AgentServiceOptions o = options();
    tools::HeldAction action;
    action.intent = [](const Json& args, tools::ToolContext&) -> asio::awaitable<tools::OrderIntent> {
      tools::OrderIntent intent;
      intent.symbol = args.at("symbol").get<std::string>();
      intent.side = args.at("side") == "buy" ? tools::Side::buy : tools::Side::sell;
      intent.amount = args.at("amount").get<double>();
      intent.unit = tools::AmountUnit::base;
      intent.adds_exposure = *intent.side == tools::Side::buy;
      co_return intent;
    };
    action.execute = [this](const tools::OrderIntent&, const Json&,
                            tools::ToolContext&) -> asio::awaitable<std::string> {
      ++orders;
      co_return R"({"success":true,"tool":"place_market_order","data":{"orderId":"1"}})";
    };
    o.tool_sets.trading.push_back(tools::make_held_tool(
        "place_market_order", "Place a Binance spot market order.",
        object({field("symbol", string("Pair")), field("side", enumeration({"buy", "sell"}, "Side")),
                field("amount", number("Amount"))}),
        std::move(action)));
    service = create(std::move(o));
    script = [this](const llm::ChatRequest& r) -> Answer {
      const bool sub_agent = std::any_of(r.tools.begin(), r.tools.end(),
                                         [](const llm::ToolDefinition& t) { return t.name == "place_market_order"; });
      if (r.messages.back().role == llm::Role::tool) {
        if (sub_agent) sub_agent_saw = r.messages.back().content;
        return Answer{sub_agent ? "order handled" : "done", {}};
      }
      if (sub_agent) {
        return Answer{"", {llm::ToolCall{"call-order", "place_market_order",
                                         Json{{"symbol", "BTC/USDT"}, {"side", "buy"}, {"amount", 0.01}}}}};
      }
      return Answer{"", {llm::ToolCall{"call-task", "task", Json{{"description", "buy"}, {"subagent_type", "trading"}}}}};
    };
  }

  void spawn(TurnOptions t) {
    t.thread_id = "trade";
    asio::co_spawn(io, service->chat_stream("buy 0.01 BTC", Json::array(),
                                            [this](const wire::StreamEvent& e) { events.push_back(wire::encode(e)); }, t),
                   [this](std::exception_ptr e) {
                     failure = e ? failure_text(e) : "";
                     finished = true;
                   });
    io.restart();
    io.poll();
  }

  // The stream in short form: "tool_start <name>", "trade_approval_request
  // <tool>", "tool_end <name>", "done".
  std::vector<std::string> outline() const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      const std::string type = e["type"];
      if (type == "tool_start" || type == "tool_end") out.push_back(type + " " + e["toolName"].get<std::string>());
      if (type == "trade_approval_request") out.push_back(type + " " + e["request"]["toolName"].get<std::string>());
      if (type == "done") out.push_back(type);
    }
    return out;
  }
  std::string approval_id() const {
    for (const auto& e : events) {
      if (e["type"] == "trade_approval_request") return e["request"]["approvalId"];
    }
    return "";
  }

  std::shared_ptr<AgentService> service;
  std::vector<Json> events;
  int orders = 0;
  std::string sub_agent_saw;
  bool finished = false;
  std::string failure;
  CancelSignalPtr cancel;
};

const char* const kCancelledText = R"({"success":false,"tool":"place_market_order","error":"Trade cancelled by user"})";

TEST_F(HeldTradeTest, RequestComesBetweenTheToolsStartAndItsEndAndApprovalRunsTheOrder) {
  spawn(TurnOptions{});
  ASSERT_FALSE(finished);
  EXPECT_EQ(outline(), (std::vector<std::string>{"tool_start task", "tool_start place_market_order",
                                                 "trade_approval_request place_market_order"}));
  EXPECT_EQ(orders, 0);

  service->resume_trade_approval(approval_id(), true);
  io.restart();
  io.run_for(kNoHang);
  ASSERT_TRUE(finished);
  EXPECT_EQ(failure, "");
  EXPECT_EQ(outline(), (std::vector<std::string>{"tool_start task", "tool_start place_market_order",
                                                 "trade_approval_request place_market_order",
                                                 "tool_end place_market_order", "tool_end task", "done"}));
  EXPECT_EQ(orders, 1);
  EXPECT_EQ(sub_agent_saw, R"({"success":true,"tool":"place_market_order","data":{"orderId":"1"}})");
}

TEST_F(HeldTradeTest, TurnsThatCannotWaitForADecisionEndWithoutAnOrder) {
  struct Case {
    std::string what;
    bool interactive;
    std::function<void()> while_pending;  // empty: the turn never waits
  };
  const std::vector<Case> cases{
      {"batch form: refused at once", false, nullptr},
      {"client gone", true, [this] { cancel->cancel(); }},
      {"session deleted", true, [this] { EXPECT_TRUE(service->delete_session("trade")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    events.clear();
    finished = false;
    orders = 0;
    sub_agent_saw.clear();
    cancel = std::make_shared<CancelSignal>();
    TurnOptions t;
    t.interactive = c.interactive;
    t.cancel = cancel;
    spawn(t);
    if (c.while_pending) {
      ASSERT_FALSE(finished);
      c.while_pending();
    }
    io.restart();
    io.run_for(kNoHang);
    ASSERT_TRUE(finished);
    EXPECT_EQ(failure, "");
    const std::string id = approval_id();
    if (c.interactive) {
      EXPECT_FALSE(id.empty());
      service->resume_trade_approval(id, true);  // too late: changes nothing
      io.restart();
      io.run_for(kNoHang);
    } else {
      EXPECT_EQ(id, "") << "the batch form never shows a request";
      EXPECT_EQ(sub_agent_saw, kCancelledText);
    }
    EXPECT_EQ(orders, 0);
  }
}

TEST_F(HeldTradeTest, RejectionGivesTheModelTheCancellation) {
  spawn(TurnOptions{});
  service->resume_trade_approval(approval_id(), false);
  io.restart();
  io.run_for(kNoHang);
  EXPECT_EQ(failure, "");
  EXPECT_EQ(orders, 0);
  EXPECT_EQ(sub_agent_saw, kCancelledText);
}

TEST_F(AgentServiceTest, ApprovalSwitchedOffRunsGatedToolsAtOnce) {
  env_vars["TRADE_APPROVAL_ENABLED"] = "false";
  AgentServiceOptions o = options();
  tools::ToolPtr order = tools::make_tool("place_market_order", "order", object({}),
                                          [](const Json&, tools::ToolContext&) -> asio::awaitable<std::string> {
                                            co_return "placed";
                                          });
  o.tool_sets.trading.push_back(order);
  auto service = create(std::move(o));
  const tools::ToolSet& trading = service->graph()->subagents.at(2).tools;
  EXPECT_NE(std::find(trading.begin(), trading.end(), order), trading.end()) << "the tool was wrapped";
  bool logged = false;
  for (const auto& r : log_records()) logged |= r["msg"] == "Trade approval disabled via settings \u2014 HITL bypass active";
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace zarno::agent
