#pragma once
// The framework's own tools offered to the main agent and every sub-agent:
// the planning tool write_todos and the file tools over the hybrid file
// memory. They answer plain texts (not the result envelope of the core's
// tools) and work on the RunContext of the call.
#include <string>
#include <string_view>
#include <vector>

#include "tools/tool.hpp"

namespace zarno::agent {

// ls, read_file, write_file, edit_file, glob, grep, in that order.
tools::ToolSet file_tools();
tools::ToolPtr write_todos_tool();

// Names the framework keeps for itself: its planning and file tools, the
// delegation tool "task" and "execute" (a command tool it would offer only
// for sandboxed storage, which the hybrid file memory is not).
const std::vector<std::string>& reserved_tool_names();
bool is_reserved_tool_name(std::string_view name);

// Throws Error "Tool name '<name>' is reserved by the agent framework" for
// the first tool of `tools` that has a reserved name.
void check_no_reserved_names(const tools::ToolSet& tools);

}  // namespace zarno::agent
