/*
 * Runs chat turns on an agent graph and serves the session, provider and approval calls around
 * them. A turn takes its thread's lease, pins the graph in effect at that moment, goes through
 * run_chat_turn and is then counted in the session history. A provider switch or the arrival of
 * external tools builds a new graph and swaps the shared pointer, while running turns keep the old
 * one. The shared RunningTurn carries a deleted flag that the summaries, checkpoints, title task
 * and turn count consult before writing. Instances come from create, because the background tool
 * load needs a service already owned by a shared_ptr.
 */
#include "agent/service/agent_service.hpp"

// GCC 12 pairs Asio's recycled coroutine-frame allocation with the wrong
// deallocation once it inlines both, and warns about a mismatch that is not
// there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <charconv>
#include <cstdlib>

#include "agent/agent_loop.hpp"
#include "common/error.hpp"
#include "common/text.hpp"
#include "llm/session_title.hpp"
#include "platform/process_info.hpp"

namespace zarno::agent {

namespace asio = boost::asio;

namespace {

// Used when AGENT_SUMMARY_MAX_TOKENS is unset or is not a positive whole number.
constexpr std::int64_t kDefaultSummaryMaxTokens = 256;
constexpr double kSummaryTemperature = 0.2;
constexpr double kSummaryTopP = 0.9;

// The session store's summary operations, as one turn's pipeline sees them:
// once the turn's session is deleted, its summary is no longer stored.
class SessionSummaries final : public SummaryStore {
 public:
  // The store is held by reference and must outlive the turn; chat_stream guarantees this by
  // holding the service in its own frame.
  SessionSummaries(sessions::SessionStore& store, std::shared_ptr<const RunningTurn> turn)
      : store_(store), turn_(std::move(turn)) {}
  std::optional<RunningSummary> load_summary(const std::string& thread_id) override {
    auto text = store_.load_summary(thread_id);
    // No stored text means no summary at all, so the folded-message count is not read in that
    // case.
    if (!text) return std::nullopt;
    return RunningSummary{std::move(*text), static_cast<std::size_t>(store_.summary_folded_messages(thread_id))};
  }
  void save_summary(const std::string& thread_id, const RunningSummary& summary) override {
    // The flag is read at each save, not at construction, so a deletion halfway through a turn
    // takes effect from the next save on.
    if (!turn_->deleted) {
      store_.save_summary(thread_id, summary.text, static_cast<std::int64_t>(summary.folded_messages));
    }
  }

 private:
  sessions::SessionStore& store_;
  std::shared_ptr<const RunningTurn> turn_;
};

// Accepts a whole decimal number above zero, with surrounding blanks trimmed. " 512 " gives 512,
// while "0", "-5", an empty text and a number too large for 64 bits give nullopt, which the caller
// replaces with its default.
std::optional<std::int64_t> positive_decimal(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string t = trim(*text);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // from_chars reports success as soon as it has read some digits, so the end position must be
  // compared too: "512k" parses as 512 but stops at the k and is refused here.
  if (ec != std::errc() || end != t.data() + t.size() || value <= 0) return std::nullopt;
  return value;
}

// One run of the graph on a thread. Everything is held by value: the graph
// outlives a rebuild that replaces it while the run goes on.
asio::awaitable<void> run_graph(std::shared_ptr<const AgentGraph> graph, std::shared_ptr<const Clock> clock,
                                Logger logger, StreamEventSink turn_sink, std::shared_ptr<const RunningTurn> turn,
                                std::vector<llm::ChatMessage> input, std::string thread_id, CancelSignalPtr cancel,
                                AgentEventSink events) {
  // The context holds raw pointers to the graph's memory and to the clock. They stay valid because
  // the owning shared pointers are parameters in this coroutine's frame, which lives until
  // run_thread has finished.
  RunContext base;
  base.shared = graph->memory.get();
  base.clock = clock.get();
  base.cancel = std::move(cancel);
  base.logger = logger.child_thread(thread_id);
  base.stream_event = std::move(turn_sink);
  base.events = std::move(events);
  // A turn whose session is deleted while it runs writes no checkpoint.
  ThreadCheckpoints checkpoints = graph->checkpoints->with_write_gate([turn] { return !turn->deleted; });
  // Awaited here rather than handed back to the caller, since the local checkpoints and the
  // parameters must outlast the run.
  co_await run_thread(graph->agent, checkpoints, thread_id, std::move(input), std::move(base));
}

}  // namespace

// The load starts after construction because weak_from_this yields an empty pointer until a
// shared_ptr owns the object.
std::shared_ptr<AgentService> AgentService::create(asio::any_io_executor executor, AgentServiceOptions options) {
  std::shared_ptr<AgentService> service(new AgentService(std::move(executor), std::move(options)));
  service->start_external_load();
  return service;
}

AgentService::AgentService(asio::any_io_executor executor, AgentServiceOptions options)
    : executor_(std::move(executor)), options_(std::move(options)) {
  // Comes first because the default model factory and the configuration lookup further down both
  // use the registry.
  if (!options_.providers) throw Error("The agent service needs the provider registry");
  // The defaults are filled in before the stores, the gate and the graph are made, as these take
  // their clock and models from the options.
  if (!options_.clock) options_.clock = std::make_shared<SystemClock>();
  if (!options_.models) options_.models = registry_model_factory(options_.providers);
  logger_ = options_.logger ? *options_.logger : root_logger();

  const std::string& db_path = options_.db_path;
  logger_.info("Initializing multi-agent service graph", Json{{"dbPath", db_path}});

  std::shared_ptr<sessions::CheckpointStore> store = sessions::create_checkpoint_store(db_path, logger_, options_.clock);
  // The service keeps its own reference so that close can close the store even though the
  // checkpoints share it.
  checkpoint_store_ = store;
  // The checkpoints keep their store alive for as long as a graph uses them.
  checkpoints_ = std::shared_ptr<ThreadCheckpoints>(new ThreadCheckpoints(*store),
                                                    [store](ThreadCheckpoints* p) { delete p; });

  sessions_ = std::make_unique<sessions::SessionStore>(db_path, options_.clock);

  // The environment is read once, here: a later change of these variables does not alter the gate
  // of a running service.
  TradeApprovalGateOptions gate_options;
  gate_options.enabled = trade_approval_enabled(env("TRADE_APPROVAL_ENABLED"));
  gate_options.valuation = options_.order_valuation;
  gate_options.audit = options_.order_audit;
  gate_options.limits = spending_limits_from(env("ZARNO_MAX_ORDER_USD"), env("ZARNO_MAX_DAILY_USD"));
  gate_options.paper = options_.paper_trading;
  gate_options.clock = options_.clock;
  gate_options.logger = logger_;
  gate_ = TradeApprovalGate::create(std::move(gate_options));
  // Wrapped in place and before the sets are copied into the graph inputs. Later rebuilds copy the
  // same options, so they get the gated tools without wrapping them a second time.
  options_.tool_sets.trading = gate_->wrap_tools(std::move(options_.tool_sets.trading));

  GraphInputs inputs;
  inputs.tool_sets = options_.tool_sets;
  inputs.exchanges = options_.exchanges;
  inputs.checkpoints = checkpoints_;
  inputs.config = options_.providers->resolve_configuration();
  // The first graph gets neither memory nor external tools; rebuilds pass on the memory this one
  // holds. An exception here ends construction, so no service exists without a graph.
  graph_ = build_agent_graph(options_.models, std::move(inputs));
  logger_.info("Agent graph created successfully", Json{{"config", graph_->config.to_json()}});

  history_ = std::make_unique<sessions::SessionHistory>(*sessions_);
}

AgentService::~AgentService() = default;

void AgentService::start_external_load() {
  if (!options_.load_external) return;
  // The task holds only a weak pointer while loading, so a slow load does not keep a discarded
  // service alive.
  std::weak_ptr<AgentService> weak = weak_from_this();
  ExternalToolLoader load = options_.load_external;
  asio::co_spawn(
      executor_,
      [weak, load]() -> asio::awaitable<void> {
        ExternalTools loaded = co_await load();
        // The service may have been destroyed or closed during the wait. Nobody would then own the
        // new connections, so the task ends them itself.
        auto self = weak.lock();
        if (!self || self->closed_) {
          if (loaded.client) co_await loaded.client->close();
          co_return;
        }
        // An external tool can do anything its server does: held like an order.
        loaded.tools = self->gate_->wrap_tools(std::move(loaded.tools));
        self->logger_.info("MCP tools loaded successfully",
                           Json{{"loadedMcpServers", static_cast<std::int64_t>(loaded.servers.size())}});
        // Copied before loaded is moved into the rebuild, otherwise a failed rebuild would leave
        // no handle to close.
        std::shared_ptr<ExternalToolClient> client = loaded.client;
        // The outcome is carried out of the try block in a flag because C++ does not allow
        // co_await inside a catch handler.
        bool rebuilt = false;
        try {
          // Takes the configuration in effect now, so a provider switch made during the load is
          // kept.
          self->rebuild(self->graph_->config, std::move(loaded));
          rebuilt = true;
        } catch (const std::exception& e) {
          self->logger_.error("Failed to load MCP tools asynchronously", Json{{"error", failure_text(e)}});
        }
        // Without the rebuild nothing holds the connections: end them now.
        if (!rebuilt && client) co_await client->close();
      },
      [logger = logger_](std::exception_ptr e) {
        // Receives what the task did not catch, such as a failure of the loader itself. The
        // service then goes on with the graph it has.
        if (e) logger.error("Failed to load MCP tools asynchronously", Json{{"error", failure_text(e)}});
      });
}

// Builds without installing: graph_ is left alone, so callers can still back out when the build
// throws.
std::shared_ptr<const AgentGraph> AgentService::build_graph(llm::LlmConfig config, ExternalTools external) const {
  logger_.info("Rebuilding agent graph", Json{{"newConfig", config.to_json()},
                                              {"mcpServers", static_cast<std::int64_t>(external.servers.size())}});
  GraphInputs inputs;
  inputs.tool_sets = options_.tool_sets;
  inputs.exchanges = options_.exchanges;
  inputs.checkpoints = checkpoints_;
  // The shared memory moves on to the new graph, so what earlier turns stored there survives a
  // rebuild.
  inputs.memory = graph_->memory;
  inputs.external = std::move(external);
  inputs.config = std::move(config);
  return build_agent_graph(options_.models, std::move(inputs));
}

void AgentService::rebuild(llm::LlmConfig config, ExternalTools external) {
  graph_ = build_graph(std::move(config), std::move(external));
}

std::optional<std::string> AgentService::env(const char* name) const {
  // A supplied lookup replaces the process environment completely; a name it does not know is not
  // looked up there.
  if (options_.env) return options_.env(name);
  return platform::get_env(name);
}

// Provider and model fall back independently, and a variable set to an empty text counts as unset.
// With only AGENT_SUMMARY_MODEL set, that model is used with the current chat provider.
SummaryChoice AgentService::summary_choice(const llm::LlmConfig& current) const {
  SummaryChoice choice;
  auto provider = env("AGENT_SUMMARY_PROVIDER");
  choice.provider = provider && !provider->empty() ? *provider : current.provider;
  auto model = env("AGENT_SUMMARY_MODEL");
  choice.model = model && !model->empty() ? *model : current.model;
  choice.max_tokens = positive_decimal(env("AGENT_SUMMARY_MAX_TOKENS")).value_or(kDefaultSummaryMaxTokens);
  return choice;
}

// Returns null when the chosen provider has no key or the factory throws, so a summary problem
// does not stop the chat turn.
std::shared_ptr<llm::ChatModel> AgentService::summary_model(const llm::LlmConfig& current) {
  const SummaryChoice choice = summary_choice(current);
  if (!options_.providers->has_key(choice.provider)) return nullptr;
  llm::LlmConfig config;
  config.provider = choice.provider;
  config.model = choice.model;
  config.max_tokens = choice.max_tokens;
  config.temperature = kSummaryTemperature;
  config.top_p = kSummaryTopP;
  try {
    return options_.models(config);
  } catch (const std::exception& e) {
    logger_.warn("Could not create summary LLM \xE2\x80\x93 summarisation disabled", Json{{"error", failure_text(e)}});
    return nullptr;
  }
}

asio::awaitable<void> AgentService::chat_stream(std::string message, Json history, StreamEventSink sink,
                                                TurnOptions options) {
  auto self = shared_from_this();
  // An empty id becomes "default" and is written back to the options, so the lease, the session
  // and the run agree on one thread.
  const std::string thread_id = options.thread_id.empty() ? std::string("default") : options.thread_id;
  options.thread_id = thread_id;

  // One turn of a thread at a time; the turn runs under its own cancel
  // signal, which the connection's signal and a deletion of the session fire.
  ThreadTurns::Lease lease = co_await turns_.acquire(thread_id, options.cancel);
  // The lease stays in scope until this coroutine ends, so the turn is counted before the next
  // turn of the thread begins.
  const std::shared_ptr<RunningTurn> running = lease.turn();
  const CancelSignalPtr connection_cancel = options.cancel;
  std::size_t forward = 0;
  if (connection_cancel) {
    // Captured weakly, so the connection's callback does not prolong the life of the turn's
    // signal.
    forward = connection_cancel->on_cancel([weak = std::weak_ptr<CancelSignal>(running->cancel)] {
      if (auto c = weak.lock()) c->cancel();
    });
  }
  options.cancel = running->cancel;

  const Json before = history_->touch_session(thread_id);
  // Read before the turn is counted, so 0 marks a session's first turn: the title starts at 0 and
  // no longer at 1.
  const std::int64_t count_before = before.value("message_count", std::int64_t{0});

  // The graph in effect now serves the whole turn.
  std::shared_ptr<const AgentGraph> graph = graph_;
  if (count_before == 0 && !is_blank(message)) start_title(thread_id, message, graph->config, sink, running);

  SessionSummaries summaries(*sessions_, running);
  TokenOptions token_options;
  // A plain pointer to a local; it holds because run_chat_turn is awaited within this frame.
  token_options.summaries = &summaries;
  token_options.summary_model = summary_model(graph->config);

  std::shared_ptr<const Clock> clock = options_.clock;
  Logger logger = logger_;
  // A trade approval goes only to a turn whose client reads events as they
  // come; elsewhere the gate refuses it at once.
  StreamEventSink turn_sink = options.interactive ? sink : StreamEventSink{};
  AgentRun run = [graph, clock, logger, turn_sink, running](std::vector<llm::ChatMessage> input,
                                                            std::string run_thread_id, CancelSignalPtr cancel,
                                                            AgentEventSink events) {
    return run_graph(graph, clock, logger, turn_sink, running, std::move(input), std::move(run_thread_id),
                     std::move(cancel), std::move(events));
  };

  // The exception is stored so that the callback removal and the count below also happen for a
  // failed turn.
  std::exception_ptr failure;
  try {
    co_await run_chat_turn(std::move(run), token_options, std::move(message), std::move(history), std::move(sink),
                           std::move(options), options_.window, logger_);
  } catch (...) {
    failure = std::current_exception();
  }
  if (connection_cancel) connection_cancel->remove(forward);
  try {
    // A session deleted during the turn stays deleted: the turn is not counted.
    if (!running->deleted) history_->increment_message_count(thread_id, 1);
  } catch (const std::exception& e) {
    logger_.error("Could not count the chat turn", Json{{"threadId", thread_id}, {"error", failure_text(e)}});
    // The turn's own failure takes precedence. A counting error reaches the caller only when the
    // turn itself succeeded, and is merely logged otherwise.
    if (!failure) throw;
  }
  if (failure) std::rethrow_exception(failure);
}

// Runs beside the turn instead of being awaited, so the answer does not wait for the title and a
// title failure ends in a warning.
void AgentService::start_title(std::string thread_id, std::string message, llm::LlmConfig config,
                               StreamEventSink sink, std::shared_ptr<const RunningTurn> turn) {
  // The spawned task holds the service until the title is stored.
  asio::co_spawn(executor_,
                 [self = shared_from_this(), thread_id = std::move(thread_id), message = std::move(message),
                  config = std::move(config), sink = std::move(sink), turn = std::move(turn)]() mutable {
                   return self->generate_title(std::move(thread_id), std::move(message), std::move(config),
                                               std::move(sink), std::move(turn));
                 },
                 [logger = logger_](std::exception_ptr e) {
                   if (e) logger.warn("Session title generation failed", Json{{"error", failure_text(e)}});
                 });
}

asio::awaitable<void> AgentService::generate_title(std::string thread_id, std::string message, llm::LlmConfig config,
                                                   StreamEventSink sink, std::shared_ptr<const RunningTurn> turn) {
  std::string title;
  std::optional<std::string> failure;
  try {
    // Clears the chat's sampling settings on this private copy; the graph's configuration is
    // unaffected.
    config.temperature.reset();
    config.top_p.reset();
    std::shared_ptr<llm::ChatModel> model = options_.models(config);
    llm::ChatRequest request;
    request.messages.push_back(llm::ChatMessage::user(llm::title_request(message)));
    // No cancel signal is passed, so cancelling the turn does not interrupt the title request.
    llm::ChatAnswer answer = co_await model->invoke(std::move(request), nullptr);
    title = trim(llm::cut_title(answer.text));
  } catch (const std::exception& e) {
    failure = failure_text(e);
  }
  if (failure) {
    logger_.warn("Session title generation failed", Json{{"threadId", thread_id}, {"error", *failure}});
    co_return;
  }
  if (title.empty()) {
    logger_.warn("Generated empty session title", Json{{"threadId", thread_id}});
    co_return;
  }
  logger_.info("Generated session title", Json{{"threadId", thread_id}, {"title", title}});
  // Naming a session deleted since its first turn began (during the turn, or
  // after it while the title was still on its way) would bring it back.
  if (closed_ || turn->deleted || !sessions_->get_session(thread_id)) co_return;
  // No suspension point lies between the check above and this write. The name is stored before the
  // event goes out, so a client told of the title can already read it back.
  history_->update_session_name(thread_id, title);
  if (sink) sink(wire::stream::SessionTitleUpdated{thread_id, title});
}

Json AgentService::create_session() { return history_->create_session(); }
Json AgentService::list_sessions() { return history_->list_sessions(); }
void AgentService::switch_session(const std::string& thread_id) { history_->switch_session(thread_id); }
Json AgentService::current_session() { return history_->current_session(); }
// The running turn is marked before the history is deleted. The result is that of the history
// deletion, whether or not a turn was running.
bool AgentService::delete_session(const std::string& thread_id) {
  // A turn running on the thread is cancelled and writes nothing more, so it
  // cannot bring back the state deleted here.
  if (turns_.session_deleted(thread_id))
    logger_.info("Session deleted while a turn ran on it; the turn is cancelled", Json{{"threadId", thread_id}});
  return history_->delete_session(thread_id);
}

sessions::SaveOutcome AgentService::save_chat_history(const std::string& thread_id, const Json& messages,
                                                      std::int64_t revision) {
  return history_->save_chat_history(thread_id, messages, revision);
}

Json AgentService::load_chat_history(const std::string& thread_id) { return history_->load_chat_history(thread_id); }

asio::awaitable<Json> AgentService::list_providers() {
  // Keeps the service, and with it the registry, alive while the listing is awaited.
  auto self = shared_from_this();
  co_return co_await options_.providers->list_providers();
}

void AgentService::switch_provider(const std::string& provider, const std::string& model) {
  llm::LlmConfig next;
  next.provider = provider;
  next.model = model;
  // Only the token limit carries over from the current configuration; temperature and top_p are
  // left at the defaults of a fresh one.
  next.max_tokens = graph_->config.max_tokens;
  // Built before anything is saved: a choice that cannot run (a provider
  // without a key) must not become the stored one, or the next start would
  // fail on it with no way back through the protocol.
  std::shared_ptr<const AgentGraph> built = build_graph(next, graph_->external);
  // Saving comes before the swap: if it throws, the old graph stays in effect and the new one is
  // dropped.
  options_.providers->save_configuration(next);
  graph_ = std::move(built);
}

void AgentService::set_api_key(const std::string& provider, const std::string& key) {
  // The graph is not rebuilt here. summary_model asks the registry about keys on every turn, so it
  // sees a new one at the next.
  options_.providers->set_api_key(provider, key);
}

void AgentService::resume_trade_approval(const std::string& approval_id, bool approved) {
  // Goes to the same gate that wrapped the trading and external tools, as that is where the
  // request was raised.
  gate_->resolve(approval_id, approved);
}

asio::awaitable<void> AgentService::close() {
  if (closed_) co_return;
  // Set before the first suspension, so a second call returns at once, and a tool load or title
  // task finishing during the close sees it and installs or stores nothing.
  closed_ = true;
  auto self = shared_from_this();
  // The external connections end first; the two stores are closed after that wait.
  if (std::shared_ptr<ExternalToolClient> client = graph_->external.client) co_await client->close();
  sessions_->close();
  checkpoint_store_->close();
}

}  // namespace zarno::agent
