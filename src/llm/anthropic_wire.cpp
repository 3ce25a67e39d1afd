/*
 * Translates between the program's chat types and the Messages API's JSON, in both directions. One
 * function folds a conversation into a request body, another reads a complete answer, and a
 * stateful decoder builds the same kind of answer from streamed events. The decoder needs events
 * in arrival order: a block's start registers its index, deltas add to it, and its stop turns
 * gathered tool arguments into a call. Text and usage accumulate in the answer while matching
 * events are appended to the caller's list. One decoder serves one answer, as nothing resets its
 * state.
 */
#include "llm/anthropic_wire.hpp"

#include "common/json_text.hpp"
#include "llm/content_text.hpp"
#include "llm/json_members.hpp"
#include "llm/provider_error.hpp"

namespace zarno::llm::anthropic {

namespace {

// A missing key, a value that is not a number or a parent that is not an object counts as 0, so
// the usage sums need no checks of their own. A fractional number is cut to its whole part.
std::int64_t int_member(const Json& o, const char* key) {
  if (!o.is_object()) return 0;
  auto it = o.find(key);
  return it != o.end() && it->is_number() ? it->get<std::int64_t>() : 0;
}

// Prompt tokens of a usage record, cache reads and writes included.
std::int64_t input_of(const Json& usage) {
  // The three counts are added because the API reports them separately: 10 fresh, 200 written to
  // the cache and 3000 read from it give 3210.
  return int_member(usage, "input_tokens") + int_member(usage, "cache_creation_input_tokens") +
         int_member(usage, "cache_read_input_tokens");
}

Json tool_result_block(const ChatMessage& m) {
  return Json{{"type", "tool_result"}, {"tool_use_id", m.tool_call_id}, {"content", m.content}};
}

}  // namespace

Json build_request(const ChatRequest& request, const ClientSettings& settings, bool stream) {
  Json body = Json::object();
  body["model"] = settings.model;
  body["max_tokens"] = settings.max_tokens;

  std::string system;
  Json messages = Json::array();
  for (const auto& m : request.messages) {
    switch (m.role) {
      case Role::system:
        // System messages are gathered from anywhere in the conversation and joined with a blank
        // line, so their position among the other turns is lost.
        if (!system.empty()) system += "\n\n";
        system += m.content;
        break;
      case Role::user:
        messages.push_back(Json{{"role", "user"}, {"content", m.content}});
        break;
      case Role::assistant: {
        if (m.tool_calls.empty()) {
          // The API refuses empty text; an empty assistant turn carries nothing.
          if (!m.content.empty()) messages.push_back(Json{{"role", "assistant"}, {"content", m.content}});
          break;
        }
        Json blocks = Json::array();
        // Text goes ahead of the tool calls, and is left out when empty because an empty text
        // block would be refused.
        if (!m.content.empty()) blocks.push_back(Json{{"type", "text"}, {"text", m.content}});
        for (const auto& call : m.tool_calls) {
          // The API expects an object as input, so arguments of another kind, null included, are
          // sent as {}.
          Json input = call.arguments.is_object() ? call.arguments : Json::object();
          blocks.push_back(Json{{"type", "tool_use"}, {"id", call.id}, {"name", call.name}, {"input", input}});
        }
        messages.push_back(Json{{"role", "assistant"}, {"content", std::move(blocks)}});
        break;
      }
      case Role::tool: {
        // Results of one assistant turn go together in the next user turn.
        if (!messages.empty()) {
          Json& last = messages.back();
          // An ordinary user message has a string as content and fails the array test, so a result
          // following it opens a new turn. Two results in a row after an assistant turn with two
          // calls end up as two blocks in one user message. The emptiness test must precede
          // back(), which is undefined on an empty array.
          if (last["role"] == "user" && last["content"].is_array() && !last["content"].empty() &&
              last["content"].back().value("type", "") == "tool_result") {
            last["content"].push_back(tool_result_block(m));
            break;
          }
        }
        messages.push_back(Json{{"role", "user"}, {"content", Json::array({tool_result_block(m)})}});
        break;
      }
    }
  }
  // Optional fields are added only when they have a value, so the body carries no empty or null
  // settings.
  if (!system.empty()) body["system"] = system;
  body["messages"] = std::move(messages);
  if (!request.tools.empty()) {
    Json tools = Json::array();
    for (const auto& t : request.tools)
      tools.push_back(Json{{"name", t.name}, {"description", t.description}, {"input_schema", t.parameters}});
    body["tools"] = std::move(tools);
  }
  if (settings.temperature) body["temperature"] = *settings.temperature;
  if (settings.top_p) body["top_p"] = *settings.top_p;
  if (stream) body["stream"] = true;
  return body;
}

// A count of -1 means not reported yet, which keeps it apart from a real 0. The total is set only
// once both sides are known; otherwise it would pass a partial sum off as the whole.
TokenUsage StreamDecoder::usage() const {
  TokenUsage u;
  if (input_tokens_ >= 0) u.input_tokens = input_tokens_;
  if (output_tokens_ >= 0) u.output_tokens = output_tokens_;
  if (input_tokens_ >= 0 && output_tokens_ >= 0) u.total_tokens = input_tokens_ + output_tokens_;
  return u;
}

// Compares against the fixed text around the index and the piece, and gives up at the first
// difference, leaving the event to the JSON parser. The result is a view into the input, so it
// must be copied before that buffer changes.
std::optional<std::string_view> plain_text_delta(std::string_view data) {
  constexpr std::string_view head = R"({"type":"content_block_delta","index":)";
  constexpr std::string_view middle = R"(,"delta":{"type":"text_delta","text":")";
  constexpr std::string_view tail = R"("}})";
  if (!data.starts_with(head)) return std::nullopt;
  std::size_t at = head.size();
  // The index as JSON writes a whole number: 0, or digits without a leading zero.
  const std::size_t digits_from = at;
  while (at < data.size() && data[at] >= '0' && data[at] <= '9') ++at;
  const std::size_t digits = at - digits_from;
  // Index 0 or 12 passes, while a missing index or 07 does not; 07 is not valid JSON and must
  // reach the parser to be rejected.
  if (digits == 0 || (digits > 1 && data[digits_from] == '0')) return std::nullopt;
  if (data.substr(at, middle.size()) != middle) return std::nullopt;
  at += middle.size();
  const std::size_t quote = data.find('"', at);
  // The first quote after the text must begin the exact ending. A piece with an escaped quote in
  // the middle, or an event with further fields, fails here and takes the slower path.
  if (quote == std::string_view::npos || data.substr(quote) != tail) return std::nullopt;
  const std::string_view text = data.substr(at, quote - at);
  if (!is_plain_json_string(text)) return std::nullopt;
  return text;
}

void StreamDecoder::feed(std::string_view event, std::string_view data, std::vector<ChatEvent>& out) {
  // Leaves before any parsing, so a ping's data may be empty or malformed.
  if (event == "ping") return;
  // Nearly every event of an answer is a text piece: those in the API's own
  // compact form are read without building a JSON tree.
  if (const auto text = plain_text_delta(data)) {
    add_text_piece(std::string(*text), answer_, out);
    return;
  }
  // With exceptions switched off the parser returns a discarded value, which lets the error name
  // the provider and the event instead of surfacing as a parser error.
  Json msg = Json::parse(data, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) {
    throw ProviderError(display_name_ + " sent an event that is not JSON (" + std::string(event) + ")", "APIError",
                        0, "");
  }
  // The event name is repeated in `type`; trust the payload when both exist.
  // Read in place: this runs for every streamed token.
  std::string_view type = event;
  // The view points into the parsed message, so that message must stay alive and this member
  // unchanged while the type is compared below.
  if (auto it = msg.find("type"); it != msg.end()) type = it->get_ref<const std::string&>();

  if (type == "error") throw provider_stream_error(display_name_, msg, secret_);

  if (type == "message_start") {
    // On this non-const message the lookup inserts null when the key is absent, so a start event
    // without a message simply brings no usage.
    const Json& usage = msg["message"].is_object() ? msg["message"].value("usage", Json()) : Json();
    if (usage.is_object()) {
      input_tokens_ = input_of(usage);
      if (usage.contains("output_tokens")) output_tokens_ = int_member(usage, "output_tokens");
      answer_.raw_usage = usage;
    }
    return;
  }
  if (type == "content_block_start") {
    const Json& cb = msg.value("content_block", Json::object());
    Block b;
    b.type = cb.value("type", "");
    if (b.type == "tool_use" || b.type == "server_tool_use") {
      b.id = cb.value("id", "");
      b.name = cb.value("name", "");
    } else if (b.type == "text") {
      // A text block may open with text already in it; that has to be passed on like a delta or
      // the answer would lose its beginning.
      add_text_piece(cb.value("text", ""), answer_, out);
    }
    // Blocks are keyed by the event's index because later deltas and stops name only that number.
    // A start with an index still open replaces the old block.
    blocks_[msg.value("index", 0L)] = std::move(b);
    return;
  }
  if (type == "content_block_delta") {
    const Json& delta = member_or_empty(msg, "delta");
    std::string dtype = delta.value("type", "");
    if (dtype == "text_delta") {
      add_text_piece(delta.value("text", ""), answer_, out);
    } else if (dtype == "input_json_delta") {
      auto it = blocks_.find(msg.value("index", 0L));
      // Fragments such as {"a": and 1} are not valid JSON on their own, so they are only joined
      // here and parsed at the block's stop. A fragment for an index that was not opened is
      // ignored.
      if (it != blocks_.end()) it->second.json += delta.value("partial_json", "");
    }
    return;
  }
  if (type == "content_block_stop") {
    auto it = blocks_.find(msg.value("index", 0L));
    // Server tool blocks gather their input too but yield no call here, since only plain tool_use
    // blocks are passed on to the caller.
    if (it != blocks_.end() && it->second.type == "tool_use") {
      ToolCall call{it->second.id, it->second.name, parse_tool_arguments(it->second.json)};
      // The answer takes its copy first, because the next line moves the call into the event.
      answer_.tool_calls.push_back(call);
      out.push_back(ChatEvent{ChatEvent::Kind::tool_call, {}, std::move(call), {}});
    }
    if (it != blocks_.end()) blocks_.erase(it);
    return;
  }
  if (type == "message_delta") {
    const Json& delta = msg.value("delta", Json::object());
    if (delta.contains("stop_reason") && delta["stop_reason"].is_string())
      answer_.stop_reason = delta["stop_reason"].get<std::string>();
    const Json& reported = msg.value("usage", Json());
    if (reported.is_object()) {
      // Reported counts replace the earlier ones rather than adding to them. A start with 25 input
      // and 1 output tokens, then a delta with 15 output tokens, gives 25, 15 and a total of 40.
      // Absent counts keep their earlier value.
      if (reported.value("output_tokens", Json()).is_number()) output_tokens_ = int_member(reported, "output_tokens");
      if (reported.value("input_tokens", Json()).is_number()) input_tokens_ = input_of(reported);
      if (!answer_.raw_usage.is_object()) answer_.raw_usage = Json::object();
      // Merged key by key, so the input and cache figures from the start event survive a delta
      // that reports only output.
      for (auto& [k, v] : reported.items()) answer_.raw_usage[k] = v;
      answer_.usage = usage();
      out.push_back(ChatEvent{ChatEvent::Kind::usage, {}, {}, *answer_.usage});
    }
    return;
  }
  if (type == "message_stop") {
    stopped_ = true;
    return;
  }
  // Unknown events are skipped: the API may add new ones.
}

// Expects an object, as value() throws on other JSON kinds. Tool calls keep their order in the
// content, and their input arrives already parsed, so it needs no joining as in the stream.
ChatAnswer parse_response(const Json& body) {
  ChatAnswer a;
  const Json& content = body.value("content", Json::array());
  a.text = content_text(content);
  if (content.is_array()) {
    for (const auto& block : content) {
      if (block.is_object() && block.value("type", "") == "tool_use") {
        a.tool_calls.push_back(ToolCall{block.value("id", ""), block.value("name", ""),
                                        block.value("input", Json::object())});
      }
    }
  }
  // The presence check is required: indexing a const object with a missing key is undefined.
  if (body.contains("stop_reason") && body["stop_reason"].is_string()) a.stop_reason = body["stop_reason"];
  const Json& usage = body.value("usage", Json());
  if (usage.is_object()) {
    a.raw_usage = usage;
    TokenUsage u;
    u.input_tokens = input_of(usage);
    u.output_tokens = int_member(usage, "output_tokens");
    // Both counts were just set, with 0 for a missing one, so the total is always present when a
    // usage object is, unlike in the stream.
    u.total_tokens = *u.input_tokens + *u.output_tokens;
    a.usage = u;
  }
  return a;
}

}  // namespace zarno::llm::anthropic
