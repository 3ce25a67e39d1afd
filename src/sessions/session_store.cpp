#include "sessions/session_store.hpp"

#include <charconv>
#include <filesystem>
#include <random>

#include "common/error.hpp"
#include "platform/process_info.hpp"
#include "sessions/checkpoint_store.hpp"

namespace zarno::sessions {

namespace {

// Creates the directory of `path` (with all parents) and returns the path.
const std::string& with_parent_directory(const std::string& path) {
  // A bare file name such as "sessions.db" has an empty parent, and there is nothing to create.
  auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    // The error_code form reports failure without throwing a filesystem_error, so the caller gets
    // an Error that names the directory. A directory that already exists is no failure.
    std::filesystem::create_directories(parent, ec);
    if (ec) throw Error("Cannot create directory " + parent.string() + ": " + ec.message());
  }
  return path;
}

// IF NOT EXISTS leaves an existing table exactly as it is, so a column added to this text also
// needs an ALTER TABLE step in apply_schema. Message ids only grow, which lets the id serve as the
// order of the transcript.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS sessions (
  thread_id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  message_count INTEGER NOT NULL DEFAULT 0,
  latest_revision INTEGER NOT NULL DEFAULT 0,
  shared_timestamp INTEGER
);
CREATE TABLE IF NOT EXISTS chat_messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  thread_id TEXT NOT NULL REFERENCES sessions(thread_id) ON DELETE CASCADE,
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  timestamp INTEGER NOT NULL,
  tool_name TEXT,
  tool_call_id TEXT,
  is_reasoning INTEGER DEFAULT 0,
  completion_meta TEXT,
  input_tokens INTEGER,
  output_tokens INTEGER,
  total_tokens INTEGER,
  timestamp_shared INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_chat_messages_thread ON chat_messages(thread_id, timestamp);
CREATE INDEX IF NOT EXISTS idx_chat_messages_thread_order ON chat_messages(thread_id, id);
CREATE TABLE IF NOT EXISTS session_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql";

// Lives in session_meta beside the "summary:" and "summary-folded:" keys, whose prefixes keep them
// apart from this one.
constexpr const char* kCurrentThreadKey = "current_thread_id";

bool has_column(const std::vector<std::string>& columns, const std::string& name) {
  for (const auto& c : columns)
    if (c == name) return true;
  return false;
}

// Reads by position: a SELECT passed here must list thread_id, name, created_at, message_count and
// latest_revision in this order.
StoredSession read_session(const Statement& st) {
  return StoredSession{st.text(0), st.text(1), st.int64(2), st.int64(3), st.int64(4)};
}

// Gives a null pointer for an absent member or a non-object. A member that is present but JSON
// null gives a real pointer, so callers that care must test both. The pointer refers into `object`
// and is valid only while that value lives unchanged.
const Json* member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// Checks the types of one ChatMessageData before anything is written: text
// members must be strings, counts numbers, isReasoning a boolean and
// tokenUsage an object. A missing or null required member is left to the
// table's NOT NULL constraint, whose text callers already know.
void check_message(const Json& m, std::size_t index) {
  const std::string where = "messages[" + std::to_string(index) + "]";
  // Throws in every case, so the checks below may go on as if the tested condition held. A wrong
  // role in the third element reads "messages[2].role must be a string".
  auto fail = [&](const std::string& what) { throw Error(where + what, "TypeError"); };
  if (!m.is_object()) fail(" must be an object");
  auto present = [](const Json* v) { return v != nullptr && !v->is_null(); };
  for (const char* name : {"role", "content", "toolName", "toolCallId", "completionMeta"}) {
    const Json* v = member(m, name);
    if (present(v) && !v->is_string()) fail(std::string(".") + name + " must be a string");
  }
  if (const Json* v = member(m, "timestamp"); present(v) && !v->is_number()) fail(".timestamp must be a number");
  if (const Json* v = member(m, "isReasoning"); present(v) && !v->is_boolean()) fail(".isReasoning must be a boolean");
  const Json* usage = member(m, "tokenUsage");
  if (!present(usage)) return;
  if (!usage->is_object()) fail(".tokenUsage must be an object");
  for (const char* name : {"inputTokens", "outputTokens", "totalTokens"}) {
    const Json* v = member(*usage, name);
    if (present(v) && !v->is_number()) fail(std::string(".tokenUsage.") + name + " must be a number");
  }
}

// The timestamp a save may share among its rows: the first message's, when
// it is a number. Null otherwise (no row shares one).
Json shared_timestamp_of(const Json& messages) {
  if (messages.empty()) return nullptr;
  const Json* t = member(messages.front(), "timestamp");
  return t != nullptr && t->is_number() ? *t : Json();
}

// True when the message's timestamp is the save's shared one, of the same
// JSON number type, so that either way of storing it reads back the same.
bool is_shared(const Json* timestamp, const Json& shared) {
  // The type test is needed because the JSON numbers 1000 and 1000.0 compare equal with ==.
  return timestamp != nullptr && !shared.is_null() && timestamp->type() == shared.type() && *timestamp == shared;
}

// True when the stored row (columns as selected by save_chat_messages) would
// be written again unchanged by saving `m` with the save's shared timestamp.
bool row_matches(const Statement& row, const Json& m, const Json& shared) {
  const Json* timestamp = member(m, "timestamp");
  // A row that shares the session's time reads the new shared one; a row
  // with a time of its own keeps it.
  const bool own_time_kept = row.int64(4) == 0 && row.holds(3, timestamp);
  if (!own_time_kept && !(row.int64(4) == 1 && is_shared(timestamp, shared))) return false;
  const Json* reasoning = member(m, "isReasoning");
  // Anything but a true boolean counts as 0, the same rule the INSERT uses. If the two rules
  // differed, unchanged rows would be rewritten on every save.
  const std::int64_t reasoning_flag = reasoning && reasoning->is_boolean() && reasoning->get<bool>() ? 1 : 0;
  // A NULL flag counts as a difference, so such a row is written again with 0 or 1.
  if (row.is_null(7) || row.int64(7) != reasoning_flag) return false;
  const Json* usage = member(m, "tokenUsage");
  // The column numbers follow the SELECT in save_chat_messages and must change with it. A message
  // without tokenUsage matches only if all three count columns are NULL.
  return row.holds(1, member(m, "role")) && row.holds(2, member(m, "content")) &&
         row.holds(5, member(m, "toolName")) && row.holds(6, member(m, "toolCallId")) &&
         row.holds(8, member(m, "completionMeta")) &&
         row.holds(9, usage ? member(*usage, "inputTokens") : nullptr) &&
         row.holds(10, usage ? member(*usage, "outputTokens") : nullptr) &&
         row.holds(11, usage ? member(*usage, "totalTokens") : nullptr);
}

}  // namespace

std::string session_db_path() {
  auto env = platform::get_env("ZARNO_SESSION_DB_PATH");
  if (env && !env->empty()) return *env;
  return (std::filesystem::path(platform::home_directory()) / ".zarno" / "sessions.db").string();
}

// An id shorter than 8 characters is used whole: "abc" gives "session-abc".
std::string default_session_name(const std::string& thread_id) { return "session-" + thread_id.substr(0, 8); }

std::string random_uuid_v4() {
  // Each thread has its own engine, seeded once on first use from eight random_device values, so
  // calls from several threads share no state and need no lock.
  static thread_local std::mt19937_64 engine{[] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }()};
  unsigned char bytes[16];
  // Two 64-bit draws fill the 16 bytes, the lowest byte of each draw first.
  for (int i = 0; i < 16; i += 8) {
    std::uint64_t v = engine();
    for (int j = 0; j < 8; ++j) bytes[i + j] = static_cast<unsigned char>(v >> (8 * j));
  }
  // The high half of byte 6 becomes the version 4, and the top two bits of byte 8 become the
  // variant 10. For example 0xAB in byte 6 turns into 0x4B, and 0xFF in byte 8 into 0xBF.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the groups 8-4-4-4-12: 32 digits and 4 dashes, the
    // 36 characters reserved above.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[bytes[i] >> 4]);
    out.push_back(hex[bytes[i] & 0x0F]);
  }
  return out;
}

Json session_info(const StoredSession& s) {
  return Json{{"thread_id", s.thread_id},
              {"name", s.name},
              {"created_at", s.created_at},
              {"message_count", s.message_count}};
}

// The directory is created while db_ is being initialised, since SQLite creates a missing file but
// not a missing directory. A null clock is replaced by the system clock, so clock_ can be used
// without a test.
SessionStore::SessionStore(const std::string& path, std::shared_ptr<const Clock> clock)
    : path_(path),
      clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()),
      db_(with_parent_directory(path)) {
  db_.exec("PRAGMA journal_mode = WAL");
  db_.exec("PRAGMA synchronous = NORMAL");
  // SQLite keeps this setting per connection, not in the file. Without it on this connection,
  // delete_session would leave the thread's messages behind.
  db_.exec("PRAGMA foreign_keys = ON");
  apply_schema();
}

void SessionStore::apply_schema() {
  // Must run before the column lists are read, so that both tables exist. On a new file the checks
  // below then find every column and alter nothing.
  db_.exec(kSchema);
  // Files written by older versions lack some columns; add them in place.
  auto message_columns = db_.column_names("chat_messages");
  if (!has_column(message_columns, "completion_meta"))
    db_.exec("ALTER TABLE chat_messages ADD COLUMN completion_meta TEXT");
  for (const char* column : {"input_tokens", "output_tokens", "total_tokens"}) {
    if (!has_column(message_columns, column))
      db_.exec(std::string("ALTER TABLE chat_messages ADD COLUMN ") + column + " INTEGER");
  }
  // The default 0 marks the rows already in the file as having their own time, so they go on
  // reading their timestamp column.
  if (!has_column(message_columns, "timestamp_shared"))
    db_.exec("ALTER TABLE chat_messages ADD COLUMN timestamp_shared INTEGER NOT NULL DEFAULT 0");
  auto session_columns = db_.column_names("sessions");
  if (!has_column(session_columns, "latest_revision"))
    db_.exec("ALTER TABLE sessions ADD COLUMN latest_revision INTEGER NOT NULL DEFAULT 0");
  if (!has_column(session_columns, "shared_timestamp"))
    db_.exec("ALTER TABLE sessions ADD COLUMN shared_timestamp INTEGER");
}

// The INSERT leaves latest_revision to its default 0, which matches the value in the returned
// struct.
StoredSession SessionStore::create_session() {
  StoredSession s;
  s.thread_id = random_uuid_v4();
  s.name = default_session_name(s.thread_id);
  s.created_at = clock_->now_ms();
  db_.prepare("INSERT INTO sessions (thread_id, name, created_at, message_count) VALUES (?, ?, ?, 0)")
      .bind(1, s.thread_id)
      .bind(2, s.name)
      .bind(3, s.created_at)
      .run();
  return s;
}

// Sessions with an equal created_at come in no fixed order.
std::vector<StoredSession> SessionStore::list_sessions() {
  std::vector<StoredSession> out;
  auto st = db_.prepare(
      "SELECT thread_id, name, created_at, message_count, latest_revision FROM sessions ORDER BY created_at DESC");
  while (st.step()) out.push_back(read_session(st));
  return out;
}

std::optional<StoredSession> SessionStore::get_session(const std::string& thread_id) {
  auto st = db_.prepare(
      "SELECT thread_id, name, created_at, message_count, latest_revision FROM sessions WHERE thread_id = ?");
  st.bind(1, thread_id);
  if (!st.step()) return std::nullopt;
  return read_session(st);
}

// Looks before inserting, so an existing session keeps its name, creation time and count.
StoredSession SessionStore::ensure_session(const std::string& thread_id) {
  if (auto existing = get_session(thread_id)) return *existing;
  StoredSession s{thread_id, default_session_name(thread_id), clock_->now_ms(), 0, 0};
  db_.prepare("INSERT INTO sessions (thread_id, name, created_at, message_count) VALUES (?, ?, ?, 0)")
      .bind(1, s.thread_id)
      .bind(2, s.name)
      .bind(3, s.created_at)
      .run();
  return s;
}

void SessionStore::increment_message_count(const std::string& thread_id, std::int64_t by) {
  // Without a row the UPDATE would match nothing and the increment would be lost without an error.
  ensure_session(thread_id);
  db_.prepare("UPDATE sessions SET message_count = message_count + ? WHERE thread_id = ?")
      .bind(1, by)
      .bind(2, thread_id)
      .run();
}

void SessionStore::update_session_name(const std::string& thread_id, const std::string& name) {
  ensure_session(thread_id);
  db_.prepare("UPDATE sessions SET name = ? WHERE thread_id = ?").bind(1, name).bind(2, thread_id).run();
}

bool SessionStore::delete_session(const std::string& thread_id) {
  return in_transaction(db_, [&] {
    db_.prepare("DELETE FROM sessions WHERE thread_id = ?").bind(1, thread_id).run();
    // Has to be read before the next statement runs, which would replace the count. Rows removed
    // by the cascade are not counted: a session with 50 messages gives 1.
    const bool deleted = db_.changes() > 0;
    // No foreign key ties these keys to the session, so the cascade does not reach them. The
    // current thread id is not cleared here; SessionHistory does that.
    db_.prepare("DELETE FROM session_meta WHERE key IN (?, ?)")
        .bind(1, "summary:" + thread_id)
        .bind(2, "summary-folded:" + thread_id)
        .run();
    delete_thread_checkpoints(db_, thread_id);
    return deleted;
  });
}

void SessionStore::set_current_thread_id(const std::optional<std::string>& thread_id) {
  if (thread_id) {
    db_.prepare("INSERT OR REPLACE INTO session_meta (key, value) VALUES (?, ?)")
        .bind(1, std::string(kCurrentThreadKey))
        .bind(2, *thread_id)
        .run();
  } else {
    // No current thread is stored as a missing key, because the value column does not accept NULL.
    db_.prepare("DELETE FROM session_meta WHERE key = ?").bind(1, std::string(kCurrentThreadKey)).run();
  }
}

std::optional<std::string> SessionStore::get_current_thread_id() { return meta(kCurrentThreadKey); }

// A missing key gives none, while a key with an empty value gives an empty string.
std::optional<std::string> SessionStore::meta(const std::string& key) {
  auto st = db_.prepare("SELECT value FROM session_meta WHERE key = ?");
  st.bind(1, key);
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

SaveOutcome SessionStore::save_chat_messages(const std::string& thread_id, const Json& messages,
                                             std::int64_t revision) {
  if (!messages.is_array()) throw Error("messages must be an array", "TypeError");
  // All elements are checked before the transaction starts, so a wrong type in the last message
  // costs no database work.
  for (std::size_t i = 0; i < messages.size(); ++i) check_message(messages[i], i);
  return in_transaction(db_, [&]() -> SaveOutcome {
    // Inside the transaction: a save that fails leaves no session behind.
    ensure_session(thread_id);
    std::int64_t stored = 0;
    {
      auto st = db_.prepare("SELECT latest_revision FROM sessions WHERE thread_id = ?");
      st.bind(1, thread_id);
      if (st.step()) stored = st.int64(0);
    }
    // Only a lower revision is stale. With 5 stored, a save at 4 is ignored and reports 5, while
    // saves at 5 and 6 are both carried out.
    if (revision < stored) return SaveOutcome{stored, true};

    // Rows that equal the new messages from the start stay; the first row
    // that differs and every row after it go, and the messages from there
    // on are inserted. Rows marked `timestamp_shared` read the session's
    // shared timestamp, so a save that gives every message the same new
    // time changes one value instead of every row.
    const Json shared = shared_timestamp_of(messages);
    // Counts the leading rows that stay. With A B C stored and A X C D saved, kept is 1, B and C
    // are deleted, and X C D are inserted. With A B saved, kept reaches 2, C is deleted and
    // nothing is inserted. An empty array drops the first row and all after it.
    std::size_t kept = 0;
    std::optional<std::int64_t> first_dropped;
    {
      // The block ends this statement before the DELETE and INSERT work on the same table.
      auto rows = db_.prepare(
          "SELECT id, role, content, timestamp, timestamp_shared, tool_name, tool_call_id, is_reasoning, "
          "completion_meta, input_tokens, output_tokens, total_tokens FROM chat_messages WHERE thread_id = ? "
          "ORDER BY id ASC");
      rows.bind(1, thread_id);
      while (rows.step()) {
        // The size test comes first, since messages[kept] does not exist once every message has
        // been matched.
        if (kept == messages.size() || !row_matches(rows, messages[kept], shared)) {
          first_dropped = rows.int64(0);
          break;
        }
        ++kept;
      }
    }
    // Ids rise in the order of saving, so `id >=` covers the differing row and everything after it
    // in this thread. Inserted rows get higher ids and land behind the kept ones.
    if (first_dropped) {
      db_.prepare("DELETE FROM chat_messages WHERE thread_id = ? AND id >= ?")
          .bind(1, thread_id)
          .bind(2, *first_dropped)
          .run();
    }
    if (kept < messages.size()) {
      auto insert = db_.prepare(
          "INSERT INTO chat_messages (thread_id, role, content, timestamp, timestamp_shared, tool_name, tool_call_id, "
          "is_reasoning, completion_meta, input_tokens, output_tokens, total_tokens) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
      for (std::size_t i = kept; i < messages.size(); ++i) {
        const Json& m = messages[i];
        const Json* usage = member(m, "tokenUsage");
        const Json* reasoning = member(m, "isReasoning");
        const Json* timestamp = member(m, "timestamp");
        // A shared row still gets its own timestamp as well, which satisfies NOT NULL and serves
        // as the fallback in load_chat_messages. A missing required member is bound as NULL and
        // fails here, inside the transaction.
        insert.bind(1, thread_id)
            .bind_json(2, member(m, "role"))
            .bind_json(3, member(m, "content"))
            .bind_json(4, timestamp)
            .bind(5, std::int64_t{is_shared(timestamp, shared) ? 1 : 0})
            .bind_json(6, member(m, "toolName"))
            .bind_json(7, member(m, "toolCallId"))
            .bind(8, std::int64_t{reasoning && reasoning->is_boolean() && reasoning->get<bool>() ? 1 : 0})
            .bind_json(9, member(m, "completionMeta"))
            .bind_json(10, usage ? member(*usage, "inputTokens") : nullptr)
            .bind_json(11, usage ? member(*usage, "outputTokens") : nullptr)
            .bind_json(12, usage ? member(*usage, "totalTokens") : nullptr)
            .run();
        // The statement is used for every message and must be reset before it can be bound again.
        insert.reset();
      }
    }
    // Runs even when no row changed, because kept rows flagged 1 get their new time from here.
    // Three messages saved at 1000 and then again at 2000 with a fourth: three rows stay, one is
    // inserted, and shared_timestamp goes from 1000 to 2000.
    db_.prepare("UPDATE sessions SET latest_revision = ?, shared_timestamp = ? WHERE thread_id = ?")
        .bind(1, revision)
        .bind_json(2, &shared)
        .bind(3, thread_id)
        .run();
    return SaveOutcome{revision, false};
  });
}

Json SessionStore::load_chat_messages(const std::string& thread_id) {
  Json shared;
  {
    // Read before the rows, which need it. For an unknown thread it stays null and the result is
    // an empty array.
    auto st = db_.prepare("SELECT shared_timestamp FROM sessions WHERE thread_id = ?");
    st.bind(1, thread_id);
    if (st.step() && !st.is_null(0)) shared = st.number(0);
  }
  Json out = Json::array();
  auto st = db_.prepare(
      "SELECT role, content, timestamp, timestamp_shared, tool_name, tool_call_id, is_reasoning, completion_meta, "
      "input_tokens, output_tokens, total_tokens FROM chat_messages WHERE thread_id = ? ORDER BY id ASC");
  st.bind(1, thread_id);
  while (st.step()) {
    Json m = Json::object();
    m["role"] = st.text(0);
    m["content"] = st.text(1);
    // The row's own timestamp is used when it is not flagged, or when the session holds no shared
    // time.
    m["timestamp"] = st.int64(3) == 1 && !shared.is_null() ? shared : st.number(2);
    if (!st.is_null(4)) m["toolName"] = st.text(4);
    if (!st.is_null(5)) m["toolCallId"] = st.text(5);
    // Present in every loaded message, and false for a NULL flag, whereas the optional members are
    // left out when NULL.
    m["isReasoning"] = !st.is_null(6) && st.int64(6) == 1;
    if (!st.is_null(7)) m["completionMeta"] = st.text(7);
    Json usage = Json::object();
    if (!st.is_null(8)) usage["inputTokens"] = st.number(8);
    if (!st.is_null(9)) usage["outputTokens"] = st.number(9);
    if (!st.is_null(10)) usage["totalTokens"] = st.number(10);
    // Left out when no count is stored, so a message saved with an empty tokenUsage object comes
    // back without one.
    if (!usage.empty()) m["tokenUsage"] = std::move(usage);
    out.push_back(std::move(m));
  }
  return out;
}

// Needs no session row: the keys are built from the thread id alone. A later call replaces both
// values.
void SessionStore::save_summary(const std::string& thread_id, const std::string& text, std::int64_t folded_messages) {
  in_transaction(db_, [&] {
    db_.prepare("INSERT OR REPLACE INTO session_meta (key, value) VALUES (?, ?)")
        .bind(1, "summary:" + thread_id)
        .bind(2, text)
        .run();
    db_.prepare("INSERT OR REPLACE INTO session_meta (key, value) VALUES (?, ?)")
        .bind(1, "summary-folded:" + thread_id)
        .bind(2, std::to_string(folded_messages))
        .run();
  });
}

std::optional<std::string> SessionStore::load_summary(const std::string& thread_id) {
  return meta("summary:" + thread_id);
}

std::int64_t SessionStore::summary_folded_messages(const std::string& thread_id) {
  const auto text = meta("summary-folded:" + thread_id);
  if (!text) return 0;
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  // The whole text must be one non-negative number: "12" gives 12, while "12x", "-1" and an empty
  // text throw instead of passing for a count.
  if (ec != std::errc() || end != text->data() + text->size() || n < 0) {
    throw Error("The summary count of thread '" + thread_id + "' is not a count: " + *text, "TypeError");
  }
  return n;
}

}  // namespace zarno::sessions
