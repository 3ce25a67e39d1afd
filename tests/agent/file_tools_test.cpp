#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/memory/file_tools.hpp"
#include "agent/run_context.hpp"
#include "common/error.hpp"

namespace zarno::agent {
namespace {

// Throws for a name that is not in the set, so a misspelt tool fails the test instead of
// dereferencing null. Errors thrown by the tool come out of future.get().
std::string run(const tools::ToolSet& set, const std::string& name, const Json& args, tools::ToolContext& ctx) {
  auto tool = tools::find_tool(set, name);
  if (!tool) throw Error("no tool " + name);
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, tools::run_tool(*tool, args, ctx), boost::asio::use_future);
  io.run();
  return future.get();
}

class FileTools : public ::testing::Test {
 protected:
  // The context holds pointers to members of this same fixture, so it is valid only as long as the
  // fixture lives. Each test gets a new fixture and starts with empty stores.
  FileTools() {
    set = file_tools();
    set.push_back(write_todos_tool());
    ctx.state = &state;
    ctx.shared = &shared;
    ctx.clock = &clock;
  }
  tools::ToolSet set;
  MemoryStore shared;
  ThreadState state;
  ManualClock clock{5};
  RunContext ctx;
};

TEST_F(FileTools, WriteReadEditThroughTheToolInterface) {
  EXPECT_EQ(run(set, "write_file", {{"file_path", "/memories/u.md"}, {"content", "risk: low\nasset: BTC"}}, ctx),
            "Created file /memories/u.md");
  EXPECT_EQ(run(set, "edit_file", {{"file_path", "/memories/u.md"}, {"old_string", "low"}, {"new_string", "high"}}, ctx),
            "Replaced 1 occurrence in /memories/u.md");
  EXPECT_EQ(run(set, "read_file", {{"file_path", "/memories/u.md"}, {"offset", 1}, {"limit", 1}}, ctx),
            "     2\tasset: BTC");
  EXPECT_EQ(run(set, "ls", Json::object(), ctx), "/memories/");
  EXPECT_EQ(run(set, "glob", {{"pattern", "**/*.md"}}, ctx), "/memories/u.md");
  EXPECT_EQ(run(set, "grep", {{"pattern", "high"}, {"output_mode", "content"}}, ctx), "/memories/u.md:1: risk: high");
  EXPECT_TRUE(state.files.empty());  // everything went to the shared part
}

TEST_F(FileTools, WriteTodosReplacesThePlan) {
  run(set, "write_todos", {{"todos", {{{"content", "a"}, {"status", "completed"}}}}}, ctx);
  EXPECT_EQ(run(set, "write_todos",
                {{"todos", {{{"content", "check price"}, {"status", "in_progress"}}, {{"content", "report"}, {"status", "pending"}}}}},
                ctx),
            R"(Updated todo list to [{"content":"check price","status":"in_progress"},{"content":"report","status":"pending"}])");
  ASSERT_EQ(state.todos.size(), 2u);
  EXPECT_EQ(state.todos[1].content, "report");
  EXPECT_EQ(state.to_json()["todos"][0]["status"], "in_progress");
}

TEST_F(FileTools, InvalidArgumentsAreRefusedBeforeTheBody) {
  EXPECT_THROW(run(set, "write_todos", {{"todos", {{{"content", "x"}, {"status", "done"}}}}}, ctx), tools::ArgumentError);
  EXPECT_THROW(run(set, "read_file", {{"file_path", "/a"}, {"limit", 0}}, ctx), tools::ArgumentError);
  EXPECT_THROW(run(set, "write_file", {{"file_path", "/a"}}, ctx), tools::ArgumentError);
  EXPECT_TRUE(state.todos.empty());
}

TEST_F(FileTools, WithoutTheRunContextTheToolFails) {
  // A plain ToolContext has no thread state or shared store to work on, so the call throws instead
  // of answering with an error text.
  tools::ToolContext plain;
  EXPECT_THROW(run(set, "ls", Json::object(), plain), Error);
}

TEST(ReservedNames, TheFrameworkToolsAndTaskAndExecuteAreReserved) {
  auto tools_set = file_tools();
  tools_set.push_back(write_todos_tool());
  for (const auto& t : tools_set) EXPECT_TRUE(is_reserved_tool_name(t->name)) << t->name;
  // These two are not in the set built above, so the loop does not cover them.
  EXPECT_TRUE(is_reserved_tool_name("task"));
  EXPECT_TRUE(is_reserved_tool_name("execute"));
  EXPECT_FALSE(is_reserved_tool_name("get_ticker"));

  auto external = tools::make_tool("web_search", "d", tools::schema::object({}), tools::not_available_body("x"));
  auto clash = tools::make_tool("read_file", "d", tools::schema::object({}), tools::not_available_body("x"));
  EXPECT_NO_THROW(check_no_reserved_names({external}));
  try {
    // The clash comes second, so the check has to go on past a permitted name to find it.
    check_no_reserved_names({external, clash});
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Tool name 'read_file' is reserved by the agent framework");
  }
}

}  // namespace
}  // namespace zarno::agent
