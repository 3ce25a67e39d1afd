/*
 * Builds the immutable graph from its inputs, creating the model first so that a bad configuration
 * fails before anything is assembled.
 */
#include "agent/graph/agent_graph.hpp"

#include "common/error.hpp"

namespace zarno::agent {

ChatModelFactory registry_model_factory(std::shared_ptr<const llm::ProviderRegistry> providers) {
  return [providers = std::move(providers)](const llm::LlmConfig& config) -> std::shared_ptr<llm::ChatModel> {
    return providers->create_chat_model(config);
  };
}

std::shared_ptr<const AgentGraph> build_agent_graph(const ChatModelFactory& models, GraphInputs inputs) {
  if (!inputs.checkpoints) throw Error("The agent graph needs the checkpoint store");
  std::shared_ptr<llm::ChatModel> model = models(inputs.config);
  if (!model) throw Error("No chat model for provider " + inputs.config.provider);

  auto graph = std::make_shared<AgentGraph>();
  graph->config = inputs.config;
  graph->checkpoints = std::move(inputs.checkpoints);
  graph->memory = inputs.memory ? std::move(inputs.memory) : std::make_shared<MemoryStore>();
  graph->subagents = make_subagent_definitions(inputs.tool_sets);

  // Flattens the three sets in this order, with the external tools appended after them; a tool
  // present in two sets appears twice.
  for (const auto* set : {&inputs.tool_sets.research, &inputs.tool_sets.portfolio, &inputs.tool_sets.trading}) {
    graph->tools.insert(graph->tools.end(), set->begin(), set->end());
  }
  graph->tools.insert(graph->tools.end(), inputs.external.tools.begin(), inputs.external.tools.end());

  MainPromptInput prompt_input;
  prompt_input.exchanges = std::move(inputs.exchanges);
  // The names and the tools are read here and in the call below, so the external part must not be
  // moved into the graph until both are done. The main agent gets the external tools directly and
  // reaches the other sets through its sub-agents.
  prompt_input.external_tools = tools::tool_names(inputs.external.tools);
  graph->agent = make_main_agent(std::move(model), main_system_prompt(prompt_input), inputs.external.tools,
                                 graph->subagents);
  graph->external = std::move(inputs.external);
  return graph;
}

}  // namespace zarno::agent
