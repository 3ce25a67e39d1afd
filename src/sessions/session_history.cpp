/*
 * Keeps one current thread id in step between memory and the session database, and turns stored
 * rows into the JSON handed to callers. Changes of the current thread go through set_current;
 * switching to or touching a session first makes sure its row exists. The transcript, count and
 * rename calls pass straight to the store and leave the current thread alone.
 */
#include "sessions/session_history.hpp"

namespace zarno::sessions {

SessionHistory::SessionHistory(SessionStore& store) : store_(store), current_(store.get_current_thread_id()) {}

void SessionHistory::set_current(std::optional<std::string> thread_id) {
  // The store is written first: if that write throws, current_ still holds the old id and memory
  // agrees with the file.
  store_.set_current_thread_id(thread_id);
  current_ = std::move(thread_id);
}

Json SessionHistory::create_session() {
  auto s = store_.create_session();
  set_current(s.thread_id);
  return session_info(s);
}

Json SessionHistory::list_sessions() {
  Json out = Json::array();
  for (const auto& s : store_.list_sessions()) out.push_back(session_info(s));
  return out;
}

void SessionHistory::switch_session(const std::string& thread_id) {
  store_.ensure_session(thread_id);
  set_current(thread_id);
}

Json SessionHistory::current_session() {
  if (!current_) return nullptr;
  auto s = store_.get_session(*current_);
  if (!s) return nullptr;
  return session_info(*s);
}

Json SessionHistory::touch_session(const std::string& thread_id) {
  auto s = store_.ensure_session(thread_id);
  set_current(thread_id);
  return session_info(s);
}

void SessionHistory::increment_message_count(const std::string& thread_id, std::int64_t by) {
  store_.increment_message_count(thread_id, by);
}

void SessionHistory::update_session_name(const std::string& thread_id, const std::string& name) {
  store_.update_session_name(thread_id, name);
}

bool SessionHistory::delete_session(const std::string& thread_id) {
  bool deleted = store_.delete_session(thread_id);
  // With no current thread the comparison is false, because an empty optional never equals an id.
  // When no row was deleted the current id stays, even if it names this thread.
  if (deleted && current_ == thread_id) set_current(std::nullopt);
  return deleted;
}

SaveOutcome SessionHistory::save_chat_history(const std::string& thread_id, const Json& messages,
                                              std::int64_t revision) {
  return store_.save_chat_messages(thread_id, messages, revision);
}

Json SessionHistory::load_chat_history(const std::string& thread_id) { return store_.load_chat_messages(thread_id); }

}  // namespace zarno::sessions
