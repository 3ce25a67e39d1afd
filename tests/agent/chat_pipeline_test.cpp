// One chat turn end to end: input preparation (summary, window), a scripted
// run's events turned into stream events, cancellation, failure and the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>

#include "agent/agent_loop.hpp"
#include "agent/pipeline/chat_pipeline.hpp"
#include "common/error.hpp"
#include "platform/process_info.hpp"
#include "support/async_run.hpp"

namespace zarno::agent {
namespace {

// ---------------------------------------------------------------- fixtures

class MemorySummaries : public SummaryStore {
 public:
  // Every lookup is noted before the search, so a thread with nothing stored still shows up in
  // `loaded`. That lets a test check which id the turn asked for and how many times it asked.
  std::optional<RunningSummary> load_summary(const std::string& thread_id) override {
    loaded.push_back(thread_id);
    auto it = saved.find(thread_id);
    if (it == saved.end()) return std::nullopt;
    return it->second;
  }
  void save_summary(const std::string& thread_id, const RunningSummary& summary) override {
    // A save replaces whatever the thread had, so after a turn the map holds the latest summary
    // and its folded count, not a history of them.
    saved[thread_id] = summary;
  }

  std::map<std::string, RunningSummary> saved;
  std::vector<std::string> loaded;
};

// The summary model: answers every invoke with `answer`, or fails when unset.
class SummaryModel : public llm::ChatModel {
 public:
  explicit SummaryModel(std::optional<std::string> answer) : answer_(std::move(answer)) {}
  const std::string& provider() const override { return provider_; }
  const std::string& model() const override { return model_; }
  // This override has no co_await or co_return, so it is an ordinary function and throws at the
  // call itself. `invoke` below is a coroutine, and its error surfaces when the returned awaitable
  // is awaited.
  boost::asio::awaitable<llm::ChatAnswer> stream(llm::ChatRequest, llm::ChatEventSink, CancelSignalPtr) override {
    throw Error("the summary model is never streamed");
  }
  boost::asio::awaitable<llm::ChatAnswer> invoke(llm::ChatRequest request, CancelSignalPtr) override {
    // The request is kept before the failure check, so the cases in which the summary call fails
    // can still compare what was sent to the model.
    requests.push_back(request);
    if (!answer_) throw Error("summary provider rejected the key");
    llm::ChatAnswer answer;
    answer.text = *answer_;
    co_return answer;
  }

  std::vector<llm::ChatRequest> requests;

 private:
  std::optional<std::string> answer_;
  std::string provider_ = "anthropic";
  std::string model_ = "summary-model";
};

// An empty `subagent` marks text of the main agent. A non-empty one marks text of a delegated
// agent, which the turn is expected to keep out of the token stream.
AgentEvent piece(std::string run, std::string text, std::string subagent = "") {
  return AgentEvent{std::move(run), "model", run_event::ModelPiece{std::move(text)}, std::move(subagent)};
}

// `usage` is optional at two levels: the whole value may be absent, or it may be present with some
// or all of its counts unset. UsageTable exercises both.
AgentEvent model_end(std::string run, std::optional<llm::TokenUsage> usage) {
  return AgentEvent{std::move(run), "model", run_event::ModelEnd{"", std::move(usage)}, ""};
}

// The invocation record as the framework reports it.
Json invocation(const std::string& name, Json args, const std::string& call_id = "call_1") {
  Json record = Json::object();
  // An empty name leaves the member out altogether instead of storing an empty string, which is
  // how the tests build a start whose tool is not known yet. A blank name such as "  " is still
  // stored.
  if (!name.empty()) record["name"] = name;
  record["args"] = std::move(args);
  record["id"] = call_id;
  record["type"] = "tool_call";
  return record;
}

// The tool's name can come from two places, the event name and the record's "name" member. They
// are separate parameters so that ToolNameSourcesTable can make them disagree.
AgentEvent tool_start(std::string run, std::string event_name, const Json& record, std::string subagent = "") {
  return AgentEvent{std::move(run), std::move(event_name), run_event::ToolStart{record}, std::move(subagent)};
}

// The end of a tool run as the executor reports it: the tool's name and its result text.
AgentEvent tool_end(std::string run, std::string event_name, std::string content, std::string subagent = "") {
  return AgentEvent{std::move(run), std::move(event_name), run_event::ToolEnd{std::move(content)}, std::move(subagent)};
}

AgentEvent tool_result(std::string run, const std::string& name, const std::string& content) {
  return tool_end(std::move(run), name, content);
}

// What the scripted run does: emits its events in order (firing the cancel
// signal after event `cancel_after`), then fails as the framework would.
struct Script {
  std::vector<AgentEvent> events;
  // Compared with the zero-based index of the event just emitted, so -1, or any other negative
  // number, never fires the signal from inside the run.
  int cancel_after = -1;
  std::optional<std::string> fail;  // an Error with this message after the events
};

// Filled by `play` through a raw pointer, so the object must outlive the run. In `run_turn` it is
// a member of the local Turn, which lasts until the coroutine has finished.
struct RunSeen {
  std::vector<llm::ChatMessage> input;
  std::string thread_id;
  int runs = 0;
};

// The parameters are taken by value because they are moved or copied into the coroutine frame. The
// run then does not depend on the lambda that started it or on the caller's temporaries still
// existing.
boost::asio::awaitable<void> play(Script script, RunSeen* seen, std::vector<llm::ChatMessage> input,
                                  std::string thread_id, CancelSignalPtr cancel, AgentEventSink events) {
  seen->input = std::move(input);
  seen->thread_id = std::move(thread_id);
  ++seen->runs;
  for (std::size_t i = 0; i < script.events.size(); ++i) {
    // The event is delivered before the signal is fired, so event `cancel_after` itself reaches
    // the turn uncancelled and the next one is the first to arrive with the signal set.
    events(script.events[i]);
    if (static_cast<int>(i) == script.cancel_after && cancel) cancel->cancel();
  }
  // The scripted failure comes before the cancel check. A script with both `cancel_after` and
  // `fail` therefore ends in a plain Error and not in an AbortError, which
  // FailureAfterCancelThatIsNotAnAbortStillFails relies on.
  if (script.fail) throw Error(*script.fail);
  // The framework checks the signal after every step.
  if (cancel && cancel->cancelled()) throw Error("The run was aborted", "AbortError");
  // With no co_await in the body and none of the throws guaranteed to run, this marks the normal
  // end. It also makes the function a coroutine by itself.
  co_return;
}

AgentRun scripted(Script script, RunSeen* seen) {
  // The lambda is not mutable, so its captured script is const and each call hands `play` a fresh
  // copy. `seen` is captured as a bare pointer and is shared by every call.
  return [script = std::move(script), seen](std::vector<llm::ChatMessage> input, std::string thread_id,
                                            CancelSignalPtr cancel, AgentEventSink events) {
    return play(script, seen, std::move(input), std::move(thread_id), std::move(cancel), std::move(events));
  };
}

// Everything a test can observe about one turn: the encoded stream events, the failure text, the
// parsed log lines and what the scripted run was given.
struct Turn {
  std::vector<Json> events;
  std::string failure;  // "Kind: message", empty on success
  std::vector<Json> log;
  RunSeen seen;

  std::vector<Json> records(const std::string& msg) const {
    std::vector<Json> out;
    for (const auto& r : log) {
      if (r.value("msg", "") == msg) out.push_back(r);
    }
    return out;
  }
  // Null stands for "none" as well as for "more than one", so a record written twice is caught
  // just like a missing one. Use `records` when a count other than one is expected.
  Json record(const std::string& msg) const {
    auto all = records(msg);
    return all.size() == 1 ? all.front() : Json();
  }
};

// The defaults describe a first question in an empty thread, without a summary model. A test
// overrides just the members it is about and then moves the whole object into `run_turn`.
struct TurnInput {
  Script script;
  std::string message = "What now?";
  Json history = Json::array();
  std::string thread_id = "t-1";
  // The initialiser runs for each TurnInput, so every turn gets its own signal and a cancelled
  // case cannot leak into the next one.
  CancelSignalPtr cancel = std::make_shared<CancelSignal>();
  WindowSettings settings;
  std::shared_ptr<llm::ChatModel> summary_model;
  MemorySummaries* summaries = nullptr;  // a fresh store when null
};

// Runs one turn to its end on a private io_context and collects the outcome. The parameter is a
// local of this function, so the message, history and settings stay alive for as long as the
// coroutine may refer to them.
Turn run_turn(TurnInput in) {
  // The log file is named after the running test. Table tests call this function several times
  // under one name, so their record counts hold only if each opening of the log starts with an
  // empty file.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const auto log_path = std::filesystem::path(::testing::TempDir()) /
                        ("zarno-turn-" + std::string(info->name()) + ".log");
  MemorySummaries fresh;
  Turn turn;
  {
    // The logger lives in this inner block so that it is destroyed before the file is read back
    // below. Widening its scope could leave the last records unwritten when they are parsed.
    Logger logger = Logger::open({log_path.string(), LogLevel::trace, false});
    // The options hold a plain pointer to the store. `fresh` is declared outside the block and so
    // outlives the turn, and a test that passes its own store can inspect it afterwards.
    TokenOptions token_options{in.summaries ? in.summaries : &fresh, in.summary_model};
    TurnOptions options{in.cancel, in.thread_id};
    // Events are kept in their encoded wire form, so the tests compare the JSON with its member
    // names and not the C++ variants.
    StreamEventSink sink = [&turn](const wire::StreamEvent& ev) { turn.events.push_back(wire::encode(ev)); };
    boost::asio::io_context io;
    // `failure_of` gives the error back as "Kind: message", or an empty string when the coroutine
    // completes, so a failing turn does not throw past this point and its log can still be read.
    turn.failure = testing::failure_of(
        io, run_chat_turn(scripted(std::move(in.script), &turn.seen), token_options, in.message, in.history, sink,
                          options, in.settings, logger));
  }
  std::ifstream file(log_path);
  // Each log line has to be one complete JSON document; a line that is not makes the parse throw
  // and the test fail.
  for (std::string line; std::getline(file, line);) turn.log.push_back(Json::parse(line));
  return turn;
}

Json token(const std::string& content) { return Json{{"type", "token"}, {"content", content}}; }

Json start_event(const std::string& name, const std::string& id, const std::string& args) {
  return Json{{"type", "tool_start"}, {"toolName", name}, {"toolCallId", id}, {"args", args}};
}

Json end_event(const std::string& name, const std::string& id, const std::string& result) {
  return Json{{"type", "tool_end"}, {"toolName", name}, {"toolCallId", id}, {"result", result}};
}

// `tokenUsage` is left out when nothing is given. A null member would make the object compare
// unequal to an event that lacks it.
Json done(const std::string& final_response, Json usage = Json()) {
  Json d{{"type", "done"}, {"finalResponse", final_response}};
  if (!usage.is_null()) d["tokenUsage"] = usage;
  return d;
}

// History of n entries alternating user/assistant with contents "m0", "m1", ...
Json history_of(int n) {
  Json h = Json::array();
  for (int i = 0; i < n; ++i) {
    // Even positions are the user's, so history_of(3) gives user m0, assistant m1, user m2. An
    // even n ends with an answer, an odd one with a question.
    h.push_back(Json{{"role", i % 2 == 0 ? "user" : "assistant"}, {"content", "m" + std::to_string(i)}, {"timestamp", i}});
  }
  return h;
}

// The run's input as "role: content" lines, for compact comparison.
std::vector<std::string> shown(const std::vector<llm::ChatMessage>& input) {
  std::vector<std::string> out;
  for (const auto& m : input) out.push_back(std::string(llm::role_name(m.role)) + ": " + m.content);
  return out;
}

// ---------------------------------------------------------------- streaming

TEST(ChatTurn, PlainAnswerStreamsTokensThenDoneWithUsage) {
  TurnInput in;
  // The usage carries no total. The expected event has 821, which is 812 + 9 worked out by the
  // pipeline.
  in.script.events = {piece("m1", "Hi! "), piece("m1", "How can I help?"),
                      model_end("m1", llm::TokenUsage{812, 9, std::nullopt})};
  const Turn turn = run_turn(std::move(in));
  ASSERT_EQ(turn.failure, "");
  const std::vector<Json> expected = {
      token("Hi! "), token("How can I help?"),
      done("Hi! How can I help?", Json{{"inputTokens", 812}, {"outputTokens", 9}, {"totalTokens", 821}})};
  EXPECT_EQ(turn.events, expected);
  EXPECT_EQ(turn.seen.thread_id, "t-1");
  EXPECT_EQ(shown(turn.seen.input), std::vector<std::string>{"user: What now?"});

  const Json started = turn.record("User message received - starting graph execution");
  EXPECT_EQ(started.value("threadId", ""), "t-1");
  EXPECT_EQ(started.value("messageLength", 0), 9);
  const Json completed = turn.record("Graph stream execution completed");
  EXPECT_EQ(completed.value("finalResponseLength", 0), 19);
  // The fallback is -1 and not 0, so that a record without this member fails instead of passing as
  // "no pending tools".
  EXPECT_EQ(completed.value("pendingToolsAtEnd", -1), 0);
}

TEST(ChatTurn, UsageTable) {
  struct Case {
    const char* label;
    std::vector<AgentEvent> events;
    Json usage;  // null: no tokenUsage member
  };
  // A later report replaces the earlier one as a whole; counts are not merged. After {10, 2} and
  // then {50, unset} the result is just inputTokens 50: the 2 is not carried over, and no total is
  // derived because one part is unknown. A reported total is kept even when it differs from the
  // sum, as 99 does from 10 + 2.
  const Case cases[] = {
      {"none_reported", {piece("m1", "x"), model_end("m1", std::nullopt)}, Json()},
      {"nothing_known_is_none", {model_end("m1", llm::TokenUsage{})}, Json()},
      {"latest_call_wins_and_a_later_call_without_usage_keeps_it",
       {model_end("m1", llm::TokenUsage{10, 2, std::nullopt}), model_end("m2", llm::TokenUsage{50, std::nullopt, std::nullopt}),
        model_end("m3", std::nullopt)},
       Json{{"inputTokens", 50}}},
      {"total_as_reported", {model_end("m1", llm::TokenUsage{10, 2, 99})},
       Json{{"inputTokens", 10}, {"outputTokens", 2}, {"totalTokens", 99}}},
      {"total_derived_from_both_parts", {model_end("m1", llm::TokenUsage{7, 3, std::nullopt})},
       Json{{"inputTokens", 7}, {"outputTokens", 3}, {"totalTokens", 10}}},
      {"total_alone", {model_end("m1", llm::TokenUsage{std::nullopt, std::nullopt, 5})}, Json{{"totalTokens", 5}}},
  };
  for (const auto& c : cases) {
    TurnInput in;
    in.script.events = c.events;
    const Turn turn = run_turn(std::move(in));
    ASSERT_FALSE(turn.events.empty()) << c.label;
    const Json& last = turn.events.back();
    EXPECT_EQ(last.value("type", ""), "done") << c.label;
    // A missing member is mapped to null before comparing, which matches the null that the table
    // uses for "no usage".
    EXPECT_EQ(last.contains("tokenUsage") ? last["tokenUsage"] : Json(), c.usage) << c.label;
  }
}

TEST(ChatTurn, VisibleTextTable) {
  struct Case {
    const char* label;
    std::vector<std::string> chunks;
    std::vector<Json> events;  // before "done"
    const char* final_response;
  };
  // The inserted line feed is a token of its own and also part of the final response, so a client
  // that joins the tokens gets the same text. In the last case empty pieces produce no token, and
  // the final response falls back to a fixed sentence that is not streamed.
  const Case cases[] = {
      {"bullet_after_letter_gets_a_line_feed", {"Prices", "- BTC"}, {token("Prices"), token("\n"), token("- BTC")},
       "Prices\n- BTC"},
      {"bullet_after_blank_does_not", {"Prices ", "- BTC"}, {token("Prices "), token("- BTC")}, "Prices - BTC"},
      {"nothing_visible", {"", ""}, {}, "No response from agent"},
  };
  for (const auto& c : cases) {
    TurnInput in;
    for (const auto& chunk : c.chunks) in.script.events.push_back(piece("m1", chunk));
    const Turn turn = run_turn(std::move(in));
    std::vector<Json> expected = c.events;
    expected.push_back(done(c.final_response));
    EXPECT_EQ(turn.events, expected) << c.label;
  }
}

TEST(ChatTurn, DelegationHidesSubagentTextButShowsItsTools) {
  TurnInput in;
  const Json task_call = invocation("task", Json{{"description", "BTC trend"}, {"subagent_type", "research"}});
  const Json ticker_call = invocation("get_ticker", Json{{"symbol", "BTC/USDT"}}, "call_2");
  // Two runs are nested here: r2 starts and ends while r1 is open. The pieces tagged "research"
  // arrive before, during and after r2, so hiding them cannot depend on the inner tool being
  // active.
  in.script.events = {
      piece("m1", "Let me check."),
      tool_start("r1", "task", task_call),
      piece("m2", "research agent thinking", "research"),
      tool_start("r2", "get_ticker", ticker_call, "research"),
      piece("m2", "still hidden", "research"),
      tool_result("r2", "get_ticker", "price 1"),
      piece("m3", "BTC rises.", "research"),
      tool_result("r1", "task", "BTC rises."),
      piece("m4", " BTC is up."),
  };
  const Turn turn = run_turn(std::move(in));
  ASSERT_EQ(turn.failure, "");
  // The ids shown are the run ids r1 and r2, not the "call_1" and "call_2" inside the records. The
  // args text is the whole invocation record indented by two, and the final response joins just
  // the main agent's two pieces.
  const std::vector<Json> expected = {
      token("Let me check."),
      start_event("task", "r1", task_call.dump(2)),
      start_event("get_ticker", "r2", ticker_call.dump(2)),
      end_event("get_ticker", "r2", "price 1"),
      end_event("task", "r1", "BTC rises."),
      token(" BTC is up."),
      done("Let me check. BTC is up."),
  };
  EXPECT_EQ(turn.events, expected);

  EXPECT_EQ(turn.record("Subagent delegation started").value("subagentCallCount", 0), 1);
  const Json completed = turn.record("Graph stream execution completed");
  // The two counters are disjoint: get_ticker counts as a tool call and task as a subagent call.
  // The timeline holds both, in order of their start.
  EXPECT_EQ(completed.value("toolCallCount", 0), 1);
  EXPECT_EQ(completed.value("subagentCallCount", 0), 1);
  ASSERT_EQ(completed["timeline"].size(), 2u);
  EXPECT_EQ(completed["timeline"][0]["tool"], "task");
  EXPECT_TRUE(completed["timeline"][0]["durationMs"].is_number());
  const auto ends = turn.records("Tool execution completed");
  ASSERT_EQ(ends.size(), 2u);
  // Completion records follow the order of the ends, so index 1 is the outer task, which closes
  // after get_ticker.
  EXPECT_EQ(ends[1].value("isSubagent", false), true);
}

TEST(ChatTurn, UnknownToolStartIsSentJustBeforeItsEnd) {
  TurnInput in;
  const Json nameless = invocation("", Json{{"symbol", "SOL"}});
  // Neither the record nor the start event names the tool, so the start is held back until the end
  // supplies "get_price". The piece between them comes from the main agent and is still dropped,
  // because a tool is running.
  in.script.events = {
      piece("m1", "Checking"),
      tool_start("r1", "", nameless),
      piece("m1", " hidden while the tool runs"),
      tool_end("r1", "get_price", "ok"),
  };
  const Turn turn = run_turn(std::move(in));
  // The delayed start carries the original record as its args, still without a name; only
  // `toolName` takes the name found at the end. The final response lacks the hidden piece too.
  const std::vector<Json> expected = {
      token("Checking"),
      start_event("get_price", "r1", nameless.dump(2)),
      end_event("get_price", "r1", "ok"),
      done("Checking"),
  };
  EXPECT_EQ(turn.events, expected);
  EXPECT_EQ(turn.records("Unknown tool start - buffering").size(), 1u);
  // A held start is logged as buffered instead of started, even though the client does receive a
  // tool_start for it later.
  EXPECT_EQ(turn.records("Tool execution started").size(), 0u);

}

TEST(ChatTurn, ToolNameSourcesTable) {
  struct Case {
    const char* label;
    Json invocation;
    std::string start_name;  // the run event's name at the start
    std::string end_name;    // and at the end
    const char* shown_at_start;  // in "tool_start" (null: sent only before its end)
    const char* shown_at_end;    // in "tool_end"
  };
  // At the start the invocation's name is tried first, then the event's. At the end a non-blank
  // event name wins over the recorded one, so "alias" can open a call that "real_name" closes
  // under the same id. Names made of blanks count as absent, and when nothing is left the end
  // shows "unknown".
  const Case cases[] = {
      {"invocation_name_before_event_name", invocation("get_ticker", Json::object()), "other", "", "get_ticker",
       "get_ticker"},
      {"event_name_when_the_invocation_has_none", invocation("", Json::object()), "get_balance", "", "get_balance",
       "get_balance"},
      {"name_at_the_end_replaces_the_recorded_one", invocation("alias", Json::object()), "", "real_name", "alias",
       "real_name"},
      {"blank_names_fall_through", invocation("  ", Json::object()), " ", "", nullptr, "unknown"},
  };
  for (const auto& c : cases) {
    TurnInput in;
    in.script.events = {tool_start("r1", c.start_name, c.invocation), tool_end("r1", c.end_name, "x")};
    const Turn turn = run_turn(std::move(in));
    // One start, one end and the done event are expected in each case, including the one whose
    // start is held back. The indexing below depends on this count.
    ASSERT_EQ(turn.events.size(), 3u) << c.label;
    if (c.shown_at_start) {
      EXPECT_EQ(turn.events[0].value("toolName", ""), c.shown_at_start) << c.label;
    }
    // A start whose name stayed unknown is still sent, before its end, with the name found then.
    EXPECT_EQ(turn.events[0].value("type", ""), "tool_start") << c.label;
    EXPECT_EQ(turn.events[1].value("toolName", ""), c.shown_at_end) << c.label;
  }
}

TEST(ChatTurn, ArgumentsAndResultsAreShownAsText) {
  struct Case {
    const char* label;
    std::string content;
    std::string result;
  };
  // Compact on purpose: the expected result is the same JSON indented by two, so the case fails if
  // the text is passed through unchanged.
  const std::string envelope = R"({"success":true,"tool":"get_ticker","data":{"symbol":"BTC/USDT","last":97000.5}})";
  // In the second case the colour codes go, CR LF becomes LF, four line breaks shrink to two and
  // the trailing blanks are cut. In the third the content is blank, so the client gets the message
  // itself as JSON, with the blank content and the tool's name.
  const Case cases[] = {
      {"compact_json_indented", envelope, Json::parse(envelope).dump(2)},
      {"text_cleaned", "\x1b[32mup\x1b[0m\r\n\r\n\r\n\r\ndone  ", "up\n\ndone"},
      {"blank_content_shows_the_message", " ", Json{{"content", " "}, {"name", "t"}}.dump(2)},
  };
  for (const auto& c : cases) {
    TurnInput in;
    const Json call = invocation("t", Json{{"symbol", "BTC/USDT"}, {"limit", 5}});
    in.script.events = {tool_start("r1", "t", call), tool_result("r1", "t", c.content)};
    const Turn turn = run_turn(std::move(in));
    ASSERT_EQ(turn.events.size(), 3u) << c.label;
    EXPECT_EQ(turn.events[0].value("args", ""), call.dump(2)) << c.label;
    EXPECT_EQ(turn.events[1].value("result", ""), c.result) << c.label;
  }
}

// ---------------------------------------------------------------- with the agent loop

struct Step {
  std::vector<std::string> pieces;
  std::vector<llm::ToolCall> calls;
};

// A streaming model that answers each agent (chosen by the start of its
// system prompt) from its own queue of steps.
class StepModel : public llm::ChatModel {
 public:
  // Keyed by the beginning of the system prompt. The keys must not be prefixes of one another, or
  // the first match in map order with steps left would answer for the wrong agent.
  std::map<std::string, std::deque<Step>> steps;

  const std::string& provider() const override { return provider_; }
  const std::string& model() const override { return model_; }
  boost::asio::awaitable<llm::ChatAnswer> stream(llm::ChatRequest request, llm::ChatEventSink on_event,
                                                 CancelSignalPtr) override {
    // The reference points into the request, which is a by-value coroutine parameter and therefore
    // lives in the frame until the answer is returned.
    const std::string& system = request.messages.at(0).content;
    for (auto& [prefix, queue] : steps) {
      // `rfind` with position 0 can match at the very beginning only, so this is a starts-with
      // test. A matching queue that has run out is skipped too, which leads to the throw after the
      // loop.
      if (system.rfind(prefix, 0) != 0 || queue.empty()) continue;
      // Copied before the pop, because `pop_front` destroys the element that `front` refers to.
      Step step = queue.front();
      queue.pop_front();
      llm::ChatAnswer answer;
      for (const auto& p : step.pieces) {
        llm::ChatEvent ev;
        ev.text = p;
        // Each piece goes out as an event and is also added to the answer, so the streamed text
        // and the returned text agree.
        on_event(ev);
        answer.text += p;
      }
      answer.tool_calls = step.calls;
      // The size is read after the pop, so with two steps queued the first call reports 101 input
      // tokens and the last one 100. This lets a test tell successive calls of one agent apart by
      // their usage.
      answer.usage = llm::TokenUsage{100 + static_cast<std::int64_t>(queue.size()), 7, std::nullopt};
      co_return answer;
    }
    // A model call beyond the script becomes an error, so an agent that loops once too often fails
    // the turn instead of repeating forever.
    throw Error("no step left for this prompt");
  }
  boost::asio::awaitable<llm::ChatAnswer> invoke(llm::ChatRequest, CancelSignalPtr) override {
    throw Error("not used");
  }

 private:
  std::string provider_ = "fake";
  std::string model_ = "step-1";
};

// Adapts the real agent loop to the signature the pipeline expects of a run, building the thread
// state and context anew for each call.
boost::asio::awaitable<void> loop_run(AgentDefinition agent, std::vector<llm::ChatMessage> input,
                                      std::string thread_id, CancelSignalPtr cancel, AgentEventSink events) {
  ManualClock clock{1000};
  MemoryStore shared;
  ThreadState state;
  // The loop works on the state's JSON messages, so the input that the pipeline prepared is
  // converted and put there before the loop starts.
  for (const auto& m : input) state.messages.push_back(message_to_json(m));
  RunContext ctx;
  ctx.thread_id = std::move(thread_id);
  ctx.cancel = std::move(cancel);
  // The context holds plain pointers to the locals above. They live in this coroutine's frame,
  // which is why the loop is awaited here: returning its awaitable directly would destroy them
  // before it ran.
  ctx.state = &state;
  ctx.shared = &shared;
  ctx.clock = &clock;
  ctx.events = std::move(events);
  co_await run_agent_loop(std::move(agent), ctx, nullptr);
}

TEST(ChatTurnWithAgentLoop, DelegationShowsToolsAndOnlyTheMainAgentsText) {
  using namespace tools::schema;
  // The tool answers with compact JSON that has the symbol spliced in, so the test can follow the
  // argument from the model's call into the result and see it indented on the way out.
  auto price = tools::make_tool("get_price", "Price", object({field("symbol", string("Symbol"))}),
                                [](const Json& args, tools::ToolContext&) -> boost::asio::awaitable<std::string> {
                                  co_return R"({"success":true,"tool":"get_price","data":{"symbol":")" +
                                      args.at("symbol").get<std::string>() + R"(","price":100}})";
                                });
  auto model = std::make_shared<StepModel>();
  const Json task_args{{"description", "Price of BTC"}, {"subagent_type", "research"}};
  // "MAIN" and "RESEARCH" are the openings of the two prompts passed to the agent below. Each
  // agent takes two steps: one that calls a tool and one that answers from its result.
  model->steps["MAIN"] = {Step{{"Checking"}, {llm::ToolCall{"c1", "task", task_args}}},
                          Step{{"- BTC is at 100"}, {}}};
  model->steps["RESEARCH"] = {Step{{"looking up"}, {llm::ToolCall{"c2", "get_price", Json{{"symbol", "BTC"}}}}},
                              Step{{"Found: BTC=100"}, {}}};
  const AgentDefinition agent =
      make_main_agent(model, "MAIN prompt", {}, {SubAgentDefinition{"research", "Market research", "RESEARCH prompt",
                                                                    {price}}});

  std::vector<Json> events;
  boost::asio::io_context io;
  MemorySummaries summaries;
  // The agent is captured by copy and copied again into `loop_run`, so the coroutine owns its
  // definition.
  AgentRun run = [agent](std::vector<llm::ChatMessage> input, std::string thread_id, CancelSignalPtr cancel,
                         AgentEventSink sink) {
    return loop_run(agent, std::move(input), std::move(thread_id), std::move(cancel), std::move(sink));
  };
  StreamEventSink sink = [&events](const wire::StreamEvent& ev) { events.push_back(wire::encode(ev)); };
  // There is no cancel signal and no summary model here, so this also covers a turn in which both
  // are null.
  const std::string failure =
      testing::failure_of(io, run_chat_turn(run, TokenOptions{&summaries, nullptr}, "BTC?", Json::array(), sink,
                                            TurnOptions{nullptr, "t-1"}, WindowSettings{}, Logger()));
  ASSERT_EQ(failure, "");

  std::vector<std::string> kinds;
  for (const auto& ev : events) {
    // The label is the first member present among toolName, content and finalResponse, which
    // belong to tool, token and done events respectively.
    kinds.push_back(ev.value("type", "") + ":" + ev.value("toolName", ev.value("content", ev.value("finalResponse", ""))));
  }
  // The line feed shows that the bullet rule looks at the last visible text even across tool runs:
  // "Checking" ended in a letter long before "- BTC" arrived. The subagent's "looking up" does not
  // appear at all.
  const std::vector<std::string> expected = {"token:Checking",      "tool_start:task",  "tool_start:get_price",
                                             "tool_end:get_price",  "tool_end:task",    "token:\n",
                                             "token:- BTC is at 100", "done:Checking\n- BTC is at 100"};
  EXPECT_EQ(kinds, expected);
  // Compared with ASSERT because the fixed indexes below would read past the end if an event were
  // missing.
  ASSERT_EQ(events.size(), expected.size());
  // Starts and ends pair by the run's own id, not the model's call id.
  EXPECT_EQ(events[1]["toolCallId"], events[4]["toolCallId"]);
  EXPECT_EQ(events[2]["toolCallId"], events[3]["toolCallId"]);
  EXPECT_NE(events[1]["toolCallId"], "c1");
  // The model's own id c1 is still visible, but just inside the args text, as part of the
  // invocation record.
  EXPECT_EQ(events[1]["args"], Json({{"name", "task"}, {"args", task_args}, {"id", "c1"}, {"type", "tool_call"}}).dump(2));
  EXPECT_EQ(events[3]["result"], Json::parse(R"({"success":true,"tool":"get_price","data":{"symbol":"BTC","price":100}})").dump(2));
  // The subagent's last answer is not streamed as tokens; it reaches the client as the result of
  // the task call that started it.
  EXPECT_EQ(events[4]["result"], "Found: BTC=100");
  // The last model call that reported usage was the main agent's second one.
  EXPECT_EQ(events.back()["tokenUsage"], Json({{"inputTokens", 100}, {"outputTokens", 7}, {"totalTokens", 107}}));
}

// ---------------------------------------------------------------- context

const char* const kCreateInstruction =
    "Create a concise summary of the conversation below (max 200 words). Focus on: decisions made, trades executed, "
    "tokens discussed, user preferences, and any open questions.";
// The stored text "S0" is part of this literal, so a case that expects it has to start with a
// stored summary of exactly that text.
const char* const kExtendInstruction =
    "Existing summary:\nS0\n Extend the summary with the new messages below. Keep it under 200 words. Focus on: "
    "decisions made, trades executed, tokens discussed, user preferences, and any open questions.";

TEST(ChatTurn, SummaryTable) {
  struct Case {
    const char* label;
    int history;
    // The number in a RunningSummary counts how many of the thread's oldest messages are already
    // folded into its text. With 3 stored and five due for folding, just m3 and m4 are sent.
    std::optional<RunningSummary> stored;
    bool with_model;
    std::optional<std::string> model_answer;  // none: the summary call fails
    const char* instruction;                  // null: no summary call expected
    const char* folded_text;                  // what the summary model receives
    std::optional<std::string> summary_sent;  // the system message's summary
    std::vector<std::string> window;          // history part of the input
  };
  // Ten history messages and the new one make eleven: the newest six are the
  // recent window, the five before it are folded.
  const char* const first_five = "User: m0\nAssistant: m1\nUser: m2\nAssistant: m3\nUser: m4";
  // These five and the new message make up the six recent ones; the new message is appended
  // separately when the expected input is built.
  const std::vector<std::string> newest5 = {"assistant: m5", "user: m6", "assistant: m7", "user: m8", "assistant: m9"};
  const std::vector<std::string> all9 = {"user: m0", "assistant: m1", "user: m2", "assistant: m3", "user: m4",
                                         "assistant: m5", "user: m6", "assistant: m7", "user: m8"};
  const RunningSummary s0{"S0", 0};
  // Nine entries and the new message make ten, which is still not enough to summarise; one more
  // is. When the call fails and nothing is stored, all ten entries are sent, so the turn goes on
  // without losing context.
  const Case cases[] = {
      {"nine_entries_never_summarise", 9, std::nullopt, true, "S1", nullptr, nullptr, std::nullopt, all9},
      {"ten_entries_summarise_the_first_five", 10, std::nullopt, true, "S1", kCreateInstruction, first_five, "S1",
       newest5},
      {"stored_summary_is_extended", 10, s0, true, "S1", kExtendInstruction, first_five, "S1", newest5},
      {"only_messages_not_folded_yet_are_sent", 10, RunningSummary{"S0", 3}, true, "S1", kExtendInstruction,
       "Assistant: m3\nUser: m4", "S1", newest5},
      {"nothing_new_to_fold_makes_no_call", 10, RunningSummary{"S0", 5}, true, "S1", nullptr, nullptr, "S0", newest5},
      {"stored_summary_used_without_a_model", 10, s0, false, std::nullopt, nullptr, nullptr, "S0", newest5},
      {"failing_summary_keeps_the_stored_one", 10, s0, true, std::nullopt, kExtendInstruction, first_five, "S0",
       newest5},
      {"failing_summary_without_a_stored_one", 10, std::nullopt, true, std::nullopt, kCreateInstruction, first_five,
       std::nullopt, {"user: m0", "assistant: m1", "user: m2", "assistant: m3", "user: m4", "assistant: m5",
                      "user: m6", "assistant: m7", "user: m8", "assistant: m9"}},
  };
  for (const auto& c : cases) {
    MemorySummaries store;
    if (c.stored) store.saved["t-1"] = *c.stored;
    auto model = std::make_shared<SummaryModel>(c.model_answer);
    TurnInput in;
    in.history = history_of(c.history);
    in.summaries = &store;
    // Without this the model object still exists but is not connected to the turn, so its request
    // list has to stay empty.
    if (c.with_model) in.summary_model = model;
    const Turn turn = run_turn(std::move(in));
    ASSERT_EQ(turn.failure, "") << c.label;

    if (c.instruction) {
      ASSERT_EQ(model->requests.size(), 1u) << c.label;
      const auto& sent = model->requests[0].messages;
      ASSERT_EQ(sent.size(), 2u) << c.label;
      EXPECT_EQ(sent[0].role, llm::Role::system) << c.label;
      EXPECT_EQ(sent[0].content, c.instruction) << c.label;
      EXPECT_EQ(sent[1].role, llm::Role::user) << c.label;
      EXPECT_EQ(sent[1].content, c.folded_text) << c.label;
    } else {
      EXPECT_TRUE(model->requests.empty()) << c.label;
    }
    // A success needs both a call that was due and an answer to it. In the case with a count of 5
    // the model has an answer ready, but nothing new is folded, so the store must stay as it was.
    const bool succeeded = c.instruction && c.model_answer;
    // The count after a success is 5 whether the turn folded all five at once or added two to a
    // stored three. After a failure or without a call the stored value must be unchanged.
    const std::optional<RunningSummary> expected_store =
        succeeded ? std::optional<RunningSummary>(RunningSummary{*c.model_answer, 5}) : c.stored;
    EXPECT_EQ(store.saved.count("t-1") ? std::optional<RunningSummary>(store.saved["t-1"]) : std::nullopt,
              expected_store)
        << c.label;
    EXPECT_EQ(turn.records("Conversation summarised for token optimisation").size(), succeeded ? 1u : 0u) << c.label;
    EXPECT_EQ(turn.records("Summarisation failed \u2013 falling back to windowing only").size(),
              c.instruction && !c.model_answer ? 1u : 0u)
        << c.label;

    std::vector<std::string> expected;
    // The summary travels as a system message in front of the window, and the new message is last.
    if (c.summary_sent) expected.push_back("system: [Conversation summary so far]\n" + *c.summary_sent);
    expected.insert(expected.end(), c.window.begin(), c.window.end());
    expected.push_back("user: What now?");
    EXPECT_EQ(shown(turn.seen.input), expected) << c.label;
    EXPECT_EQ(turn.events.back().value("type", ""), "done") << c.label;
  }
}

// The interface sends the whole transcript, the new message last. Over many
// turns the summary model receives each message once and the run's input
// stays the same size.
TEST(ChatTurn, LongThreadFoldsEachMessageOnceAndKeepsTheInputBounded) {
  MemorySummaries store;
  auto model = std::make_shared<SummaryModel>(std::string("S"));
  Json transcript = Json::array();
  std::vector<std::string> folded;  // every "User: "/"Assistant: " line the summary model received
  for (int turn_no = 0; turn_no < 12; ++turn_no) {
    const std::string message = "q" + std::to_string(turn_no);
    transcript.push_back(Json{{"role", "user"}, {"content", message}});
    TurnInput in;
    in.message = message;
    // The transcript already ends with the message that is also passed on its own, so the turn has
    // to recognise the two as one. The count of 1 checked below would otherwise be 2.
    in.history = transcript;
    in.summaries = &store;
    in.summary_model = model;
    const Turn turn = run_turn(std::move(in));
    ASSERT_EQ(turn.failure, "") << turn_no;

    const auto input = shown(turn.seen.input);
    ASSERT_FALSE(input.empty());
    EXPECT_EQ(input.back(), "user: " + message) << turn_no;
    EXPECT_EQ(std::count(input.begin(), input.end(), "user: " + message), 1) << turn_no;
    int summaries = 0;
    // Each comparison adds 0 or 1, which counts the summary messages in the input.
    for (const auto& line : input) summaries += line.rfind("system: [Conversation summary so far]", 0) == 0;
    EXPECT_LE(summaries, 1) << turn_no;
    // Below the threshold the whole history; from then on the summary and the
    // six recent messages.
    EXPECT_EQ(input.size(), turn_no < 5 ? 2u * turn_no + 1 : 7u) << turn_no;
    // The answer is added after the turn, so that the next turn sees a complete exchange in front
    // of its new question.
    transcript.push_back(Json{{"role", "assistant"}, {"content", "a" + std::to_string(turn_no)}});
  }
  for (const auto& request : model->requests) {
    const std::string& text = request.messages.at(1).content;
    // Splits the text at line feeds. When none is left, `find` returns npos and the minimum turns
    // it into the text's size, so the last line is taken whole and `start` then passes the size
    // and ends the loop.
    for (std::size_t start = 0; start <= text.size();) {
      const std::size_t end = std::min(text.find('\n', start), text.size());
      folded.push_back(text.substr(start, end - start));
      start = end + 1;
    }
  }
  // Turns 5..11 each fold what aged out since the previous one; q0..a8 in all.
  std::vector<std::string> expected;
  // Turn 5 folds the first five messages, q0 to q2, and each of the six later turns folds two
  // more; turn 6, for example, adds a2 and q3. That makes 5 + 6 * 2 = 17 lines.
  for (int i = 0; i < 9; ++i) {
    expected.push_back("User: q" + std::to_string(i));
    expected.push_back("Assistant: a" + std::to_string(i));
  }
  expected.pop_back();  // a8 is still in the recent window of the last turn
  EXPECT_EQ(folded, expected);
  // The last turn has 23 messages, and 23 less the recent six is 17, the same number as the lines
  // counted above.
  EXPECT_EQ(store.saved["t-1"].folded_messages, 17u);
}

TEST(ChatTurn, TheNewMessageIsSentOnceWhetherOrNotTheHistoryEndsWithItTable) {
  struct Case {
    const char* label;
    Json history;
    std::vector<std::string> input;
  };
  const Json asked{{"role", "user"}, {"content", "q1"}};
  const Json answered{{"role", "assistant"}, {"content", "a1"}};
  // An entry is taken for the new message when it is last, comes from the user and has the same
  // text apart from surrounding blanks. The last two cases each break one condition, the text or
  // the role, and the entry stays. What the run receives is the message as passed, without the
  // blanks of the history's copy.
  const Case cases[] = {
      {"history_without_it", Json::array({asked, answered}), {"user: q1", "assistant: a1", "user: What now?"}},
      {"history_ending_with_it", Json::array({asked, answered, Json{{"role", "user"}, {"content", "What now?"}}}),
       {"user: q1", "assistant: a1", "user: What now?"}},
      {"same_text_but_for_blanks", Json::array({asked, answered, Json{{"role", "user"}, {"content", " What now?\n"}}}),
       {"user: q1", "assistant: a1", "user: What now?"}},
      {"an_earlier_different_question_stays",
       Json::array({asked, answered, Json{{"role", "user"}, {"content", "unanswered"}}}),
       {"user: q1", "assistant: a1", "user: unanswered", "user: What now?"}},
      {"an_answer_with_the_same_text_stays",
       Json::array({asked, Json{{"role", "assistant"}, {"content", "What now?"}}}),
       {"user: q1", "assistant: What now?", "user: What now?"}},
  };
  for (const auto& c : cases) {
    TurnInput in;
    in.history = c.history;
    const Turn turn = run_turn(std::move(in));
    ASSERT_EQ(turn.failure, "") << c.label;
    EXPECT_EQ(shown(turn.seen.input), c.input) << c.label;
  }
}

TEST(ChatTurn, SummaryRecordsCarryTheirMembers) {
  MemorySummaries store;
  TurnInput in;
  in.history = history_of(10);
  // An entry with a role other than user or assistant. It appears in the logged roles, which
  // follow the history as given, but it is not counted among the original messages and does not
  // shift the window.
  in.history.push_back(Json{{"role", "tool"}, {"content", "r"}});
  in.summaries = &store;
  in.summary_model = std::make_shared<SummaryModel>("four words of summary");
  const Turn turn = run_turn(std::move(in));

  const Json generating = turn.record("Generating conversation summary");
  EXPECT_EQ(generating.value("module", ""), "summarization");
  EXPECT_EQ(generating.value("messageCount", 0), 5);
  // The fallback is true so that a record without the member fails the check instead of passing as
  // false.
  EXPECT_EQ(generating.value("hasExisting", true), false);
  const Json generated = turn.record("Summary generated");
  // "four words of summary" has 21 characters, spaces included.
  EXPECT_EQ(generated.value("summaryLength", 0), 21);
  EXPECT_EQ(generated.value("messagesConsumed", 0), 5);
  const Json prepared = turn.record("Messages prepared (windowing + summarisation)");
  EXPECT_EQ(prepared.value("threadId", ""), "t-1");
  EXPECT_EQ(prepared.value("originalMessages", 0), 10);
  // The six are m5 to m9 and the new message. The estimate of seven below adds the system message
  // that carries the summary.
  EXPECT_EQ(prepared.value("trimmedMessages", 0), 6);
  EXPECT_EQ(prepared.value("hasSummary", false), true);
  EXPECT_EQ(prepared.value("estimatedInputMessages", 0), 7);
  EXPECT_EQ(turn.record("User message received - starting graph execution").value("historyRoles", ""),
            "user,assistant,user,assistant,user,assistant,user,assistant,user,assistant,tool");
}

TEST(ChatTurn, FailingSummaryIsLoggedWithItsError) {
  MemorySummaries store;
  TurnInput in;
  in.history = history_of(10);
  in.summaries = &store;
  // A model without an answer throws from `invoke`. The turn has to turn that into a warning with
  // the bare message, without the kind in front.
  in.summary_model = std::make_shared<SummaryModel>(std::nullopt);
  const Turn turn = run_turn(std::move(in));
  const Json warn = turn.record("Summarisation failed \u2013 falling back to windowing only");
  EXPECT_EQ(warn.value("level", ""), "warn");
  EXPECT_EQ(warn.value("error", ""), "summary provider rejected the key");
}

TEST(ChatTurn, WindowTrimmingTable) {
  struct Case {
    const char* label;
    // Sizes are multiples of four, so the token estimates are whole numbers and the cases do not
    // depend on how a remainder would be rounded.
    std::vector<std::size_t> history_chars;  // alternating user and assistant, oldest first
    std::size_t message_chars;
    std::vector<std::string> roles;  // of the window before the new message, as the run receives it
  };
  // 4 characters make one estimated token; the budget of 4000 tokens holds
  // the new message too.
  const Case cases[] = {
      {"exactly_the_budget_is_sent_whole", {7988, 8000}, 12, {"user", "assistant"}},
      {"one_over_drops_the_oldest_exchange", {7988, 8004}, 12, {}},
      {"older_exchanges_go_first", {4000, 4000, 4000, 4000, 4000}, 12, {"user", "assistant", "user"}},
      {"the_new_message_alone_too_large", {4, 4}, 16004, {}},
  };
  for (const auto& c : cases) {
    // The first case adds up to 1997 + 2000 + 3 = 4000 tokens and fits; four more characters make
    // 4001, and the question goes together with its answer. Five messages of 1000 tokens and the
    // new 3 make 5003, so one exchange is dropped and 3003 remain. A new message of 4001 tokens
    // exceeds the budget alone, yet it is sent, with no history.
    TurnInput in;
    in.message = std::string(c.message_chars, 'm');
    for (std::size_t i = 0; i < c.history_chars.size(); ++i) {
      in.history.push_back(
          Json{{"role", i % 2 ? "assistant" : "user"}, {"content", std::string(c.history_chars[i], i % 2 ? 'a' : 'u')}});
    }
    // Copied first, because `in` is moved into `run_turn` and the message must be compared
    // afterwards.
    const std::string message = in.message;
    const Turn turn = run_turn(std::move(in));
    ASSERT_EQ(turn.failure, "") << c.label;
    std::vector<std::string> roles;
    // Written as i + 1 < size so that an empty input does not wrap around in the unsigned
    // subtraction. The last entry, the new message, is left out here and checked separately below.
    for (std::size_t i = 0; i + 1 < turn.seen.input.size(); ++i) roles.push_back(llm::role_name(turn.seen.input[i].role));
    EXPECT_EQ(roles, c.roles) << c.label;
    EXPECT_EQ(turn.seen.input.back().content, message) << c.label;
  }
}

TEST(ChatTurn, EmptyThreadIdMeansDefault) {
  MemorySummaries store;
  TurnInput in;
  in.thread_id = "";
  in.summaries = &store;
  const Turn turn = run_turn(std::move(in));
  EXPECT_EQ(turn.seen.thread_id, "default");
  // Comparing the whole list also shows that the store is asked once per turn, and under the
  // replaced id instead of the empty one.
  EXPECT_EQ(store.loaded, std::vector<std::string>{"default"});
  EXPECT_EQ(turn.record("Graph stream execution completed").value("threadId", ""), "default");
}

// ---------------------------------------------------------------- ending

TEST(ChatTurn, CancellationEndsWithDone) {
  struct Case {
    const char* label;
    std::vector<AgentEvent> events;
    int cancel_after;
    std::vector<Json> expected;
  };
  // In the first case the signal is set before the second event, so that text and the tool start
  // are dropped. In the second no event follows the signal, and the turn learns of it from the
  // AbortError at the end of the run. In the last the signal is set before the turn begins, and
  // done carries the fallback sentence.
  const Case cases[] = {
      {"seen_between_events",
       {piece("m1", "Partial"), piece("m1", " never sent"), tool_start("r1", "get_ticker", invocation("get_ticker", {}))},
       0,
       {token("Partial"), done("Partial")}},
      {"reported_only_by_the_run", {piece("m1", "Partial")}, 0, {token("Partial"), done("Partial")}},
      {"before_anything_was_said", {}, -2, {done("No response from agent")}},
  };
  for (const auto& c : cases) {
    TurnInput in;
    in.script.events = c.events;
    in.script.cancel_after = c.cancel_after;
    // -2 is a marker for this test: it matches no event index, and here it means that the signal
    // is fired before the turn starts.
    if (c.cancel_after == -2) in.cancel->cancel();
    const Turn turn = run_turn(std::move(in));
    EXPECT_EQ(turn.failure, "") << c.label;
    EXPECT_EQ(turn.events, c.expected) << c.label;
    // A cancelled turn counts as a normal end: no failure comes back, one abort record is written
    // and no error record.
    EXPECT_EQ(turn.records("Stream aborted by signal").size(), 1u) << c.label;
    EXPECT_EQ(turn.records("Error during graph stream execution").size(), 0u) << c.label;
  }
}

TEST(ChatTurn, RunFailureIsRethrownWithoutDone) {
  TurnInput in;
  in.script.events = {piece("m1", "Placing the order"),
                      tool_start("r1", "place_order", invocation("place_order", Json{{"side", "buy"}}))};
  in.script.fail = "Tool 'place_order' failed: exchange down";
  const Turn turn = run_turn(std::move(in));
  EXPECT_EQ(turn.failure, "Error: Tool 'place_order' failed: exchange down");
  // Two events and no third: the client gets no done, and the tool it saw starting gets no
  // tool_end either.
  ASSERT_EQ(turn.events.size(), 2u);
  EXPECT_EQ(turn.events[1].value("type", ""), "tool_start");

  const Json failed = turn.record("Error during graph stream execution");
  EXPECT_EQ(failed.value("level", ""), "error");
  EXPECT_EQ(failed.value("error", ""), "Tool 'place_order' failed: exchange down");
  // The text streamed before the failure is kept in the error record, since no done event will
  // carry it.
  EXPECT_EQ(failed.value("finalResponseSoFar", ""), "Placing the order");
  ASSERT_EQ(failed["timeline"].size(), 1u);
  EXPECT_EQ(failed["timeline"][0]["tool"], "place_order");
  // The run broke off before the tool's end event, so its timeline entry is still marked as open.
  EXPECT_EQ(failed["timeline"][0]["completed"], false);
  EXPECT_TRUE(turn.records("Graph stream execution completed").empty());
}

TEST(ChatTurn, FailureAfterCancelThatIsNotAnAbortStillFails) {
  TurnInput in;
  in.script.events = {piece("m1", "a")};
  in.script.cancel_after = 0;
  // The signal is already set when this is thrown. The turn must judge by the kind of the error,
  // not by the signal, or a real failure would be reported as a cancelled turn.
  in.script.fail = "model API rejected the key";
  const Turn turn = run_turn(std::move(in));
  EXPECT_EQ(turn.failure, "Error: model API rejected the key");
  EXPECT_EQ(turn.events, std::vector<Json>{token("a")});
}

TEST(ChatTurn, FinalResponseSoFarKeepsTheLast200Characters) {
  TurnInput in;
  // 150 two-unit characters (U+1F600) then "end": the cut never splits one.
  std::string text;
  // Each of these characters takes four bytes in UTF-8 and two units in UTF-16, so the whole text
  // is 303 units long: 150 * 2 + 3.
  for (int i = 0; i < 150; ++i) text += "\xF0\x9F\x98\x80";
  text += "end";
  in.script.events = {piece("m1", text)};
  in.script.fail = "boom";
  const Turn turn = run_turn(std::move(in));
  std::string expected;
  // Of the last 200 units, "end" takes 3 and leaves 197. That holds 98 whole characters, or 196
  // units; the odd unit would be half a character and is dropped, so 199 units remain.
  for (int i = 0; i < 98; ++i) expected += "\xF0\x9F\x98\x80";
  expected += "end";
  EXPECT_EQ(turn.record("Error during graph stream execution").value("finalResponseSoFar", ""), expected);
}

// ---------------------------------------------------------------- settings

TEST(WindowSettingsFromEnv, Table) {
  struct Case {
    const char* value;  // null: unset
    std::size_t expected;
  };
  // Blanks around the number are accepted, and 0 is a valid value, not a request for the default.
  // Text that is not entirely a non-negative number, such as "12x", "-5" or an empty string, falls
  // back to 4000; "12x" is not read as 12.
  const Case cases[] = {{nullptr, 4000}, {"2000", 2000}, {" 300 ", 300}, {"0", 0},
                        {"abc", 4000},   {"12x", 4000},  {"-5", 4000},   {"", 4000}};
  for (const auto& c : cases) {
    if (c.value) {
      platform::set_env("AGENT_MESSAGE_TOKENS", c.value, true);
    } else {
      // Removed explicitly, since the process may have inherited a value from the environment in
      // which the tests were started.
      platform::unset_env("AGENT_MESSAGE_TOKENS");
    }
    platform::set_env("AGENT_SUMMARY_THRESHOLD", "12", true);
    platform::set_env("AGENT_SUMMARY_RECENT_MESSAGES", "4", true);
    const WindowSettings s = window_settings_from_env();
    // The label replaces the null pointer with a word, because streaming a null `const char*` is
    // undefined behaviour.
    EXPECT_EQ(s.message_tokens, c.expected) << (c.value ? c.value : "unset");
    // These two are checked in every round to show that an unusable token budget does not stop the
    // other settings from being read.
    EXPECT_EQ(s.summary_threshold, 12u);
    EXPECT_EQ(s.recent_messages, 4u);
  }
  // The environment belongs to the whole process, so the variables are removed again; a later test
  // in the same run could otherwise read this table's last values.
  platform::unset_env("AGENT_MESSAGE_TOKENS");
  platform::unset_env("AGENT_SUMMARY_THRESHOLD");
  platform::unset_env("AGENT_SUMMARY_RECENT_MESSAGES");
}

}  // namespace
}  // namespace zarno::agent
