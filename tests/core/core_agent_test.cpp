// The agent methods of a running zarno-core: chat turns streamed over a real
// socket against the fake model API and the fake Binance, sessions, restarts
// and provider switches.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "core/core_fixture.hpp"
#include "sessions/sqlite_db.hpp"

namespace zarno::testing {
namespace {

using namespace std::chrono_literals;
using fakes::Reply;

// Counts without overlap, since the search resumes after the whole match: "aa" is found twice in
// "aaaa". The part must not be empty, or the search would stay at one position for ever.
int occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The line that closes a successful stream. Its id has to equal the one chat() puts in its
// request, as the tests compare the whole object.
const Json kFinalLine = Json::parse(R"({"jsonrpc":"2.0","id":7,"result":{"stream":false,"done":true}})");

TEST_F(CoreAgent, PlainAnswerStreamsTokensThenDoneWithUsage) {
  start();
  title_reply();
  models.enqueue(kMessages, fakes::anthropic_text_stream({"Hi! ", "How can I help?"}, 812, 9));
  StreamResult r = chat("Hello", "plain");

  EXPECT_EQ(r.end, kFinalLine);
  std::vector<Json> answer;
  // The title event is left out because it may arrive anywhere among the answer's events; the rest
  // must match in number and order.
  for (const auto& e : r.events) {
    if (e["type"] != "session_title_updated") answer.push_back(e);
  }
  ASSERT_EQ(answer.size(), 3u) << Json(r.events).dump();
  EXPECT_EQ(answer[0], (Json{{"type", "token"}, {"content", "Hi! "}}));
  EXPECT_EQ(answer[1], (Json{{"type", "token"}, {"content", "How can I help?"}}));
  // The total is the sum of the two counts given to the fake model: 812 + 9 = 821.
  EXPECT_EQ(answer[2], Json::parse(R"({"type":"done","finalResponse":"Hi! How can I help?",)"
                                   R"("tokenUsage":{"inputTokens":812,"outputTokens":9,"totalTokens":821}})"));
}

TEST_F(CoreAgent, DelegationShowsToolRunsButNeverTheSubAgentsText) {
  binance.set_spot_ticker("BTCUSDT", 50000, 1e9, 2.5, 20000);
  start();
  wait_for_markets();
  title_reply();
  // The answers are queued in the order the nested calls use them: the main agent delegates, the
  // sub-agent asks for the ticker, the sub-agent reports, the main agent answers. Changing the
  // order would hand one agent's text to the other.
  models.enqueue(kMessages, anthropic_tool_call("toolu_main", "task",
                                                {{"description", "Get the BTC/USDT price"}, {"subagent_type", "research"}}));
  models.enqueue(kMessages, anthropic_tool_call("toolu_sub", "get_ticker", {{"symbol", "BTC/USDT"}},
                                                "Sub-agent thinking aloud. "));
  models.enqueue(kMessages, fakes::anthropic_text_stream({"Sub-agent final report"}, 50, 5));
  models.enqueue(kMessages, fakes::anthropic_text_stream({"BTC trades at 50,000.00 USDT."}, 300, 12));
  StreamResult r = chat("What is BTC at?", "delegate");

  EXPECT_EQ(r.end, kFinalLine);
  std::vector<std::pair<std::string, std::string>> tools;  // (type, name) in order
  std::map<std::string, std::string> ids;                 // toolCallId -> name at start
  for (const auto& e : r.events) {
    if (e["type"] == "tool_start" || e["type"] == "tool_end") {
      tools.emplace_back(e["type"], e["toolName"]);
      if (e["type"] == "tool_start") {
        ids[e["toolCallId"]] = e["toolName"];
      } else {
        // An id with no earlier tool_start looks up an empty name here, so an unpaired tool_end
        // fails as well.
        EXPECT_EQ(ids[e["toolCallId"]], e["toolName"]) << "tool_end pairs with the tool_start of the same id";
      }
    }
  }
  // The sub-agent's tool run lies wholly inside the "task" run that started it.
  const std::vector<std::pair<std::string, std::string>> expected{
      {"tool_start", "task"}, {"tool_start", "get_ticker"}, {"tool_end", "get_ticker"}, {"tool_end", "task"}};
  EXPECT_EQ(tools, expected);
  EXPECT_EQ(ids.size(), 2u) << "each tool run has its own id";

  auto starts = r.of_type("tool_start");
  ASSERT_EQ(starts.size(), 2u);
  // The "args" member is a string holding JSON, so it is parsed once more; the tool's name and its
  // arguments sit inside.
  Json task_args = Json::parse(starts[0]["args"].get<std::string>());
  EXPECT_EQ(task_args["args"]["subagent_type"], "research");
  EXPECT_EQ(task_args["name"], "task");
  EXPECT_EQ(Json::parse(starts[1]["args"].get<std::string>())["args"]["symbol"], "BTC/USDT");
  // The inner tool ends first, so index 1 is the "task" run and index 0 the ticker. The
  // sub-agent's report reaches the client as the result of "task", not as tokens.
  EXPECT_NE(r.of_type("tool_end")[1]["result"].get<std::string>().find("Sub-agent final report"), std::string::npos);
  // The ticker came from the exchange (the fake Binance) through the tool's body.
  Json ticker = Json::parse(r.of_type("tool_end")[0]["result"].get<std::string>());
  EXPECT_EQ(ticker["success"], true) << ticker;
  EXPECT_EQ(ticker["data"]["last"], 50000.0);

  EXPECT_EQ(r.tokens(), "BTC trades at 50,000.00 USDT.");
  EXPECT_EQ(r.of_type("done").at(0)["finalResponse"], "BTC trades at 50,000.00 USDT.");

  // The second model call was the research sub-agent's, on a conversation of its own.
  std::vector<Json> turn_requests;
  for (const auto& req : models.requests_to(kMessages)) {
    // Title requests go to the same path and can fall anywhere between the others. Without them
    // the index equals the order of the agents' calls.
    if (req.body.find(kTitleRequest) == std::string::npos) turn_requests.push_back(req.json());
  }
  ASSERT_EQ(turn_requests.size(), 4u);
  EXPECT_NE(turn_requests[1].dump().find("You are ZARNO Research Agent"), std::string::npos);
  // The sub-agent's first message lacks the user's own words: it works from the description in the
  // "task" call.
  EXPECT_EQ(turn_requests[1]["messages"][0]["content"].dump().find("What is BTC at?"), std::string::npos);
}

TEST_F(CoreAgent, FirstTurnNamesTheSessionOnce) {
  start();
  // The blanks around the title must be gone from both the event and the stored session name.
  title_reply("  Bitcoin outlook today  ");
  models.enqueue(kMessages, fakes::anthropic_text_stream({"Sure."}, 10, 2));
  // The socket is read directly here, because the loop must be able to go on past the final line
  // to catch a late title.
  LineClient client("127.0.0.1", port);
  client.send(Json{{"jsonrpc", "2.0"}, {"id", 3}, {"method", "agent.chatStream"},
                   {"params", {{"message", "How is bitcoin?"}, {"threadId", "titled"}}}}.dump() + "\n");
  // The title can come before "done" or after the final line.
  std::vector<Json> titles;
  bool final_seen = false;
  // Ends once both the final line and a title have been seen. If either fails to come, the read
  // times out, returns nothing and the checks below fail.
  while (auto line = client.read_line(5000ms)) {
    Json j = Json::parse(*line);
    // A result without a "stream" member counts as still streaming, so just an explicit false
    // marks the final line.
    if (j["result"].value("stream", true) == false) final_seen = true;
    else if (j["result"]["event"]["type"] == "session_title_updated") titles.push_back(j["result"]["event"]);
    if (final_seen && !titles.empty()) break;
  }
  EXPECT_TRUE(final_seen);
  ASSERT_EQ(titles.size(), 1u);
  EXPECT_EQ(titles[0], (Json{{"type", "session_title_updated"}, {"threadId", "titled"}, {"title", "Bitcoin outlook today"}}));
  EXPECT_EQ(session("titled")["name"], "Bitcoin outlook today");

  models.enqueue(kMessages, fakes::anthropic_text_stream({"Again."}, 10, 2));
  StreamResult second = chat("And now?", "titled");
  EXPECT_EQ(second.end, kFinalLine);
  EXPECT_TRUE(second.of_type("session_title_updated").empty());
  int title_requests = 0;
  for (const auto& req : models.requests_to(kMessages)) title_requests += req.body.find(kTitleRequest) != std::string::npos;
  // Counted over both turns: the second one must neither announce a title nor ask the model for
  // one.
  EXPECT_EQ(title_requests, 1);
  // Two questions and two answers give 2, so the count follows the turns, not the single messages.
  EXPECT_EQ(session("titled")["message_count"], 2);
}

TEST_F(CoreAgent, DisconnectCancelsTheTurnAndItStillCounts) {
  start();
  title_reply();
  // The stream is built by hand and has no closing event: after the opening ones it repeats a text
  // delta, so the answer is still under way when the client leaves.
  Reply slow = Reply::stream();
  slow.sse("message_start", {{"type", "message_start"},
                             {"message", {{"id", "m"}, {"type", "message"}, {"role", "assistant"},
                                          {"content", Json::array()}, {"usage", {{"input_tokens", 5}}}}}});
  slow.sse("content_block_start",
           {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
  Json delta{{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "word "}}}};
  slow.slowly("event: content_block_delta\ndata: " + delta.dump() + "\n\n", 300, 20);
  models.enqueue(kMessages, slow);

  {
    LineClient client("127.0.0.1", port);
    client.send(Json{{"jsonrpc", "2.0"}, {"id", 4}, {"method", "agent.chatStream"},
                     {"params", {{"message", "Tell me a long story"}, {"threadId", "gone"}}}}.dump() + "\n");
    // Wait for the first piece of the answer (a title may come first).
    std::optional<std::string> line;
    // Waiting for a token proves that the turn is running before the socket is closed. A timeout
    // leaves the line empty, which ends the loop and trips the assertion.
    while ((line = client.read_line(5000ms)) && Json::parse(*line)["result"]["event"]["type"] != "token") {
    }
    ASSERT_TRUE(line) << "no token arrived";
    client.close();
  }
  // The cancellation is seen from the model's side: the core has to drop its connection there, not
  // merely stop sending to the client.
  EXPECT_TRUE(models.wait_for_disconnect(3000ms)) << "the core went on reading the model's answer";
  Json counted;
  // The count may be stored some time after the disconnect, so it is polled up to 100 times, 20 ms
  // apart. The null it starts with differs from 1, which lets the loop begin.
  for (int i = 0; i < 100 && counted != 1; ++i) {
    counted = session("gone")["message_count"];
    if (counted != 1) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(counted, 1);
}

TEST_F(CoreAgent, ThreadFilesSurviveARestartSharedMemoriesDoNot) {
  start();
  title_reply();
  models.enqueue(kMessages, anthropic_tool_call("w1", "write_file", {{"file_path", "/notes/plan.md"}, {"content", "buy the dip"}}));
  models.enqueue(kMessages, anthropic_tool_call("w2", "write_file", {{"file_path", "/memories/prefs.md"}, {"content", "likes BTC"}}));
  models.enqueue(kMessages, fakes::anthropic_text_stream({"Saved."}, 10, 2));
  ASSERT_EQ(chat("Remember my plan", "files").end, kFinalLine);

  // The second process starts on the same home directory, so what it still knows has to come from
  // disk or from the history sent with the chat.
  stop();
  start();
  models.enqueue(kMessages, anthropic_tool_call("r1", "read_file", {{"file_path", "/notes/plan.md"}}));
  models.enqueue(kMessages, anthropic_tool_call("r2", "read_file", {{"file_path", "/memories/prefs.md"}}));
  models.enqueue(kMessages, fakes::anthropic_text_stream({"Here it is."}, 10, 2));
  // The interface sends the transcript, the new message last.
  const Json history = Json::array({Json{{"role", "user"}, {"content", "Remember my plan"}},
                                    Json{{"role", "assistant"}, {"content", "Saved."}},
                                    Json{{"role", "user"}, {"content", "What was my plan?"}}});
  StreamResult r = chat("What was my plan?", "files", history);
  ASSERT_EQ(r.end, kFinalLine);
  auto ends = r.of_type("tool_end");
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_NE(ends[0]["result"].get<std::string>().find("buy the dip"), std::string::npos) << ends[0];
  // The read of the shared memory still ends with a result, but the text written before the
  // restart must not be in it.
  EXPECT_EQ(ends[1]["result"].get<std::string>().find("likes BTC"), std::string::npos) << ends[1];

  // The restarted core's first model call carries the earlier turn once,
  // from the history, and the new message once.
  const auto requests = models.requests_to(kMessages);
  // The restarted core makes three model calls, two that request tools and one that answers, so
  // its first is third from the end.
  const std::string resumed = requests[requests.size() - 3].json()["messages"].dump();
  EXPECT_EQ(occurrences(resumed, "Remember my plan"), 1) << resumed;
  EXPECT_EQ(occurrences(resumed, "Saved."), 1) << resumed;
  EXPECT_EQ(occurrences(resumed, "What was my plan?"), 1) << resumed;
}

// The estimated tokens of a request's messages (four characters a token,
// rounded up per message), text blocks and tool results included.
std::size_t estimated_tokens(const Json& messages) {
  std::size_t total = 0;
  for (const auto& m : messages) {
    std::string text;
    if (m["content"].is_string()) {
      text = m["content"].get<std::string>();
    } else {
      for (const auto& block : m["content"]) {
        if (block.contains("text")) text += block["text"].get<std::string>();
      }
    }
    // Adding 3 before dividing rounds up: 29 characters give 32 / 4 = 8 tokens, and an empty
    // message gives 0.
    total += (text.size() + 3) / 4;
  }
  return total;
}

TEST_F(CoreAgent, ThirtyTurnsKeepEveryRequestBoundedAcrossARestart) {
  // Small enough to bite early. A question costs 8 tokens and an answer 3, so the full transcript
  // of the fourth turn would already need 3 * 11 + 8 = 41.
  const std::size_t budget = 40;
  const std::map<std::string, std::string> env{{"AGENT_SUMMARY_MODEL", "claude-summary-test"},
                                               {"AGENT_MESSAGE_TOKENS", std::to_string(budget)},
                                               {"AGENT_SUMMARY_RECENT_MESSAGES", "8"}};
  start(env);
  title_reply();
  // The colon right after the number keeps the search for turn 1 from matching inside turn 11.
  auto question = [](int turn) { return "Turn " + std::to_string(turn) + ": how is BTC doing now?"; };
  Json transcript = Json::array();
  std::vector<std::int64_t> checkpoint_bytes;
  // Opens the core's database afresh for each measurement. Over an empty table sum() is NULL, and
  // coalesce turns that into 0 so that stoll gets a number.
  auto checkpoint_table_bytes = [this] {
    sessions::Database db(home + "/.zarno/sessions.db");
    return std::stoll(db.query_text("SELECT coalesce(sum(length(state) + length(metadata)), 0) FROM checkpoints"));
  };
  for (int turn = 0; turn < 30; ++turn) {
    SCOPED_TRACE("turn " + std::to_string(turn));
    // The restart falls in the middle of the summarised turns. Turn 15 still expects "Extend the
    // summary", so the summary so far must have outlived the old process.
    if (turn == 15) {
      stop();
      start(env);
    }
    // The new question goes in before the call and the answer after it, so turn n sends 2n + 1
    // entries; turn 5 sends 11, ten of them from earlier turns.
    transcript.push_back(Json{{"role", "user"}, {"content", question(turn)}, {"timestamp", turn}});
    // Ten entries reach the threshold: from the sixth turn on every turn folds
    // what aged out of the recent window.
    if (turn == 5) {
      // The answer is tied to the instruction's wording, which keeps the summary call and the
      // turn's own call from taking each other's reply. The first summary is created and the later
      // ones extend it. The turn number in the text shows below which summary a request carried.
      models.enqueue_matching(kMessages, "Create a concise summary", anthropic_answer("S" + std::to_string(turn)));
    } else if (turn > 5) {
      models.enqueue_matching(kMessages, "Extend the summary", anthropic_answer("S" + std::to_string(turn)));
    }
    const std::string answer = "Answer " + std::to_string(turn) + ".";
    models.enqueue(kMessages, fakes::anthropic_text_stream({answer}, 10, 2));
    StreamResult r = chat(question(turn), "long", transcript);
    ASSERT_EQ(r.end, kFinalLine) << r.end;
    ASSERT_EQ(r.tokens(), answer);
    transcript.push_back(Json{{"role", "assistant"}, {"content", answer}, {"timestamp", turn}});
    if (turn == 9 || turn == 29) checkpoint_bytes.push_back(checkpoint_table_bytes());
  }
  // Only the thread's newest state is kept, and it holds one run, not the
  // history again: the checkpoint table does not grow with the turns.
  ASSERT_EQ(checkpoint_bytes.size(), 2u);
  // A table that stored the history again would roughly triple between turn 10 and turn 30;
  // staying under double rules that growth out.
  EXPECT_LT(checkpoint_bytes[1], 2 * checkpoint_bytes[0]) << "after 10 turns: " << checkpoint_bytes[0];
  {
    sessions::Database db(home + "/.zarno/sessions.db");
    EXPECT_EQ(db.query_text("SELECT count(*) FROM checkpoints WHERE thread_id = 'long'"), "1");
  }

  std::vector<Json> turns, summaries;
  for (const auto& req : models.requests_to(kMessages)) {
    if (req.body.find(kTitleRequest) != std::string::npos) continue;
    // The two instruction phrases tell summary calls from turns, as both go to the same path.
    const bool summary = req.body.find("Extend the summary") != std::string::npos ||
                         req.body.find("Create a concise summary") != std::string::npos;
    (summary ? summaries : turns).push_back(req.json());
  }
  ASSERT_EQ(turns.size(), 30u);
  // Turns 5 to 29 make one summary each: 25 in total.
  ASSERT_EQ(summaries.size(), 25u);
  for (int turn = 0; turn < 30; ++turn) {
    SCOPED_TRACE("request of turn " + std::to_string(turn));
    const Json& request = turns[turn];
    EXPECT_LE(estimated_tokens(request["messages"]), budget) << request["messages"];
    EXPECT_LE(occurrences(request.dump(), "[Conversation summary so far]"), 1);
    const std::string messages = request["messages"].dump();
    // The question arrives both as the message and as the transcript's last entry, yet the model
    // must see it once.
    EXPECT_EQ(occurrences(messages, question(turn)), 1) << messages;
    ASSERT_EQ(request["messages"].back()["role"], "user");
    EXPECT_NE(request["messages"].back().dump().find(question(turn)), std::string::npos);
    for (int earlier = 0; earlier < turn; ++earlier) {
      EXPECT_LE(occurrences(messages, question(earlier)), 1) << messages;
    }
    if (turn >= 5) {
      // The search runs over dumped JSON, where a newline appears as a backslash and an "n"; hence
      // the doubled backslash.
      EXPECT_NE(request["system"].dump().find("[Conversation summary so far]\\nS" + std::to_string(turn)),
                std::string::npos)
          << "the summary made on this turn is sent with it";
    }
  }
  // Each message reaches the summary model once, and no summary text is
  // folded back into a summary.
  std::string folded;
  for (const auto& s : summaries) {
    const std::string text = s["messages"].dump();
    EXPECT_EQ(text.find("[Conversation summary so far]"), std::string::npos);
    folded += text;
  }
  // The latest questions are still in the recent window when the run ends and may not have been
  // folded yet, so the general bound is "at most once". The first question has long since aged out
  // and must appear exactly once.
  for (int turn = 0; turn < 30; ++turn) EXPECT_LE(occurrences(folded, question(turn)), 1) << turn;
  EXPECT_EQ(occurrences(folded, question(0)), 1);
}

TEST_F(CoreAgent, InvalidToolArgumentsGoBackToTheModelAndTheTurnFinishes) {
  start();
  title_reply();
  // Two kinds of bad argument: a number out of range here, and a value of the wrong type in the
  // next call.
  models.enqueue(kMessages, anthropic_tool_call("r1", "read_file", {{"file_path", "/notes/plan.md"}, {"offset", -1}}));
  models.enqueue(kMessages, anthropic_tool_call("w1", "write_file", {{"file_path", "/notes/plan.md"}, {"content", 42}}));
  models.enqueue(kMessages, fakes::anthropic_text_stream({"Sorry, fixed my call."}, 10, 2));
  StreamResult r = chat("Read my plan", "invalid");

  ASSERT_EQ(r.end, kFinalLine) << r.end;
  EXPECT_EQ(r.of_type("done").at(0)["finalResponse"], "Sorry, fixed my call.");
  std::map<std::string, std::string> open;  // toolCallId -> name, until its end
  std::vector<std::string> results;
  for (const auto& e : r.events) {
    if (e["type"] == "tool_start") open[e["toolCallId"]] = e["toolName"];
    if (e["type"] == "tool_end") {
      // erase returns 1 just for an id that is still open, so an end without a start, or a second
      // end for the same run, fails here.
      EXPECT_EQ(open.erase(e["toolCallId"]), 1u) << e;
      results.push_back(e["result"]);
    }
  }
  EXPECT_TRUE(open.empty()) << "every tool_start has its tool_end";
  ASSERT_EQ(results.size(), 2u);
  // rfind with position 0 can match at the very start alone, which makes this a prefix test: the
  // message must name the tool first and then the offending argument.
  EXPECT_EQ(results[0].rfind("Invalid arguments for tool 'read_file': offset", 0), 0u) << results[0];
  EXPECT_EQ(results[1].rfind("Invalid arguments for tool 'write_file': content", 0), 0u) << results[1];

  // The model read each validation message as its call's result.
  std::vector<Json> turn_requests;
  for (const auto& req : models.requests_to(kMessages)) {
    if (req.body.find(kTitleRequest) == std::string::npos) turn_requests.push_back(req.json());
  }
  ASSERT_EQ(turn_requests.size(), 3u);
  // Dumping the message escapes it the same way as in the request. substr(1, 40) then skips the
  // opening quote and compares the first 40 characters. Request 1 carries the result of the call
  // made in answer 0.
  EXPECT_NE(turn_requests[1]["messages"].back().dump().find(Json(results[0]).dump().substr(1, 40)), std::string::npos)
      << turn_requests[1]["messages"].back();
  EXPECT_NE(turn_requests[2]["messages"].back().dump().find(Json(results[1]).dump().substr(1, 40)), std::string::npos)
      << turn_requests[2]["messages"].back();
}

TEST_F(CoreAgent, ReachingTheThresholdSendsTheSummaryInstruction) {
  start({{"AGENT_SUMMARY_MODEL", "claude-summary-test"}, {"AGENT_SUMMARY_MAX_TOKENS", "128"}});
  title_reply();
  models.enqueue_matching(kMessages, "Create a concise summary", anthropic_answer("User asked about BTC twice."));
  models.enqueue(kMessages, fakes::anthropic_text_stream({"Noted."}, 10, 2));
  Json history = Json::array();
  // Ten earlier entries, m0 to m9, with even numbers from the user and odd ones from the
  // assistant, are enough to trigger a summary when m10 arrives.
  for (int i = 0; i < 10; ++i) {
    history.push_back({{"role", i % 2 ? "assistant" : "user"}, {"content", "m" + std::to_string(i)}, {"timestamp", i}});
  }
  StreamResult r = chat("m10", "summary", history);
  ASSERT_EQ(r.end, kFinalLine);

  std::optional<Json> summary_request, turn_request;
  for (const auto& req : models.requests_to(kMessages)) {
    if (req.body.find("Create a concise summary") != std::string::npos) summary_request = req.json();
    else if (req.body.find(kTitleRequest) == std::string::npos) turn_request = req.json();
  }
  ASSERT_TRUE(summary_request);
  // The model and the token limit come from the variables passed to start(); the temperature
  // checked below is not set there and so is the core's own choice.
  EXPECT_EQ((*summary_request)["model"], "claude-summary-test");
  EXPECT_EQ((*summary_request)["max_tokens"], 128);
  EXPECT_EQ((*summary_request)["temperature"], 0.2);
  EXPECT_NE((*summary_request)["system"].dump().find("Create a concise summary of the conversation below (max 200 words). "
                                                     "Focus on: decisions made, trades executed, tokens discussed, "
                                                     "user preferences, and any open questions."),
            std::string::npos)
      << (*summary_request)["system"];
  // The conversation reaches the summary model as one text with a speaker label on each line, not
  // as separate chat messages.
  EXPECT_NE((*summary_request)["messages"].dump().find("User: m0\\nAssistant: m1\\nUser: m2\\nAssistant: m3"),
            std::string::npos)
      << (*summary_request)["messages"];
  ASSERT_TRUE(turn_request);
  // The turn's own request must already hold the new summary, so the summary call has to finish
  // before the turn is sent.
  EXPECT_NE(turn_request->dump().find("[Conversation summary so far]\\nUser asked about BTC twice."), std::string::npos);
}

TEST_F(CoreAgent, SwitchToAProviderWithoutKeyFailsAndChangesNothing) {
  start();
  // The raw text is kept so that a rewrite with the same meaning but other formatting would show
  // up too.
  const std::string settings_before = read_file(home + "/.zarno/settings.json");
  Json answer = call("agent.switchProvider", {{"provider", "openai"}, {"model", "gpt-4o"}});
  EXPECT_EQ(answer["error"]["code"], -32000);
  EXPECT_EQ(answer["error"]["message"], "Error: No API key found for OpenAI. Set OPENAI_API_KEY or use agent.setApiKey");
  EXPECT_EQ(call("agent.getConfig")["result"]["provider"], "anthropic");

  title_reply();
  models.enqueue(kMessages, fakes::anthropic_text_stream({"Still here."}, 10, 2));
  StreamResult r = chat("ping", "switch");
  EXPECT_EQ(r.end, kFinalLine);
  EXPECT_EQ(r.tokens(), "Still here.");

  // The failed choice is not stored: the next start comes up on the working
  // provider instead of failing for want of a key nobody can set then.
  EXPECT_EQ(read_file(home + "/.zarno/settings.json"), settings_before);
  stop();
  // Run as a local child process, so that the test can watch the connection come up, send the
  // signal itself and read the exit code.
  ChildProcess restarted(core_options());
  ASSERT_TRUE(wait_for_port("127.0.0.1", port, 5000ms));
  Json status;
  // Polls until the core is connected or reports an initialisation error, for about five seconds
  // at most (250 rounds of 20 ms). Stopping on the error as well makes a failed start show its
  // reason at once instead of waiting out the loop.
  for (int i = 0; i < 250 && !(status = call("agent.status")["result"])["connected"].get<bool>() &&
                  status["init_error"].is_null();
       ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status["connected"], true) << status.dump();
  EXPECT_EQ(status["provider"], "anthropic");
  EXPECT_TRUE(status["init_error"].is_null());
  restarted.signal(SIGINT);
  // An interrupt counts as a normal end: the process has to exit by itself with code 0.
  EXPECT_EQ(restarted.wait(5000ms), std::optional<int>(0));
}

TEST_F(CoreAgent, KeySetThroughTheProtocolAllowsTheSwitch) {
  start();
  // Asks the core again on each call, so the two comparisons show the state before and after the
  // key is set. Comparing whole maps also catches a change to another provider's flag.
  auto has_key = [this] {
    std::map<std::string, bool> out;
    const Json answer = call("agent.listProviders");
    for (const auto& p : answer["result"]["providers"]) out[p["name"]] = p["has_api_key"];
    return out;
  };
  EXPECT_EQ(has_key(), (std::map<std::string, bool>{{"anthropic", true}, {"openai", false}, {"openrouter", false}}));
  EXPECT_EQ(call("agent.setApiKey", {{"provider", "openai"}, {"api_key", "sk-openai-test"}})["result"],
            (Json{{"success", true}, {"provider", "openai"}}));
  EXPECT_EQ(has_key(), (std::map<std::string, bool>{{"anthropic", true}, {"openai", true}, {"openrouter", false}}));
  Json answer = call("agent.switchProvider", {{"provider", "openai"}, {"model", "gpt-4o-mini"}});
  EXPECT_EQ(answer["result"], (Json{{"success", true}, {"provider", "openai"}, {"model", "gpt-4o-mini"}}));
  Json config = call("agent.getConfig")["result"];
  EXPECT_EQ(config["provider"], "openai");
  EXPECT_EQ(config["model"], "gpt-4o-mini");
  // The configuration and the status are checked separately: the first shows the stored choice,
  // the second what the running agent reports, including that it still has tools.
  Json status = call("agent.status")["result"];
  EXPECT_EQ(status["provider"], "openai");
  EXPECT_EQ(status["model"], "gpt-4o-mini");
  EXPECT_GT(status["tools_count"].get<int>(), 0);
  Json settings = Json::parse(read_file(home + "/.zarno/settings.json"));
  EXPECT_EQ(settings["agent"]["openai_api_key"], "sk-openai-test");
  // No temperature was chosen in this test, so the switch must not write one into the file.
  EXPECT_FALSE(settings["agent"].contains("temperature"));
}

}  // namespace
}  // namespace zarno::testing
