/*
 * Translates between the agent service's own types and the records the server speaks. Calls go
 * straight to the shared service; its JSON answers are decoded into wire records and its structs
 * are copied field by field. The methods that wait on the service first copy the shared pointer
 * into a local, which then lives in the coroutine frame. The synchronous methods return or throw
 * before control goes back to the caller.
 */
#include "core/agent_backend_adapter.hpp"

namespace zarno::core {

namespace asio = boost::asio;

server::AgentStatusInfo AgentServiceBackend::status() {
  server::AgentStatusInfo info;
  info.model = service_->config().model;
  info.provider = service_->config().provider;
  info.tools_count = service_->tools_count();
  info.mcp_servers = service_->external_servers();
  // The sense is inverted: the service reports whether the log is available, the status whether it
  // is not.
  info.order_log_unavailable = !service_->order_log_available();
  return info;
}

asio::awaitable<std::vector<wire::ProviderInfo>> AgentServiceBackend::list_providers() {
  // The coroutine may be suspended while this backend is destroyed; the local copy keeps the
  // service alive until the answer is in.
  auto service = service_;
  Json providers = co_await service->list_providers();
  std::vector<wire::ProviderInfo> out;
  for (const auto& p : providers) out.push_back(wire::decode<wire::ProviderInfo>(p));
  co_return out;
}

wire::LlmConfigResponse AgentServiceBackend::get_config() {
  const llm::LlmConfig& config = service_->config();
  wire::LlmConfigResponse out;
  out.provider = config.provider;
  out.model = config.model;
  // The wire field is 32 bits wide and unsigned, so the configured limit must fit that range to
  // arrive unchanged.
  out.max_tokens = static_cast<std::uint32_t>(config.max_tokens);
  return out;
}

asio::awaitable<wire::LlmConfigResponse> AgentServiceBackend::switch_provider(std::string provider, std::string model) {
  service_->switch_provider(provider, model);
  // Read after the switch, so the answer shows what the service now holds and not merely what was
  // asked for. If the switch throws, no configuration is returned.
  wire::LlmConfigResponse config = get_config();
  co_return config;
}

// The session store describes sessions as SessionInfo objects; they are read
// strictly, so a store that drifted from the record fails loudly here.
std::vector<wire::SessionInfo> AgentServiceBackend::list_sessions() {
  std::vector<wire::SessionInfo> out;
  for (const auto& s : service_->list_sessions()) out.push_back(wire::decode<wire::SessionInfo>(s));
  return out;
}

wire::SessionInfo AgentServiceBackend::create_session() {
  return wire::decode<wire::SessionInfo>(service_->create_session());
}

std::optional<wire::SessionInfo> AgentServiceBackend::current_session() {
  Json session = service_->current_session();
  // A JSON null from the service means there is no current session. It has to be caught before the
  // strict decoding, which expects a session object.
  if (session.is_null()) return std::nullopt;
  return wire::decode<wire::SessionInfo>(session);
}

asio::awaitable<void> AgentServiceBackend::set_api_key(std::string provider, std::string api_key) {
  // Nothing is suspended here, but as this is a coroutine, the key is set only when the result is
  // awaited and an exception surfaces at that await.
  service_->set_api_key(provider, api_key);
  co_return;
}

asio::awaitable<void> AgentServiceBackend::chat_stream(server::ChatTurn turn, server::EventSink sink,
                                                       CancelSignalPtr cancel) {
  auto service = service_;
  agent::TurnOptions options;
  options.cancel = std::move(cancel);
  options.thread_id = std::move(turn.thread_id);
  options.interactive = turn.interactive;
  // From here on only the agent layer's sink type is used, which keeps the server's type out of
  // the service call.
  agent::StreamEventSink events = std::move(sink);
  // The message and history are moved out of the turn, whose thread id already went into the
  // options; the turn must not be read after this call.
  co_await service->chat_stream(std::move(turn.message), std::move(turn.history), std::move(events),
                                std::move(options));
}

server::SaveHistoryOutcome AgentServiceBackend::save_chat_history(const std::string& thread_id, const Json& messages,
                                                                  std::int64_t revision) {
  sessions::SaveOutcome saved = service_->save_chat_history(thread_id, messages, revision);
  server::SaveHistoryOutcome out;
  out.saved_revision = saved.saved_revision;
  out.ignored_as_stale = saved.ignored_as_stale;
  return out;
}

asio::awaitable<void> AgentServiceBackend::close() {
  auto service = service_;
  co_await service->close();
}

}  // namespace zarno::core
