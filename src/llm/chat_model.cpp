/*
 * Builds chat messages and converts the small pieces that provider decoders share: role names,
 * text pieces, tool arguments and token counts.
 */
#include "llm/chat_model.hpp"

namespace zarno::llm {

const char* role_name(Role role) {
  switch (role) {
    case Role::system: return "system";
    case Role::user: return "user";
    case Role::assistant: return "assistant";
    case Role::tool: return "tool";
  }
  return "user";
}

// These braces fill the members by position: role, content, tool_calls, tool_call_id, tool_name.
// Reordering the struct would silently swap the strings.
ChatMessage ChatMessage::system(std::string text) { return ChatMessage{Role::system, std::move(text), {}, {}, {}}; }
ChatMessage ChatMessage::user(std::string text) { return ChatMessage{Role::user, std::move(text), {}, {}, {}}; }
ChatMessage ChatMessage::assistant(std::string text, std::vector<ToolCall> calls) {
  return ChatMessage{Role::assistant, std::move(text), std::move(calls), {}, {}};
}
ChatMessage ChatMessage::tool_result(std::string call_id, std::string name, std::string text) {
  return ChatMessage{Role::tool, std::move(text), {}, std::move(call_id), std::move(name)};
}

void add_text_piece(std::string text, ChatAnswer& answer, std::vector<ChatEvent>& out) {
  if (text.empty()) return;
  // The append must come first, since the text is moved into the event afterwards.
  answer.text += text;
  out.push_back(ChatEvent{ChatEvent::Kind::text, std::move(text), {}, {}});
}

Json parse_tool_arguments(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Json::object();
  Json parsed = Json::parse(text, nullptr, false);
  // Cut-off text such as {"a":1 comes back as a JSON string. Valid JSON of another type, such as
  // [1], is returned as parsed, so callers cannot rely on getting an object.
  if (parsed.is_discarded()) return Json(std::string(text));
  return parsed;
}

Json TokenUsage::to_json() const {
  Json out = Json::object();
  // Tests presence, not value: a known count of 0 is still written.
  if (input_tokens) out["inputTokens"] = *input_tokens;
  if (output_tokens) out["outputTokens"] = *output_tokens;
  if (total_tokens) out["totalTokens"] = *total_tokens;
  return out;
}

}  // namespace zarno::llm
