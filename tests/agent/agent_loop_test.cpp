#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <deque>
#include <filesystem>
#include <set>

#include "agent/agent_loop.hpp"
#include "common/error.hpp"
#include "sessions/checkpoint_store.hpp"

namespace zarno::agent {
namespace {

using namespace tools::schema;
using Awaitable = boost::asio::awaitable<std::string>;

struct Reply {
  std::vector<std::string> pieces;
  std::vector<llm::ToolCall> calls;
  bool hang_after_pieces = false;  // waits until the cancel signal fires
};

// A chat model that answers from scripts chosen by the start of the system
// prompt, and records every request it receives.
class ScriptedModel : public llm::ChatModel {
 public:
  void script(std::string prompt_start, std::vector<Reply> replies, bool repeat_last = false) {
    scripts_.push_back(Script{std::move(prompt_start), {replies.begin(), replies.end()}, repeat_last});
  }

  const std::string& provider() const override { return provider_; }
  const std::string& model() const override { return model_; }

  boost::asio::awaitable<llm::ChatAnswer> stream(llm::ChatRequest request, llm::ChatEventSink on_event,
                                                 CancelSignalPtr cancel) override {
    requests.push_back(request);
    const Reply reply = next(request);
    llm::ChatAnswer answer;
    for (const auto& piece : reply.pieces) {
      llm::ChatEvent ev;
      ev.text = piece;
      on_event(ev);
      answer.text += piece;
    }
    if (reply.hang_after_pieces) {
      auto executor = co_await boost::asio::this_coro::executor;
      boost::asio::steady_timer timer(executor, std::chrono::seconds(10));
      const auto token = cancel->on_cancel([&timer] { timer.cancel(); });
      boost::system::error_code ec;
      if (!cancel->cancelled()) co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      cancel->remove(token);
      if (cancel->cancelled()) throw Error("Fake request was cancelled", "AbortError");
      throw Error("the fake model was never cancelled");
    }
    answer.tool_calls = reply.calls;
    answer.usage = llm::TokenUsage{10, 5, 15};
    co_return answer;
  }

  boost::asio::awaitable<llm::ChatAnswer> invoke(llm::ChatRequest, CancelSignalPtr) override {
    throw Error("not used");
  }

  // The requests whose system prompt starts with `prompt_start`.
  std::vector<llm::ChatRequest> requests_of(const std::string& prompt_start) const {
    std::vector<llm::ChatRequest> out;
    for (const auto& r : requests) {
      if (r.messages.at(0).content.rfind(prompt_start, 0) == 0) out.push_back(r);
    }
    return out;
  }

  std::vector<llm::ChatRequest> requests;

 private:
  struct Script {
    std::string prompt_start;
    std::deque<Reply> replies;
    bool repeat_last;
  };

  Reply next(const llm::ChatRequest& request) {
    const std::string& system = request.messages.at(0).content;
    for (auto& s : scripts_) {
      if (system.rfind(s.prompt_start, 0) != 0) continue;
      if (s.replies.empty()) throw Error("script '" + s.prompt_start + "' has no reply left");
      Reply r = s.replies.front();
      if (!s.repeat_last || s.replies.size() > 1) s.replies.pop_front();
      return r;
    }
    throw Error("no script for this prompt");
  }

  std::string provider_ = "fake";
  std::string model_ = "scripted-1";
  std::vector<Script> scripts_;
};

llm::ToolCall call(std::string id, std::string name, Json args) {
  return llm::ToolCall{std::move(id), std::move(name), std::move(args)};
}

tools::ToolPtr echo_tool() {
  return tools::make_tool("echo", "Echoes its text", object({field("text", string("Text to echo"))}),
                          [](const Json& args, tools::ToolContext&) -> Awaitable {
                            co_return "echo:" + args.at("text").get<std::string>();
                          });
}

std::filesystem::path fresh_db() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  auto dir = std::filesystem::path(::testing::TempDir()) / ("zarno-loop-" + std::string(info->name()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir / "sessions.db";
}

class AgentLoop : public ::testing::Test {
 protected:
  AgentLoop() : store(fresh_db().string()), checkpoints(store) {
    model = std::make_shared<ScriptedModel>();
    base.shared = &shared;
    base.clock = &clock;
    base.cancel = cancel;
    base.events = [this](const AgentEvent& e) {
      events.push_back(e);
      if (on_event) on_event(e);
    };
  }

  AgentDefinition agent(const tools::ToolSet& own, std::vector<SubAgentDefinition> subagents = {}) {
    return make_main_agent(model, "MAIN prompt", own, std::move(subagents));
  }

  std::string run(AgentDefinition def, const std::string& input, const std::string& thread = "t1") {
    std::vector<llm::ChatMessage> in;
    in.push_back(llm::ChatMessage::user(input));
    auto future = boost::asio::co_spawn(io, run_thread(std::move(def), checkpoints, thread, std::move(in), base),
                                        boost::asio::use_future);
    io.restart();
    io.run();
    return future.get();
  }

  template <typename Body>
  std::vector<AgentEvent> events_of() const {
    std::vector<AgentEvent> out;
    for (const auto& e : events) {
      if (std::holds_alternative<Body>(e.body)) out.push_back(e);
    }
    return out;
  }

  boost::asio::io_context io;
  std::shared_ptr<ScriptedModel> model;
  MemoryStore shared;
  ManualClock clock{1000};
  CancelSignalPtr cancel = std::make_shared<CancelSignal>();
  sessions::CheckpointStore store;
  ThreadCheckpoints checkpoints;
  RunContext base;
  std::vector<AgentEvent> events;
  std::function<void(const AgentEvent&)> on_event;
};

TEST_F(AgentLoop, PlainAnswerStreamsPiecesThenEndWithUsage) {
  model->script("MAIN", {Reply{{"Hel", "lo"}, {}}});
  EXPECT_EQ(run(agent({}), "hi"), "Hello");

  ASSERT_EQ(events.size(), 3u);
  ASSERT_TRUE(std::holds_alternative<run_event::ModelPiece>(events[0].body));
  EXPECT_EQ(std::get<run_event::ModelPiece>(events[0].body).text, "Hel");
  EXPECT_EQ(std::get<run_event::ModelPiece>(events[1].body).text, "lo");
  ASSERT_TRUE(std::holds_alternative<run_event::ModelEnd>(events[2].body));
  const auto& end = std::get<run_event::ModelEnd>(events[2].body);
  EXPECT_EQ(end.usage, (llm::TokenUsage{10, 5, 15}));
  EXPECT_EQ(end.text, "Hello");
  EXPECT_EQ(events[0].run_id, events[2].run_id);

  const auto& req = model->requests.at(0);
  ASSERT_EQ(req.messages.size(), 2u);
  EXPECT_EQ(req.messages[0].role, llm::Role::system);
  EXPECT_NE(req.messages[0].content.find("## Planning and Files"), std::string::npos);
  EXPECT_EQ(req.messages[1].content, "hi");
  std::set<std::string> offered;
  for (const auto& d : req.tools) offered.insert(d.name);
  EXPECT_EQ(offered, (std::set<std::string>{"task", "write_todos", "ls", "read_file", "write_file", "edit_file",
                                            "glob", "grep"}));
}

TEST_F(AgentLoop, ToolResultsAreFedBackToTheNextModelCall) {
  model->script("MAIN", {Reply{{"Looking"}, {call("c1", "echo", {{"text", "BTC"}})}}, Reply{{"BTC echoed"}, {}}});
  EXPECT_EQ(run(agent({echo_tool()}), "go"), "BTC echoed");

  const auto& first = model->requests.at(0);
  const auto echo_decl = std::find_if(first.tools.begin(), first.tools.end(), [](auto& d) { return d.name == "echo"; });
  ASSERT_NE(echo_decl, first.tools.end());
  EXPECT_EQ(echo_decl->parameters, echo_tool()->parameters.to_json_schema());
  EXPECT_EQ(echo_decl->description, "Echoes its text");

  const auto& second = model->requests.at(1).messages;
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second[2].role, llm::Role::assistant);
  EXPECT_EQ(second[2].content, "Looking");
  EXPECT_EQ(second[2].tool_calls, (std::vector<llm::ToolCall>{call("c1", "echo", {{"text", "BTC"}})}));
  EXPECT_EQ(second[3].role, llm::Role::tool);
  EXPECT_EQ(second[3].tool_call_id, "c1");
  EXPECT_EQ(second[3].content, "echo:BTC");

  const auto starts = events_of<run_event::ToolStart>();
  const auto ends = events_of<run_event::ToolEnd>();
  const auto model_ends = events_of<run_event::ModelEnd>();
  ASSERT_EQ(starts.size(), 1u);
  ASSERT_EQ(ends.size(), 1u);
  ASSERT_EQ(model_ends.size(), 2u);
  EXPECT_EQ(starts[0].name, "echo");
  EXPECT_EQ(starts[0].run_id, ends[0].run_id);
  EXPECT_NE(starts[0].run_id, model_ends[0].run_id);
  EXPECT_NE(model_ends[0].run_id, model_ends[1].run_id);
  EXPECT_EQ(std::get<run_event::ToolEnd>(ends[0].body).content, "echo:BTC");
  EXPECT_EQ(std::get<run_event::ToolStart>(starts[0].body).invocation,
            (Json{{"name", "echo"}, {"args", {{"text", "BTC"}}}, {"id", "c1"}, {"type", "tool_call"}}));
}

// The first tool waits for a wake-up that only the second tool of the same
// answer gives: run one after the other, the first would time out.
TEST_F(AgentLoop, ToolCallsOfOneAnswerRunConcurrently) {
  auto timer = std::make_shared<boost::asio::steady_timer>(io, std::chrono::seconds(5));
  auto waiter = tools::make_tool("wait_for_wake", "d", object({}), [timer](const Json&, tools::ToolContext&) -> Awaitable {
    boost::system::error_code ec;
    co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_return ec == boost::asio::error::operation_aborted ? "woken" : "timed out";
  });
  auto waker = tools::make_tool("wake", "d", object({}), [timer](const Json&, tools::ToolContext&) -> Awaitable {
    timer->cancel();
    co_return "sent";
  });
  model->script("MAIN", {Reply{{}, {call("a", "wait_for_wake", Json::object()), call("b", "wake", Json::object())}},
                         Reply{{"done"}, {}}});
  EXPECT_EQ(run(agent({waiter, waker}), "go"), "done");
  const auto& msgs = model->requests.at(1).messages;
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_EQ(msgs[3].content, "woken");
  EXPECT_EQ(msgs[4].content, "sent");
}

TEST_F(AgentLoop, TaskRunsTheSubAgentOnAFreshConversationAndReturnsItsAnswer) {
  auto price = tools::make_tool("get_price", "Price", object({field("symbol", string("Symbol"))}),
                                [](const Json& args, tools::ToolContext&) -> Awaitable {
                                  co_return args.at("symbol").get<std::string>() + "=100";
                                });
  SubAgentDefinition research{"research", "Market research", "RESEARCH prompt", {price}};
  model->script("MAIN", {Reply{{"Delegating"},
                               {call("t1", "task", {{"description", "Price of BTC"}, {"subagent_type", "research"}})}},
                         Reply{{"BTC is at 100"}, {}}});
  model->script("RESEARCH", {Reply{{"checking"}, {call("p1", "get_price", {{"symbol", "BTC"}})}},
                             Reply{{"Found: BTC=100"}, {}}});
  EXPECT_EQ(run(agent({}, {research}), "What is BTC at?"), "BTC is at 100");

  const auto sub = model->requests_of("RESEARCH");
  ASSERT_EQ(sub.size(), 2u);
  ASSERT_EQ(sub[0].messages.size(), 2u);
  EXPECT_EQ(sub[0].messages[1].role, llm::Role::user);
  EXPECT_EQ(sub[0].messages[1].content, "Price of BTC");
  std::set<std::string> sub_tools;
  for (const auto& d : sub[0].tools) sub_tools.insert(d.name);
  EXPECT_TRUE(sub_tools.count("get_price"));
  EXPECT_FALSE(sub_tools.count("task"));
  EXPECT_EQ(sub[1].messages.back().content, "BTC=100");

  const auto main_second = model->requests_of("MAIN").at(1).messages;
  EXPECT_EQ(main_second.back().tool_call_id, "t1");
  EXPECT_EQ(main_second.back().content, "Found: BTC=100");

  // Sub-agent events reach the same sink, tagged with the sub-agent's name.
  std::vector<std::pair<std::string, std::string>> tool_starts;  // (tool, sub-agent)
  std::string sub_text;
  for (const auto& e : events) {
    if (std::holds_alternative<run_event::ToolStart>(e.body)) tool_starts.emplace_back(e.name, e.subagent);
    const auto* piece = std::get_if<run_event::ModelPiece>(&e.body);
    if (piece && e.subagent == "research") sub_text += piece->text;
    if (piece && e.subagent.empty()) { EXPECT_EQ(piece->text.find("Found"), std::string::npos); }
  }
  EXPECT_EQ(tool_starts, (std::vector<std::pair<std::string, std::string>>{{"task", ""}, {"get_price", "research"}}));
  EXPECT_EQ(sub_text, "checkingFound: BTC=100");
}

TEST_F(AgentLoop, FilesWrittenBySubAgentBelongToTheThread) {
  SubAgentDefinition research{"research", "Market research", "RESEARCH prompt", {}};
  model->script("MAIN", {Reply{{}, {call("t1", "task", {{"description", "Write notes"}, {"subagent_type", "research"}})}},
                         Reply{{"ok"}, {}}});
  model->script("RESEARCH", {Reply{{}, {call("w1", "write_file", {{"file_path", "/notes.md"}, {"content", "BTC up"}})}},
                             Reply{{"written"}, {}}});
  run(agent({}, {research}), "note it");
  ThreadState saved = checkpoints.load("t1");
  ASSERT_TRUE(saved.files.count("/notes.md"));
  EXPECT_EQ(saved.files.at("/notes.md").content, "BTC up");
}

TEST_F(AgentLoop, CheckpointIsSavedAfterEachStepAndTheNextRunKeepsFilesAndTodosButNotMessages) {
  // The tool reads the thread's checkpoint while it runs: the step that
  // called it has already been saved.
  Json seen_during_tool;
  auto peek = tools::make_tool("peek", "d", object({}), [&](const Json&, tools::ToolContext&) -> Awaitable {
    seen_during_tool = checkpoints.load("t1").messages;
    co_return "peeked";
  });
  const Json todos = Json::array({{{"content", "check BTC"}, {"status", "pending"}}});
  model->script("MAIN", {Reply{{"one"},
                               {call("c1", "peek", Json::object()),
                                call("w1", "write_file", {{"file_path", "/plan.md"}, {"content", "buy the dip"}}),
                                call("d1", "write_todos", {{"todos", todos}})}},
                         Reply{{"first answer"}, {}},
                         Reply{{}, {call("r1", "read_file", {{"file_path", "/plan.md"}})}},
                         Reply{{"second answer"}, {}}});
  run(agent({peek}), "first question");
  ASSERT_EQ(seen_during_tool.size(), 2u);
  EXPECT_EQ(seen_during_tool[1]["tool_calls"][0]["id"], "c1");

  // The caller hands each run the conversation it should see; the thread's
  // checkpoint contributes its files and plan, never a second copy of it.
  run(agent({peek}), "second question");
  const auto& msgs = model->requests.at(2).messages;
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].role, llm::Role::user);
  EXPECT_EQ(msgs[1].content, "second question");
  const auto& read = model->requests.at(3).messages.back();
  EXPECT_NE(read.content.find("buy the dip"), std::string::npos) << read.content;

  const ThreadState saved = checkpoints.load("t1");
  ASSERT_EQ(saved.messages.size(), 4u) << saved.messages.dump();
  EXPECT_EQ(saved.messages.front()["content"], "second question");
  EXPECT_EQ(saved.messages.back()["content"], "second answer");
  ASSERT_EQ(saved.todos.size(), 1u);
  EXPECT_EQ(saved.todos[0].content, "check BTC");
  EXPECT_TRUE(saved.files.count("/plan.md"));
  EXPECT_TRUE(checkpoints.load("other").messages.empty());
}

TEST_F(AgentLoop, AModelThatNeverStopsCallingToolsEndsTheRunAtTheStepLimit) {
  model->script("MAIN", {Reply{{}, {call("c", "echo", {{"text", "x"}})}}}, /*repeat_last=*/true);
  try {
    run(agent({echo_tool()}), "loop forever");
    FAIL() << "the run should have stopped";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Agent stopped after 50 model calls without a final answer");
  }
  EXPECT_EQ(model->requests.size(), 50u);
}

TEST_F(AgentLoop, CancellingMidStreamStopsTheModelAndTheRun) {
  model->script("MAIN", {Reply{{"partial"}, {}, /*hang_after_pieces=*/true}, Reply{{"never"}, {}}});
  on_event = [this](const AgentEvent& e) {
    if (std::holds_alternative<run_event::ModelPiece>(e.body)) cancel->cancel();
  };
  try {
    run(agent({}), "hi");
    FAIL() << "the run should have been cancelled";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "AbortError");
  }
  EXPECT_EQ(model->requests.size(), 1u);
  EXPECT_TRUE(events_of<run_event::ModelEnd>().empty());
}

TEST_F(AgentLoop, CancellingWhileToolsRunStopsBeforeTheNextModelCall) {
  auto stopper = tools::make_tool("stopper", "d", object({}), [this](const Json&, tools::ToolContext&) -> Awaitable {
    cancel->cancel();
    co_return "stopped";
  });
  model->script("MAIN", {Reply{{}, {call("c1", "stopper", Json::object())}}, Reply{{"never"}, {}}});
  EXPECT_THROW(run(agent({stopper}), "hi"), Error);
  EXPECT_EQ(model->requests.size(), 1u);
}

TEST_F(AgentLoop, InvalidArgumentsGoBackToTheModelAndTheTurnFinishes) {
  std::vector<int> applied;
  auto limited = tools::make_tool("set_leverage", "d", object({field("leverage", integer("x").range(1, 125))}),
                                  [&](const Json& args, tools::ToolContext&) -> Awaitable {
                                    applied.push_back(args.at("leverage").get<int>());
                                    co_return "set";
                                  });
  model->script("MAIN", {Reply{{}, {call("c1", "set_leverage", {{"leverage", 500}})}},
                         Reply{{}, {call("c2", "set_leverage", {{"leverage", 125}})}}, Reply{{"done at 125x"}, {}}});
  EXPECT_EQ(run(agent({limited}), "max leverage"), "done at 125x");
  EXPECT_EQ(applied, std::vector<int>{125}) << "the invalid call never reached the body";

  ASSERT_EQ(model->requests.size(), 3u);
  const auto& msgs = model->requests.at(1).messages;
  ASSERT_EQ(msgs.back().role, llm::Role::tool);
  EXPECT_EQ(msgs.back().tool_call_id, "c1");
  EXPECT_EQ(msgs.back().content.rfind("Invalid arguments for tool 'set_leverage': leverage: ", 0), 0u)
      << msgs.back().content;
  EXPECT_EQ(events_of<run_event::ToolStart>().size(), 2u);
  EXPECT_EQ(events_of<run_event::ToolEnd>().size(), 2u);
}

TEST_F(AgentLoop, RepeatedInvalidArgumentsStillStopAtTheStepLimit) {
  model->script("MAIN", {Reply{{}, {call("c", "echo", {{"text", 7}})}}}, /*repeat_last=*/true);
  try {
    run(agent({echo_tool()}), "echo a number");
    FAIL() << "the run should have stopped";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Agent stopped after 50 model calls without a final answer");
  }
  EXPECT_EQ(model->requests.size(), 50u);
  EXPECT_EQ(events_of<run_event::ToolEnd>().size(), 50u) << "each answer's call got its end";
}

TEST(AgentMessages, ACallLeftWithoutAResultGetsTheInterruptedResult) {
  Json thread = Json::array();
  thread.push_back(message_to_json(llm::ChatMessage::user("max leverage")));
  thread.push_back(message_to_json(llm::ChatMessage::assistant("", {call("c1", "set_leverage", {{"leverage", 5}}),
                                                                    call("c2", "echo", {{"text", "x"}})})));
  thread.push_back(message_to_json(llm::ChatMessage::tool_result("c2", "echo", "echo:x")));
  thread.push_back(message_to_json(llm::ChatMessage::user("retry")));
  const auto msgs = request_messages("SYS", thread);
  ASSERT_EQ(msgs.size(), 6u);
  EXPECT_EQ(msgs[3].tool_call_id, "c2");
  EXPECT_EQ(msgs[4].role, llm::Role::tool);
  EXPECT_EQ(msgs[4].tool_call_id, "c1");
  EXPECT_EQ(msgs[4].content, kInterruptedToolResult);
  EXPECT_EQ(msgs[5].content, "retry");
}

TEST_F(AgentLoop, AFailingToolOfASubAgentFailsTheDelegationAndTheMainRun) {
  auto broken = tools::make_tool("get_price", "Price", object({}), [](const Json&, tools::ToolContext&) -> Awaitable {
    throw Error("exchange exploded");
    co_return "";
  });
  SubAgentDefinition research{"research", "Market research", "RESEARCH prompt", {broken}};
  model->script("MAIN", {Reply{{}, {call("t1", "task", {{"description", "Price"}, {"subagent_type", "research"}})}},
                         Reply{{"never"}, {}}});
  model->script("RESEARCH", {Reply{{}, {call("p1", "get_price", Json::object())}}, Reply{{"never"}, {}}});
  try {
    run(agent({}, {research}), "price?");
    FAIL() << "the run should have failed";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Tool 'task' failed: Tool 'get_price' failed: exchange exploded");
  }
  EXPECT_EQ(model->requests_of("MAIN").size(), 1u);
  EXPECT_EQ(model->requests_of("RESEARCH").size(), 1u);
}

TEST(MainAgent, AnOwnToolWithAReservedNameFailsTheBuild) {
  for (const std::string name : {"ls", "task", "execute", "write_todos"}) {
    auto clash = tools::make_tool(name, "d", object({}), [](const Json&, tools::ToolContext&) -> Awaitable {
      co_return "x";
    });
    try {
      make_main_agent(std::make_shared<ScriptedModel>(), "MAIN", {echo_tool(), clash}, {});
      ADD_FAILURE() << name << " was accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "Tool name '" + name + "' is reserved by the agent framework");
    }
  }
  EXPECT_NO_THROW(make_main_agent(std::make_shared<ScriptedModel>(), "MAIN", {echo_tool()}, {}));
}

TEST(AgentMessages, EveryRoleSurvivesTheThreadForm) {
  const std::vector<llm::ChatMessage> cases = {
      llm::ChatMessage::system("rules"),
      llm::ChatMessage::user("hi"),
      llm::ChatMessage::assistant("", {llm::ToolCall{"c1", "echo", Json{{"text", "x"}, {"n", 2}}}}),
      llm::ChatMessage::assistant("plain"),
      llm::ChatMessage::tool_result("c1", "echo", "echo:x"),
  };
  for (const auto& m : cases) {
    const Json saved = Json::parse(message_to_json(m).dump());
    const llm::ChatMessage back = message_from_json(saved);
    EXPECT_EQ(back.role, m.role) << saved;
    EXPECT_EQ(back.content, m.content) << saved;
    EXPECT_EQ(back.tool_calls, m.tool_calls) << saved;
    EXPECT_EQ(back.tool_call_id, m.tool_call_id) << saved;
    EXPECT_EQ(back.tool_name, m.tool_name) << saved;
  }
  for (const Json& bad : {Json{{"role", "robot"}, {"content", "x"}}, Json("text"),
                          Json{{"role", "assistant"}, {"tool_calls", "c1"}}}) {
    EXPECT_THROW(message_from_json(bad), Error) << bad;
  }
}

}  // namespace
}  // namespace zarno::agent
