#pragma once
// Chat models: the one interface the agent uses to talk to any provider.
//
// A request is a list of messages and the tools the model may call:
//   - system     instructions (Anthropic receives them as its top-level
//                `system` text; OpenAI-compatible APIs as system messages)
//   - user       the user's text
//   - assistant  the model's earlier text, with the tool calls it made
//   - tool       the result of one tool call, answering its `tool_call_id`
// Tools are declared by name, description and a JSON schema of their
// arguments.
//
// Two ways to run it:
//   - stream(): events arrive through the sink as the provider sends them:
//     text pieces in order, each tool call once it is complete (arguments
//     parsed into JSON), and the token usage. The returned ChatAnswer holds
//     the same content gathered.
//   - invoke(): one answer without events (summaries, session titles).
//
//   auto model = providers.create_chat_model(config);
//   ChatRequest req;
//   req.messages = {ChatMessage::system("You are ..."), ChatMessage::user("BTC price?")};
//   req.tools = {{"get_ticker", "Latest price of a symbol", schema}};
//   ChatAnswer answer = co_await model->stream(req, [&](const ChatEvent& ev) {
//     if (ev.kind == ChatEvent::Kind::text) sink(ev.text);
//   }, cancel);
//   for (auto& call : answer.tool_calls) run_tool(call.name, call.arguments);
//
// Cancellation: firing the CancelSignal drops the HTTP transfer at once
// (the connection closes) and the call throws Error of kind "AbortError".
// Provider failures throw ProviderError (provider_error.hpp) whose message
// names the provider and carries the provider's own message; rate limits,
// overload, server errors and lost connections are first tried again a few
// times, as long as nothing of the answer was delivered (ClientSettings).
// A model object may serve several calls at the same time; all run on the
// core's event loop, and the HTTP client it was made with must outlive it.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel.hpp"
#include "common/json.hpp"

namespace zarno::llm {

enum class Role { system, user, assistant, tool };

const char* role_name(Role role);

struct ToolCall {
  std::string id;
  std::string name;
  Json arguments = Json::object();  // parsed arguments (an object for well-behaved models)

  bool operator==(const ToolCall&) const = default;
};

struct ChatMessage {
  Role role = Role::user;
  std::string content;               // text (empty allowed for assistant turns with tool calls)
  std::vector<ToolCall> tool_calls;  // assistant only
  std::string tool_call_id;          // tool only: the call this result answers
  std::string tool_name;             // tool only: the tool's name (informational)

  static ChatMessage system(std::string text);
  static ChatMessage user(std::string text);
  static ChatMessage assistant(std::string text, std::vector<ToolCall> calls = {});
  static ChatMessage tool_result(std::string call_id, std::string name, std::string text);
};

struct ToolDefinition {
  std::string name;
  std::string description;
  Json parameters = Json{{"type", "object"}, {"properties", Json::object()}};  // JSON schema
};

struct TokenUsage {
  std::optional<std::int64_t> input_tokens;
  std::optional<std::int64_t> output_tokens;
  std::optional<std::int64_t> total_tokens;

  bool empty() const { return !input_tokens && !output_tokens && !total_tokens; }
  // The wire record: inputTokens, outputTokens, totalTokens, each only when known.
  Json to_json() const;
  bool operator==(const TokenUsage&) const = default;
};

struct ChatRequest {
  std::vector<ChatMessage> messages;
  std::vector<ToolDefinition> tools;
};

struct ChatAnswer {
  std::string text;                  // all text of the answer, in order
  std::vector<ToolCall> tool_calls;  // in the order the model made them
  std::optional<TokenUsage> usage;
  std::string stop_reason;           // the provider's own value ("end_turn", "tool_calls", ...)
  Json raw_usage;                    // the provider's usage record as received (null when none)
};

struct ChatEvent {
  enum class Kind { text, tool_call, usage };
  Kind kind = Kind::text;
  std::string text;     // Kind::text
  ToolCall tool_call;   // Kind::tool_call
  TokenUsage usage;     // Kind::usage
};

using ChatEventSink = std::function<void(const ChatEvent&)>;

// A streamed text piece: appended to the answer and given as a text event,
// unless it is empty.
void add_text_piece(std::string text, ChatAnswer& answer, std::vector<ChatEvent>& out);

// Tool arguments as they arrive on the wire (JSON text) parsed: blank text
// gives {}; text that is not JSON is kept as a JSON string so that the tool
// can report the problem to the model.
Json parse_tool_arguments(std::string_view text);

class ChatModel {
 public:
  virtual ~ChatModel() = default;

  virtual const std::string& provider() const = 0;  // "anthropic", "openai", "openrouter"
  virtual const std::string& model() const = 0;

  virtual boost::asio::awaitable<ChatAnswer> stream(ChatRequest request, ChatEventSink on_event,
                                                    CancelSignalPtr cancel) = 0;
  virtual boost::asio::awaitable<ChatAnswer> invoke(ChatRequest request, CancelSignalPtr cancel) = 0;
};

}  // namespace zarno::llm
