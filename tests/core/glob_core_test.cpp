// Glob patterns that used to freeze the core, sent the way a model reaches
// them: tool calls of a scripted model turn. The turn ends promptly, and
// agent.status on another connection keeps answering while it runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/core_fixture.hpp"

namespace zarno::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string repeated(std::string_view unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

TEST_F(CoreAgent, HostileGlobPatternsNeitherFreezeTheCoreNorExpand) {
  start();
  const std::string name = std::string(44, 'a');           // no "b": the worst case for backtracking
  const std::string named_b = std::string(43, 'a') + "b";  // the one the pattern finds
  const std::string stars = repeated("*a", 10) + "*b";
  const std::string braces = repeated("{a,b}", 22);        // 2^22 patterns if expanded

  title_reply();
  models.enqueue(kMessages, anthropic_tool_call("w1", "write_file", {{"file_path", "/" + name}, {"content", "x"}}));
  models.enqueue(kMessages, anthropic_tool_call("w2", "write_file", {{"file_path", "/" + named_b}, {"content", "x"}}));
  models.enqueue(kMessages, anthropic_tool_call("g1", "glob", {{"pattern", stars}}));
  models.enqueue(kMessages, anthropic_tool_call("g2", "glob", {{"pattern", braces}}));
  models.enqueue(kMessages, anthropic_tool_call("g3", "grep", {{"pattern", "x"}, {"glob", braces}}));
  models.enqueue(kMessages, fakes::anthropic_text_stream({"Done."}, 10, 2));

  // Another client asks for the status over and over while the turn runs.
  std::atomic<bool> turn_over{false};
  std::atomic<long long> slowest_ms{0};
  int asked = 0;
  std::thread prober([&] {
    while (!turn_over) {
      const auto sent = Clock::now();
      const Json status = call("agent.status");
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
      EXPECT_TRUE(status.contains("result")) << status;
      slowest_ms = std::max<long long>(slowest_ms, took);
      ++asked;
      std::this_thread::sleep_for(20ms);
    }
  });
  const auto began = Clock::now();
  StreamResult turn = chat("Find my files", "globs");
  const auto turn_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
  turn_over = true;
  prober.join();

  ASSERT_EQ(turn.end["result"]["done"], true) << turn.end;
  const auto ends = turn.of_type("tool_end");
  ASSERT_EQ(ends.size(), 5u);
  EXPECT_EQ(ends[2]["result"], "/" + named_b);
  for (int i : {3, 4})
    EXPECT_NE(ends[i]["result"].get<std::string>().find("make more than 64 alternatives"), std::string::npos) << ends[i];
  // Bounds far above a working matcher's milliseconds and far below the
  // tens of seconds the backtracking one took.
  EXPECT_LT(turn_ms, 10000);
  EXPECT_GT(asked, 0);
  EXPECT_LT(slowest_ms, 2000);
}

}  // namespace
}  // namespace zarno::testing
