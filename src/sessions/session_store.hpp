#pragma once
// The session database: chat sessions, their saved transcripts, the current
// session and each thread's running summary, in one SQLite file.
//
// One connection, opened at creation with WAL journaling, synchronous NORMAL
// and foreign keys on (deleting a session deletes its messages through the
// cascade). Opening creates missing tables and adds the columns that older
// files lack (in place: every stored session stays). All calls run to completion on the caller's thread; a save is
// one transaction.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "sessions/sqlite_db.hpp"

namespace zarno::sessions {

// ZARNO_SESSION_DB_PATH when set and non-empty, else ~/.zarno/sessions.db.
std::string session_db_path();

// "session-" and the first 8 characters of the thread id.
std::string default_session_name(const std::string& thread_id);

// A random version-4 UUID in its 36-character text form.
std::string random_uuid_v4();

struct StoredSession {
  std::string thread_id;
  std::string name;
  std::int64_t created_at = 0;
  std::int64_t message_count = 0;
  std::int64_t latest_revision = 0;
};

// The wire form (SessionInfo): thread_id, name, created_at, message_count.
Json session_info(const StoredSession& s);

struct SaveOutcome {
  std::int64_t saved_revision = 0;
  bool ignored_as_stale = false;
};

class SessionStore {
 public:
  // Creates the file's directory and opens the database; throws Error
  // ("SqliteError" or a file-system failure) when that is impossible.
  explicit SessionStore(const std::string& path, std::shared_ptr<const Clock> clock = nullptr);

  const std::string& path() const noexcept { return path_; }

  StoredSession create_session();
  // Newest created_at first.
  std::vector<StoredSession> list_sessions();
  std::optional<StoredSession> get_session(const std::string& thread_id);
  // The row; inserted with the default name, now and count 0 when missing.
  StoredSession ensure_session(const std::string& thread_id);
  void increment_message_count(const std::string& thread_id, std::int64_t by = 1);
  void update_session_name(const std::string& thread_id, const std::string& name);
  // Deletes, in one transaction, the row (its messages go with it through
  // the cascade), the thread's running summary and the agent's checkpoints
  // of the thread (the checkpoint tables share the file). The summary and
  // checkpoints go even when there is no row. True when a row was deleted.
  bool delete_session(const std::string& thread_id);

  void set_current_thread_id(const std::optional<std::string>& thread_id);
  std::optional<std::string> get_current_thread_id();

  // Replaces the thread's transcript unless `revision` is lower than the one
  // stored (then nothing changes and the stored revision is reported).
  // `messages` is an array of ChatMessageData, stored as given: text members
  // byte for byte, counts (timestamp, token counts) as the numbers given,
  // unsigned ones above 2^63 included. Member types are checked before
  // anything is written ("TypeError" naming the element and member); a
  // missing role, content or timestamp fails on the NOT NULL constraint
  // ("SqliteError"). The session row is ensured inside the transaction, so a
  // failed save changes nothing at all, not even for an unknown thread.
  // Only what changed is written: the stored rows that equal the messages
  // from the start are kept, the rest replaced. The first message's
  // timestamp is kept once on the session row and shared by every row that
  // carries the same one, so a save that gives every message its own time
  // of saving (as the front end does) still rewrites no earlier row.
  SaveOutcome save_chat_messages(const std::string& thread_id, const Json& messages, std::int64_t revision);
  // ChatMessageData entries in the order they were saved (not re-sorted by
  // timestamp). Creates nothing.
  Json load_chat_messages(const std::string& thread_id);

  // A thread's running summary and how many conversation messages it holds
  // (oldest first), written together in one transaction.
  void save_summary(const std::string& thread_id, const std::string& text, std::int64_t folded_messages = 0);
  std::optional<std::string> load_summary(const std::string& thread_id);
  // 0 when the thread has no summary or it was saved without a count.
  std::int64_t summary_folded_messages(const std::string& thread_id);

  void close() noexcept { db_.close(); }

 private:
  void apply_schema();
  std::optional<std::string> meta(const std::string& key);

  std::string path_;
  std::shared_ptr<const Clock> clock_;
  Database db_;
};

}  // namespace zarno::sessions
