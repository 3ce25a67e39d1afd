#pragma once
// Per-thread checkpoints of the agent's run state in the session database's
// checkpoint tables: the framework saves the thread's state after every step
// of a run and the next run of the thread starts from the newest one.
#include <cstdint>
#include <functional>
#include <string>

#include "agent/memory/thread_state.hpp"
#include "common/json.hpp"
#include "sessions/checkpoint_store.hpp"

namespace zarno::agent {

class ThreadCheckpoints {
 public:
  // Asked before every save; false skips the save.
  using WriteGate = std::function<bool()>;

  explicit ThreadCheckpoints(sessions::CheckpointStore& store, WriteGate may_write = {})
      : store_(store), may_write_(std::move(may_write)) {}

  // The same store for one run that must stop writing at some point (a turn
  // whose session is deleted while it runs).
  ThreadCheckpoints with_write_gate(WriteGate may_write) const { return ThreadCheckpoints(store_, std::move(may_write)); }

  // The thread's newest state, or an empty state when it has none. Throws
  // Error "Checkpoint of thread <id> cannot be read" (with the cause) when
  // the stored document is malformed.
  ThreadState load(const std::string& thread_id);

  // Stores the state as the thread's newest checkpoint and returns its id
  // (0 when the write gate refused it: nothing is stored then). Text that is
  // not valid UTF-8 is stored with U+FFFD in its place.
  std::int64_t save(const std::string& thread_id, const ThreadState& state, const Json& metadata = Json::object());

 private:
  sessions::CheckpointStore& store_;
  WriteGate may_write_;
};

}  // namespace zarno::agent
