#pragma once
// The agent framework's per-thread run state, kept in tables of its own in
// the session database file on a second connection (WAL journaling).
//
// A checkpoint is one JSON document of a thread's state (messages, plan,
// files) with optional metadata; each thread's checkpoints are numbered from
// 1 upward and the newest one is what the next run of the thread resumes.
// Only that newest one is kept: a write removes the thread's older ones in
// its own transaction, so the tables grow with the size of each thread's
// state, not with the number of steps. Opening a file written before this
// rule removes the older checkpoints it holds.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/logger.hpp"
#include "sessions/sqlite_db.hpp"

namespace zarno::sessions {

struct Checkpoint {
  std::string thread_id;
  std::int64_t checkpoint_id = 0;
  std::int64_t created_at = 0;
  Json state;
  Json metadata;
};

class CheckpointStore {
 public:
  // Opens the file and creates the tables; throws the SQLite failure.
  explicit CheckpointStore(const std::string& path, std::shared_ptr<const Clock> clock = nullptr);

  const std::string& path() const noexcept { return path_; }

  // Stores a new checkpoint for the thread, removes its older ones, and
  // returns the new id (one above the previous newest).
  std::int64_t put(const std::string& thread_id, const Json& state, const Json& metadata = Json::object());
  // The newest checkpoint of the thread, or none.
  std::optional<Checkpoint> latest(const std::string& thread_id);
  // Removes every checkpoint of the thread.
  void clear(const std::string& thread_id);

  void close() noexcept { db_.close(); }

 private:
  std::string path_;
  std::shared_ptr<const Clock> clock_;
  Database db_;
};

// Removes the thread's checkpoints through any connection to the file (the
// session store uses it to delete a session in one transaction); does
// nothing when the file has no checkpoint table yet.
void delete_thread_checkpoints(Database& db, const std::string& thread_id);

// Creates the store for the agent service: makes the file's directory
// (failures ignored here), opens the store and logs "Using SQLite
// checkpointer". On failure it logs the error and throws an Error whose
// message starts "SQLite checkpointer initialization failed at <path>. " and
// tells the developer how to rebuild the SQLite support.
std::unique_ptr<CheckpointStore> create_checkpoint_store(const std::string& path, const Logger& logger,
                                                         std::shared_ptr<const Clock> clock = nullptr);

}  // namespace zarno::sessions
