/*
 * Converts chat requests to Chat Completions JSON and turns the answers, streamed or whole, back
 * into ChatAnswer and ChatEvent values. For a stream, feed takes the payloads in order, tries the
 * cheap text path first and builds a tree for the rest. Tool call fragments collect in calls_
 * until flush_calls moves them to answer_ and the event list. The caller runs finish after the
 * last payload, so calls still open are not lost. parse_response handles a whole body in one step,
 * without that state.
 */
#include "llm/openai_wire.hpp"

#include <algorithm>

#include "llm/content_text.hpp"
#include "llm/json_members.hpp"
#include "llm/openai_text_chunk.hpp"
#include "llm/provider_error.hpp"

namespace zarno::llm::openai {

namespace {

// The provider is tested before the model name, so a model reached through another provider gets
// max_tokens whatever it is called. For "openai", "o3-mini" passes as 'o' plus a digit from 1 to
// 9, while "gpt-4o" matches neither pattern.
bool uses_completion_token_limit(const ClientSettings& s) {
  if (s.provider != "openai") return false;
  const std::string& m = s.model;
  if (m.rfind("gpt-5", 0) == 0) return true;
  return m.size() >= 2 && m[0] == 'o' && m[1] >= '1' && m[1] <= '9';
}

// A missing member, a member of another type and an o that is not an object all give "", because
// find() on a non-object returns end().
std::string string_member(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Json build_request(const ChatRequest& request, const ClientSettings& settings, bool stream) {
  Json body = Json::object();
  body["model"] = settings.model;
  Json messages = Json::array();
  for (const auto& m : request.messages) {
    switch (m.role) {
      case Role::system:
      case Role::user:
        messages.push_back(Json{{"role", role_name(m.role)}, {"content", m.content}});
        break;
      case Role::assistant: {
        Json msg{{"role", "assistant"}};
        if (m.tool_calls.empty()) {
          msg["content"] = m.content;
        } else {
          // A turn that only calls tools sends null content; without tool calls, empty text stays
          // an empty string.
          msg["content"] = m.content.empty() ? Json(nullptr) : Json(m.content);
          Json calls = Json::array();
          for (const auto& c : m.tool_calls) {
            // The wire carries arguments as a string of JSON. A value that is already a string
            // goes out as it is, because dump() would wrap it in another pair of quotes and escape
            // its contents.
            std::string args = c.arguments.is_string() ? c.arguments.get<std::string>() : c.arguments.dump();
            calls.push_back(Json{{"id", c.id}, {"type", "function"}, {"function", {{"name", c.name}, {"arguments", args}}}});
          }
          msg["tool_calls"] = std::move(calls);
        }
        messages.push_back(std::move(msg));
        break;
      }
      case Role::tool:
        messages.push_back(Json{{"role", "tool"}, {"tool_call_id", m.tool_call_id}, {"content", m.content}});
        break;
    }
  }
  body["messages"] = std::move(messages);
  body[uses_completion_token_limit(settings) ? "max_completion_tokens" : "max_tokens"] = settings.max_tokens;
  if (settings.temperature) body["temperature"] = *settings.temperature;
  if (settings.top_p) body["top_p"] = *settings.top_p;
  if (!request.tools.empty()) {
    Json tools = Json::array();
    for (const auto& t : request.tools) {
      tools.push_back(Json{{"type", "function"},
                           {"function", {{"name", t.name}, {"description", t.description}, {"parameters", t.parameters}}}});
    }
    body["tools"] = std::move(tools);
  }
  if (stream) {
    body["stream"] = true;
    body["stream_options"] = Json{{"include_usage", true}};
  }
  return body;
}

// A record that is not an object gives all counts unset, and a count that is missing or not a
// number stays unset rather than becoming 0.
TokenUsage read_usage(const Json& usage) {
  TokenUsage u;
  if (!usage.is_object()) return u;
  auto num = [&](const char* key) -> std::optional<std::int64_t> {
    auto it = usage.find(key);
    if (it == usage.end() || !it->is_number()) return std::nullopt;
    return it->get<std::int64_t>();
  };
  u.input_tokens = num("prompt_tokens");
  u.output_tokens = num("completion_tokens");
  u.total_tokens = num("total_tokens");
  // The provider's own total wins. Only when it is absent and both parts are known is it summed:
  // 12 and 5 give 17.
  if (!u.total_tokens && u.input_tokens && u.output_tokens) u.total_tokens = *u.input_tokens + *u.output_tokens;
  return u;
}

// Picks the key in calls_ for a fragment without changing the map. A given integer index is used
// as it stands, so fragments of several calls may arrive interleaved.
long StreamDecoder::slot_for(const Json& fragment) {
  auto index = fragment.find("index");
  if (index != fragment.end() && index->is_number_integer()) return index->get<long>();
  // Some compatible servers leave `index` out and send each call whole: a
  // fragment with a new id starts a new call, one without continues the last.
  long last = calls_.empty() ? -1 : calls_.rbegin()->first;
  std::string id = string_member(fragment, "id");
  // New slots go above both the open calls and those already emitted. With nothing open and
  // next_slot_ 0 the result is max(-1, -1) + 1 = 0; with slot 0 open, a new id gets 1; after slots
  // 0 and 1 were flushed, next_slot_ is 2 and the next call gets 2.
  if (last < 0 || (!id.empty() && id != calls_[last].id)) return std::max(last, next_slot_ - 1) + 1;
  return last;
}

// Emits the open calls in ascending slot order, which is the map's order. Since calls_ ends empty,
// running this at finish_reason, again at [DONE] and again from finish emits each gathered call
// once.
void StreamDecoder::flush_calls(std::vector<ChatEvent>& out) {
  // This must come before the clear, while the highest slot can still be read.
  if (!calls_.empty()) next_slot_ = std::max(next_slot_, calls_.rbegin()->first + 1);
  for (auto& [index, partial] : calls_) {
    ToolCall call{partial.id, partial.name, parse_tool_arguments(partial.arguments)};
    // The answer takes a copy first, because the event below moves from call.
    answer_.tool_calls.push_back(call);
    out.push_back(ChatEvent{ChatEvent::Kind::tool_call, {}, std::move(call), {}});
  }
  calls_.clear();
}

void StreamDecoder::finish(std::vector<ChatEvent>& out) { flush_calls(out); }

void StreamDecoder::feed(std::string_view data, std::vector<ChatEvent>& out) {
  if (done_) return;  // nothing counts after [DONE]
  std::string_view trimmed = data;
  // The trimmed view serves only the [DONE] comparison; the JSON readers get data untouched. The
  // marker has to be caught before them, since it is not valid JSON and would end in the
  // ProviderError below.
  while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\n' || trimmed.back() == '\r'))
    trimmed.remove_suffix(1);
  if (trimmed == "[DONE]") {
    flush_calls(out);
    done_ = true;
    return;
  }
  // Nearly every chunk of an answer is a text piece: those are read without
  // building a JSON tree.
  if (auto text = plain_text_chunk(data)) {
    add_text_piece(std::move(*text), answer_, out);
    return;
  }
  // With exceptions turned off, bad input comes back as a discarded value, so the caller sees a
  // ProviderError rather than a parser exception.
  Json chunk = Json::parse(data, nullptr, false);
  if (chunk.is_discarded() || !chunk.is_object()) {
    throw ProviderError(display_name_ + " sent a stream chunk that is not JSON", "APIError", 0, "");
  }
  // Errors are looked for before choices, so text in the same chunk is not added. A null error
  // counts as none.
  if (auto err = chunk.find("error"); err != chunk.end() && !err->is_null()) {
    throw provider_stream_error(display_name_, *err, secret_);
  }
  if (auto choices = chunk.find("choices"); choices != chunk.end() && choices->is_array()) {
    for (const auto& choice : *choices) {
      // Only choice 0 makes up the answer, and a choice without an index counts as 0.
      if (!choice.is_object() || choice.value("index", 0) != 0) continue;
      const Json& delta = member_or_empty(choice, "delta");
      if (delta.is_object()) {
        add_text_piece(string_member(delta, "content"), answer_, out);
        if (auto tcs = delta.find("tool_calls"); tcs != delta.end() && tcs->is_array()) {
          for (const auto& frag : *tcs) {
            if (!frag.is_object()) continue;
            // slot_for runs before the entry is created, so it still sees the previous call as the
            // last one.
            PartialCall& p = calls_[slot_for(frag)];
            if (p.id.empty()) p.id = string_member(frag, "id");
            const Json& fn = member_or_empty(frag, "function");
            if (fn.is_object()) {
              if (p.name.empty()) p.name = string_member(fn, "name");
              // A piece such as {"ci is not valid JSON alone, so the pieces are only joined here
              // and parsed in flush_calls.
              p.arguments += string_member(fn, "arguments");
            }
          }
        }
      }
      if (auto fr = choice.find("finish_reason"); fr != choice.end() && fr->is_string()) {
        answer_.stop_reason = fr->get<std::string>();
        // The arguments are complete once the choice has a finish reason. The decoder still
        // accepts later chunks, which is how a usage record sent after this one is read.
        flush_calls(out);
      }
    }
  }
  // This stands outside the choices loop because the usage chunk may have an empty choices array.
  if (auto usage = chunk.find("usage"); usage != chunk.end() && usage->is_object()) {
    TokenUsage u = read_usage(*usage);
    if (!u.empty()) {
      answer_.raw_usage = *usage;
      answer_.usage = u;
      out.push_back(ChatEvent{ChatEvent::Kind::usage, {}, {}, u});
    }
  }
}

ChatAnswer parse_response(const Json& body, std::string_view display_name, std::string_view secret) {
  if (auto err = body.find("error"); err != body.end() && !err->is_null()) {
    throw provider_stream_error(display_name, *err, secret);
  }
  ChatAnswer a;
  // value() returns a copy, and binding it to a const reference keeps that copy alive to the end
  // of the function.
  const Json& choices = body.value("choices", Json::array());
  if (choices.is_array() && !choices.empty() && choices[0].is_object()) {
    const Json& message = choices[0].value("message", Json::object());
    a.text = content_text(message.value("content", Json()));
    for (const auto& c : message.value("tool_calls", Json::array())) {
      const Json& fn = c.value("function", Json::object());
      a.tool_calls.push_back(ToolCall{string_member(c, "id"), string_member(fn, "name"),
                                      parse_tool_arguments(string_member(fn, "arguments"))});
    }
    a.stop_reason = string_member(choices[0], "finish_reason");
  }
  if (auto usage = body.find("usage"); usage != body.end() && usage->is_object()) {
    // The raw record is kept even when no counts could be read from it, unlike in feed, where both
    // are set together.
    a.raw_usage = *usage;
    TokenUsage u = read_usage(*usage);
    if (!u.empty()) a.usage = u;
  }
  return a;
}

}  // namespace zarno::llm::openai
