#pragma once
// System prompts of the main agent and its three sub-agents, and the
// sub-agent definitions handed to the delegation tool.
//
// The prompts are Markdown with a fixed structure. What varies is passed in:
// the tools a sub-agent actually holds (tool tables and the selection guide
// list only those, with the group counts of what is listed), the configured
// exchanges and the external tools of the main agent.
#include <string>
#include <vector>

#include "tools/catalogue.hpp"
#include "tools/tool.hpp"

namespace zarno::agent {

struct MainPromptInput {
  std::vector<std::string> exchanges;       // configured exchange names, in listing order
  std::vector<std::string> external_tools;  // names of the main agent's own (external) tools
};

std::string main_system_prompt(const MainPromptInput& input);
std::string research_prompt(const std::vector<std::string>& tool_names);
std::string portfolio_prompt(const std::vector<std::string>& tool_names);
std::string trading_prompt(const std::vector<std::string>& tool_names);

struct SubAgentDefinition {
  std::string name;         // "research", "portfolio", "trading"
  std::string description;  // shown to the main agent in the delegation tool
  std::string system_prompt;
  tools::ToolSet tools;
};

// The three definitions, in the order research, portfolio, trading, each
// with its tool set (the trading set as given, i.e. already wrapped by the
// trade-approval gate when the caller wraps it).
std::vector<SubAgentDefinition> make_subagent_definitions(const tools::ToolSets& sets);

}  // namespace zarno::agent
