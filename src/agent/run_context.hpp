#pragma once
// The tool context the agent framework passes to every tool call of a run:
// the call's identity plus the thread's state and the shared memory store,
// which the framework's own tools (files, plan) work on.
#include <functional>

#include "agent/agent_event.hpp"
#include "agent/memory/memory_store.hpp"
#include "agent/memory/thread_state.hpp"
#include "common/clock.hpp"
#include "tools/tool.hpp"
#include "wire/records.hpp"

namespace zarno::agent {

struct RunContext : tools::ToolContext {
  ThreadState* state = nullptr;
  MemoryStore* shared = nullptr;
  const Clock* clock = nullptr;
  // Delivers a stream event to the chat turn whose run made the call (the
  // trade-approval gate sends its requests this way, so that two turns
  // running at once each get their own). May be empty.
  std::function<void(const wire::StreamEvent& event)> stream_event;
  // The run's event sink: the agent loop reports model and tool events
  // there, and a delegated run forwards its own events to it. May be empty.
  AgentEventSink events;
};

}  // namespace zarno::agent
