#pragma once
// The delegation tool `task` and the instructions the framework adds to the
// system prompts for its own tools.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <vector>

#include "agent/prompts/prompts.hpp"
#include "agent/run_context.hpp"
#include "tools/tool.hpp"

namespace zarno::agent {

// Runs the sub-agent on a fresh conversation holding only `description` as a
// user message and returns its final answer. A failure of the sub-agent's run
// propagates: it ends the delegating run too.
using SubAgentRunner = std::function<boost::asio::awaitable<std::string>(const SubAgentDefinition& subagent,
                                                                         std::string description, RunContext& ctx)>;

// The `task` tool over the given sub-agents. Its arguments are
// `description` and `subagent_type`; an unknown `subagent_type` fails the
// call (not the run) with "Error: Unknown sub-agent '<name>'. Allowed
// sub-agents: <names>".
tools::ToolPtr make_task_tool(std::vector<SubAgentDefinition> subagents, SubAgentRunner runner);

// What the framework appends to every agent's system prompt about its own
// planning and file tools.
std::string framework_instructions();

}  // namespace zarno::agent
