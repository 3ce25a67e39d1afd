#pragma once
// Assembly of the agent graph: the main agent with its system prompt, the
// `task` tool over the research, portfolio and trading sub-agents, and the
// stores every build shares (thread checkpoints and the in-memory store of
// the hybrid file memory).
//
// A graph is immutable once built. The agent service replaces it as a whole
// (after the external tools load, on a provider switch); a run keeps the
// graph it started with, so every part a run touches is held by shared
// pointer.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent_loop.hpp"
#include "agent/memory/memory_store.hpp"
#include "agent/memory/thread_checkpoints.hpp"
#include "agent/prompts/prompts.hpp"
#include "llm/chat_model.hpp"
#include "llm/providers.hpp"
#include "tools/catalogue.hpp"

namespace zarno::agent {

// The connection to the external tool servers; closed at shutdown.
class ExternalToolClient {
 public:
  virtual ~ExternalToolClient() = default;
  virtual boost::asio::awaitable<void> close() = 0;
};

// What loading the external tools produced: their tools, the names of the
// servers that connected, and the client holding the connections (null when
// nothing was loaded).
struct ExternalTools {
  tools::ToolSet tools;
  std::vector<std::string> servers;
  std::shared_ptr<ExternalToolClient> client;
};

// Creates the chat model of a configuration; throws the provider's failures
// (unsupported provider, missing key).
using ChatModelFactory = std::function<std::shared_ptr<llm::ChatModel>(const llm::LlmConfig& config)>;

// A factory over the provider registry (create_chat_model).
ChatModelFactory registry_model_factory(std::shared_ptr<const llm::ProviderRegistry> providers);

struct AgentGraph {
  AgentDefinition agent;                     // the runnable main agent
  tools::ToolSet tools;                      // research, portfolio, trading, then external tools
  std::vector<SubAgentDefinition> subagents; // research, portfolio, trading
  ExternalTools external;
  llm::LlmConfig config;
  std::shared_ptr<ThreadCheckpoints> checkpoints;
  std::shared_ptr<MemoryStore> memory;
};

struct GraphInputs {
  tools::ToolSets tool_sets;           // the trading set already behind the approval gate
  std::vector<std::string> exchanges;  // configured exchange names, for the main prompt
  std::shared_ptr<ThreadCheckpoints> checkpoints;
  std::shared_ptr<MemoryStore> memory;  // null: a new empty store
  ExternalTools external;
  llm::LlmConfig config;
};

// Builds the graph. Fails with the model factory's failure (for example the
// missing-key message) or when an external tool has a name the framework
// reserves.
std::shared_ptr<const AgentGraph> build_agent_graph(const ChatModelFactory& models, GraphInputs inputs);

}  // namespace zarno::agent
