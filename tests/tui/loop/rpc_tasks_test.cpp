// Saves over a real connection to a scripted server.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <sstream>

#include "common/json.hpp"
#include "stream_server.hpp"
#include "support/async_run.hpp"
#include "tui/loop/rpc_tasks.hpp"

namespace zarno::tui::loop {
namespace {

using testing::StreamServer;

SaveRequest save(std::uint64_t revision, std::chrono::milliseconds limit = kSaveLimit) {
  wire::ChatMessageData m;
  m.content = "hello";
  m.timestamp = 9;
  return SaveRequest{"A", {m}, revision, limit};
}

TEST(Save, SendsThreadMessagesAndRevision) {
  StreamServer server([](int, const std::string& line) {
    auto id = Json::parse(line)["id"].dump();
    return std::vector<std::string>{R"({"jsonrpc":"2.0","id":)" + id +
                                    R"(,"result":{"success":true,"savedRevision":1,"ignoredAsStale":false}})" "\n"};
  });
  boost::asio::io_context io;
  std::ostringstream errors;
  zarno::testing::run_task(io, run_save(server.address(), save(4), &errors));
  zarno::testing::run_task(io, run_save(server.address(), save(5), &errors));
  EXPECT_EQ(errors.str(), "");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0],
            R"({"id":1,"jsonrpc":"2.0","method":"agent.saveChatHistory","params":{"messages":[{"content":"hello",)"
            R"("role":"user","timestamp":9}],"revision":4,"thread_id":"A"}})");
  EXPECT_EQ(Json::parse(requests[1])["params"]["revision"], 5);
}

TEST(Save, FailureAndTimeOutAreOneLineOnTheErrorStream) {
  struct Case {
    const char* what;
    std::vector<std::string> answer;
    std::chrono::milliseconds limit;
    std::string line;
  };
  const Case cases[] = {
      {"error answer",
       {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"Error: disk full"}})" "\n"},
       kSaveLimit,
       "save_chat_history failed thread=A revision=3 error=Error: disk full\n"},
      {"no answer within the limit", {testing::kHold}, std::chrono::milliseconds(20),
       "save_chat_history timed out thread=A revision=3\n"},
  };
  for (const auto& c : cases) {
    StreamServer server([&](int, const std::string&) { return c.answer; }, /*keep_open=*/true);
    boost::asio::io_context io;
    std::ostringstream errors;
    zarno::testing::run_task(io, run_save(server.address(), save(3, c.limit), &errors));
    EXPECT_EQ(errors.str(), c.line) << c.what;
    server.release();
  }
}

}  // namespace
}  // namespace zarno::tui::loop
