#include <gtest/gtest.h>
#include <sqlite3.h>

#include <limits>
#include <regex>

#include "common/error.hpp"
#include "sessions/checkpoint_store.hpp"
#include "sessions/session_history.hpp"
#include "sessions/session_store.hpp"
#include "temp_dir.hpp"

namespace zarno::sessions {
namespace {

Json msg(const std::string& role, const std::string& content, std::int64_t ts) {
  return Json{{"role", role}, {"content", content}, {"timestamp", ts}};
}

// Runs SQL on the file through a connection of its own.
void raw_exec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  std::string text = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << text;
}

std::int64_t raw_count(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
  std::int64_t n = -1;
  if (st && sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

class SessionStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = zarno::testing::fresh_temp_dir("sessions");
    path = (dir / "nested" / "deeper" / "sessions.db").string();
    reopen();
  }
  void reopen() {
    history.reset();
    store.reset();
    store = std::make_unique<SessionStore>(path, clock);
    history = std::make_unique<SessionHistory>(*store);
  }

  std::filesystem::path dir;
  std::string path;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'700'000'000'000);
  std::unique_ptr<SessionStore> store;
  std::unique_ptr<SessionHistory> history;
};

TEST_F(SessionStoreTest, OpensInWalModeAndCreatesTheDirectory) {
  EXPECT_TRUE(std::filesystem::exists(path));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
  sqlite3_finalize(st);
  sqlite3_close(db);
}

TEST_F(SessionStoreTest, RevisionRule) {
  struct Case {
    const char* name;
    std::int64_t first, second;
    std::int64_t saved;
    bool stale;
    const char* kept;
  };
  const Case cases[] = {
      {"older save refused", 5, 3, 5, true, "rev-first"},
      {"equal save replaces", 5, 5, 5, false, "rev-second"},
      {"newer save replaces", 5, 6, 6, false, "rev-second"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string thread = std::string("t-") + c.name;
    auto a = store->save_chat_messages(thread, Json::array({msg("user", "rev-first", 1), msg("assistant", "x", 2)}),
                                       c.first);
    EXPECT_EQ(a.saved_revision, c.first);
    EXPECT_FALSE(a.ignored_as_stale);
    auto b = store->save_chat_messages(thread, Json::array({msg("user", "rev-second", 3)}), c.second);
    EXPECT_EQ(b.saved_revision, c.saved);
    EXPECT_EQ(b.ignored_as_stale, c.stale);
    auto loaded = store->load_chat_messages(thread);
    ASSERT_FALSE(loaded.empty());
    EXPECT_EQ(loaded[0]["content"], c.kept);
    EXPECT_EQ(loaded.size(), c.stale ? 2u : 1u);
    EXPECT_EQ(store->get_session(thread)->latest_revision, c.saved);
  }
}

TEST_F(SessionStoreTest, SaveForUnknownThreadCreatesItsSession) {
  auto out = history->save_chat_history("brand-new-thread", Json::array({msg("user", "hi", 10)}), 4);
  EXPECT_EQ(out.saved_revision, 4);
  auto s = store->get_session("brand-new-thread");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->name, "session-brand-ne");
  EXPECT_EQ(s->message_count, 0);
  EXPECT_EQ(s->latest_revision, 4);
  EXPECT_EQ(s->created_at, clock->now_ms());
}

TEST_F(SessionStoreTest, LoadingAnUnknownThreadCreatesNothing) {
  EXPECT_EQ(history->load_chat_history("nobody"), Json::array());
  EXPECT_FALSE(store->get_session("nobody"));
  EXPECT_TRUE(store->list_sessions().empty());
}

TEST_F(SessionStoreTest, DefaultNames) {
  EXPECT_EQ(store->ensure_session("default").name, "session-default");
  EXPECT_EQ(store->ensure_session("abc").name, "session-abc");
  auto created = history->create_session();
  std::string id = created["thread_id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  EXPECT_EQ(created["name"], "session-" + id.substr(0, 8));
  EXPECT_EQ(created["message_count"], 0);
  EXPECT_NE(history->create_session()["thread_id"], created["thread_id"]);
}

TEST_F(SessionStoreTest, MessagesComeBackAsSavedInSaveOrder) {
  using namespace std::string_literals;
  const std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t above_i64 = std::uint64_t{1} << 63;
  struct Case {
    const char* name;
    Json saved;     // one ChatMessageData
    Json expected;  // what loading gives back for it
  };
  const Case cases[] = {
      {"later timestamp saved first", msg("user", "second at same time", 200),
       Json{{"role", "user"}, {"content", "second at same time"}, {"timestamp", 200}, {"isReasoning", false}}},
      {"tool entry with every optional text member",
       Json{{"role", "tool"}, {"content", "{\"a\":1}"}, {"timestamp", 100}, {"toolName", "get_ticker"},
            {"toolCallId", "call-1"}, {"isReasoning", true}},
       Json{{"role", "tool"}, {"content", "{\"a\":1}"}, {"timestamp", 100}, {"toolName", "get_ticker"},
            {"toolCallId", "call-1"}, {"isReasoning", true}}},
      {"partial token usage",
       Json{{"role", "assistant"}, {"content", "answer"}, {"timestamp", 200}, {"completionMeta", "opaque"},
            {"tokenUsage", {{"inputTokens", 12}, {"totalTokens", 20}}}},
       Json{{"role", "assistant"}, {"content", "answer"}, {"timestamp", 200}, {"isReasoning", false},
            {"completionMeta", "opaque"}, {"tokenUsage", {{"inputTokens", 12}, {"totalTokens", 20}}}}},
      {"content that looks like a number", msg("user", "00123", 5),
       Json{{"role", "user"}, {"content", "00123"}, {"timestamp", 5}, {"isReasoning", false}}},
      {"content with white space, a NUL byte and non-ASCII text",
       msg("assistant", "  line one\r\n\tline two \0 after NUL \xE2\x82\xBF  "s, 5),
       Json{{"role", "assistant"}, {"content", "  line one\r\n\tline two \0 after NUL \xE2\x82\xBF  "s},
            {"timestamp", 5}, {"isReasoning", false}}},
      {"empty content", msg("assistant", "", 1),
       Json{{"role", "assistant"}, {"content", ""}, {"timestamp", 1}, {"isReasoning", false}}},
      {"unsigned counts above 2^63",
       Json{{"role", "assistant"}, {"content", "big"}, {"timestamp", u64_max},
            {"tokenUsage", {{"inputTokens", above_i64}, {"outputTokens", above_i64 + 5}, {"totalTokens", u64_max}}}},
       Json{{"role", "assistant"}, {"content", "big"}, {"timestamp", u64_max}, {"isReasoning", false},
            {"tokenUsage", {{"inputTokens", above_i64}, {"outputTokens", above_i64 + 5}, {"totalTokens", u64_max}}}}},
      {"largest signed count and a negative one",
       Json{{"role", "user"}, {"content", "edges"}, {"timestamp", std::numeric_limits<std::int64_t>::max()},
            {"tokenUsage", {{"inputTokens", -1}}}},
       Json{{"role", "user"}, {"content", "edges"}, {"timestamp", std::numeric_limits<std::int64_t>::max()},
            {"isReasoning", false}, {"tokenUsage", {{"inputTokens", -1}}}}},
      {"fractional timestamp", Json{{"role", "user"}, {"content", "frac"}, {"timestamp", 1.5}},
       Json{{"role", "user"}, {"content", "frac"}, {"timestamp", 1.5}, {"isReasoning", false}}},
      {"earliest timestamp saved last", msg("user", "first in time", 1),
       Json{{"role", "user"}, {"content", "first in time"}, {"timestamp", 1}, {"isReasoning", false}}},
  };
  Json saved = Json::array();
  Json expected = Json::array();
  for (const auto& c : cases) {
    saved.push_back(c.saved);
    expected.push_back(c.expected);
  }
  store->save_chat_messages("t", saved, 1);
  reopen();
  Json loaded = store->load_chat_messages("t");
  ASSERT_EQ(loaded.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(loaded[i], expected[i]);
    // Same value is not enough for counts: a large unsigned one must stay unsigned.
    EXPECT_EQ(loaded[i]["timestamp"].type(), expected[i]["timestamp"].type());
  }
}

TEST_F(SessionStoreTest, FailedSaveChangesNothing) {
  store->save_chat_messages("t", Json::array({msg("user", "kept", 1)}), 3);
  struct Case {
    const char* name;
    Json bad;
    const char* kind;
    const char* text;
  };
  const Case cases[] = {
      {"missing content", Json{{"role", "user"}, {"timestamp", 2}}, "SqliteError",
       "NOT NULL constraint failed: chat_messages.content"},
      {"missing timestamp", Json{{"role", "user"}, {"content", "x"}}, "SqliteError",
       "NOT NULL constraint failed: chat_messages.timestamp"},
      {"object content", Json{{"role", "user"}, {"content", {{"a", 1}}}, {"timestamp", 2}}, "TypeError",
       "messages[1].content must be a string"},
      {"numeric content", Json{{"role", "user"}, {"content", 42}, {"timestamp", 2}}, "TypeError",
       "messages[1].content must be a string"},
      {"numeric role", Json{{"role", 1}, {"content", "x"}, {"timestamp", 2}}, "TypeError",
       "messages[1].role must be a string"},
      {"text timestamp", Json{{"role", "user"}, {"content", "x"}, {"timestamp", "2"}}, "TypeError",
       "messages[1].timestamp must be a number"},
      {"numeric tool name", Json{{"role", "tool"}, {"content", "x"}, {"timestamp", 2}, {"toolName", 7}}, "TypeError",
       "messages[1].toolName must be a string"},
      {"text isReasoning", Json{{"role", "user"}, {"content", "x"}, {"timestamp", 2}, {"isReasoning", "true"}},
       "TypeError", "messages[1].isReasoning must be a boolean"},
      {"text token count",
       Json{{"role", "assistant"}, {"content", "x"}, {"timestamp", 2}, {"tokenUsage", {{"totalTokens", "9"}}}},
       "TypeError", "messages[1].tokenUsage.totalTokens must be a number"},
      {"token usage array", Json{{"role", "assistant"}, {"content", "x"}, {"timestamp", 2}, {"tokenUsage", {1, 2}}},
       "TypeError", "messages[1].tokenUsage must be an object"},
      {"element not an object", Json("just text"), "TypeError", "messages[1] must be an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string thread : {"t", "unknown-thread"}) {
      SCOPED_TRACE(thread);
      try {
        // The good entry comes first, so a partial insert would be visible.
        store->save_chat_messages(thread, Json::array({msg("user", "new", 1), c.bad}), 9);
        ADD_FAILURE() << "save succeeded";
      } catch (const Error& e) {
        EXPECT_EQ(e.kind(), c.kind);
        EXPECT_EQ(e.message(), c.text);
      }
    }
    auto loaded = store->load_chat_messages("t");
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0]["content"], "kept");
    EXPECT_EQ(store->get_session("t")->latest_revision, 3);
    EXPECT_FALSE(store->get_session("unknown-thread")) << "a failed save created a session";
  }
  // The connection is usable afterwards (no transaction left open).
  EXPECT_FALSE(store->save_chat_messages("t", Json::array({msg("user", "next", 5)}), 4).ignored_as_stale);
}

TEST_F(SessionStoreTest, DeletionCascadesAndClearsTheCurrentSessionAcrossRestarts) {
  Json created = history->create_session();
  std::string id = created["thread_id"];
  history->save_chat_history(id, Json::array({msg("user", "a", 1), msg("assistant", "b", 2)}), 1);
  ASSERT_EQ(history->current_session()["thread_id"], id);

  EXPECT_TRUE(history->delete_session(id));
  EXPECT_FALSE(history->delete_session(id));
  EXPECT_TRUE(history->current_session().is_null());
  EXPECT_EQ(raw_count(path, "SELECT COUNT(*) FROM chat_messages"), 0);

  // The same thread id used again starts over with nothing stored.
  clock->advance_ms(1000);
  auto again = store->ensure_session(id);
  EXPECT_EQ(again.latest_revision, 0);
  EXPECT_EQ(again.created_at, clock->now_ms());
  EXPECT_EQ(history->load_chat_history(id), Json::array());

  reopen();
  EXPECT_TRUE(history->current_session().is_null());
}

TEST_F(SessionStoreTest, DeletingAnotherSessionKeepsTheCurrentOne) {
  Json a = history->create_session();
  Json b = history->create_session();
  EXPECT_TRUE(history->delete_session(a["thread_id"]));
  reopen();
  EXPECT_EQ(history->current_session(), b);
}

TEST_F(SessionStoreTest, CurrentSessionSurvivesRestartAndTouchReportsTheRowBeforeTheTurn) {
  history->switch_session("default");
  Json before = history->touch_session("thread-b");
  EXPECT_EQ(before["message_count"], 0);
  history->increment_message_count("thread-b", 1);
  history->update_session_name("thread-b", "Market check");
  EXPECT_EQ(history->touch_session("thread-b")["message_count"], 1);
  reopen();
  Json current = history->current_session();
  EXPECT_EQ(current["thread_id"], "thread-b");
  EXPECT_EQ(current["name"], "Market check");
  EXPECT_EQ(current["message_count"], 1);
}

TEST_F(SessionStoreTest, ListIsNewestFirst) {
  store->ensure_session("old");
  clock->advance_ms(10);
  store->ensure_session("new");
  clock->advance_ms(10);
  store->ensure_session("newest");
  Json list = history->list_sessions();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["thread_id"], "newest");
  EXPECT_EQ(list[2]["thread_id"], "old");
  EXPECT_EQ(list[0], (Json{{"thread_id", "newest"}, {"name", "session-newest"}, {"created_at", clock->now_ms()},
                           {"message_count", 0}}));
}

TEST_F(SessionStoreTest, DeletingASessionTakesItsSummaryAndCheckpointsAlong) {
  CheckpointStore checkpoints(path, clock);
  for (const std::string thread : {"t", "u"}) {
    store->save_chat_messages(thread, Json::array({msg("user", "hello " + thread, 1)}), 1);
    store->save_summary(thread, "summary of " + thread, 12);
    checkpoints.put(thread, Json{{"messages", Json::array({"hello " + thread})}});
  }
  // A thread whose row is already gone (deleted by an older version) still
  // loses what it left behind.
  store->save_summary("orphan", "left behind");
  checkpoints.put("orphan", Json{{"messages", Json::array({"old"})}});

  EXPECT_TRUE(history->delete_session("t"));
  EXPECT_FALSE(history->delete_session("orphan"));
  for (const std::string thread : {"t", "orphan"}) {
    SCOPED_TRACE(thread);
    EXPECT_FALSE(store->load_summary(thread));
    EXPECT_EQ(store->summary_folded_messages(thread), 0);
    EXPECT_FALSE(checkpoints.latest(thread));
    EXPECT_EQ(store->load_chat_messages(thread), Json::array());
  }
  EXPECT_EQ(store->load_summary("u"), "summary of u");
  EXPECT_EQ(store->summary_folded_messages("u"), 12);
  EXPECT_TRUE(checkpoints.latest("u"));
  EXPECT_EQ(store->load_chat_messages("u").size(), 1u);
}

TEST_F(SessionStoreTest, DeletingWorksOnAFileWithoutCheckpointTables) {
  store->save_summary("t", "first");
  store->save_summary("t", "second");
  store->ensure_session("t");
  EXPECT_TRUE(store->delete_session("t"));
  EXPECT_FALSE(store->load_summary("t"));
}

TEST(SessionStoreUpgrade, OlderFileGainsTheMissingColumns) {
  auto dir = zarno::testing::fresh_temp_dir("sessions");
  std::string path = (dir / "old.db").string();
  raw_exec(path,
           "CREATE TABLE sessions (thread_id TEXT PRIMARY KEY, name TEXT NOT NULL, created_at INTEGER NOT NULL, "
           "message_count INTEGER NOT NULL DEFAULT 0);"
           "CREATE TABLE chat_messages (id INTEGER PRIMARY KEY AUTOINCREMENT, thread_id TEXT NOT NULL REFERENCES "
           "sessions(thread_id) ON DELETE CASCADE, role TEXT NOT NULL, content TEXT NOT NULL, timestamp INTEGER NOT "
           "NULL, tool_name TEXT, tool_call_id TEXT, is_reasoning INTEGER DEFAULT 0);"
           "INSERT INTO sessions VALUES ('old-1', 'Old chat', 5, 2);"
           "INSERT INTO chat_messages (thread_id, role, content, timestamp) VALUES ('old-1', 'user', 'hello', 7);");

  SessionStore store(path);
  auto s = store.get_session("old-1");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->latest_revision, 0);
  EXPECT_EQ(s->name, "Old chat");
  EXPECT_EQ(store.load_chat_messages("old-1"),
            Json::array({Json{{"role", "user"}, {"content", "hello"}, {"timestamp", 7}, {"isReasoning", false}}}));

  Json with_new_columns = Json::array({Json{{"role", "assistant"},
                                            {"content", "hi"},
                                            {"timestamp", 8},
                                            {"completionMeta", "m"},
                                            {"tokenUsage", {{"outputTokens", 3}}}}});
  store.save_chat_messages("old-1", with_new_columns, 1);
  auto loaded = store.load_chat_messages("old-1");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0]["completionMeta"], "m");
  EXPECT_EQ(loaded[0]["tokenUsage"], (Json{{"outputTokens", 3}}));
}

TEST(SessionStoreOpen, UnopenablePathFails) {
  auto dir = zarno::testing::fresh_temp_dir("sessions");
  std::filesystem::create_directories(dir / "a-directory.db");
  EXPECT_THROW(SessionStore((dir / "a-directory.db").string()), Error);
}

}  // namespace
}  // namespace zarno::sessions
