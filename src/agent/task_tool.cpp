/*
 * Builds the tool through which a model hands work to a sub-agent, and the prompt text about the
 * planning and file tools. make_task_tool lists the sub-agents in the tool's description and keeps
 * them with the runner in one shared state. Each call then goes to delegate, which looks up the
 * requested name and awaits the runner's answer.
 */
#include "agent/task_tool.hpp"

#include <memory>

#include "common/error.hpp"

namespace zarno::agent {

namespace {

// Shared by all calls of one tool and const once built, so calls running at the same time can read
// it without copies.
struct TaskState {
  std::vector<SubAgentDefinition> subagents;
  SubAgentRunner runner;
};

std::string allowed_names(const std::vector<SubAgentDefinition>& subagents) {
  std::string out;
  for (const auto& s : subagents) {
    if (!out.empty()) out += ", ";
    out += s.name;
  }
  return out;
}

// Takes the state by value so that the coroutine frame keeps the sub-agents alive across the
// await; args and ctx are references and must outlive the call.
boost::asio::awaitable<std::string> delegate(std::shared_ptr<const TaskState> state, const Json& args,
                                             tools::ToolContext& ctx) {
  const std::string name = args.at("subagent_type").get<std::string>();
  const SubAgentDefinition* target = nullptr;
  for (const auto& s : state->subagents) {
    if (s.name == name) target = &s;
  }
  if (!target) {
    // An unknown name comes back as ordinary result text, so the model can read the allowed names
    // and call again.
    co_return "Error: Unknown sub-agent '" + name + "'. Allowed sub-agents: " + allowed_names(state->subagents);
  }
  auto* run = dynamic_cast<RunContext*>(&ctx);
  if (!run) throw Error("The task tool needs the agent's run context");
  co_return co_await state->runner(*target, args.at("description").get<std::string>(), *run);
}

}  // namespace

tools::ToolPtr make_task_tool(std::vector<SubAgentDefinition> subagents, SubAgentRunner runner) {
  using namespace tools::schema;
  std::string description =
      "Delegate a task to a specialist sub-agent. The sub-agent starts a fresh conversation that holds only your "
      "description, works with its own tools and returns its final answer to you; the user sees it only through your "
      "reply. Independent tasks may be delegated at once by calling this tool several times in one answer.\n\n"
      "Sub-agents:";
  // Must come before the next statement, which moves subagents away; later code reads the names
  // from the state.
  for (const auto& s : subagents) description += "\n- " + s.name + ": " + s.description;
  auto state = std::make_shared<const TaskState>(TaskState{std::move(subagents), std::move(runner)});
  return tools::make_tool(
      "task", std::move(description),
      object({field("description", string("The task in words, with every detail the sub-agent needs: it sees nothing "
                                          "else of the conversation")),
              field("subagent_type", string("Name of the sub-agent to run: " + allowed_names(state->subagents)))}),
      [state](const Json& args, tools::ToolContext& ctx) { return delegate(state, args, ctx); });
}

std::string framework_instructions() {
  return "## Planning and Files\n"
         "- `write_todos` keeps the plan of a task with several steps; skip it for simple requests.\n"
         "- `ls`, `read_file`, `write_file`, `edit_file`, `glob` and `grep` work on a file memory with absolute "
         "paths. Files under /memories/ and /cache/ are shared with every conversation while the service runs: keep "
         "what the user asks you to remember in /memories/. Other files belong to this conversation.\n"
         "- A tool result too large to show is saved under /large_tool_results/; read it in parts with `read_file` "
         "(offset and limit) or search it with `grep`.\n";
}

}  // namespace zarno::agent
