#pragma once
// The events of an agent run, as the chat stream pipeline consumes them.
#include <functional>
#include <string>

#include "common/json.hpp"

namespace zarno::agent {

// One event of a run's event stream.
struct AgentEvent {
  enum class Kind { model_piece, model_end, tool_start, tool_end };
  Kind kind = Kind::model_piece;
  std::string run_id;  // unique per model call or tool run
  std::string name;    // the tool's name for tool events, the model's name for model events
  // model_piece: {"chunk": <text piece>}
  // model_end:   {"text": <the answer's whole text>, "usage": <usage record or null>}
  // tool_start:  {"input": <invocation record as JSON text>}
  // tool_end:    {"output": {"content": <result text>, "name": <tool name>}}
  Json data = Json::object();
  // Empty for the main agent; the sub-agent's name for events of a delegated
  // run (the innermost sub-agent when delegations nest).
  std::string subagent;
};

using AgentEventSink = std::function<void(const AgentEvent&)>;

}  // namespace zarno::agent
