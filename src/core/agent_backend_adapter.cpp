#include "core/agent_backend_adapter.hpp"

namespace zarno::core {

namespace asio = boost::asio;

server::AgentStatusInfo AgentServiceBackend::status() {
  server::AgentStatusInfo info;
  info.model = service_->config().model;
  info.provider = service_->config().provider;
  info.tools_count = service_->tools_count();
  info.mcp_servers = service_->external_servers();
  return info;
}

asio::awaitable<Json> AgentServiceBackend::list_providers() {
  auto service = service_;
  co_return co_await service->list_providers();
}

Json AgentServiceBackend::get_config() {
  const llm::LlmConfig& config = service_->config();
  Json out = Json::object();
  out["provider"] = config.provider;
  out["model"] = config.model;
  out["max_tokens"] = config.max_tokens;
  return out;
}

asio::awaitable<Json> AgentServiceBackend::switch_provider(std::string provider, std::string model) {
  service_->switch_provider(provider, model);
  co_return get_config();
}

asio::awaitable<void> AgentServiceBackend::set_api_key(std::string provider, std::string api_key) {
  service_->set_api_key(provider, api_key);
  co_return;
}

asio::awaitable<void> AgentServiceBackend::chat_stream(server::ChatTurn turn, server::EventSink sink,
                                                       CancelSignalPtr cancel) {
  auto service = service_;
  agent::TurnOptions options;
  options.cancel = std::move(cancel);
  options.thread_id = std::move(turn.thread_id);
  agent::StreamEventSink events = std::move(sink);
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
