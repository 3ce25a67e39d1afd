#pragma once
// The events of an agent run, as the chat stream pipeline consumes them: a
// variant of small records, filled by the agent loop and the tool executor.
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "common/json.hpp"
#include "llm/chat_model.hpp"

namespace zarno::agent {

namespace run_event {
// A piece of the model's streamed text.
struct ModelPiece {
  std::string text;
};
// The model call has answered: its whole text and the usage it reported.
struct ModelEnd {
  std::string text;
  std::optional<llm::TokenUsage> usage;
};
// A tool run starts. `invocation` is the call as the model made it:
// {"name", "args", "id" (the model's call id), "type": "tool_call"}.
struct ToolStart {
  Json invocation;
};
// A tool run has ended with this result text.
struct ToolEnd {
  std::string content;
};
}  // namespace run_event

using RunEventBody = std::variant<run_event::ModelPiece, run_event::ModelEnd, run_event::ToolStart, run_event::ToolEnd>;

// One event of a run's event stream.
struct AgentEvent {
  std::string run_id;  // unique per model call or tool run
  std::string name;    // the tool's name for tool events, the model's name for model events
  RunEventBody body;
  // Empty for the main agent; the sub-agent's name for events of a delegated
  // run (the innermost sub-agent when delegations nest).
  std::string subagent;
};

using AgentEventSink = std::function<void(const AgentEvent&)>;

}  // namespace zarno::agent
