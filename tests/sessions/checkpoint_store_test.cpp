/*
 * Exercises the checkpoint store on real SQLite files in fresh temp directories: the ids it hands
 * out, what stays on disk and what it logs when opened. The tests drive it through put and latest,
 * then look at the result by a second route: query_int reads the file over its own connection, and
 * read_log parses the log line by line. Inner blocks end the life of loggers and stores before the
 * log is read or the store is opened again.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "common/error.hpp"
#include "common/logger.hpp"
#include "sessions/checkpoint_store.hpp"
#include "sessions/session_store.hpp"
#include "temp_dir.hpp"

namespace zarno::sessions {
namespace {

// The log holds one JSON document per line, so a blank or cut-off line makes Json::parse throw and
// fails the test. A missing file gives an empty vector, which the callers' size checks catch.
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
    // The "sub" directory does not exist yet, so this call has to create it. SessionStore then
    // joins the file as the second connection.
    auto checkpoints = create_checkpoint_store(db, logger);
    SessionStore store(db);

    // Both connections write the same file while both are open.
    EXPECT_EQ(checkpoints->put("t1", Json{{"messages", Json::array({"a"})}}), 1);
    store.save_chat_messages("t1", Json::array({Json{{"role", "user"}, {"content", "a"}, {"timestamp", 1}}}), 1);
    EXPECT_EQ(checkpoints->put("t1", Json{{"messages", Json::array({"a", "b"})}}, Json{{"step", 2}}), 2);
    // Ids count per thread: t1 has reached 2, yet t2 starts at 1.
    EXPECT_EQ(checkpoints->put("t2", Json{{"messages", Json::array()}}), 1);

    auto latest = checkpoints->latest("t1");
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->checkpoint_id, 2);
    EXPECT_EQ(latest->state["messages"], Json::array({"a", "b"}));
    EXPECT_EQ(latest->metadata, (Json{{"step", 2}}));
    EXPECT_FALSE(checkpoints->latest("nobody"));
    EXPECT_EQ(store.load_chat_messages("t1").size(), 1u);

  }
  auto records = read_log(log_file);
  // One record although the level is trace: the puts and lookups above add nothing to the log.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "info");
  EXPECT_EQ(records[0]["msg"], "Using SQLite checkpointer");
  EXPECT_EQ(records[0]["dbPath"], db);
}

std::int64_t query_int(const std::string& path, const std::string& sql) {
  // A separate connection sees what is committed to the file, even while a store has it open. The
  // SQL must return a row, as COUNT and SUM do on an empty table too.
  Database db(path);
  auto st = db.prepare(sql);
  EXPECT_TRUE(st.step()) << sql;
  return st.int64(0);
}

// What the checkpoint table holds on disk: the bytes of its stored documents
// and the pages of the whole file (the WAL included, as SQLite counts them).
struct Footprint {
  std::int64_t state_bytes = 0;
  std::int64_t pages = 0;
};

Footprint footprint(const std::string& path) {
  // SUM over no rows is NULL, which COALESCE turns into 0.
  return Footprint{query_int(path, "SELECT COALESCE(SUM(LENGTH(state) + LENGTH(metadata)), 0) FROM checkpoints"),
                   query_int(path, "PRAGMA page_count")};
}

// The state of a run after `steps` steps: one message of about 1 KB per step,
// as a conversation grows.
Json state_after(int steps) {
  Json messages = Json::array();
  for (int i = 0; i < steps; ++i) messages.push_back("step " + std::to_string(i) + " " + std::string(1000, 'x'));
  return Json{{"messages", messages}};
}

TEST(CheckpointStore, StorageGrowsLinearlyWithTheSteps) {
  auto dir = zarno::testing::fresh_temp_dir("checkpoints");
  std::string db = (dir / "sessions.db").string();
  constexpr int n = 20;
  Footprint after_n, after_2n;
  {
    CheckpointStore store(db);
    // The state at step s holds s messages. With the newest state alone, each thread stores about
    // 20 KB at step 20 and 40 KB at step 40, a ratio of 2. With every step kept it would be 210
    // and 820 messages, a ratio of 3.9.
    for (int step = 1; step <= 2 * n; ++step) {
      // Two threads interleave, as turns of two sessions do.
      store.put("a", state_after(step), Json{{"step", step}});
      store.put("b", state_after(step), Json{{"step", step}});
      if (step == n) after_n = footprint(db);
    }
    after_2n = footprint(db);
  }
  // Keeping every step would make both about four times larger (quadratic).
  EXPECT_LT(after_2n.state_bytes, after_n.state_bytes * 21 / 10)
      << after_n.state_bytes << " -> " << after_2n.state_bytes;
  // Multiplying first matters, as 25 / 10 alone is 2 in integer arithmetic. The bound is looser
  // than for the bytes because page_count counts whole pages, free ones included.
  EXPECT_LT(after_2n.pages, after_n.pages * 25 / 10) << after_n.pages << " -> " << after_2n.pages;

  // The newest state is what a reopened store resumes from.
  CheckpointStore reopened(db);
  for (const std::string thread : {"a", "b"}) {
    auto latest = reopened.latest(thread);
    ASSERT_TRUE(latest) << thread;
    EXPECT_EQ(latest->checkpoint_id, 2 * n);
    EXPECT_EQ(latest->state, state_after(2 * n));
    EXPECT_EQ(latest->metadata, (Json{{"step", 2 * n}}));
  }
  EXPECT_EQ(reopened.put("a", state_after(1)), 2 * n + 1) << "ids keep counting up";
}

TEST(CheckpointStore, OpeningAnOlderFileKeepsOnlyEachThreadsNewestCheckpoint) {
  auto dir = zarno::testing::fresh_temp_dir("checkpoints");
  std::string db = (dir / "sessions.db").string();
  {
    // The table as older versions left it: every step of every run.
    Database old(db);
    old.exec(
        "CREATE TABLE checkpoints (thread_id TEXT NOT NULL, checkpoint_id INTEGER NOT NULL, created_at INTEGER NOT "
        "NULL, state TEXT NOT NULL, metadata TEXT NOT NULL DEFAULT '{}', PRIMARY KEY (thread_id, checkpoint_id));"
        "INSERT INTO checkpoints VALUES ('a', 1, 10, '{\"messages\":[\"a1\"]}', '{}'), "
        "('a', 2, 11, '{\"messages\":[\"a1\",\"a2\"]}', '{\"step\":2}'), "
        "('b', 1, 12, '{\"messages\":[\"b1\"]}', '{}'), "
        "('a', 3, 13, '{\"messages\":[\"a1\",\"a2\",\"a3\"]}', '{\"step\":3}');");
  }
  // The trimming happens on opening, before any put. Newest is judged per thread: b keeps its
  // checkpoint 1 although a's ids reach 3.
  CheckpointStore store(db);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM checkpoints WHERE thread_id = 'a' AND checkpoint_id < 3"), 0);
  auto a = store.latest("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->checkpoint_id, 3);
  EXPECT_EQ(a->state["messages"], Json::array({"a1", "a2", "a3"}));
  auto b = store.latest("b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->state["messages"], Json::array({"b1"}));
}

TEST(CheckpointStore, FailureNamesThePathAndTheRebuildCommand) {
  auto dir = zarno::testing::fresh_temp_dir("checkpoints");
  // The temporary stream closes at the end of the statement, leaving a regular file where the
  // database path needs a directory.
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
