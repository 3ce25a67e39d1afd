// Patterns that used to freeze the core (glob matching, brace expansion, a
// long literal searched in a long run of one character by grep and
// edit_file), sent the way a model reaches them: tool calls of a scripted
// model turn. The turn ends promptly, and agent.status on another connection
// keeps answering while it runs.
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

// One chat turn while another client asks for the status over and over.
struct ProbedTurn {
  StreamResult turn;
  long long turn_ms = 0;
  long long slowest_status_ms = 0;
  int statuses = 0;
};

class HostilePatterns : public CoreAgent {
 protected:
  ProbedTurn probed_chat(const std::string& message, const std::string& thread) {
    ProbedTurn out;
    std::atomic<bool> turn_over{false};
    std::atomic<long long> slowest{0};
    std::atomic<int> asked{0};
    std::thread prober([&] {
      while (!turn_over) {
        const auto sent = Clock::now();
        const Json status = call("agent.status");
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
        EXPECT_TRUE(status.contains("result")) << status;
        slowest = std::max<long long>(slowest, took);
        ++asked;
        std::this_thread::sleep_for(20ms);
      }
    });
    const auto began = Clock::now();
    out.turn = chat(message, thread);
    out.turn_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
    turn_over = true;
    prober.join();
    out.slowest_status_ms = slowest;
    out.statuses = asked;
    return out;
  }

  // Bounds far above a working search's milliseconds and far below the tens
  // of seconds the old matching took.
  static void expect_responsive(const ProbedTurn& p) {
    EXPECT_LT(p.turn_ms, 10000);
    EXPECT_GT(p.statuses, 0);
    EXPECT_LT(p.slowest_status_ms, 2000);
  }
};

TEST_F(HostilePatterns, GlobPatternsNeitherFreezeTheCoreNorExpand) {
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
  const ProbedTurn p = probed_chat("Find my files", "globs");

  ASSERT_EQ(p.turn.end["result"]["done"], true) << p.turn.end;
  const auto ends = p.turn.of_type("tool_end");
  ASSERT_EQ(ends.size(), 5u);
  EXPECT_EQ(ends[2]["result"], "/" + named_b);
  for (int i : {3, 4})
    EXPECT_NE(ends[i]["result"].get<std::string>().find("make more than 64 alternatives"), std::string::npos) << ends[i];
  expect_responsive(p);
}

TEST_F(HostilePatterns, ALongLiteralInALongRunOfOneCharacterIsFoundInLinearTime) {
  start();
  // 2 MiB of "a" on one line (made by the edit, so it never travels through
  // the model's history) and a 128 KiB needle that fails only at its last
  // byte: a search that compares the needle again at every position spends
  // seconds on each of them.
  const std::string needle = std::string(1 << 17, 'a') + "b";
  const std::string present = std::string(1 << 17, 'a');

  title_reply();
  models.enqueue(kMessages, anthropic_tool_call("w1", "write_file",
                                                {{"file_path", "/run.txt"}, {"content", std::string(2048, 'a')}}));
  models.enqueue(kMessages, anthropic_tool_call("w2", "edit_file",
                                                {{"file_path", "/run.txt"}, {"old_string", "a"},
                                                 {"new_string", std::string(1024, 'a')}, {"replace_all", true}}));
  models.enqueue(kMessages, anthropic_tool_call("s1", "grep", {{"pattern", needle}, {"output_mode", "count"}}));
  models.enqueue(kMessages, anthropic_tool_call("s2", "grep", {{"pattern", present}, {"output_mode", "count"}}));
  models.enqueue(kMessages, anthropic_tool_call("e1", "edit_file",
                                                {{"file_path", "/run.txt"}, {"old_string", needle}, {"new_string", "x"}}));
  models.enqueue(kMessages, anthropic_tool_call("e2", "edit_file",
                                                {{"file_path", "/run.txt"}, {"old_string", present},
                                                 {"new_string", "b"}, {"replace_all", true}}));
  models.enqueue(kMessages, fakes::anthropic_text_stream({"Done."}, 10, 2));
  const ProbedTurn p = probed_chat("Search the run", "literals");

  ASSERT_EQ(p.turn.end["result"]["done"], true) << p.turn.end;
  const auto ends = p.turn.of_type("tool_end");
  ASSERT_EQ(ends.size(), 6u);
  EXPECT_EQ(ends[1]["result"], "Replaced 2048 occurrences in /run.txt");
  EXPECT_EQ(ends[2]["result"].get<std::string>().substr(0, 16), "No matches found");
  EXPECT_EQ(ends[3]["result"], "/run.txt: 1");
  EXPECT_EQ(ends[4]["result"].get<std::string>().substr(0, 29), "Error: String not found in fi");
  EXPECT_EQ(ends[5]["result"], "Replaced 16 occurrences in /run.txt");
  expect_responsive(p);
}

}  // namespace
}  // namespace zarno::testing
