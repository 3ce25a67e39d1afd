// Transcript operations: user turns, stream events, histories and the
// expansion of tool entries.
#include "tui/app/app.hpp"

namespace zarno::tui {

std::optional<std::string> tool_name_of(const ChatMessage&) { return std::nullopt; }
ChatMessage answer_placeholder(std::string timestamp) {
  ChatMessage m;
  m.timestamp = std::move(timestamp);
  return m;
}
ChatMessage from_wire(const wire::ChatMessageData&, const std::string&) { return {}; }
std::vector<wire::ChatMessageData> to_wire(const std::vector<ChatMessage>&, std::uint64_t) { return {}; }

void App::mark_changed() {}
void App::mark_restyled() {}
void App::begin_turn(std::string) {}
bool App::apply_token(std::string_view) { return false; }
void App::apply_tool_start(std::string_view, std::string_view) {}
void App::apply_tool_end(std::string_view, std::string_view) {}
void App::apply_done(std::string_view, std::optional<wire::TokenUsage>) {}
void App::apply_error(std::string_view) {}
void App::apply_stop(std::string_view) {}
void App::apply_event(const wire::StreamEvent&) {}
void App::load_history(const std::vector<wire::ChatMessageData>&) {}
std::vector<wire::ChatMessageData> App::history_for_save(const std::string&) const { return {}; }
void App::toggle_tool_group(std::size_t, std::size_t) {}
bool App::toggle_tool_details(std::size_t) { return false; }
void App::toggle_last_tool_group() {}
void App::begin_background_turn(const std::string&, std::string) {}
void App::apply_background_event(const std::string&, const wire::StreamEvent&) {}
void App::apply_background_error(const std::string&, std::string_view) {}

}  // namespace zarno::tui
