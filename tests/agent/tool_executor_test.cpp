/*
 * Runs batches of tool calls through the executor on a private event loop and checks the results,
 * the events reported and the state left behind. The fixture owns the loop, the stores and the run
 * context; its run method starts the coroutine, drives the loop until it is done and hands back
 * the results in call order. Events and streamed messages gather in two vectors that tests read
 * afterwards. The cases cover calls that overlap, fail, return too much text or are absent.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <map>
#include <set>

#include "agent/memory/file_tools.hpp"
#include "agent/tool_executor.hpp"
#include "common/error.hpp"

namespace zarno::agent {
namespace {

using namespace tools::schema;
using Awaitable = boost::asio::awaitable<std::string>;

// Each test gets a new fixture, so stores and recorded events start empty. The context holds the
// addresses of other members, which works because they live as long as the fixture does.
class Executor : public ::testing::Test {
 protected:
  Executor() {
    base.state = &state;
    base.shared = &shared;
    base.clock = &clock;
    // Streamed events are stored in their encoded form, so tests see the field names that go over
    // the wire.
    base.stream_event = [this](const wire::StreamEvent& e) { streamed.push_back(wire::encode(e)); };
  }

  // Spawning only queues the coroutine; io.run() does the work and returns once nothing is
  // pending. Calling get() before that would block for good. It also rethrows what the coroutine
  // threw. Use this once per test: without a restart, a second io.run() returns at once and leaves
  // its future unfulfilled.
  std::vector<ToolCallResult> run(std::vector<ToolCallRequest> calls, const tools::ToolSet& set) {
    auto future = boost::asio::co_spawn(
        io, run_tool_calls(std::move(calls), set, base, [this](const AgentEvent& e) { events.push_back(e); }),
        boost::asio::use_future);
    io.run();
    return future.get();
  }

  boost::asio::io_context io;
  MemoryStore shared;
  ThreadState state;
  ManualClock clock{1};
  RunContext base;
  std::vector<AgentEvent> events;
  std::vector<Json> streamed;
};

// The text is copied into the closure because the tool runs after this helper has returned. The
// optional n with its minimum of 0 gives tests an argument that can be invalid.
tools::ToolPtr text_tool(const std::string& name, std::string text) {
  return tools::make_tool(name, "d", object({optional_field("n", integer("N").minimum(0))}),
                          [text](const Json&, tools::ToolContext&) -> Awaitable { co_return text; });
}

// Proves the calls of one answer run at the same time: the first waits for a
// wake-up that only the second call gives.
TEST_F(Executor, CallsOfOneAnswerRunConcurrently) {
  // Five seconds is the upper bound for a failing run: if the calls ran one after the other, the
  // first would wait that long and answer "timed out".
  auto timer = std::make_shared<boost::asio::steady_timer>(io, std::chrono::seconds(5));
  auto waiter = tools::make_tool("wait_for_wake", "d", object({}), [timer](const Json&, tools::ToolContext&) -> Awaitable {
    boost::system::error_code ec;
    // Cancelling a timer completes its wait with an error; redirect_error puts that in ec instead
    // of throwing, so the tool can tell a wake-up from a timeout.
    co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_return ec == boost::asio::error::operation_aborted ? "woken" : "timed out";
  });
  auto waker = tools::make_tool("wake", "d", object({}), [timer](const Json&, tools::ToolContext&) -> Awaitable {
    // cancel() reaches only a wait already pending, so the waiter has to be the first call and
    // must have got as far as its wait.
    timer->cancel();
    co_return "sent";
  });
  const auto results = run({{"c1", "wait_for_wake", Json::object()}, {"c2", "wake", Json::object()}}, {waiter, waker});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].content, "woken");
  EXPECT_EQ(results[1].content, "sent");
}

TEST_F(Executor, EachToolRunHasItsOwnRunIdAndAnInvocationRecord) {
  const auto results = run({{"call_a", "alpha", {{"n", 1}}}, {"call_b", "beta", Json::object()}},
                           {text_tool("alpha", "A"), text_tool("beta", "B")});
  EXPECT_EQ(results[0].id, "call_a");
  EXPECT_EQ(results[0].content, "A");
  EXPECT_EQ(results[1].content, "B");
  ASSERT_EQ(events.size(), 4u);
  std::set<std::string> run_ids;
  for (const auto& name : {"alpha", "beta"}) {
    // These pointers into events stay valid because nothing is appended once run has returned.
    // Their distance from data() is the position in the vector, which shows that the start came
    // before the end.
    const AgentEvent* start = nullptr;
    const AgentEvent* end = nullptr;
    for (const auto& e : events) {
      if (e.name != name) continue;
      (std::holds_alternative<run_event::ToolStart>(e.body) ? start : end) = &e;
    }
    ASSERT_TRUE(start && end) << name;
    EXPECT_EQ(start->run_id, end->run_id);
    EXPECT_LT(start - events.data(), end - events.data());
    run_ids.insert(start->run_id);
    EXPECT_EQ(std::get<run_event::ToolEnd>(end->body).content, std::string(name) == "alpha" ? "A" : "B");
  }
  EXPECT_EQ(run_ids.size(), 2u);
  const Json invocation = std::get<run_event::ToolStart>(events.front().body).invocation;
  // The record carries the call's id and arguments in exactly this member order, since the dump is
  // compared as text.
  EXPECT_EQ(invocation.dump(), R"({"name":"alpha","args":{"n":1},"id":"call_a","type":"tool_call"})");
}

TEST_F(Executor, UnknownToolAnswersAnErrorAndTheRunGoesOn) {
  const auto results = run({{"c1", "no_such_tool", Json::object()}, {"c2", "alpha", Json::object()}},
                           {text_tool("alpha", "A"), text_tool("beta", "B")});
  // The message lists the tools in the order of the set.
  EXPECT_EQ(results[0].content, "Error: Unknown tool 'no_such_tool'. Available tools: alpha, beta");
  EXPECT_EQ(results[1].content, "A");
}

TEST_F(Executor, InvalidArgumentsBecomeTheCallsResultWithItsEnd) {
  bool body_ran = false;
  auto counted = tools::make_tool("alpha", "d", object({optional_field("n", integer("N").minimum(0))}),
                                  [&](const Json&, tools::ToolContext&) -> Awaitable {
                                    body_ran = true;
                                    co_return "A";
                                  });
  const auto results =
      run({{"c1", "alpha", {{"n", -1}}}, {"c2", "beta", Json::object()}}, {counted, text_tool("beta", "B")});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].id, "c1");
  EXPECT_EQ(results[0].content, "Invalid arguments for tool 'alpha': n: must be at least 0");
  EXPECT_EQ(results[1].content, "B");
  EXPECT_FALSE(body_ran) << "invalid arguments never reach the body";

  // Every start has its end, under the same run id, the failed call's end
  // carrying the validation message.
  std::map<std::string, std::string> started;  // run id -> tool
  std::map<std::string, std::string> ended;    // run id -> content
  for (const auto& e : events) {
    if (std::holds_alternative<run_event::ToolStart>(e.body)) started[e.run_id] = e.name;
    if (auto* end = std::get_if<run_event::ToolEnd>(&e.body)) ended[e.run_id] = end->content;
  }
  ASSERT_EQ(started.size(), 2u);
  for (const auto& [id, name] : started) {
    ASSERT_TRUE(ended.count(id)) << name << " has no end";
    EXPECT_EQ(ended[id], name == "alpha" ? results[0].content : "B");
  }
}

TEST_F(Executor, ThrowingToolEndsTheRun) {
  auto raising = tools::make_tool("raising", "d", object({}), [](const Json&, tools::ToolContext&) -> Awaitable {
    throw Error("exchange exploded");
    // Never reached, but it makes the lambda a coroutine, so the exception appears when the call
    // is awaited and not when the tool is invoked.
    co_return std::string();
  });
  EXPECT_THROW(run({{"c1", "raising", Json::object()}}, {raising}), Error);
}

// Both texts are large, at 90000 and 85000 characters, yet only the chart result is replaced. Its
// full text is stored under a path ending in the call id, which the notice names so that the model
// can read it.
TEST_F(Executor, LargeResultsReachTheModelAsANoticeButTheEventKeepsTheText) {
  const std::string big(90000, 'x');
  auto set = file_tools();
  set.push_back(text_tool("get_chart", big));
  state.files["/big.txt"] = FileData{std::string(85000, 'y'), 1, 1};
  const auto results = run({{"c-1", "get_chart", Json::object()}, {"c-2", "read_file", {{"file_path", "/big.txt"}}}}, set);
  EXPECT_EQ(results[0].content.rfind("This result was too large", 0), 0u);
  EXPECT_NE(results[0].content.find("/large_tool_results/c-1"), std::string::npos);
  EXPECT_EQ(state.files.at("/large_tool_results/c-1").content, big);
  EXPECT_EQ(results[1].content.rfind("     1\t", 0), 0u);  // file tools are never evicted
  for (const auto& e : events) {
    if (std::holds_alternative<run_event::ToolEnd>(e.body) && e.name == "get_chart") {
      EXPECT_EQ(std::get<run_event::ToolEnd>(e.body).content, big);
    }
  }
}

TEST_F(Executor, EachCallSeesItsOwnIdAndTheTurnsEventDelivery) {
  auto probe = tools::make_tool("probe", "d", object({}), [](const Json&, tools::ToolContext& ctx) -> Awaitable {
    // A cast to a reference throws std::bad_cast when the type does not fit, so the probe also
    // checks that tools receive a RunContext.
    auto& run = dynamic_cast<RunContext&>(ctx);
    wire::TradeApprovalRequest request;
    request.approval_id = "for-" + run.tool_call_id;
    run.stream_event(wire::stream::TradeApprovalRequest{request});
    co_return run.tool_call_id;
  });
  const auto results = run({{"x1", "probe", Json::object()}, {"x2", "probe", Json::object()}}, {probe});
  EXPECT_EQ(results[0].content, "x1");
  EXPECT_EQ(results[1].content, "x2");
  ASSERT_EQ(streamed.size(), 2u);
  EXPECT_EQ(streamed[0]["request"]["approvalId"], "for-x1");
}

TEST_F(Executor, NoCallsNoEvents) {
  // An empty batch must still complete, or get() in run would never return.
  EXPECT_TRUE(run({}, {text_tool("alpha", "A")}).empty());
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace zarno::agent
