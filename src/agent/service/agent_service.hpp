#pragma once
// The agent service: the one object through which the core's RPC methods
// reach the agent. It owns the agent graph with its checkpoint store, the
// session store and history, and the external tool servers; it runs chat
// turns through the chat pipeline, names new sessions, chooses the summary
// model, switches provider and model, and stores API keys.
//
// Everything runs on the core's event loop. Turns of different threads may
// run at the same time; turns of one thread wait for each other and run in
// arrival order (ThreadTurns). Each keeps the graph in effect at its start, and
// each run carries its own turn's event sink (RunContext::stream_event), so a
// stream event a tool raises reaches the turn whose run called that tool.
//
// The trading tools that require approval are wrapped by the service's one
// TradeApprovalGate before any graph is built; a trade approval raised in a
// turn that is not interactive (TurnOptions::interactive) is refused at once.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/approval/order_valuation.hpp"
#include "agent/approval/trade_approval_gate.hpp"
#include "agent/graph/agent_graph.hpp"
#include "agent/pipeline/chat_pipeline.hpp"
#include "agent/service/thread_turns.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/logger.hpp"
#include "exchange/order_audit.hpp"
#include "llm/providers.hpp"
#include "sessions/checkpoint_store.hpp"
#include "sessions/session_history.hpp"
#include "sessions/session_store.hpp"
#include "tools/catalogue.hpp"

namespace zarno::agent {

// Loads the external tools; never throws (failures become an empty result).
using ExternalToolLoader = std::function<boost::asio::awaitable<ExternalTools>()>;

struct AgentServiceOptions {
  tools::ToolSets tool_sets;
  std::vector<std::string> exchanges;  // configured exchange names, for the main prompt
  std::string db_path;                 // the session database (sessions::session_db_path())
  std::shared_ptr<llm::ProviderRegistry> providers;
  ChatModelFactory models;             // empty: the registry's create_chat_model
  std::shared_ptr<const Clock> clock;  // null: the system clock
  llm::EnvLookup env;                  // AGENT_SUMMARY_*, TRADE_APPROVAL_ENABLED, ZARNO_MAX_*_USD; empty: the process environment
  WindowSettings window;               // the history budget, read once at core start
  ExternalToolLoader load_external;    // empty: there is nothing to load
  std::optional<Logger> logger;        // none: the root logger
  // Where the trade-approval gate records requests and decisions.
  std::shared_ptr<exchange::OrderAudit> order_audit = exchange::no_order_audit();
  // Market facts for held orders (dollar size, leverage); null: a request
  // carries only what the call's arguments give.
  std::shared_ptr<OrderValuation> order_valuation;
  // Binance is the simulated account (BINANCE_PAPER): held Binance requests
  // say so in their exchange member.
  bool paper_trading = false;
};

// The summary model's settings of one turn.
struct SummaryChoice {
  std::string provider;
  std::string model;
  std::int64_t max_tokens = 256;
};

class AgentService : public std::enable_shared_from_this<AgentService> {
 public:
  // Creates the service in this order: log "Initializing multi-agent service
  // graph", checkpoint store, session store, the graph on the resolved
  // configuration, history; then starts loading the external tools on
  // `executor` without waiting. Throws the failure of any step.
  static std::shared_ptr<AgentService> create(boost::asio::any_io_executor executor, AgentServiceOptions options);

  ~AgentService();
  AgentService(const AgentService&) = delete;
  AgentService& operator=(const AgentService&) = delete;

  // ---- status
  const llm::LlmConfig& config() const { return graph_->config; }
  // Tools of the graph's list of all tools (the framework's own and `task`
  // not counted).
  int tools_count() const { return static_cast<int>(graph_->tools.size()); }
  // Whether the order audit log can be written (no order is sent while it
  // cannot: the adapters refuse an order whose line was not kept).
  bool order_log_available() const { return !options_.order_audit || options_.order_audit->available(); }
  const std::vector<std::string>& external_servers() const { return graph_->external.servers; }
  bool external_tools_enabled() const { return !graph_->external.servers.empty(); }
  std::shared_ptr<const AgentGraph> graph() const { return graph_; }

  // ---- chat
  // Runs one turn once the thread's earlier turns are over; completes after
  // "done" or throws the turn's failure (an "AbortError" when cancelled or
  // its session deleted while it waited). The session's turn count grows by
  // one whatever the outcome, unless the session was deleted during the turn.
  boost::asio::awaitable<void> chat_stream(std::string message, Json history, StreamEventSink sink,
                                           TurnOptions options);
  // The summary model's settings for a turn under `current`.
  SummaryChoice summary_choice(const llm::LlmConfig& current) const;

  // ---- sessions and transcripts (wire shapes)
  Json create_session();
  Json list_sessions();
  void switch_session(const std::string& thread_id);
  Json current_session();
  // Deletes the session with its transcript, summary and checkpoints; a turn
  // running on it is cancelled and stores nothing more, turns waiting for
  // it are dropped.
  bool delete_session(const std::string& thread_id);
  sessions::SaveOutcome save_chat_history(const std::string& thread_id, const Json& messages, std::int64_t revision);
  Json load_chat_history(const std::string& thread_id);

  // ---- providers
  boost::asio::awaitable<Json> list_providers();
  // Builds the graph for the new choice (provider, model, the current
  // maxTokens, no temperature or top-p), then saves the choice and puts the
  // graph in effect. When the build fails the failure reaches the caller and
  // nothing changes: the old graph stays and the stored choice is not
  // touched.
  void switch_provider(const std::string& provider, const std::string& model);
  // Puts the key into use and saves it; the graph keeps its client until the
  // next rebuild.
  void set_api_key(const std::string& provider, const std::string& key);
  // Builds a new graph with the same tool sets and stores; replaces the
  // current one only when the build succeeds, else throws.
  void rebuild(llm::LlmConfig config, ExternalTools external);
  // The graph `rebuild` would put in effect, without putting it in effect.
  std::shared_ptr<const AgentGraph> build_graph(llm::LlmConfig config, ExternalTools external) const;

  // Decides a pending trade (TradeApprovalGate::resolve); an id that is not
  // pending changes nothing.
  void resume_trade_approval(const std::string& approval_id, bool approved);

  // Closes the external tool client, the session store, then the checkpoint
  // store. Called once, at shutdown.
  boost::asio::awaitable<void> close();

 private:
  AgentService(boost::asio::any_io_executor executor, AgentServiceOptions options);
  void start_external_load();
  std::shared_ptr<llm::ChatModel> summary_model(const llm::LlmConfig& current);
  void start_title(std::string thread_id, std::string message, llm::LlmConfig config, StreamEventSink sink,
                   std::shared_ptr<const RunningTurn> turn);
  boost::asio::awaitable<void> generate_title(std::string thread_id, std::string message, llm::LlmConfig config,
                                              StreamEventSink sink, std::shared_ptr<const RunningTurn> turn);
  std::optional<std::string> env(const char* name) const;

  boost::asio::any_io_executor executor_;
  AgentServiceOptions options_;
  Logger logger_;
  std::shared_ptr<sessions::CheckpointStore> checkpoint_store_;
  std::shared_ptr<ThreadCheckpoints> checkpoints_;
  std::unique_ptr<sessions::SessionStore> sessions_;
  std::unique_ptr<sessions::SessionHistory> history_;
  std::shared_ptr<TradeApprovalGate> gate_;
  std::shared_ptr<const AgentGraph> graph_;
  ThreadTurns turns_;
  bool closed_ = false;
};

}  // namespace zarno::agent
