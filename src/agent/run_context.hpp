#pragma once
// The tool context the agent framework passes to every tool call of a run:
// the call's identity plus the thread's state and the shared memory store,
// which the framework's own tools (files, plan) work on.
#include "agent/memory/memory_store.hpp"
#include "agent/memory/thread_state.hpp"
#include "common/clock.hpp"
#include "tools/tool.hpp"

namespace zarno::agent {

struct RunContext : tools::ToolContext {
  ThreadState* state = nullptr;
  MemoryStore* shared = nullptr;
  const Clock* clock = nullptr;
};

}  // namespace zarno::agent
