/*
 * Exercises the session database through SessionStore and the JSON-returning SessionHistory built
 * on it, covering transcripts, revisions, the current session, deletion and the upgrade of older
 * table layouts. The fixture gives a test a fresh file and a hand-driven clock, and its reopen
 * call drops both objects and opens the file again, which proves that a result comes from disk.
 * The raw helpers use SQLite directly, so they can build old layouts and read row ids that the
 * store does not show. Those ids are how the tests tell a kept message row from a rewritten one.
 */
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

// Builds a message with just the required members; cases that need optional ones, unsigned times
// or fractions spell out their own Json.
Json msg(const std::string& role, const std::string& content, std::int64_t ts) {
  return Json{{"role", role}, {"content", content}, {"timestamp", ts}};
}

// Runs SQL on the file through a connection of its own.
void raw_exec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  // SQLite owns the error text, so it is copied before sqlite3_free, which also accepts the null
  // of a successful run. The handle closes before the assertion, because a failed ASSERT returns
  // at once, and from this helper, not from the calling test.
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
  // Stays -1 when the query yields no row, so a failed query cannot pass for a count of 0.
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
    // Neither "nested" nor "deeper" exists yet, so opening the store has to create both.
    path = (dir / "nested" / "deeper" / "sessions.db").string();
    reopen();
  }
  void reopen() {
    // The history is built on *store and therefore goes first. The explicit store reset closes the
    // old connection before the new one opens; plain assignment would construct the new store
    // while the old one still had the file open.
    history.reset();
    store.reset();
    store = std::make_unique<SessionStore>(path, clock);
    history = std::make_unique<SessionHistory>(*store);
  }

  std::filesystem::path dir;
  std::string path;
  // Shared by successive stores, so time carries on over a reopen. Tests compare created_at with
  // now_ms() exactly and move time themselves through advance_ms.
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
  // A save is refused when its revision is below the stored one; equal revisions replace. With 5
  // stored, a save at 3 reports revision 5 and stale, while a save at 5 goes through.
  const Case cases[] = {
      {"older save refused", 5, 3, 5, true, "rev-first"},
      {"equal save replaces", 5, 5, 5, false, "rev-second"},
      {"newer save replaces", 5, 6, 6, false, "rev-second"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Revisions are kept per thread, so a thread for each case starts without a stored one.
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
    // The first save has two messages and the second has one, so the count shows which transcript
    // survived, and that the two were not mixed.
    EXPECT_EQ(loaded.size(), c.stale ? 2u : 1u);
    EXPECT_EQ(store->get_session(thread)->latest_revision, c.saved);
  }
}

TEST_F(SessionStoreTest, SaveForUnknownThreadCreatesItsSession) {
  auto out = history->save_chat_history("brand-new-thread", Json::array({msg("user", "hi", 10)}), 4);
  EXPECT_EQ(out.saved_revision, 4);
  auto s = store->get_session("brand-new-thread");
  ASSERT_TRUE(s);
  // The default name takes the first eight characters of the thread id, here "brand-ne". The
  // message count stays 0 although a message was saved: it is raised separately, through
  // increment_message_count.
  EXPECT_EQ(s->name, "session-brand-ne");
  EXPECT_EQ(s->message_count, 0);
  EXPECT_EQ(s->latest_revision, 4);
  // The creation time comes from the clock, not from the message's timestamp of 10.
  EXPECT_EQ(s->created_at, clock->now_ms());
}

TEST_F(SessionStoreTest, LoadingAnUnknownThreadCreatesNothing) {
  // An unknown thread loads as an empty array, not null, and the lookup must not create a session
  // as a save would.
  EXPECT_EQ(history->load_chat_history("nobody"), Json::array());
  EXPECT_FALSE(store->get_session("nobody"));
  EXPECT_TRUE(store->list_sessions().empty());
}

TEST_F(SessionStoreTest, DefaultNames) {
  // Ids of up to eight characters go into the name whole: "default" has seven.
  EXPECT_EQ(store->ensure_session("default").name, "session-default");
  EXPECT_EQ(store->ensure_session("abc").name, "session-abc");
  auto created = history->create_session();
  std::string id = created["thread_id"];
  // The pattern is a random (version 4) UUID in lower case: the third group starts with 4 and the
  // fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  EXPECT_EQ(created["name"], "session-" + id.substr(0, 8));
  EXPECT_EQ(created["message_count"], 0);
  EXPECT_NE(history->create_session()["thread_id"], created["thread_id"]);
}

TEST_F(SessionStoreTest, MessagesComeBackAsSavedInSaveOrder) {
  using namespace std::string_literals;
  // SQLite integers are signed 64-bit, so counts from 2^63 upwards do not fit one directly.
  // above_i64 is the first such value, one more than the largest int64.
  const std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t above_i64 = std::uint64_t{1} << 63;
  struct Case {
    const char* name;
    Json saved;     // one ChatMessageData
    Json expected;  // what loading gives back for it
  };
  // The cases are saved together as one transcript, in this order. The first has time 200 and the
  // last has time 1, so sorting by timestamp would break the comparison. "00123" would lose its
  // zeros if it were treated as a number. The s suffix matters for the content with a NUL: a plain
  // literal would end at that byte and the case would no longer test what follows it. An absent
  // isReasoning comes back as false, while other absent members stay absent.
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
  // Opening the file anew makes the load below depend on what was written, not on anything the
  // saving store remembers.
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

// A message as loading gives it back: members in the store's order,
// isReasoning always present.
Json as_loaded(const Json& m) {
  // Copies known members when present, so an absent one stays absent instead of turning into null.
  // Two loops are needed because isReasoning stands between toolCallId and completionMeta.
  Json out = Json::object();
  for (const char* name : {"role", "content", "timestamp", "toolName", "toolCallId"})
    if (m.contains(name)) out[name] = m[name];
  out["isReasoning"] = m.value("isReasoning", false);
  for (const char* name : {"completionMeta", "tokenUsage"})
    if (m.contains(name)) out[name] = m[name];
  return out;
}

Json all_loaded(const Json& messages) {
  // Starting from an array makes an empty transcript compare equal to what loading returns for it;
  // a default Json would be null.
  Json out = Json::array();
  for (const auto& m : messages) out.push_back(as_loaded(m));
  return out;
}

// Row ids of the thread's messages in transcript order.
std::vector<std::int64_t> row_ids(const std::string& path, const std::string& thread) {
  std::vector<std::int64_t> ids;
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* st = nullptr;
  // Ids show what a load cannot: whether a save left a row alone or wrote the same content again
  // under a new id.
  sqlite3_prepare_v2(db, "SELECT id FROM chat_messages WHERE thread_id = ? ORDER BY id", -1, &st, nullptr);
  // Parameters count from 1, and SQLITE_TRANSIENT has SQLite take its own copy of the text.
  sqlite3_bind_text(st, 1, thread.c_str(), -1, SQLITE_TRANSIENT);
  while (st && sqlite3_step(st) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return ids;
}

// Messages as the front end saves them: every timestamp the time of saving.
Json stamped(std::vector<Json> messages, const Json& now) {
  Json out = Json::array();
  // The vector is a copy, so moving out of it leaves the callers' messages untouched and reusable.
  // The time is a Json so that a case can pass an integer, an unsigned value or a fraction.
  for (auto& m : messages) {
    m["timestamp"] = now;
    out.push_back(std::move(m));
  }
  return out;
}

TEST_F(SessionStoreTest, ASaveWritesOnlyFromTheFirstChangedMessage) {
  const Json u1{{"role", "user"}, {"content", "price of BTC?"}};
  const Json t1{{"role", "tool"}, {"content", "{\"last\":60000}"}, {"toolName", "get_ticker"}, {"isReasoning", true}};
  const Json a1{{"role", "assistant"}, {"content", "60k"}, {"completionMeta", "m - 2s"},
                {"tokenUsage", {{"inputTokens", 10}, {"outputTokens", 2}, {"totalTokens", 12}}}};
  const Json u2{{"role", "user"}, {"content", "and ETH?"}};
  // Works on a copy and returns it. A null value removes the member instead of storing null, which
  // is how a case drops toolName.
  auto with = [](Json m, const char* name, Json value) {
    if (value.is_null())
      m.erase(name);
    else
      m[name] = std::move(value);
    return m;
  };
  const std::uint64_t big = (std::uint64_t{1} << 63) + 7;
  struct Case {
    const char* name;
    Json first;   // saved first
    Json second;  // saved next; loading must give it back
    // Exact, not a minimum. The id comparison below fails if fewer leading rows were kept, and the
    // check on the next row fails if more were, since a kept row's id cannot exceed the last old
    // one.
    std::size_t rows_kept;  // leading rows of the first save that keep their row
  };
  // Messages are compared by position from the start, and the first difference ends the kept part.
  // Editing t1 in u1, t1, a1, u2 keeps one row: a1 and u2 are unchanged but must be written again
  // to stay behind t1 in id order. Removing t1 also keeps one, as a1 now meets t1's old place. A
  // new time common to the whole transcript rewrites nothing. A message whose time differs from
  // the first one's has a time of its own: going from 100, 100, 100 to 200, 100, 200 keeps just
  // the first row.
  const Case cases[] = {
      {"one message appended, new time of saving", stamped({u1, t1, a1}, 100), stamped({u1, t1, a1, u2}, 200), 3},
      {"same messages again, new time of saving", stamped({u1, t1, a1}, 100), stamped({u1, t1, a1}, 200), 3},
      {"same messages, same time", stamped({u1, a1}, 100), stamped({u1, a1}, 100), 2},
      {"earlier message edited", stamped({u1, t1, a1, u2}, 100), stamped({u1, with(t1, "content", "{}"), a1, u2}, 200),
       1},
      {"first message edited", stamped({u1, t1, a1}, 100), stamped({with(u1, "content", "price of SOL?"), t1, a1}, 100),
       0},
      {"last message removed", stamped({u1, t1, a1, u2}, 100), stamped({u1, t1, a1}, 200), 3},
      {"middle message removed", stamped({u1, t1, a1, u2}, 100), stamped({u1, a1, u2}, 200), 1},
      {"everything removed", stamped({u1, a1}, 100), Json::array(), 0},
      {"first save empty", Json::array(), stamped({u1}, 100), 0},
      {"optional member dropped", stamped({u1, t1, a1}, 100), stamped({u1, with(t1, "toolName", nullptr), a1}, 100), 1},
      {"tool-call flag cleared", stamped({u1, t1, a1}, 100), stamped({u1, with(t1, "isReasoning", false), a1}, 100), 1},
      {"one token count changed", stamped({u1, a1}, 100),
       stamped({u1, with(a1, "tokenUsage", {{"inputTokens", 10}, {"outputTokens", 3}, {"totalTokens", 12}})}, 100), 1},
      {"own times kept, one message appended",
       Json::array({with(u1, "timestamp", 1), with(t1, "timestamp", 2), with(a1, "timestamp", 3)}),
       Json::array({with(u1, "timestamp", 1), with(t1, "timestamp", 2), with(a1, "timestamp", 3),
                    with(u2, "timestamp", 4)}),
       3},
      {"a later time changed, the first kept",
       Json::array({with(u1, "timestamp", 1), with(a1, "timestamp", 2), with(u2, "timestamp", 3)}),
       Json::array({with(u1, "timestamp", 1), with(a1, "timestamp", 20), with(u2, "timestamp", 3)}), 1},
      {"first time changed, the others kept",
       Json::array({with(u1, "timestamp", 1), with(a1, "timestamp", 2)}),
       Json::array({with(u1, "timestamp", 5), with(a1, "timestamp", 2)}), 2},
      {"shared time becomes a message's own", stamped({u1, a1, u2}, 100),
       Json::array({with(u1, "timestamp", 200), with(a1, "timestamp", 100), with(u2, "timestamp", 200)}), 1},
      {"time of saving above 2^63", stamped({u1, a1}, 100), stamped({u1, a1, u2}, big), 2},
      {"fractional time of saving", stamped({u1, a1}, 1.5), stamped({u1, a1, u2}, 2.5), 2},
      {"whole real time equals the stored integer", stamped({u1, a1}, 100),
       Json::array({with(u1, "timestamp", 100), with(a1, "timestamp", 100), with(u2, "timestamp", 100.0)}), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string thread = std::string("inc-") + c.name;
    store->save_chat_messages(thread, c.first, 1);
    // Read between the two saves, while the table still holds the first transcript's rows.
    const auto before = row_ids(path, thread);
    EXPECT_FALSE(store->save_chat_messages(thread, c.second, 2).ignored_as_stale);
    EXPECT_EQ(store->load_chat_messages(thread), all_loaded(c.second));
    const auto after = row_ids(path, thread);
    // Both size checks must stop the test, because the iterators built below would run past the
    // end of a shorter vector.
    ASSERT_GE(after.size(), c.rows_kept);
    ASSERT_GE(before.size(), c.rows_kept);
    EXPECT_EQ(std::vector<std::int64_t>(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(c.rows_kept)),
              std::vector<std::int64_t>(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(c.rows_kept)));
    // Rows after the kept ones are new, so that row order stays transcript order.
    if (before.size() > c.rows_kept && after.size() > c.rows_kept) { EXPECT_GT(after[c.rows_kept], before.back()); }
    // The same holds for the next connection reading the file.
    reopen();
    EXPECT_EQ(store->load_chat_messages(thread), all_loaded(c.second));
  }
}

TEST_F(SessionStoreTest, AFailedSaveAfterAKeptPrefixChangesNothing) {
  const Json kept = stamped({Json{{"role", "user"}, {"content", "a"}}, Json{{"role", "assistant"}, {"content", "b"}}},
                            100);
  // Stored at revision 3; the bad saves use 9, so they are not turned away as stale and really
  // reach the point of failure.
  store->save_chat_messages("t", kept, 3);
  struct Case {
    const char* name;
    Json save;
    const char* text;
  };
  // The first case matches two stored rows and fails on the third message. In the other two a
  // message equals a stored one except for its missing time. It must not count as unchanged and
  // quietly take over the stored time: the save has to fail as it would for a new message.
  const Case cases[] = {
      {"bad message after the kept ones",
       Json::array({kept[0], kept[1], Json{{"role", "user"}, {"timestamp", 200}}}),
       "NOT NULL constraint failed: chat_messages.content"},
      {"kept message without its time",
       Json::array({Json{{"role", "user"}, {"content", "a"}}, Json{{"role", "assistant"}, {"content", "b"}}}),
       "NOT NULL constraint failed: chat_messages.timestamp"},
      {"second message without its time", Json::array({kept[0], Json{{"role", "assistant"}, {"content", "b"}}}),
       "NOT NULL constraint failed: chat_messages.timestamp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      store->save_chat_messages("t", c.save, 9);
      ADD_FAILURE() << "save succeeded";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.text);
    }
    // The transcript and the revision belong together: if 9 had been stored without its messages,
    // later saves at 4 to 8 would be refused.
    EXPECT_EQ(store->load_chat_messages("t"), all_loaded(kept));
    EXPECT_EQ(store->get_session("t")->latest_revision, 3);
  }
}

TEST_F(SessionStoreTest, InterleavedSavesOfSessionsOnTwoConnectionsKeepEachTranscript) {
  // A second connection to the same file. A store that compared a save with its own memory of the
  // last one, instead of the rows on disk, would keep or drop the wrong rows here.
  SessionStore other(path, clock);
  auto m = [](const std::string& text) { return Json{{"role", "user"}, {"content", text}}; };
  struct Step {
    SessionStore* by;
    const char* thread;
    Json messages;
  };
  // The steps append, edit and shorten both threads from both connections. In the fourth, the
  // second store extends "a", which it has not saved before; in the last, it replaces "b" after
  // the first store has cut it back to one message.
  const Step steps[] = {
      {store.get(), "a", stamped({m("a1")}, 1)},
      {&other, "b", stamped({m("b1")}, 1)},
      {store.get(), "a", stamped({m("a1"), m("a2")}, 2)},
      {&other, "a", stamped({m("a1"), m("a2"), m("a3")}, 3)},
      {store.get(), "b", stamped({m("b1"), m("b2")}, 4)},
      {&other, "a", stamped({m("a1*"), m("a2"), m("a3")}, 5)},
      {store.get(), "b", stamped({m("b1")}, 6)},
      {&other, "b", stamped({m("b1"), m("b2'"), m("b3")}, 7)},
  };
  Json expected = Json::object();
  // One counter serves both threads. Thread a gets revisions 1, 3, 4 and 6, and thread b gets 2,
  // 5, 7 and 8; they rise within each thread, so no step is refused as stale.
  std::int64_t revision = 0;
  for (const auto& step : steps) {
    step.by->save_chat_messages(step.thread, step.messages, ++revision);
    expected[step.thread] = all_loaded(step.messages);
    for (const std::string thread : {"a", "b"}) {
      SCOPED_TRACE("after revision " + std::to_string(revision) + ", thread " + thread);
      // After the first step "b" has not been saved yet, so there is nothing to compare.
      if (!expected.contains(thread)) continue;
      // Both connections are read after each step, so one that serves an outdated transcript shows
      // up at the step that caused it.
      EXPECT_EQ(store->load_chat_messages(thread), expected[thread]);
      EXPECT_EQ(other.load_chat_messages(thread), expected[thread]);
    }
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
  // Two kinds of failure are told apart. A missing member reaches the table and breaks its NOT
  // NULL rule, giving a SqliteError with SQLite's own text. A member of the wrong type gives a
  // TypeError that names the index and the member. The index is 1 because a good message is saved
  // ahead of the bad one.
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
    // The known thread shows that stored messages survive a failed save; the unknown one shows
    // that the session row a save creates for a new thread is undone as well.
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
    // The good message of a failed save reads "new", so finding "kept" proves that it did not
    // replace the stored row.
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
  // Creating a session also makes it the current one, which the deletion below has to undo.
  ASSERT_EQ(history->current_session()["thread_id"], id);

  EXPECT_TRUE(history->delete_session(id));
  // The second call finds no session row and reports false instead of failing.
  EXPECT_FALSE(history->delete_session(id));
  EXPECT_TRUE(history->current_session().is_null());
  // Counted over a raw connection and without a thread filter, so message rows left behind without
  // their session would show.
  EXPECT_EQ(raw_count(path, "SELECT COUNT(*) FROM chat_messages"), 0);

  // The same thread id used again starts over with nothing stored.
  clock->advance_ms(1000);
  // The clock has moved by a second, so a creation time equal to now proves a new row. Revision 0
  // matters too: had the old revision 1 survived, a first save at 0 would be refused.
  auto again = store->ensure_session(id);
  EXPECT_EQ(again.latest_revision, 0);
  EXPECT_EQ(again.created_at, clock->now_ms());
  EXPECT_EQ(history->load_chat_history(id), Json::array());

  reopen();
  // ensure_session above brought the id back without making it current, so the cleared state holds
  // after the restart.
  EXPECT_TRUE(history->current_session().is_null());
}

TEST_F(SessionStoreTest, DeletingAnotherSessionKeepsTheCurrentOne) {
  Json a = history->create_session();
  // The later creation makes b current, so deleting a must leave that choice alone.
  Json b = history->create_session();
  EXPECT_TRUE(history->delete_session(a["thread_id"]));
  reopen();
  EXPECT_EQ(history->current_session(), b);
}

TEST_F(SessionStoreTest, CurrentSessionSurvivesRestartAndTouchReportsTheRowBeforeTheTurn) {
  history->switch_session("default");
  // Touching creates the thread if needed and makes it current in place of "default". The returned
  // row is the state before the turn, so the count reads 0 here and 1 after the increment.
  Json before = history->touch_session("thread-b");
  EXPECT_EQ(before["message_count"], 0);
  history->increment_message_count("thread-b", 1);
  history->update_session_name("thread-b", "Market check");
  EXPECT_EQ(history->touch_session("thread-b")["message_count"], 1);
  reopen();
  Json current = history->current_session();
  // The name and count are compared after the restart as well, so both updates must have reached
  // the file.
  EXPECT_EQ(current["thread_id"], "thread-b");
  EXPECT_EQ(current["name"], "Market check");
  EXPECT_EQ(current["message_count"], 1);
}

TEST_F(SessionStoreTest, ListIsNewestFirst) {
  store->ensure_session("old");
  // The sessions are created ten milliseconds apart, so the expected order does not rest on how
  // equal times are sorted.
  clock->advance_ms(10);
  store->ensure_session("new");
  clock->advance_ms(10);
  store->ensure_session("newest");
  Json list = history->list_sessions();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["thread_id"], "newest");
  EXPECT_EQ(list[2]["thread_id"], "old");
  // Comparing the whole object also fixes the shape of an entry: four members, with the revision
  // left out.
  EXPECT_EQ(list[0], (Json{{"thread_id", "newest"}, {"name", "session-newest"}, {"created_at", clock->now_ms()},
                           {"message_count", 0}}));
}

TEST_F(SessionStoreTest, DeletingASessionTakesItsSummaryAndCheckpointsAlong) {
  // Opening this store gives the file its checkpoint table, which delete_session then has to clear
  // although another class writes it.
  CheckpointStore checkpoints(path, clock);
  for (const std::string thread : {"t", "u"}) {
    store->save_chat_messages(thread, Json::array({msg("user", "hello " + thread, 1)}), 1);
    store->save_summary(thread, "summary of " + thread, 12);
    checkpoints.put(thread, Json{{"messages", Json::array({"hello " + thread})}});
  }
  // A thread whose row is already gone (deleted by an older version) still
  // loses what it left behind.
  store->save_summary("orphan", "left behind");
  // Neither save_summary nor put creates a session row, so "orphan" has data but no session. Its
  // deletion therefore returns false and must still remove both leftovers.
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
  // The untouched thread guards against a delete that forgets its thread filter and empties whole
  // tables.
  EXPECT_EQ(store->load_summary("u"), "summary of u");
  EXPECT_EQ(store->summary_folded_messages("u"), 12);
  EXPECT_TRUE(checkpoints.latest("u"));
  EXPECT_EQ(store->load_chat_messages("u").size(), 1u);
}

TEST_F(SessionStoreTest, DeletingWorksOnAFileWithoutCheckpointTables) {
  store->save_summary("t", "first");
  // Saving a summary twice for one thread must be accepted, the second taking the place of the
  // first.
  store->save_summary("t", "second");
  store->ensure_session("t");
  // No CheckpointStore has opened this file, so it has no checkpoint table. A delete that assumed
  // one would fail with "no such table".
  EXPECT_TRUE(store->delete_session("t"));
  EXPECT_FALSE(store->load_summary("t"));
}

TEST(SessionStoreUpgrade, OlderFileGainsTheMissingColumns) {
  auto dir = zarno::testing::fresh_temp_dir("sessions");
  std::string path = (dir / "old.db").string();
  // This layout lacks the revision, the completion meta and the token counts. The message insert
  // also leaves out the tool columns, so they hold NULL.
  raw_exec(path,
           "CREATE TABLE sessions (thread_id TEXT PRIMARY KEY, name TEXT NOT NULL, created_at INTEGER NOT NULL, "
           "message_count INTEGER NOT NULL DEFAULT 0);"
           "CREATE TABLE chat_messages (id INTEGER PRIMARY KEY AUTOINCREMENT, thread_id TEXT NOT NULL REFERENCES "
           "sessions(thread_id) ON DELETE CASCADE, role TEXT NOT NULL, content TEXT NOT NULL, timestamp INTEGER NOT "
           "NULL, tool_name TEXT, tool_call_id TEXT, is_reasoning INTEGER DEFAULT 0);"
           "INSERT INTO sessions VALUES ('old-1', 'Old chat', 5, 2);"
           "INSERT INTO chat_messages (thread_id, role, content, timestamp) VALUES ('old-1', 'user', 'hello', 7);");

  // The constructor does the upgrade; nothing else is called before the old rows are read.
  SessionStore store(path);
  auto s = store.get_session("old-1");
  ASSERT_TRUE(s);
  // Old sessions start at revision 0, which lets the save at revision 1 below go through.
  EXPECT_EQ(s->latest_revision, 0);
  EXPECT_EQ(s->name, "Old chat");
  // Columns that hold NULL leave no member in the loaded message, and the old column default of 0
  // reads as isReasoning false.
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
  // Only the stored count comes back; the two missing ones are not filled in with 0 or null.
  EXPECT_EQ(loaded[0]["tokenUsage"], (Json{{"outputTokens", 3}}));
}

TEST(SessionStoreUpgrade, FileOfThePreviousLayoutKeepsItsSessionsAndSavesIncrementally) {
  auto dir = zarno::testing::fresh_temp_dir("sessions");
  std::string path = (dir / "previous.db").string();
  // The layout before rows could share their session's time of saving; the
  // two sessions' rows are interleaved, as turns of two sessions leave them.
  raw_exec(path,
           "CREATE TABLE sessions (thread_id TEXT PRIMARY KEY, name TEXT NOT NULL, created_at INTEGER NOT NULL, "
           "message_count INTEGER NOT NULL DEFAULT 0, latest_revision INTEGER NOT NULL DEFAULT 0);"
           "CREATE TABLE chat_messages (id INTEGER PRIMARY KEY AUTOINCREMENT, thread_id TEXT NOT NULL REFERENCES "
           "sessions(thread_id) ON DELETE CASCADE, role TEXT NOT NULL, content TEXT NOT NULL, timestamp INTEGER NOT "
           "NULL, tool_name TEXT, tool_call_id TEXT, is_reasoning INTEGER DEFAULT 0, completion_meta TEXT, "
           "input_tokens INTEGER, output_tokens INTEGER, total_tokens INTEGER);"
           "CREATE INDEX idx_chat_messages_thread ON chat_messages(thread_id, timestamp);"
           "CREATE TABLE session_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
           "INSERT INTO sessions VALUES ('a', 'Chat A', 5, 2, 4), ('b', 'Chat B', 6, 1, 2);"
           "INSERT INTO chat_messages (thread_id, role, content, timestamp, is_reasoning, total_tokens) VALUES "
           "('a', 'user', 'a1', 30, 0, NULL), ('b', 'user', 'b1', 10, 0, NULL), "
           "('a', 'assistant', 'a2', 30, 0, 12), ('b', 'tool', 'b2', 10, 1, NULL), ('a', 'user', 'a3', 30, 0, NULL);"
           "INSERT INTO session_meta VALUES ('current_thread_id', 'b');");
  const Json a = Json::array(
      {Json{{"role", "user"}, {"content", "a1"}, {"timestamp", 30}, {"isReasoning", false}},
       Json{{"role", "assistant"}, {"content", "a2"}, {"timestamp", 30}, {"isReasoning", false},
            {"tokenUsage", {{"totalTokens", 12}}}},
       Json{{"role", "user"}, {"content", "a3"}, {"timestamp", 30}, {"isReasoning", false}}});
  const Json b = Json::array({Json{{"role", "user"}, {"content", "b1"}, {"timestamp", 10}, {"isReasoning", false}},
                              Json{{"role", "tool"}, {"content", "b2"}, {"timestamp", 10}, {"isReasoning", true}}});
  // Taken before a store opens the file: a's rows are 1, 3 and 5, with b's at 2 and 4 between
  // them. An upgrade that copied the rows under new ids would fail the comparison further down.
  const auto a_rows = row_ids(path, "a");
  {
    SessionStore store(path);
    EXPECT_EQ(store.load_chat_messages("a"), a);
    EXPECT_EQ(store.load_chat_messages("b"), b);
    EXPECT_EQ(store.get_current_thread_id(), "b");
    EXPECT_EQ(store.get_session("a")->latest_revision, 4);
    EXPECT_EQ(store.get_session("a")->name, "Chat A");
    // The revision stored in the old file is 4, so a save at 3 is refused even though its messages
    // are identical.
    EXPECT_TRUE(store.save_chat_messages("a", a, 3).ignored_as_stale);

    // The same messages with one more: the old rows stay as they were.
    Json longer = a;
    // Keeps the time 30 of the old rows, so the first three messages match in every member and the
    // new one alone needs a row.
    longer.push_back(Json{{"role", "assistant"}, {"content", "a4"}, {"timestamp", 30}, {"isReasoning", false}});
    store.save_chat_messages("a", longer, 5);
    EXPECT_EQ(store.load_chat_messages("a"), longer);
    const auto rows = row_ids(path, "a");
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(std::vector<std::int64_t>(rows.begin(), rows.begin() + 3), a_rows);

    // The first new time of saving for every message rewrites the old rows
    // once; from then on they share the session's time and stay.
    Json restamped = longer;
    for (auto& m : restamped) m["timestamp"] = 40;
    store.save_chat_messages("a", restamped, 6);
    EXPECT_EQ(store.load_chat_messages("a"), restamped);
    // Read after the rewrite, as the new baseline: the old ids no longer say anything about these
    // rows.
    const auto shared_rows = row_ids(path, "a");
    for (auto& m : restamped) m["timestamp"] = 50;
    // The times go from 40 to 50 and nothing else changes, so the unchanged ids below show that a
    // new time of saving no longer touches the message rows.
    store.save_chat_messages("a", restamped, 7);
    EXPECT_EQ(store.load_chat_messages("a"), restamped);
    EXPECT_EQ(row_ids(path, "a"), shared_rows);
    // Both transcripts live in one table, so the rewrites of a are also checked for harm to b.
    EXPECT_EQ(store.load_chat_messages("b"), b);
  }
  // Opening the upgraded file again changes nothing.
  SessionStore again(path);
  EXPECT_EQ(again.load_chat_messages("b"), b);
  // The last save was at revision 7; an upgrade that ran again and reset the column would bring it
  // back to 4 or 0.
  EXPECT_EQ(again.get_session("a")->latest_revision, 7);
  EXPECT_EQ(again.load_chat_messages("a").size(), 4u);
}

TEST(SessionStoreOpen, UnopenablePathFails) {
  auto dir = zarno::testing::fresh_temp_dir("sessions");
  // SQLite cannot open a directory as a database, and the constructor has to report that by
  // throwing instead of leaving a store without a connection.
  std::filesystem::create_directories(dir / "a-directory.db");
  EXPECT_THROW(SessionStore((dir / "a-directory.db").string()), Error);
}

}  // namespace
}  // namespace zarno::sessions
