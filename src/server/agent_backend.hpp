#pragma once
// What the server needs from the agent service. The agent layer implements
// this interface; the composition root hands it to the agent runtime once the
// service has started. Results are already in their wire shape.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/cancel.hpp"
#include "common/json.hpp"

namespace zarno::server {

struct AgentStatusInfo {
  std::string model;
  std::string provider;
  int tools_count = 0;
  std::vector<std::string> mcp_servers;
};

// One chat turn as the protocol hands it over.
struct ChatTurn {
  std::string message;           // trimmed, not empty
  Json history = Json::array();  // ChatMessageData entries as sent
  std::string thread_id;         // as sent; empty means "default"
};

// Receives every stream event at once (a StreamEvent object).
using EventSink = std::function<void(const Json& event)>;

struct SaveHistoryOutcome {
  std::int64_t saved_revision = 0;
  bool ignored_as_stale = false;
};

class AgentBackend {
 public:
  virtual ~AgentBackend() = default;

  virtual AgentStatusInfo status() = 0;
  // The three ProviderInfo records, in the order anthropic, openai, openrouter.
  virtual boost::asio::awaitable<Json> list_providers() = 0;
  // {provider, model, max_tokens} of the configuration in effect.
  virtual Json get_config() = 0;
  // Saves the choice and rebuilds the agent; returns the new get_config().
  virtual boost::asio::awaitable<Json> switch_provider(std::string provider, std::string model) = 0;
  virtual boost::asio::awaitable<void> set_api_key(std::string provider, std::string api_key) = 0;

  // SessionInfo records, newest first.
  virtual Json list_sessions() = 0;
  // Creates a session, makes it current, returns its SessionInfo.
  virtual Json create_session() = 0;
  // True when a session existed and was deleted.
  virtual bool delete_session(const std::string& thread_id) = 0;
  virtual void switch_session(const std::string& thread_id) = 0;
  // The current SessionInfo, or null.
  virtual Json current_session() = 0;

  // Runs one turn, delivering events to `sink`; completes after the "done"
  // event or throws. Cancelled through `cancel`.
  virtual boost::asio::awaitable<void> chat_stream(ChatTurn turn, EventSink sink, CancelSignalPtr cancel) = 0;

  // ChatMessageData entries as last saved.
  virtual Json get_chat_history(const std::string& thread_id) = 0;
  virtual SaveHistoryOutcome save_chat_history(const std::string& thread_id, const Json& messages,
                                               std::int64_t revision) = 0;
  virtual void resume_trade_approval(const std::string& approval_id, bool approved) = 0;

  // Closes external tool servers, the session store and the checkpoint store.
  virtual boost::asio::awaitable<void> close() = 0;
};

}  // namespace zarno::server
