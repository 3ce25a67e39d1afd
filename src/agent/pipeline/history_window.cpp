/*
 * Turns a client's JSON history and new message into the bounded message list a run receives, and
 * words the request for extending a summary. Filtered history passes through conversation_with;
 * messages_to_summarise picks the slice to fold, window_before_trim keeps the recent part,
 * trim_window applies the budget and run_input assembles the result. Folding and windowing cut the
 * conversation at the same index, its size minus recent_messages, so the two must change together.
 * Nothing is remembered here: the folded count comes in as an argument.
 */
#include "agent/pipeline/history_window.hpp"

#include "agent/memory/text_units.hpp"
#include "common/text.hpp"

namespace zarno::agent {

std::vector<WindowMessage> history_messages(const Json& history) {
  std::vector<WindowMessage> out;
  if (!history.is_array()) return out;
  for (const auto& entry : history) {
    if (!entry.is_object()) continue;
    auto role = entry.find("role");
    if (role == entry.end() || !role->is_string()) continue;
    const auto& r = role->get_ref<const std::string&>();
    if (r != "user" && r != "assistant") continue;
    // A missing content becomes empty text, but an explicit null stays null and message_text later
    // renders it as "null".
    out.push_back(WindowMessage{r, entry.value("content", Json(""))});
  }
  return out;
}

std::vector<WindowMessage> conversation_with(std::vector<WindowMessage> converted, const std::string& message) {
  if (!converted.empty() && converted.back().role == "user" &&
      trim(message_text(converted.back().content)) == trim(message)) {
    // The client's copy is replaced, not kept, because only its trimmed text matched. run_input
    // compares the exact message, so a leftover trailing space would make it append the message a
    // second time.
    converted.pop_back();
  }
  converted.push_back(WindowMessage{"user", message});
  return converted;
}

std::string message_text(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  // The replace handler substitutes invalid UTF-8 inside structured content, where the default
  // handler would throw.
  return content.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::size_t estimate_tokens(const WindowMessage& message) {
  // Adding 3 first rounds the division up: 5 units cost 2 tokens, 4 cost 1 and empty text costs 0.
  return (utf16_length(message_text(message.content)) + 3) / 4;
}

std::size_t estimate_tokens(const std::vector<WindowMessage>& messages) {
  std::size_t total = 0;
  for (const auto& m : messages) total += estimate_tokens(m);
  return total;
}

std::vector<WindowMessage> trim_window(const std::vector<WindowMessage>& window, std::size_t budget) {
  if (window.empty() || estimate_tokens(window) <= budget) return window;
  // With budget 10 and costs user 4, assistant 5, user 3, the total 12 is over. Walking back takes
  // 3 and 5, stops before 4, then drops the leading assistant message, leaving only the last user
  // message. A window without a user message ends up empty.
  std::size_t end = window.size();
  while (end > 0 && window[end - 1].role != "user") --end;
  std::size_t begin = end;
  std::size_t used = 0;
  while (begin > 0) {
    const std::size_t cost = estimate_tokens(window[begin - 1]);
    // Stops at the first message that does not fit, even if an older one would, so the kept
    // messages stay contiguous.
    if (used + cost > budget) break;
    used += cost;
    --begin;
  }
  while (begin < end && window[begin].role != "user") ++begin;
  return {window.begin() + static_cast<std::ptrdiff_t>(begin), window.begin() + static_cast<std::ptrdiff_t>(end)};
}

std::vector<WindowMessage> messages_to_summarise(const Json& history, const std::vector<WindowMessage>& conversation,
                                                 const WindowSettings& settings, std::size_t already_folded) {
  const std::size_t entries = history.is_array() ? history.size() : 0;
  if (entries < settings.summary_threshold) return {};
  const std::size_t end = folded_after(conversation, settings);
  // With 12 messages and 6 recent, end is 6; if 4 are already folded, messages 4 and 5 are
  // returned. The check also keeps the range below from running backwards.
  if (already_folded >= end) return {};
  return {conversation.begin() + static_cast<std::ptrdiff_t>(already_folded),
          conversation.begin() + static_cast<std::ptrdiff_t>(end)};
}

std::size_t folded_after(const std::vector<WindowMessage>& conversation, const WindowSettings& settings) {
  // The comparison guards an unsigned subtraction that would wrap for a short conversation.
  return conversation.size() > settings.recent_messages ? conversation.size() - settings.recent_messages : 0;
}

std::vector<WindowMessage> window_before_trim(const std::vector<WindowMessage>& converted, bool has_summary,
                                              const WindowSettings& settings) {
  if (!has_summary) return converted;
  // Without this check, the iterator below would point before the start of a short conversation.
  if (settings.recent_messages >= converted.size()) return converted;
  return {converted.end() - static_cast<std::ptrdiff_t>(settings.recent_messages), converted.end()};
}

std::vector<WindowMessage> run_input(const std::optional<std::string>& summary,
                                     const std::vector<WindowMessage>& trimmed_window, const std::string& message) {
  std::vector<WindowMessage> input;
  if (summary) input.push_back(WindowMessage{"system", "[Conversation summary so far]\n" + *summary});
  input.insert(input.end(), trimmed_window.begin(), trimmed_window.end());
  const WindowMessage last{"user", message};
  if (trimmed_window.empty() || trimmed_window.back() != last) input.push_back(last);
  return input;
}

std::string summary_instruction(const std::optional<std::string>& existing_summary) {
  if (existing_summary) {
    return "Existing summary:\n" + *existing_summary + "\n" + " " + "Extend the summary with the new messages below." +
           " " + "Keep it under 200 words. Focus on: decisions made, trades executed," + " " +
           "tokens discussed, user preferences, and any open questions.";
  }
  return std::string("Create a concise summary of the conversation below (max 200 words).") + " " +
         "Focus on: decisions made, trades executed, tokens discussed," + " " +
         "user preferences, and any open questions.";
}

std::string conversation_text(const std::vector<WindowMessage>& messages) {
  std::string out;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i) out += '\n';
    out += messages[i].role == "user" ? "User: " : "Assistant: ";
    out += message_text(messages[i].content);
  }
  return out;
}

}  // namespace zarno::agent
