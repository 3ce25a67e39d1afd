#include <gtest/gtest.h>

#include <fstream>

#include "common/error.hpp"
#include "common/logger.hpp"
#include "sessions/checkpoint_store.hpp"
#include "sessions/session_store.hpp"
#include "temp_dir.hpp"

namespace zarno::sessions {
namespace {

std::vector<Json> read_log(const std::filesystem::path& file) {
  std::vector<Json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
  return out;
}

TEST(CheckpointStore, SharesTheSessionFileAndLogsItsPath) {
  auto dir = zarno::testing::fresh_temp_dir("checkpoints");
  std::string db = (dir / "sub" / "sessions.db").string();
  auto log_file = dir / "agent.log";
  {
    Logger logger = Logger::open({log_file.string(), LogLevel::trace, false}).child_module("agent-service");
    auto checkpoints = create_checkpoint_store(db, logger);
    SessionStore store(db);

    // Both connections write the same file while both are open.
    EXPECT_EQ(checkpoints->put("t1", Json{{"messages", Json::array({"a"})}}), 1);
    store.save_chat_messages("t1", Json::array({Json{{"role", "user"}, {"content", "a"}, {"timestamp", 1}}}), 1);
    EXPECT_EQ(checkpoints->put("t1", Json{{"messages", Json::array({"a", "b"})}}, Json{{"step", 2}}), 2);
    EXPECT_EQ(checkpoints->put("t2", Json{{"messages", Json::array()}}), 1);

    auto latest = checkpoints->latest("t1");
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->checkpoint_id, 2);
    EXPECT_EQ(latest->state["messages"], Json::array({"a", "b"}));
    EXPECT_EQ(latest->metadata, (Json{{"step", 2}}));
    EXPECT_FALSE(checkpoints->latest("nobody"));
    EXPECT_EQ(store.load_chat_messages("t1").size(), 1u);

    // Checkpoints stay when the session is deleted.
    store.delete_session("t1");
    EXPECT_TRUE(checkpoints->latest("t1"));
  }
  auto records = read_log(log_file);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "info");
  EXPECT_EQ(records[0]["msg"], "Using SQLite checkpointer");
  EXPECT_EQ(records[0]["dbPath"], db);
}

TEST(CheckpointStore, FailureNamesThePathAndTheRebuildCommand) {
  auto dir = zarno::testing::fresh_temp_dir("checkpoints");
  std::ofstream(dir / "plain-file") << "not a directory";
  std::string db = (dir / "plain-file" / "sessions.db").string();
  auto log_file = dir / "agent.log";
  {
    Logger logger = Logger::open({log_file.string(), LogLevel::trace, false});
    try {
      create_checkpoint_store(db, logger);
      ADD_FAILURE() << "created a store under a regular file";
    } catch (const Error& e) {
      std::string prefix = "SQLite checkpointer initialization failed at " + db + ". ";
      EXPECT_EQ(e.message().substr(0, prefix.size()), prefix);
      EXPECT_NE(e.message().find("scripts/build"), std::string::npos) << e.message();
      ASSERT_EQ(e.causes().size(), 1u);
    }
  }
  auto records = read_log(log_file);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "error");
  EXPECT_EQ(records[0]["msg"], "Failed to initialize SQLite checkpointer");
  EXPECT_EQ(records[0]["dbPath"], db);
  EXPECT_FALSE(records[0]["error"].get<std::string>().empty());
}

}  // namespace
}  // namespace zarno::sessions
