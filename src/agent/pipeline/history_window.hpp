#pragma once
// Bounding a chat turn's context: history entries become messages, older
// messages fold into a running summary and the rest is cut to a token
// budget. Pure functions; the summary model call itself is the caller's.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace zarno::agent {

struct WindowMessage {
  std::string role;  // "system", "user" or "assistant"
  Json content;      // text, or any other JSON value
  bool operator==(const WindowMessage&) const = default;
};

// Budget settings (AGENT_MESSAGE_TOKENS, AGENT_SUMMARY_THRESHOLD,
// AGENT_SUMMARY_RECENT_MESSAGES).
struct WindowSettings {
  std::size_t message_tokens = 4000;
  std::size_t summary_threshold = 10;
  std::size_t recent_messages = 6;
};

// History entries with role "user" or "assistant" become messages with the
// entry's content, in order; every other entry is left out.
std::vector<WindowMessage> history_messages(const Json& history);

// The turn's conversation: the converted history with the user's new message
// last, exactly once. A client may already send the message as its history's
// last entry; a trailing user entry whose trimmed text equals the trimmed
// message is taken for it and not repeated.
std::vector<WindowMessage> conversation_with(std::vector<WindowMessage> converted, const std::string& message);

// The text of a content value: itself when it is text, else its JSON text.
std::string message_text(const Json& content);

// ceil(length / 4), the length counted in UTF-16 code units.
std::size_t estimate_tokens(const WindowMessage& message);
std::size_t estimate_tokens(const std::vector<WindowMessage>& messages);

// Cuts the window to the budget: unchanged when it fits; otherwise drops
// messages from the end until the last is a user message, keeps the largest
// number of newest messages that fit (none when the newest alone does not),
// then drops from the oldest end until the first kept is a user message.
std::vector<WindowMessage> trim_window(const std::vector<WindowMessage>& window, std::size_t budget);

// The messages to fold into the summary on a turn whose history has at least
// `summary_threshold` entries (tool entries counted): those older than the
// newest `recent_messages` of `conversation`, less the first `already_folded`
// (folded by earlier turns), so the summary model only ever receives what the
// summary does not hold yet. Empty below the threshold or when nothing new
// has aged out of the recent window.
std::vector<WindowMessage> messages_to_summarise(const Json& history, const std::vector<WindowMessage>& conversation,
                                                 const WindowSettings& settings, std::size_t already_folded = 0);

// How many of `conversation`'s messages the summary holds once the turn's
// fold is done: all but the newest `recent_messages`.
std::size_t folded_after(const std::vector<WindowMessage>& conversation, const WindowSettings& settings);

// The window before trimming: the newest `recent_messages` messages when
// there is a summary, otherwise all of them.
std::vector<WindowMessage> window_before_trim(const std::vector<WindowMessage>& converted, bool has_summary,
                                              const WindowSettings& settings);

// The run's input: the summary as a system message "[Conversation summary so
// far]\n<summary>" when there is one, then the trimmed window, then the
// user's message unless the window already ends with it (a window cut from
// conversation_with ends with it, or is empty when the message alone is over
// the budget).
std::vector<WindowMessage> run_input(const std::optional<std::string>& summary,
                                     const std::vector<WindowMessage>& trimmed_window, const std::string& message);

// What the summary model receives: the instruction (system message) and the
// conversation text (user message), one "User: " or "Assistant: " line per
// message.
std::string summary_instruction(const std::optional<std::string>& existing_summary);
std::string conversation_text(const std::vector<WindowMessage>& messages);

}  // namespace zarno::agent
