/*
 * Filters the tools of all servers in one pass, checking the name first and then whether it is
 * taken, and records each tool as either kept or skipped.
 */
#include "mcp/tool_names.hpp"

#include <map>

namespace zarno::mcp {

bool is_valid_tool_name(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (unsigned char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

ToolChoice choose_tools(const std::vector<std::pair<std::string, std::vector<ToolInfo>>>& servers) {
  ToolChoice out;
  std::map<std::string, std::string> owner;  // tool name -> server that has it
  for (const auto& [server, tools] : servers) {
    for (const auto& tool : tools) {
      if (!is_valid_tool_name(tool.name)) {
        out.skipped.push_back({server, tool.name, "the name is not 1 to 64 letters, digits, '_' or '-'"});
        continue;
      }
      // emplace leaves an existing entry alone, so the first server keeps the name and `it` points
      // at that owner for the message. Invalid names never get this far and so claim nothing.
      auto [it, fresh] = owner.emplace(tool.name, server);
      if (!fresh) {
        out.skipped.push_back({server, tool.name, "server " + it->second + " already has a tool of that name"});
        continue;
      }
      out.kept.push_back({server, tool});
    }
  }
  return out;
}

}  // namespace zarno::mcp
