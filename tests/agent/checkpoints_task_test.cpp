/*
 * Checks that a thread's state survives being saved to a database and loaded again, and that work
 * is delegated to a named sub-agent through a tool. The checkpoint tests pass a ThreadState
 * through ThreadCheckpoints to a CheckpointStore on a database file, then load it and compare. The
 * delegation tests give make_task_tool a callback in place of a real sub-agent, so they can see
 * what it receives and whether it is reached. Tool bodies are coroutines, which run() drives to
 * their end before a test looks at the outcome.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>

#include "agent/memory/file_memory.hpp"
#include "agent/memory/thread_checkpoints.hpp"
#include "agent/task_tool.hpp"
#include "common/error.hpp"

namespace zarno::agent {
namespace {

// Named after the running test and emptied first, so a database from an earlier run cannot leak
// in. Call it once per test, since a second call deletes what the first directory holds.
std::filesystem::path fresh_dir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  auto dir = std::filesystem::path(::testing::TempDir()) / ("zarno-agent-" + std::string(info->name()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

TEST(ThreadCheckpoints, StateSurvivesReopeningTheDatabaseAndNewestWins) {
  const auto db = (fresh_dir() / "sessions.db").string();
  MemoryStore shared;
  ManualClock clock(7);
  {
    // This store is destroyed at the end of the inner scope, before the same file is opened again.
    sessions::CheckpointStore store(db);
    ThreadCheckpoints checkpoints(store);
    ThreadState s;
    HybridFileMemory files(shared, s, clock);
    files.write("/report.md", "draft");
    // Paths under /memories/ go to the shared MemoryStore and not into s, so the save below does
    // not carry this file.
    files.write("/memories/shared.md", "process only");
    s.messages.push_back(Json{{"role", "user"}, {"content", "first"}});
    checkpoints.save("t1", s);
    s.messages.push_back(Json{{"role", "assistant"}, {"content", "second"}});
    s.todos.push_back(Todo{"report", "pending"});
    checkpoints.save("t1", s, Json{{"step", 2}});
  }
  sessions::CheckpointStore reopened(db);
  ThreadCheckpoints checkpoints(reopened);
  ThreadState loaded = checkpoints.load("t1");
  EXPECT_EQ(loaded.messages.size(), 2u);
  ASSERT_EQ(loaded.todos.size(), 1u);
  // An empty MemoryStore plays the restarted process: the thread's own file comes back with the
  // loaded state, the shared one is gone.
  MemoryStore new_process;
  HybridFileMemory files(new_process, loaded, clock);
  EXPECT_EQ(files.read("/report.md"), "     1\tdraft");
  EXPECT_EQ(files.read("/memories/shared.md"), "Error: File '/memories/shared.md' not found");
  EXPECT_TRUE(checkpoints.load("other-thread").messages.empty());
}

TEST(ThreadCheckpoints, InvalidUtf8InFilesDoesNotStopTheSave) {
  const auto db = (fresh_dir() / "sessions.db").string();
  sessions::CheckpointStore store(db);
  ThreadCheckpoints checkpoints(store);
  ThreadState s;
  // Neither 0xff nor 0xfe can occur in UTF-8. Each comes back as its own U+FFFD (EF BF BD), with
  // the text around them kept.
  s.files["/large_tool_results/c1"] = FileData{"bytes \xff\xfe end", 1, 1};
  EXPECT_NO_THROW(checkpoints.save("t", s));
  EXPECT_EQ(checkpoints.load("t").files.at("/large_tool_results/c1").content, "bytes \xEF\xBF\xBD\xEF\xBF\xBD end");
}

TEST(ThreadCheckpoints, MalformedStoredStateNamesTheThread) {
  const auto db = (fresh_dir() / "sessions.db").string();
  sessions::CheckpointStore store(db);
  store.put("t9", Json{{"messages", "not a list"}});
  ThreadCheckpoints checkpoints(store);
  try {
    checkpoints.load("t9");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Checkpoint of thread t9 cannot be read");
    ASSERT_FALSE(e.causes().empty());
  }
}

// io.run() returns once the coroutine has finished, so get() does not block. get() also rethrows
// what the coroutine threw, which the EXPECT_THROW checks rely on.
std::string run(const tools::Tool& tool, const Json& args, tools::ToolContext& ctx) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, tools::run_tool(tool, args, ctx), boost::asio::use_future);
  io.run();
  return future.get();
}

std::vector<SubAgentDefinition> three() {
  return {{"research", "R", "prompt r", {}}, {"portfolio", "P", "prompt p", {}}, {"trading", "T", "prompt t", {}}};
}

TEST(TaskTool, RunsTheNamedSubAgentWithOnlyTheDescription) {
  std::vector<std::pair<std::string, std::string>> calls;
  auto tool = make_task_tool(three(), [&](const SubAgentDefinition& s, std::string description,
                                          RunContext&) -> boost::asio::awaitable<std::string> {
    calls.emplace_back(s.name, description);
    co_return "final answer of " + s.name;
  });
  RunContext ctx;
  EXPECT_EQ(run(*tool, {{"description", "BTC price?"}, {"subagent_type", "research"}}, ctx), "final answer of research");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::pair<std::string, std::string>{"research", "BTC price?"}));
  // The model reads every sub-agent's name and description in the declaration.
  for (const auto& s : three()) EXPECT_NE(tool->description.find("- " + s.name + ": " + s.description), std::string::npos);
}

TEST(TaskTool, UnknownSubAgentFailsTheCallNamingTheAllowedOnes) {
  int calls = 0;
  auto tool = make_task_tool(three(), [&](const SubAgentDefinition&, std::string, RunContext&) -> boost::asio::awaitable<std::string> {
    ++calls;
    co_return std::string();
  });
  RunContext ctx;
  // An unknown name comes back as an answer text, while a missing description throws before the
  // callback can run.
  EXPECT_EQ(run(*tool, {{"description", "x"}, {"subagent_type", "general-purpose"}}, ctx),
            "Error: Unknown sub-agent 'general-purpose'. Allowed sub-agents: research, portfolio, trading");
  EXPECT_EQ(calls, 0);
  EXPECT_THROW(run(*tool, {{"subagent_type", "research"}}, ctx), tools::ArgumentError);
}

TEST(TaskTool, ASubAgentFailureEndsTheDelegation) {
  auto tool = make_task_tool(three(), [](const SubAgentDefinition&, std::string, RunContext&) -> boost::asio::awaitable<std::string> {
    throw Error("Invalid arguments for tool 'get_ticker': symbol: required");
    // Never reached, but the co_return makes this lambda a coroutine. Without it the throw would
    // happen in the plain call, before there is an awaitable.
    co_return std::string();
  });
  RunContext ctx;
  EXPECT_THROW(run(*tool, {{"description", "x"}, {"subagent_type", "trading"}}, ctx), Error);
}

}  // namespace
}  // namespace zarno::agent
