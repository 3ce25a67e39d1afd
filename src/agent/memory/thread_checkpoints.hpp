#pragma once
// Per-thread checkpoints of the agent's run state in the session database's
// checkpoint tables: the framework saves the thread's state after every step
// of a run and the next run of the thread starts from the newest one.
#include <cstdint>
#include <string>

#include "agent/memory/thread_state.hpp"
#include "common/json.hpp"
#include "sessions/checkpoint_store.hpp"

namespace zarno::agent {

class ThreadCheckpoints {
 public:
  explicit ThreadCheckpoints(sessions::CheckpointStore& store) : store_(store) {}

  // The thread's newest state, or an empty state when it has none. Throws
  // Error "Checkpoint of thread <id> cannot be read" (with the cause) when
  // the stored document is malformed.
  ThreadState load(const std::string& thread_id);

  // Stores the state as the thread's newest checkpoint and returns its id.
  // Text that is not valid UTF-8 is stored with U+FFFD in its place.
  std::int64_t save(const std::string& thread_id, const ThreadState& state, const Json& metadata = Json::object());

 private:
  sessions::CheckpointStore& store_;
};

}  // namespace zarno::agent
