#pragma once
// The text rules of the chat-stream pipeline: which model text becomes
// visible, how tool arguments and results are shown, how results are cleaned
// and how a model's token usage is reported. Pure functions, no I/O.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "llm/chat_model.hpp"

namespace zarno::agent {

// A Markdown block marker at the start of `text`: 1 to 6 "#" and white space;
// "-", "*" or "+" and white space; or digits, "." and white space.
bool starts_with_block_marker(std::string_view text);

// The visible answer of a turn, built from the model's text pieces.
class VisibleText {
 public:
  // Applies the rule to one piece and returns the "token" contents to send
  // for it, in order: nothing for an empty piece or while any tool run is
  // active (the piece is dropped, which hides sub-agents' text); a "\n" first
  // when the piece begins with a block marker and the answer so far is not
  // empty and does not end with white space; then the piece itself.
  std::vector<std::string> accept(std::string_view piece, bool tool_active);
  const std::string& final_response() const noexcept { return text_; }

 private:
  std::string text_;
};

// Cleans a tool's result text for display, in this order: removes terminal
// escape sequences (ESC "[" parameters intermediates final) and control
// characters other than tab, line feed and carriage return; turns CR LF and
// lone CR into LF; puts a line feed before a heading marker (a whole run of
// 1 to 6 "#" and white space) and then before a "*" or "-" followed by white
// space, when the character before is not a line feed; folds three or more
// line feeds into two; trims white space at both ends.
std::string clean_text(std::string_view text);

// The arguments text of a tool start: the invocation's `input` member when
// it is an object that has one, else the invocation; JSON text is parsed;
// a text is shown as it is, anything else as JSON indented by two spaces.
std::string arguments_text(const Json& invocation);

// The result text of a tool end, cleaned: text is cleaned as it is; for a
// result message (an object) its `content` (parsed when it is JSON text) is
// used when it is non-blank text, else (`kwargs.content` likewise, for a
// serialised message), else the content's indented JSON when it is an
// object or array; anything else shows the whole result as indented JSON.
std::string result_text(const Json& result);

struct UsageCounts {
  std::optional<std::int64_t> input_tokens;
  std::optional<std::int64_t> output_tokens;
  std::optional<std::int64_t> total_tokens;
  bool operator==(const UsageCounts&) const = default;
};

// The usage of one model answer as the turn reports it: the total is input
// plus output when the model gave both but no total. None when nothing is
// known.
std::optional<UsageCounts> usage_counts(const llm::TokenUsage& reported);

}  // namespace zarno::agent
