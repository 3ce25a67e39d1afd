#include "agent/memory/thread_checkpoints.hpp"

#include "common/error.hpp"

namespace zarno::agent {

ThreadState ThreadCheckpoints::load(const std::string& thread_id) {
  auto checkpoint = store_.latest(thread_id);
  if (!checkpoint) return ThreadState{};
  try {
    return ThreadState::from_json(checkpoint->state);
  } catch (const std::exception& e) {
    throw Error("Checkpoint of thread " + thread_id + " cannot be read", e);
  }
}

std::int64_t ThreadCheckpoints::save(const std::string& thread_id, const ThreadState& state, const Json& metadata) {
  if (may_write_ && !may_write_()) return 0;
  // The store writes compact JSON that must be valid UTF-8; files may hold
  // tool output that is not, so the document is made valid first.
  const std::string text = state.to_json().dump(-1, ' ', false, Json::error_handler_t::replace);
  return store_.put(thread_id, Json::parse(text), metadata);
}

}  // namespace zarno::agent
