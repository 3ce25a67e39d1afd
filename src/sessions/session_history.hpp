#pragma once
// Session and history operations of the agent service, on top of the store.
// Holds the current thread id in memory (loaded from the store at creation)
// and writes it back on every change, so the current session survives a
// restart. Results are in their wire shapes (SessionInfo objects, arrays of
// ChatMessageData).
#include <optional>
#include <string>

#include "common/json.hpp"
#include "sessions/session_store.hpp"

namespace zarno::sessions {

class SessionHistory {
 public:
  explicit SessionHistory(SessionStore& store);

  // A new session that becomes the current one; its SessionInfo.
  Json create_session();
  // SessionInfo records, newest first.
  Json list_sessions();
  // Ensures the session and makes it current.
  void switch_session(const std::string& thread_id);
  // The current SessionInfo, or null when there is none or its row is gone.
  Json current_session();
  // Ensures the session, makes it current and returns its SessionInfo as it
  // was before the turn.
  Json touch_session(const std::string& thread_id);
  void increment_message_count(const std::string& thread_id, std::int64_t by = 1);
  void update_session_name(const std::string& thread_id, const std::string& name);
  // The store's delete (row, messages, running summary and checkpoints);
  // true when a row was deleted. Deleting the current one leaves no current
  // session.
  bool delete_session(const std::string& thread_id);
  SaveOutcome save_chat_history(const std::string& thread_id, const Json& messages, std::int64_t revision);
  Json load_chat_history(const std::string& thread_id);

  const std::optional<std::string>& current_thread_id() const noexcept { return current_; }

 private:
  void set_current(std::optional<std::string> thread_id);

  SessionStore& store_;
  std::optional<std::string> current_;
};

}  // namespace zarno::sessions
