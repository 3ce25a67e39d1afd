#pragma once
// Runs the tool calls of one model answer at the same time on the event loop
// and reports each tool run on the run's event stream.
//
// For every call: a "tool start" event (run id, tool name, the invocation
// record {"name","args","id","type":"tool_call"} as JSON text), then the
// tool (arguments validated first), then a "tool end" event with the tool's
// own result text. The model receives that text, or, for results over the
// eviction threshold, the notice naming the file they were saved to.
//
// Mistakes of the model do not end the run: a call naming no known tool gets
// an error text as its result, and a call whose arguments do not match the
// schema gets the validation message ("Invalid arguments for tool '<name>':
// <problems>") as its result, with its "tool end" event like any other call;
// the model reads it and may call again (the loop's step limit still bounds
// the run). A call whose tool throws has no "tool end" event; once every call
// of the answer has finished, the first such failure (in call order) is
// rethrown and ends the run. A tool's own failure is wrapped as Error
// "Tool '<name>' failed: <message>" (with the failure as its cause);
// cancellations (kind "AbortError") pass through unchanged.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <vector>

#include "agent/agent_event.hpp"
#include "agent/run_context.hpp"
#include "common/json.hpp"
#include "tools/tool.hpp"

namespace zarno::agent {

struct ToolCallRequest {
  std::string id;  // the model's tool call id
  std::string name;
  Json arguments = Json::object();
};

struct ToolCallResult {
  std::string id;
  std::string name;
  std::string content;  // what the model receives
};

// A new process-wide unique run id ("run-<n>").
std::string next_run_id();

// Runs the calls concurrently; results come back in call order. `base`
// supplies the thread state, shared store, clock, cancellation, logger and
// stream-event delivery; each call gets a copy carrying its own call id.
// Everything is taken by value, so the coroutine may outlive the caller's
// arguments (the thread state and store that `base` points to must live on).
// The calls see a cancel signal that fires with the run's and at the first
// call that fails; the batch ends when every call has, with that first
// failure.
boost::asio::awaitable<std::vector<ToolCallResult>> run_tool_calls(std::vector<ToolCallRequest> calls,
                                                                   tools::ToolSet tools, RunContext base,
                                                                   AgentEventSink events);

}  // namespace zarno::agent
