/*
 * Declares the adapter through which the server drives the agent service without knowing its
 * types. It holds one shared pointer and no other state, so sessions, history and configuration
 * live in the service itself. Calls whose arguments and results need no translation are forwarded
 * inline, and the rest are converted in the source file.
 */
#pragma once
// The server's agent port over the agent service, so that the agent layer
// never includes server headers.
#include <memory>

#include "agent/service/agent_service.hpp"
#include "server/agent_backend.hpp"

namespace zarno::core {

class AgentServiceBackend final : public server::AgentBackend {
 public:
  // The pointer must not be null, since the methods dereference it without a check. Ownership is
  // shared, so the service lives at least as long as this adapter.
  explicit AgentServiceBackend(std::shared_ptr<agent::AgentService> service) : service_(std::move(service)) {}

  server::AgentStatusInfo status() override;
  boost::asio::awaitable<std::vector<wire::ProviderInfo>> list_providers() override;
  wire::LlmConfigResponse get_config() override;
  boost::asio::awaitable<wire::LlmConfigResponse> switch_provider(std::string provider, std::string model) override;
  boost::asio::awaitable<void> set_api_key(std::string provider, std::string api_key) override;

  std::vector<wire::SessionInfo> list_sessions() override;
  wire::SessionInfo create_session() override;
  bool delete_session(const std::string& thread_id) override { return service_->delete_session(thread_id); }
  void switch_session(const std::string& thread_id) override { service_->switch_session(thread_id); }
  std::optional<wire::SessionInfo> current_session() override;

  boost::asio::awaitable<void> chat_stream(server::ChatTurn turn, server::EventSink sink,
                                           CancelSignalPtr cancel) override;

  Json get_chat_history(const std::string& thread_id) override { return service_->load_chat_history(thread_id); }
  server::SaveHistoryOutcome save_chat_history(const std::string& thread_id, const Json& messages,
                                               std::int64_t revision) override;
  // The decision is passed on by approval id alone, so the caller needs no handle on the turn that
  // asked for it.
  void resume_trade_approval(const std::string& approval_id, bool approved) override {
    service_->resume_trade_approval(approval_id, approved);
  }

  boost::asio::awaitable<void> close() override;

 private:
  std::shared_ptr<agent::AgentService> service_;
};

}  // namespace zarno::core
