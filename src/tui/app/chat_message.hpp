#pragma once
// One entry of a chat transcript as the interface keeps and shows it.
#include <optional>
#include <string>

#include "wire/records.hpp"

namespace zarno::tui {

using wire::ChatRole;
using wire::TokenUsage;

struct ChatMessage {
  std::string content;
  std::string timestamp;                  // local time "%H:%M:%S" when the entry was made
  std::optional<std::string> tool_label;  // tool entries: "{name} call" or "{name} result"
  std::optional<std::string> meta;        // completion line of an answer: "{model} - {s}s", "stopped" or "failed"
  std::optional<TokenUsage> usage;
  bool group_expanded = false;    // the tool group starting here is expanded
  bool details_expanded = false;  // this tool entry shows its full content
  bool is_tool_call = false;      // a tool call (true) or its result (false)
  bool pending = false;           // an answer still streaming
  ChatRole role = ChatRole::user;
  bool operator==(const ChatMessage&) const = default;
};

}  // namespace zarno::tui
