// Saves over a real connection to a scripted server.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <map>
#include <sstream>

#include "common/json.hpp"
#include "stream_server.hpp"
#include "support/async_run.hpp"
#include "tui/loop/rpc_tasks.hpp"

namespace zarno::tui::loop {
namespace {

using testing::StreamServer;

// Builds a save of one message for thread "A". The role is left at its default, which the request
// text expected in the first test shows as "user". Tests vary only the revision and the time
// limit.
SaveRequest save(std::uint64_t revision, std::chrono::milliseconds limit = kSaveLimit) {
  wire::ChatMessageData m;
  m.content = "hello";
  m.timestamp = 9;
  return SaveRequest{"A", {m}, revision, limit};
}

TEST(Save, SendsThreadMessagesAndRevision) {
  // The script copies the request's id into its answer, so the same script can serve both saves.
  StreamServer server([](int, const std::string& line) {
    auto id = Json::parse(line)["id"].dump();
    return std::vector<std::string>{R"({"jsonrpc":"2.0","id":)" + id +
                                    R"(,"result":{"success":true,"savedRevision":1,"ignoredAsStale":false}})" "\n"};
  });
  boost::asio::io_context io;
  std::ostringstream errors;
  // Each save is run to its end before the next starts, so the requests are recorded in a known
  // order. Only the first answer is kept; the second save is there for its request.
  auto first = zarno::testing::run_task(io, run_save(server.address(), save(4), &errors));
  zarno::testing::run_task(io, run_save(server.address(), save(5), &errors));
  EXPECT_EQ(errors.str(), "");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->saved_revision, 1u);
  EXPECT_FALSE(first->ignored_as_stale);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The whole line is compared, so key order counts as well as content: the expected text has its
  // keys sorted at each level.
  EXPECT_EQ(requests[0],
            R"({"id":1,"jsonrpc":"2.0","method":"agent.saveChatHistory","params":{"messages":[{"content":"hello",)"
            R"("role":"user","timestamp":9}],"revision":4,"thread_id":"A"}})");
  EXPECT_EQ(Json::parse(requests[1])["params"]["revision"], 5);
}

TEST(Save, FailureAndTimeOutAreOneLineOnTheErrorStream) {
  // `line` is everything the error stream must hold, final newline included, so a second line or a
  // missing one fails the case.
  struct Case {
    const char* what;
    std::vector<std::string> answer;
    std::chrono::milliseconds limit;
    std::string line;
  };
  // In the second case the JSON escapes decode to an escape character and a newline inside the
  // message. Each becomes one space: "bad", space, "[2Jthing", space, then the newline that ends
  // the report. The fixed id 1 fits because every case makes a fresh save, whose first request has
  // id 1.
  const Case cases[] = {
      {"error answer",
       {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"Error: disk full"}})" "\n"},
       kSaveLimit,
       "save_chat_history failed thread=A revision=3 error=Error: disk full\n"},
      {"control characters of the error do not reach the terminal",
       {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"bad\u001b[2Jthing\n"}})" "\n"},
       kSaveLimit,
       "save_chat_history failed thread=A revision=3 error=bad [2Jthing \n"},
      {"no answer within the limit", {testing::kHold}, std::chrono::milliseconds(20),
       "save_chat_history timed out thread=A revision=3\n"},
  };
  for (const auto& c : cases) {
    StreamServer server([&](int, const std::string&) { return c.answer; }, /*keep_open=*/true);
    boost::asio::io_context io;
    std::ostringstream errors;
    auto answer = zarno::testing::run_task(io, run_save(server.address(), save(3, c.limit), &errors));
    EXPECT_EQ(errors.str(), c.line) << c.what;
    // A failed save gives an empty optional rather than throwing, so the error stream is where the
    // reason can be read.
    EXPECT_FALSE(answer) << c.what;
    server.release();
  }
}

}  // namespace
}  // namespace zarno::tui::loop

namespace zarno::tui::loop {
namespace {

namespace asio = boost::asio;

// Answers each request line by its method from a table (the id is copied).
StreamServer::Script by_method(std::map<std::string, std::string> results) {
  // The table is moved into the closure because the script is called long after this function
  // returned. Each value is a fragment with its own "result" or "error" key, spliced in after the
  // id. A method missing from the table gets a "Method not found" error, which tests use to make a
  // call fail.
  return [results = std::move(results)](int, const std::string& line) {
    Json request = Json::parse(line);
    auto it = results.find(request["method"].get<std::string>());
    std::string body = it == results.end() ? R"("error":{"code":-32601,"message":"Method not found"})" : it->second;
    return std::vector<std::string>{R"({"jsonrpc":"2.0","id":)" + request["id"].dump() + "," + body + "}\n"};
  };
}

// Member order matters: `actions` is built from `io`, and `services` comes last so that it is
// destroyed before the stream and the context it was given.
struct Services {
  asio::io_context io;
  std::shared_ptr<ActionChannel> actions = std::make_shared<ActionChannel>(io, 16);
  std::ostringstream errors;
  LoopServices services;
  explicit Services(const std::string& address) {
    services = rpc_services(io.get_executor(), address, StreamSender{std::make_shared<StreamChannel>(io, 64), nullptr},
                            ActionSender{actions, nullptr}, std::make_shared<SaveTracker>(io.get_executor()), errors);
  }
  // Runs the context one handler at a time and looks in the channel after each, stopping at the
  // first result. When the context runs out of work with nothing received, it throws, so a lost
  // result fails the test instead of hanging it.
  ActionResult next_action() {
    std::optional<ActionResult> got;
    while (!got && io.run_one()) actions->try_receive([&](boost::system::error_code, ActionResult r) { got = r; });
    if (!got) throw std::runtime_error("no action result");
    return *got;
  }
};

// The core's answer to a save, stale or not, comes back to the loop as an
// action result naming the save it answers.
TEST(ActionTasks, ASaveReportsTheCoresAnswer) {
  StreamServer server(by_method(
      {{"agent.saveChatHistory", R"("result":{"success":true,"savedRevision":12,"ignoredAsStale":true})"}}));
  Services s(server.address());
  s.services.start_save(save(3, kQuitBackgroundSaveLimit));
  ActionResult result = s.next_action();
  auto* saved = std::get_if<SaveAnswered>(&result);
  ASSERT_NE(saved, nullptr);
  EXPECT_EQ(saved->thread, "A");
  // The revision comes from the request (3) and the saved revision from the answer (12); different
  // numbers show that the two are not mixed up.
  EXPECT_EQ(saved->revision, 3u);
  EXPECT_EQ(saved->limit, kQuitBackgroundSaveLimit);
  EXPECT_TRUE(saved->answer.ignored_as_stale);
  EXPECT_EQ(saved->answer.saved_revision, 12u);
  EXPECT_EQ(s.errors.str(), "") << "a stale answer is not a failure";
}

TEST(ActionTasks, ProviderSwitchAndKeySaveReportTheirOutcome) {
  const std::string providers = R"("result":{"providers":[{"name":"openai","display_name":"OpenAI","models":["m1"],"has_api_key":true}]})";
  // `answers` is the table for by_method. Leaving out agent.listProviders makes only the list
  // fail: the change still counts as a success with no error, just without a list.
  struct Case {
    const char* what;
    std::map<std::string, std::string> answers;
    bool key_save;
    bool success;
    std::optional<std::string> error;
    bool has_list;
  };
  const Case cases[] = {
      {"switched, with the new list",
       {{"agent.switchProvider", R"("result":{"success":true,"provider":"openai","model":"m1"})"},
        {"agent.listProviders", providers}},
       false, true, std::nullopt, true},
      {"switched, list failed",
       {{"agent.switchProvider", R"("result":{"success":true,"provider":"openai","model":"m1"})"}},
       false, true, std::nullopt, false},
      {"refused by the core",
       {{"agent.switchProvider", R"("result":{"success":false,"provider":"openai","model":"m1","error":"no key"})"}},
       false, false, "no key", false},
      {"call failed", {}, false, false, "Method not found", false},
      {"key saved", {{"agent.setApiKey", R"("result":{"success":true,"provider":"openai"})"}, {"agent.listProviders", providers}},
       true, true, std::nullopt, true},
      {"key refused without a reason", {{"agent.setApiKey", R"("result":{"success":false,"provider":"openai"})"}}, true,
       false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StreamServer server(by_method(c.answers));
    Services s(server.address());
    if (c.key_save)
      s.services.start_api_key_save("openai", "sk-1");
    else
      s.services.start_provider_switch("openai", "m1");
    // The change and the list that follows it are two calls, but they arrive as one action result.
    ActionResult result = s.next_action();
    if (c.key_save) {
      // std::get throws when the result is of another kind, which fails the test.
      auto& r = std::get<ApiKeySet>(result);
      EXPECT_EQ(r.success, c.success);
      EXPECT_EQ(r.error, c.error);
      EXPECT_EQ(r.providers.has_value(), c.has_list);
      EXPECT_EQ(r.provider, "openai");
    } else {
      auto& r = std::get<ProviderSwitched>(result);
      EXPECT_EQ(r.success, c.success);
      EXPECT_EQ(r.error, c.error);
      EXPECT_EQ(r.providers.has_value(), c.has_list);
      EXPECT_EQ(r.model, "m1");
    }
  }
}

// These two calls hand their value or exception straight to the caller, not through the action
// channel. The creation answer holds a complete session, yet success is false, and that alone must
// make the call throw.
TEST(InlineCalls, SessionCreationAndHistoryLoading) {
  StreamServer server(by_method({
      {"agent.createSession", R"("result":{"success":false,"session":{"thread_id":"T","name":"n","created_at":1,"message_count":0}})"},
      {"agent.getChatHistory", R"("result":{"success":true,"messages":[{"role":"user","content":"hi","timestamp":3}]})"},
  }));
  Services s(server.address());
  EXPECT_EQ(zarno::testing::failure_of(s.io, s.services.create_session()),
            "Error: agent.createSession did not succeed");
  auto history = zarno::testing::run_task(s.io, s.services.load_history("T"));
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].content, "hi");
  auto requests = server.requests();
  // The three are the session creation, the switch and the history. The switch is not in the
  // table, so it is answered with an error, and the history is still loaded.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(Json::parse(requests[1])["method"], "agent.switchSession") << "the core's current session follows first";
  EXPECT_EQ(Json::parse(requests[2])["params"]["thread_id"], "T");
}

}  // namespace
}  // namespace zarno::tui::loop
