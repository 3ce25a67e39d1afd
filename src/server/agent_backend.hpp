#pragma once
// What the server needs from the agent service. The agent layer implements
// this interface; the composition root hands it to the agent runtime once the
// service has started. Results are the protocol's records (src/wire); the
// chat histories the front end sends and stores are relayed as JSON.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/cancel.hpp"
#include "common/json.hpp"
#include "wire/records.hpp"

namespace zarno::server {

struct AgentStatusInfo {
  std::string model;
  std::string provider;
  int tools_count = 0;
  std::vector<std::string> mcp_servers;
  bool order_log_unavailable = false;
};

// One chat turn as the protocol hands it over.
struct ChatTurn {
  std::string message;           // trimmed, not empty
  Json history = Json::array();  // ChatMessageData entries as sent
  std::string thread_id;         // as sent; empty means "default"
  // Not a parameter: false for the batch form, whose events are collected
  // into one answer, so no client can answer a trade approval on the way.
  bool interactive = true;
};

// Receives every stream event at once.
using EventSink = std::function<void(const wire::StreamEvent& event)>;

struct SaveHistoryOutcome {
  std::int64_t saved_revision = 0;
  bool ignored_as_stale = false;
};

class AgentBackend {
 public:
  virtual ~AgentBackend() = default;

  virtual AgentStatusInfo status() = 0;
  // The three providers, in the order anthropic, openai, openrouter.
  virtual boost::asio::awaitable<std::vector<wire::ProviderInfo>> list_providers() = 0;
  // The configuration in effect.
  virtual wire::LlmConfigResponse get_config() = 0;
  // Saves the choice and rebuilds the agent; returns the new get_config().
  virtual boost::asio::awaitable<wire::LlmConfigResponse> switch_provider(std::string provider, std::string model) = 0;
  virtual boost::asio::awaitable<void> set_api_key(std::string provider, std::string api_key) = 0;

  // Newest first.
  virtual std::vector<wire::SessionInfo> list_sessions() = 0;
  // Creates a session and makes it current.
  virtual wire::SessionInfo create_session() = 0;
  // True when a session existed and was deleted.
  virtual bool delete_session(const std::string& thread_id) = 0;
  virtual void switch_session(const std::string& thread_id) = 0;
  // The current session, if any.
  virtual std::optional<wire::SessionInfo> current_session() = 0;

  // Runs one turn, delivering events to `sink`; completes after the "done"
  // event or throws. Cancelled through `cancel`.
  virtual boost::asio::awaitable<void> chat_stream(ChatTurn turn, EventSink sink, CancelSignalPtr cancel) = 0;

  // ChatMessageData entries as last saved (the store's form, relayed).
  virtual Json get_chat_history(const std::string& thread_id) = 0;
  virtual SaveHistoryOutcome save_chat_history(const std::string& thread_id, const Json& messages,
                                               std::int64_t revision) = 0;
  virtual void resume_trade_approval(const std::string& approval_id, bool approved) = 0;

  // Closes external tool servers, the session store and the checkpoint store.
  virtual boost::asio::awaitable<void> close() = 0;
};

}  // namespace zarno::server
