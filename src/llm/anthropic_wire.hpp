#pragma once
// The Anthropic Messages API on the wire, without any I/O: request bodies,
// the streamed events and the non-streamed answer.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "llm/chat_model.hpp"
#include "llm/client_settings.hpp"

namespace zarno::llm::anthropic {

inline constexpr const char* kApiVersion = "2023-06-01";

// The body of POST /v1/messages. System messages become the top-level
// `system` text; tool results become `tool_result` blocks of a user turn
// (consecutive results share one turn); assistant tool calls become
// `tool_use` blocks.
Json build_request(const ChatRequest& request, const ClientSettings& settings, bool stream);

// Decodes the server-sent events of a streamed answer, one at a time.
//   message_start        input usage
//   content_block_start  a text or tool_use block opens (others are ignored)
//   content_block_delta  text_delta: a text piece; input_json_delta: part of
//                        the tool arguments
//   content_block_stop   a tool_use block's arguments are parsed: a tool call
//   message_delta        stop reason and output usage (a usage event)
//   message_stop         the answer is complete
//   ping                 nothing
//   error                throws ProviderError
class StreamDecoder {
 public:
  explicit StreamDecoder(std::string display_name = "Anthropic", std::string secret = {})
      : display_name_(std::move(display_name)), secret_(std::move(secret)) {}

  // Appends the events that this SSE event produces to `out`.
  void feed(std::string_view event, std::string_view data, std::vector<ChatEvent>& out);

  // True once message_stop (or a stop reason) arrived.
  bool complete() const noexcept { return stopped_ || !answer_.stop_reason.empty(); }
  const ChatAnswer& answer() const noexcept { return answer_; }

 private:
  struct Block {
    std::string type;
    std::string id;
    std::string name;
    std::string json;
  };
  TokenUsage usage() const;

  std::string display_name_;
  std::string secret_;
  std::map<long, Block> blocks_;
  ChatAnswer answer_;
  std::int64_t input_tokens_ = -1;
  std::int64_t output_tokens_ = -1;
  bool stopped_ = false;
};

// The text of a text_delta event written exactly as the API writes it
// ({"type":"content_block_delta","index":N,"delta":{"type":"text_delta","text":"..."}})
// whose text has nothing to unescape and is valid UTF-8; nullopt for every
// other event, which is then parsed as JSON. Whatever it returns is what the
// parsed event holds.
std::optional<std::string_view> plain_text_delta(std::string_view data);

// Reads a non-streamed answer.
ChatAnswer parse_response(const Json& body);

}  // namespace zarno::llm::anthropic
