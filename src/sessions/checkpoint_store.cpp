/*
 * Keeps each thread's run state as one numbered JSON row in SQLite, so that a later run can pick
 * it up. create_checkpoint_store prepares the folder and builds the store, whose constructor
 * readies the table; put then replaces a thread's row, latest reads it back and clear drops it.
 * Deletion is also a free function taking the connection, so it can join a transaction opened
 * elsewhere.
 */
#include "sessions/checkpoint_store.hpp"

#include <filesystem>

#include "common/error.hpp"

namespace zarno::sessions {

namespace {
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS checkpoints (
  thread_id TEXT NOT NULL,
  checkpoint_id INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  state TEXT NOT NULL,
  metadata TEXT NOT NULL DEFAULT '{}',
  PRIMARY KEY (thread_id, checkpoint_id)
);
)sql";

constexpr const char* kRebuildHint =
    "The SQLite native binding (libsqlite3) must be built into zarno-core: install it and rebuild with "
    "scripts/build (scripts/setup installs the missing packages).";
}  // namespace

// A null clock falls back to the system clock. The closing delete compares each row with its own
// thread's maximum: of ids 3, 4 and 5 only 5 stays, and a thread with a single row keeps it.
CheckpointStore::CheckpointStore(const std::string& path, std::shared_ptr<const Clock> clock)
    : path_(path), clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()), db_(path) {
  db_.exec("PRAGMA journal_mode = WAL");
  db_.exec(kSchema);
  // Files written before pruning kept every step of every run; only the
  // newest checkpoint of each thread is ever read, so the rest goes now.
  db_.exec(
      "DELETE FROM checkpoints WHERE checkpoint_id < "
      "(SELECT MAX(c.checkpoint_id) FROM checkpoints AS c WHERE c.thread_id = checkpoints.thread_id)");
}

std::int64_t CheckpointStore::put(const std::string& thread_id, const Json& state, const Json& metadata) {
  return in_transaction(db_, [&] {
    std::int64_t next = 1;
    {
      // Must run before the delete below, which removes the row the number comes from. With 7
      // stored the new id is 8; with no rows MAX is NULL, COALESCE makes it 0 and the id is 1, so
      // numbering restarts after clear.
      auto st = db_.prepare("SELECT COALESCE(MAX(checkpoint_id), 0) + 1 FROM checkpoints WHERE thread_id = ?");
      st.bind(1, thread_id);
      if (st.step()) next = st.int64(0);
    }
    // Resuming needs only the newest state: the older ones go in the same
    // transaction, before the insert, so their pages are reused at once.
    db_.prepare("DELETE FROM checkpoints WHERE thread_id = ?").bind(1, thread_id).run();
    db_.prepare("INSERT INTO checkpoints (thread_id, checkpoint_id, created_at, state, metadata) VALUES (?, ?, ?, ?, ?)")
        .bind(1, thread_id)
        .bind(2, next)
        .bind(3, clock_->now_ms())
        .bind(4, state.dump())
        .bind(5, metadata.dump())
        .run();
    return next;
  });
}

std::optional<Checkpoint> CheckpointStore::latest(const std::string& thread_id) {
  auto st = db_.prepare(
      "SELECT checkpoint_id, created_at, state, metadata FROM checkpoints WHERE thread_id = ? "
      "ORDER BY checkpoint_id DESC LIMIT 1");
  st.bind(1, thread_id);
  if (!st.step()) return std::nullopt;
  return Checkpoint{thread_id, st.int64(0), st.int64(1), Json::parse(st.text(2)), Json::parse(st.text(3))};
}

void CheckpointStore::clear(const std::string& thread_id) { delete_thread_checkpoints(db_, thread_id); }

void delete_thread_checkpoints(Database& db, const std::string& thread_id) {
  // SQLite cannot prepare a DELETE on a table that does not exist, so the schema is asked first.
  auto exists = db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'checkpoints'");
  if (!exists.step()) return;
  db.prepare("DELETE FROM checkpoints WHERE thread_id = ?").bind(1, thread_id).run();
}

std::unique_ptr<CheckpointStore> create_checkpoint_store(const std::string& path, const Logger& logger,
                                                         std::shared_ptr<const Clock> clock) {
  // A folder that could not be made surfaces as a failure to open the database below, which is
  // logged with the path.
  std::error_code ignored;
  auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ignored);
  try {
    auto store = std::make_unique<CheckpointStore>(path, std::move(clock));
    logger.info("Using SQLite checkpointer", Json{{"dbPath", path}});
    return store;
  } catch (const std::exception& e) {
    logger.error("Failed to initialize SQLite checkpointer", Json{{"error", error_message(e)}, {"dbPath", path}});
    throw Error("SQLite checkpointer initialization failed at " + path + ". " + kRebuildHint, e);
  }
}

}  // namespace zarno::sessions
