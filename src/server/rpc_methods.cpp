/*
 * Binds the protocol's method names to the agent service and the portfolio gateway. Each handler
 * made by method() or agent_method() decodes its parameters into a record, awaits the typed
 * function and encodes the result. Failures leave as exceptions, which the caller of the handler
 * turns into error answers. The agent is looked up again on every call, so the table can be built
 * while the service is still starting.
 */
#include "server/rpc_methods.hpp"

#include "common/clock.hpp"
#include "common/error.hpp"
#include "server/rpc_params.hpp"

namespace zarno::server {

using boost::asio::awaitable;
using rpc::Request;
using rpc::RpcError;

namespace {

constexpr const char* kNoExchangeLayer = "Exchange layer not available: no exchange adapters are built in";

// Returns a borrowed reference: the runtime's shared pointer keeps the service alive, not the
// caller. The exception is an RpcError, so the client gets the plain text without a kind in front.
AgentBackend& require_agent(AgentRuntime& runtime) {
  if (AgentBackend* service = runtime.service()) return *service;
  throw RpcError{rpc::kServerError, "Agent unavailable: " + runtime.unavailable_reason()};
}

// A result record in its wire form. The stored chat history is relayed as it is.
template <typename Result>
Json encode_result(const Result& result) {
  return wire::encode(result);
}
// Overload resolution prefers this non-template function for a Json result, which therefore skips
// wire::encode.
Json encode_result(const Json& result) { return result; }

// Binds a typed handler `awaitable<Result>(Params)`: the parameter record is
// decoded first (its refusals are the method's -32602 and TypeError answers),
// then the handler runs and its result record is encoded.
template <typename Params, typename Fn>
rpc::Handler method(Fn fn) {
  // The returned lambda is a coroutine that reads fn through its closure and req by reference.
  // Both must outlive the call: the closure sits in the method table, and the engine keeps the
  // request in its own frame while it awaits.
  return [fn](const Request& req) -> awaitable<Json> {
    Params params = decode_params<Params>(req);
    auto result = co_await fn(std::move(params));
    co_return encode_result(result);
  };
}

// The same for a method that needs the agent service,
// `awaitable<Result>(AgentBackend&, Params)`: while the service is not
// running the answer is "Agent unavailable", whatever the parameters.
template <typename Params, typename Fn>
rpc::Handler agent_method(AgentRuntime* runtime, Fn fn) {
  return [runtime, fn](const Request& req) -> awaitable<Json> {
    // Looked up before decoding, so a request with bad parameters gets -32000 and not -32602 while
    // there is no service.
    AgentBackend& agent = require_agent(*runtime);
    Params params = decode_params<Params>(req);
    auto result = co_await fn(agent, std::move(params));
    co_return encode_result(result);
  };
}

wire::AgentStatus status_of(AgentRuntime& runtime) {
  wire::AgentStatus out;
  // Copied before the early return, so a failed start is reported although the other fields keep
  // their defaults.
  out.init_error = runtime.init_error();
  AgentBackend* service = runtime.service();
  if (!service) return out;
  AgentStatusInfo info = service->status();
  out.connected = true;
  out.model = info.model;
  out.provider = info.provider;
  out.tools_count = static_cast<std::uint32_t>(info.tools_count);
  // Has to be read before the next line moves the server list away.
  out.mcp_enabled = !info.mcp_servers.empty();
  out.mcp_servers = std::move(info.mcp_servers);
  out.order_log_unavailable = info.order_log_unavailable;
  return out;
}

// A transcript entry of the collected chat answer.
wire::ChatMessageData entry(wire::ChatRole role, std::string content, const Clock& clock) {
  wire::ChatMessageData m;
  m.role = role;
  m.content = std::move(content);
  m.timestamp = static_cast<std::uint64_t>(clock.now_ms());
  return m;
}

// The batch form of agent.chatStream: the run collected into transcript
// entries (tool starts and ends, then the answer) on the default thread.
awaitable<wire::CollectedChatResponse> collected_chat_stream(AgentBackend& agent, ChatTurn turn) {
  // Replaces whatever thread id the request carried, so chat turns inside batches share one
  // thread.
  turn.thread_id = "default";
  turn.interactive = false;
  SystemClock clock;
  wire::CollectedChatResponse out;
  out.success = true;
  // These point into the coroutine frame, which stays in place while the run is awaited below.
  auto* messages = &out.messages;
  auto* final_response = &out.final_response;
  // A first turn's session title can reach the sink after this coroutine
  // has returned; titles are not collected, so only the three kinds below
  // touch the locals.
  EventSink sink = [messages, final_response, &clock](const wire::StreamEvent& event) {
    if (const auto* start = std::get_if<wire::stream::ToolStart>(&event)) {
      wire::ChatMessageData m = entry(wire::ChatRole::tool, start->args, clock);
      m.tool_name = start->tool_name;
      m.tool_call_id = start->tool_call_id;
      // Tells the start entry from the end entry, as both have the tool role and the same
      // tool_call_id. A run with one tool call and an answer gives three entries: start, end,
      // assistant.
      m.is_reasoning = true;
      messages->push_back(std::move(m));
    } else if (const auto* end = std::get_if<wire::stream::ToolEnd>(&event)) {
      wire::ChatMessageData m = entry(wire::ChatRole::tool, end->result, clock);
      m.tool_name = end->tool_name;
      m.tool_call_id = end->tool_call_id;
      messages->push_back(std::move(m));
    } else if (const auto* done = std::get_if<wire::stream::Done>(&event)) {
      *final_response = done->final_response;
      // The answer is stored twice, as the last response and as a transcript entry. A further Done
      // event would overwrite the first and append to the second.
      wire::ChatMessageData m = entry(wire::ChatRole::assistant, done->final_response, clock);
      m.token_usage = done->token_usage;
      messages->push_back(std::move(m));
    }
  };
  // The collected form has no responder to take a signal from, so the run gets a new one that this
  // function does not fire.
  auto cancel = std::make_shared<CancelSignal>();
  co_await agent.chat_stream(std::move(turn), std::move(sink), std::move(cancel));
  // Covers a run that ended without a Done event or with an empty answer. The text goes into
  // final_response alone; the transcript and success stay as they are.
  if (out.final_response.empty()) out.final_response = "No response from agent";
  co_return out;
}

// The streamed form: every event goes out as a stream line at once.
awaitable<void> streamed_chat(AgentBackend& agent, ChatTurn turn, rpc::StreamResponder responder) {
  // Copied into the sink because an event, such as a late session title, can arrive after this
  // coroutine and its responder are gone.
  auto send = responder.send;
  EventSink sink = [send](const wire::StreamEvent& event) { send(rpc::EventText{wire::encode_text(event)}); };
  co_await agent.chat_stream(std::move(turn), std::move(sink), responder.cancel);
}

}  // namespace

awaitable<wire::PortfolioResponse> MissingPortfolioGateway::spot_portfolio() {
  throw Error(kNoExchangeLayer);
  // Not reached, but co_return makes the function a coroutine. The exception is therefore raised
  // when the result is awaited, not at the call.
  co_return wire::PortfolioResponse{};
}
awaitable<wire::PerpsResponse> MissingPortfolioGateway::perps_portfolio() {
  throw Error(kNoExchangeLayer);
  co_return wire::PerpsResponse{};
}
awaitable<wire::WatchlistResponse> MissingPortfolioGateway::watchlist(std::vector<std::string>) {
  throw Error(kNoExchangeLayer);
  co_return wire::WatchlistResponse{};
}

rpc::MethodTable build_method_table(AgentRuntime& runtime, PortfolioGateway& portfolio) {
  rpc::MethodTable t;
  // The handlers keep these raw pointers, so the runtime and the gateway must outlive the returned
  // table.
  AgentRuntime* rt = &runtime;
  PortfolioGateway* pg = &portfolio;

  t.add("portfolio.getSpot", method<NoParams>([pg](NoParams) { return pg->spot_portfolio(); }));
  t.add("portfolio.getPerps", method<NoParams>([pg](NoParams) { return pg->perps_portfolio(); }));
  // Unlike the two portfolio methods, this one does not pass on a missing exchange layer: the
  // gateway's error is caught and the client sees an empty list.
  t.add("market.getWatchlist", method<WatchlistParams>([pg](WatchlistParams p) -> awaitable<wire::WatchlistResponse> {
          std::optional<wire::WatchlistResponse> out;
          try {
            out = co_await pg->watchlist(std::move(p.symbols));
          } catch (const std::exception&) {
            // Any failure answers the empty list.
          }
          // Filled here when the await threw. An RpcError would not be caught above and would
          // still reach the engine.
          if (!out) out.emplace();
          co_return std::move(*out);
        }));
  // Bound with method() and not agent_method(), so it answers in every runtime state. While
  // starting or after a failure it reports connected as false, plus the init error if there is
  // one.
  t.add("agent.status", method<NoParams>([rt](NoParams) -> awaitable<wire::AgentStatus> {
          wire::AgentStatus status = status_of(*rt);
          co_return status;
        }));
  t.add("agent.listProviders",
        agent_method<NoParams>(rt, [](AgentBackend& agent, NoParams) -> awaitable<wire::ListProvidersResponse> {
          wire::ListProvidersResponse out;
          out.providers = co_await agent.list_providers();
          co_return out;
        }));
  t.add("agent.getConfig", agent_method<NoParams>(rt, [](AgentBackend& agent, NoParams) -> awaitable<wire::LlmConfigResponse> {
          wire::LlmConfigResponse config = agent.get_config();
          co_return config;
        }));
  t.add("agent.switchProvider",
        agent_method<ProviderChoiceParams>(
            rt, [](AgentBackend& agent, ProviderChoiceParams p) -> awaitable<wire::SwitchProviderResponse> {
              wire::LlmConfigResponse config = co_await agent.switch_provider(p.provider, p.model);
              wire::SwitchProviderResponse out;
              out.success = true;
              // Reports what the service returned after the switch, not what the request asked
              // for.
              out.provider = config.provider;
              out.model = config.model;
              co_return out;
            }));
  t.add("agent.setApiKey",
        agent_method<ApiKeyParams>(rt, [](AgentBackend& agent, ApiKeyParams p) -> awaitable<wire::SetApiKeyResponse> {
          // A failure leaves as an exception, so success is not set to false here. The answer
          // repeats the provider but not the key.
          co_await agent.set_api_key(p.provider, p.api_key);
          wire::SetApiKeyResponse out;
          out.success = true;
          out.provider = p.provider;
          co_return out;
        }));
  t.add("agent.listSessions",
        agent_method<NoParams>(rt, [](AgentBackend& agent, NoParams) -> awaitable<wire::ListSessionsResponse> {
          wire::ListSessionsResponse out;
          out.success = true;
          out.sessions = agent.list_sessions();
          co_return out;
        }));
  t.add("agent.createSession",
        agent_method<NoParams>(rt, [](AgentBackend& agent, NoParams) -> awaitable<wire::CreateSessionResponse> {
          wire::CreateSessionResponse out;
          out.success = true;
          out.session = agent.create_session();
          co_return out;
        }));
  t.add("agent.deleteSession",
        agent_method<ThreadIdParams>(rt, [](AgentBackend& agent, ThreadIdParams p) -> awaitable<wire::DeleteSessionResponse> {
          wire::DeleteSessionResponse out;
          // The backend's result decides success here, so a deletion it declines is a normal
          // answer and not an error. The id is moved out only after this call has used it.
          out.success = agent.delete_session(p.thread_id);
          out.thread_id = std::move(p.thread_id);
          co_return out;
        }));
  t.add("agent.switchSession",
        agent_method<ThreadIdParams>(rt, [](AgentBackend& agent, ThreadIdParams p) -> awaitable<wire::SwitchSessionResponse> {
          // Runs before the answer is built, so an exception from the service prevents a success
          // answer.
          agent.switch_session(p.thread_id);
          wire::SwitchSessionResponse out;
          out.success = true;
          out.thread_id = std::move(p.thread_id);
          co_return out;
        }));
  t.add("agent.getCurrentSession",
        agent_method<NoParams>(rt, [](AgentBackend& agent, NoParams) -> awaitable<wire::CurrentSessionResponse> {
          wire::CurrentSessionResponse out;
          out.success = true;
          out.session = agent.current_session();
          co_return out;
        }));
  t.add_streaming(
      "agent.chatStream",
      agent_method<ChatTurn>(rt, [](AgentBackend& agent, ChatTurn turn) { return collected_chat_stream(agent, std::move(turn)); }),
      [rt](const Request& req, rpc::StreamResponder responder) -> awaitable<void> {
        // Same order as in agent_method(): service first, then parameters. Both checks run before
        // the first event, so a refused request produces no stream events.
        AgentBackend& agent = require_agent(*rt);
        ChatTurn turn = decode_params<ChatTurn>(req);
        co_await streamed_chat(agent, std::move(turn), std::move(responder));
      });
  // Returns raw JSON because the stored messages are passed on without a result record, which
  // selects the Json overload of encode_result.
  t.add("agent.getChatHistory", agent_method<ThreadIdParams>(rt, [](AgentBackend& agent, ThreadIdParams p) -> awaitable<Json> {
          Json out = Json::object();
          out["success"] = true;
          out["messages"] = agent.get_chat_history(p.thread_id);
          co_return out;
        }));
  t.add("agent.saveChatHistory",
        agent_method<SaveHistoryParams>(
            rt, [](AgentBackend& agent, SaveHistoryParams p) -> awaitable<wire::SaveChatHistoryResponse> {
              // A save ignored as stale still answers success; the client has to read
              // ignored_as_stale and saved_revision to learn that its messages were not taken.
              SaveHistoryOutcome outcome = agent.save_chat_history(p.thread_id, p.messages, p.revision);
              wire::SaveChatHistoryResponse out;
              out.success = true;
              out.saved_revision = static_cast<std::uint64_t>(outcome.saved_revision);
              out.ignored_as_stale = outcome.ignored_as_stale;
              co_return out;
            }));
  t.add("agent.resumeTradeApproval",
        agent_method<TradeDecisionParams>(
            rt, [](AgentBackend& agent, TradeDecisionParams p) -> awaitable<wire::ResumeTradeApprovalResponse> {
              // The flag is true only if the request held a literal true, so a missing decision is
              // passed on as a rejection.
              agent.resume_trade_approval(p.approval_id, p.approved);
              wire::ResumeTradeApprovalResponse out;
              out.success = true;
              out.approval_id = std::move(p.approval_id);
              out.approved = p.approved;
              co_return out;
            }));
  return t;
}

}  // namespace zarno::server
