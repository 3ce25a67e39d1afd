#pragma once
// Which servers' tools reach the model (no I/O).
//
// Every model provider refuses a whole request whose tool list holds a name
// outside ^[a-zA-Z0-9_-]{1,64}$ or the same name twice, so such tools are
// left out, each with the reason: a name that breaks the pattern, or one
// that an earlier tool (of an earlier server in configuration order, or
// earlier in the same server's list) already has. Names the agent framework
// reserves are not judged here: the graph build refuses them.
#include <string>
#include <vector>

#include "mcp/protocol.hpp"

namespace zarno::mcp {

struct ServerTool {
  std::string server;
  ToolInfo tool;
};

struct SkippedTool {
  std::string server;
  std::string tool;
  std::string reason;
};

struct ToolChoice {
  std::vector<ServerTool> kept;  // in server order, then list order
  std::vector<SkippedTool> skipped;
};

bool is_valid_tool_name(const std::string& name);

// `servers` pairs each server's name with its tools, in configuration order.
ToolChoice choose_tools(const std::vector<std::pair<std::string, std::vector<ToolInfo>>>& servers);

}  // namespace zarno::mcp
