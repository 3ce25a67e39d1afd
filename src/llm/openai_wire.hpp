#pragma once
// The OpenAI Chat Completions API on the wire (also spoken by OpenRouter and
// local OpenAI-compatible servers), without any I/O.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "llm/chat_model.hpp"
#include "llm/client_settings.hpp"

namespace zarno::llm::openai {

// The body of POST <base>/chat/completions. A streamed request asks for the
// usage in the last chunk (stream_options.include_usage). OpenAI's reasoning
// models (o1, o3, o4, gpt-5 families) take the answer limit as
// max_completion_tokens, every other model as max_tokens.
Json build_request(const ChatRequest& request, const ClientSettings& settings, bool stream);

// Decodes the `data:` payloads of a streamed answer, one at a time.
//   [DONE]                    the answer is complete
//   choices[0].delta.content  a text piece
//   delta.tool_calls          fragments gathered by `index`: id and name from
//                             the first fragment that has them, arguments
//                             concatenated; parsed into tool calls when the
//                             choice finishes (or at [DONE])
//   finish_reason             the stop reason
//   usage                     (the last chunk, with empty choices) a usage event
//   error                     an error object ends the stream: ProviderError
class StreamDecoder {
 public:
  explicit StreamDecoder(std::string display_name = "OpenAI", std::string secret = {})
      : display_name_(std::move(display_name)), secret_(std::move(secret)) {}

  void feed(std::string_view data, std::vector<ChatEvent>& out);
  // Emits tool calls still open (a server that ends without finish_reason).
  void finish(std::vector<ChatEvent>& out);

  bool complete() const noexcept { return done_ || !answer_.stop_reason.empty(); }
  const ChatAnswer& answer() const noexcept { return answer_; }

 private:
  struct PartialCall {
    std::string id;
    std::string name;
    std::string arguments;
  };
  void flush_calls(std::vector<ChatEvent>& out);
  long slot_for(const Json& fragment);

  std::string display_name_;
  std::string secret_;
  std::map<long, PartialCall> calls_;
  ChatAnswer answer_;
  bool done_ = false;
  long next_slot_ = 0;  // slots used by calls already emitted
};

// Reads a non-streamed answer; an `error` object in it throws ProviderError.
ChatAnswer parse_response(const Json& body, std::string_view display_name = "OpenAI", std::string_view secret = {});

// The usage record {prompt_tokens, completion_tokens, total_tokens}.
TokenUsage read_usage(const Json& usage);

}  // namespace zarno::llm::openai
