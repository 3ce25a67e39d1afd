// The providers' wire formats without I/O: request bodies, stream decoding,
// error mapping.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "llm/anthropic_wire.hpp"
#include "llm/openai_text_chunk.hpp"
#include "llm/openai_wire.hpp"
#include "llm/provider_error.hpp"

namespace zarno::llm {
namespace {

// Holds the cases in which the two wire formats differ: two system messages in a row, an assistant
// message with both text and tool calls, and two tool results in a row. The request tests of both
// providers share it, so a change here alters both expected bodies.
ChatRequest conversation() {
  ChatRequest r;
  r.messages = {
      ChatMessage::system("You are a trading assistant."),
      ChatMessage::system("Be brief."),
      ChatMessage::user("Price of BTC and ETH?"),
      ChatMessage::assistant("Checking.", {ToolCall{"call_1", "get_ticker", {{"symbol", "BTC/USDT"}}},
                                           ToolCall{"call_2", "get_ticker", {{"symbol", "ETH/USDT"}}}}),
      ChatMessage::tool_result("call_1", "get_ticker", "{\"last\":100}"),
      ChatMessage::tool_result("call_2", "get_ticker", "{\"last\":5}"),
      ChatMessage::assistant("BTC 100, ETH 5."),
      ChatMessage::user("Thanks"),
  };
  r.tools = {ToolDefinition{"get_ticker", "Latest price",
                            Json{{"type", "object"}, {"properties", {{"symbol", {{"type", "string"}}}}}}}};
  return r;
}

// Temperature and top_p are left unset. Each request test sets just one of them, which shows that
// the other is left out of the body.
ClientSettings settings(std::string provider, std::string model) {
  ClientSettings s;
  s.provider = std::move(provider);
  s.model = std::move(model);
  s.max_tokens = 512;
  return s;
}

TEST(AnthropicWire, RequestBody) {
  auto s = settings("anthropic", "claude-x");
  s.temperature = 0.3;
  Json body = anthropic::build_request(conversation(), s, true);
  // Anthropic takes the system text outside the message list, so the two system messages become
  // one string with a blank line between them. Both tool results go into a single user message,
  // which keeps user and assistant turns alternating. An assistant message with tool calls becomes
  // a list of blocks, while one with text alone stays a plain string. The arguments remain a JSON
  // object.
  Json expected = Json::parse(R"({
    "model": "claude-x", "max_tokens": 512,
    "system": "You are a trading assistant.\n\nBe brief.",
    "messages": [
      {"role": "user", "content": "Price of BTC and ETH?"},
      {"role": "assistant", "content": [
        {"type": "text", "text": "Checking."},
        {"type": "tool_use", "id": "call_1", "name": "get_ticker", "input": {"symbol": "BTC/USDT"}},
        {"type": "tool_use", "id": "call_2", "name": "get_ticker", "input": {"symbol": "ETH/USDT"}}]},
      {"role": "user", "content": [
        {"type": "tool_result", "tool_use_id": "call_1", "content": "{\"last\":100}"},
        {"type": "tool_result", "tool_use_id": "call_2", "content": "{\"last\":5}"}]},
      {"role": "assistant", "content": "BTC 100, ETH 5."},
      {"role": "user", "content": "Thanks"}],
    "tools": [{"name": "get_ticker", "description": "Latest price",
               "input_schema": {"type": "object", "properties": {"symbol": {"type": "string"}}}}],
    "temperature": 0.3,
    "stream": true})");
  EXPECT_EQ(body, expected);
}

TEST(OpenAiWire, RequestBody) {
  auto s = settings("openrouter", "anthropic/claude-sonnet-4");
  s.top_p = 0.9;
  Json body = openai::build_request(conversation(), s, true);
  // Here the conversation keeps its shape: each system message and each tool result is a message
  // of its own. Tool arguments are sent as a string holding compact JSON, not as an object.
  // "stream_options" asks for the token counts, which a stream would otherwise not report.
  Json expected = Json::parse(R"({
    "model": "anthropic/claude-sonnet-4",
    "messages": [
      {"role": "system", "content": "You are a trading assistant."},
      {"role": "system", "content": "Be brief."},
      {"role": "user", "content": "Price of BTC and ETH?"},
      {"role": "assistant", "content": "Checking.", "tool_calls": [
        {"id": "call_1", "type": "function", "function": {"name": "get_ticker", "arguments": "{\"symbol\":\"BTC/USDT\"}"}},
        {"id": "call_2", "type": "function", "function": {"name": "get_ticker", "arguments": "{\"symbol\":\"ETH/USDT\"}"}}]},
      {"role": "tool", "tool_call_id": "call_1", "content": "{\"last\":100}"},
      {"role": "tool", "tool_call_id": "call_2", "content": "{\"last\":5}"},
      {"role": "assistant", "content": "BTC 100, ETH 5."},
      {"role": "user", "content": "Thanks"}],
    "max_tokens": 512,
    "top_p": 0.9,
    "tools": [{"type": "function", "function": {"name": "get_ticker", "description": "Latest price",
               "parameters": {"type": "object", "properties": {"symbol": {"type": "string"}}}}}],
    "stream": true,
    "stream_options": {"include_usage": true}})");
  EXPECT_EQ(body, expected);
}

TEST(OpenAiWire, AnswerLimitMemberAndUnsetSampling) {
  struct Case {
    const char* provider;
    const char* model;
    const char* member;
  };
  // The member's name depends on provider and model together. OpenAI's o1, o3 and gpt-5 families
  // take max_completion_tokens; the same o3-mini through OpenRouter keeps max_tokens. "omni-local"
  // shows that a leading "o" alone is not enough to count as one of those families.
  const Case cases[] = {{"openai", "gpt-4o", "max_tokens"},           {"openai", "o3-mini", "max_completion_tokens"},
                        {"openai", "o1", "max_completion_tokens"},    {"openai", "gpt-5-mini", "max_completion_tokens"},
                        {"openrouter", "openai/o3-mini", "max_tokens"}, {"openai", "omni-local", "max_tokens"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    Json body = openai::build_request(ChatRequest{{ChatMessage::user("hi")}, {}}, settings(c.provider, c.model), false);
    EXPECT_EQ(body[c.member], 512);
    EXPECT_EQ(body.size(), 3u) << body.dump();  // model, messages, the limit: no sampling, stream or tools
  }
  // The Anthropic body gets the same check: members without a value are left out, not sent as null
  // or as an empty list.
  Json anthropic = anthropic::build_request(ChatRequest{{ChatMessage::user("hi")}, {}}, settings("anthropic", "c"), false);
  EXPECT_FALSE(anthropic.contains("temperature") || anthropic.contains("top_p") || anthropic.contains("stream") ||
               anthropic.contains("tools") || anthropic.contains("system"));
}

// Feeds SSE events to an Anthropic decoder and gathers what comes out.
std::vector<ChatEvent> feed_anthropic(anthropic::StreamDecoder& d, const std::vector<Json>& events) {
  // One list collects the output of all events, so their order across events can be checked.
  std::vector<ChatEvent> out;
  // The event name is taken from the data's own "type", as the two agree in Anthropic's streams.
  // The data goes in as text, so the decoder's parsing is exercised too.
  for (const auto& e : events) d.feed(e.value("type", ""), e.dump(), out);
  return out;
}

// A fragment need not be valid JSON by itself. The decoder has to join the fragments of a block
// before it parses them.
Json json_delta(int index, std::string part) {
  return {{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", "input_json_delta"}, {"partial_json", part}}}};
}
Json text_delta(int index, std::string text) {
  return {{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", "text_delta"}, {"text", text}}}};
}

TEST(AnthropicStream, TextToolCallsAndUsage) {
  anthropic::StreamDecoder d;
  // A complete answer: one text block, one tool call with split arguments, and one without any.
  // The ping, the empty fragment and the unknown event type must pass without output or error, so
  // that new event types do not break a stream.
  std::vector<Json> events = {
      {{"type", "message_start"},
       {"message", {{"usage", {{"input_tokens", 100}, {"cache_read_input_tokens", 20}, {"output_tokens", 1}}}}}},
      {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}},
      text_delta(0, "Let me "),
      {{"type", "ping"}},
      text_delta(0, "check."),
      {{"type", "content_block_stop"}, {"index", 0}},
      {{"type", "content_block_start"},
       {"index", 1},
       {"content_block", {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "get_ticker"}, {"input", Json::object()}}}},
      json_delta(1, ""),
      json_delta(1, "{\"sym"),
      json_delta(1, "bol\": \"BTC/"),
      json_delta(1, "USDT\", \"n\": [1,"),
      json_delta(1, " 2]}"),
      {{"type", "content_block_stop"}, {"index", 1}},
      {{"type", "content_block_start"},
       {"index", 2},
       {"content_block", {{"type", "tool_use"}, {"id", "toolu_2"}, {"name", "get_balance"}, {"input", Json::object()}}}},
      {{"type", "content_block_stop"}, {"index", 2}},
      {{"type", "some_future_event"}},
      {{"type", "message_delta"}, {"delta", {{"stop_reason", "tool_use"}}}, {"usage", {{"output_tokens", 42}}}},
      {{"type", "message_stop"}},
  };
  auto out = feed_anthropic(d, events);
  // Five events come out: two text pieces, two tool calls and the usage.
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0].text, "Let me ");
  EXPECT_EQ(out[1].text, "check.");
  EXPECT_EQ(out[2].kind, ChatEvent::Kind::tool_call);
  // The fragments break inside the key "symbol", inside its value and inside the array. Joined
  // they read {"symbol": "BTC/USDT", "n": [1, 2]}, which parses only once the last one is there,
  // at the block's stop.
  EXPECT_EQ(out[2].tool_call, (ToolCall{"toolu_1", "get_ticker", {{"symbol", "BTC/USDT"}, {"n", {1, 2}}}}));
  // No fragment arrived for this block, so its arguments are an empty object, not an empty string.
  EXPECT_EQ(out[3].tool_call, (ToolCall{"toolu_2", "get_balance", Json::object()}));
  EXPECT_EQ(out[4].kind, ChatEvent::Kind::usage);
  // Cached input counts as input: 100 + 20 = 120. The output count in message_delta replaces the 1
  // from the start and is not added to it, so the total is 120 + 42 = 162.
  EXPECT_EQ(out[4].usage, (TokenUsage{120, 42, 162}));
  EXPECT_TRUE(d.complete());
  // Besides giving out events, the decoder gathers the whole answer, so the two text pieces appear
  // here as one.
  EXPECT_EQ(d.answer().text, "Let me check.");
  EXPECT_EQ(d.answer().stop_reason, "tool_use");
  EXPECT_EQ(d.answer().tool_calls.size(), 2u);
}

TEST(AnthropicStream, TextPiecesReadWithoutParsingMatchTheParsedEvent) {
  // Each event's data, the text read without parsing (if any), and what the
  // decoder gives for it: "t:" and the text, "" for nothing, or "error".
  struct Case {
    std::string data;
    std::optional<std::string> plain;
    std::string decoded;
  };
  // Together these give the compact layout that the reader without parsing accepts. The index goes
  // between them, and the quoted text and closing braces follow.
  const std::string head = R"({"type":"content_block_delta","index":)";
  const std::string text = R"(,"delta":{"type":"text_delta","text":)";
  // The quick reader may decline, but it must not disagree with the parser. It declines escapes,
  // added spaces, extra members, trailing blanks and a negative index, though all of these decode
  // properly. Raw UTF-8 such as the rocket is accepted. The errors are an index with a leading
  // zero, a byte C3 without its continuation, a raw tab, a missing brace, and a string whose
  // closing quote is escaped.
  const Case cases[] = {
      {head + "0" + text + R"("Let me "}})", "Let me ", "t:Let me "},
      {head + "12" + text + R"("caf\u00e9 x"}})", std::nullopt, "t:caf\xC3\xA9 x"},
      {head + "3" + text + "\"caf\xC3\xA9 \xF0\x9F\x9A\x80\"}}", "caf\xC3\xA9 \xF0\x9F\x9A\x80",
       "t:caf\xC3\xA9 \xF0\x9F\x9A\x80"},
      {head + "0" + text + R"(""}})", "", ""},  // an empty piece gives no event
      {head + "0" + text + R"("Line\nnext \"q\""}})", std::nullopt, "t:Line\nnext \"q\""},
      {R"({"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "spaced"}})",
       std::nullopt, "t:spaced"},
      {head + "0" + text + R"("a","extra":1}})", std::nullopt, "t:a"},
      {head + "0" + text + R"("a"}} )", std::nullopt, "t:a"},
      {head + "01" + text + R"("a"}})", std::nullopt, "error"},
      {head + "-1" + text + R"("a"}})", std::nullopt, "t:a"},
      {head + "0" + text + "\"bad \xC3( utf\"}}", std::nullopt, "error"},
      {head + "0" + text + "\"raw\ttab\"}}", std::nullopt, "error"},
      {head + "0" + text + R"("a"})", std::nullopt, "error"},
      {head + "0" + text + R"("a\"}})", std::nullopt, "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    const auto plain = anthropic::plain_text_delta(c.data);
    // An empty optional means "declined" and differs from an empty text, which means the piece was
    // read and holds nothing.
    EXPECT_EQ(plain ? std::optional<std::string>(*plain) : std::nullopt, c.plain);
    // A new decoder for each case, since the answer's text accumulates. No block start is fed
    // before the delta, so a text delta has to work without one.
    anthropic::StreamDecoder d;
    std::vector<ChatEvent> out;
    std::string decoded;
    try {
      d.feed("content_block_delta", c.data, out);
      for (const auto& e : out) decoded += "t:" + e.text;
      // The gathered answer must match the events. Dropping the first two characters removes the
      // "t:" mark, which is enough because no case gives more than one event.
      EXPECT_EQ(d.answer().text, decoded.empty() ? "" : decoded.substr(2));
    } catch (const ProviderError&) {
      decoded = "error";
      // A rejected piece must leave nothing in the output, so a caller does not show text from a
      // broken event.
      EXPECT_TRUE(out.empty());
    }
    EXPECT_EQ(decoded, c.decoded);
  }
}

TEST(AnthropicStream, ArgumentsThatAreNotJsonAreKeptAsText) {
  anthropic::StreamDecoder d;
  // The block stops after half an object. The call is still given out, with the raw text as its
  // arguments, so what the model wrote is not lost.
  auto out = feed_anthropic(d, {{{"type", "content_block_start"},
                                 {"index", 0},
                                 {"content_block", {{"type", "tool_use"}, {"id", "t"}, {"name", "n"}}}},
                                json_delta(0, "{\"a\": "),
                                {{"type", "content_block_stop"}, {"index", 0}}});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tool_call.arguments, "{\"a\": ");
  // Without message_stop the answer does not count as finished, even though a tool call came out.
  EXPECT_FALSE(d.complete());
}

TEST(AnthropicStream, ErrorEventsBecomeProviderErrors) {
  struct Case {
    const char* type;
    const char* kind;
  };
  // An error inside a stream comes after a successful HTTP status, so the kind has to be derived
  // from the error's type instead.
  const Case cases[] = {{"overloaded_error", "OverloadedError"},
                        {"rate_limit_error", "RateLimitError"},
                        {"api_error", "InternalServerError"},
                        {"invalid_request_error", "BadRequestError"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // The decoder is given the key so that it can mask it: the message below contains "sk-secret",
    // and "***" is expected in its place.
    anthropic::StreamDecoder d("Anthropic", "sk-secret");
    try {
      feed_anthropic(d, {{{"type", "error"}, {"error", {{"type", c.type}, {"message", "Busy for key sk-secret"}}}}});
      ADD_FAILURE() << "no error";
    } catch (const ProviderError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(e.message(), std::string("Anthropic stream error (") + c.type + "): Busy for key ***");
    }
  }
}

TEST(OpenAiStream, ToolCallFragmentsGatheredByIndex) {
  openai::StreamDecoder d("OpenRouter");
  std::vector<ChatEvent> out;
  // Wraps a delta in the one-choice chunk of the chat format. Without a second argument the finish
  // reason is null, which means the choice goes on.
  auto chunk = [&](Json delta, Json finish = nullptr) {
    d.feed(Json{{"choices", Json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}}.dump(), out);
  };
  // Adds the index to the given fields and puts the call in an array of one. The index is what
  // ties later fragments to their call, as they usually carry no id.
  auto call = [](int index, Json fields) {
    fields["index"] = index;
    return Json{{"tool_calls", Json::array({fields})}};
  };
  chunk({{"role", "assistant"}, {"content", "On it"}});
  chunk(call(0, {{"id", "c0"}, {"type", "function"}, {"function", {{"name", "get_ticker"}, {"arguments", ""}}}}));
  // A second call starts before the first has all its arguments, so fragments of both arrive
  // interleaved and must be kept apart.
  chunk(call(1, {{"id", "c1"}, {"function", {{"name", "get_balance"}, {"arguments", "{\"asset\""}}}}));
  chunk(call(0, {{"function", {{"arguments", "{\"symbol\":"}}}}));
  // An empty id neither opens a new call nor replaces "c1"; the expected result still has the
  // first id.
  chunk(call(1, {{"id", ""}, {"function", {{"arguments", ":\"BTC\"}"}}}}));
  chunk(call(0, {{"function", {{"arguments", "\"SOL/USDT\"}"}}}}));
  EXPECT_EQ(out.size(), 1u);  // calls are complete only when the choice finishes
  // The finish reason is what releases the gathered calls, in the order of their index.
  chunk(Json::object(), "tool_calls");
  // The token counts come after the finish, in a chunk with no choices. A decoder that stopped
  // reading at the finish reason would miss them.
  d.feed(R"({"choices":[],"usage":{"prompt_tokens":7,"completion_tokens":3,"total_tokens":10}})", out);
  d.feed("[DONE]", out);
  // One text, two calls and the usage; the closing [DONE] adds no event.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].text, "On it");
  EXPECT_EQ(out[1].tool_call, (ToolCall{"c0", "get_ticker", {{"symbol", "SOL/USDT"}}}));
  EXPECT_EQ(out[2].tool_call, (ToolCall{"c1", "get_balance", {{"asset", "BTC"}}}));
  EXPECT_EQ(out[3].usage, (TokenUsage{7, 3, 10}));
  EXPECT_TRUE(d.complete());
  EXPECT_EQ(d.answer().stop_reason, "tool_calls");
}

TEST(OpenAiStream, TextChunksReadWithoutATreeMatchTheTree) {
  // Each chunk, the text read without a tree (if any), and what the decoder
  // gives for it: "t:" and each text, "usage", "stop:" and the reason, or
  // "error".
  struct Case {
    std::string data;
    std::optional<std::string> plain;
    std::string decoded;
  };
  // The quick reader gives a text, possibly empty, when the chunk holds nothing else of interest:
  // key order, unknown members and null fields do not matter, and escapes are decoded. A "choices"
  // nested inside another member is not mistaken for the real one. It declines a finish reason,
  // tool calls, usage, errors, a repeated "content" and any choice other than a single first one.
  // The tree then decides: the last duplicate wins, and choice 1 gives no output.
  const Case cases[] = {
      {R"({"id":"chatcmpl-1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"tok "},"finish_reason":null}]})",
       "tok ", "t:tok "},
      {R"({"id":"c","object":"chat.completion.chunk","created":1694268190,"model":"gpt-4o-mini","system_fingerprint":"fp_4",
          "choices":[{"index":0,"delta":{"content":"Hello"},"logprobs":null,"finish_reason":null}],"usage":null})",
       "Hello", "t:Hello"},
      {R"({"id":"gen-1","provider":"OpenAI","model":"openai/gpt-4o","object":"chat.completion.chunk",
          "choices":[{"index":0,"delta":{"role":"assistant","content":"Hi","refusal":null,"extra":{"a":[1,{"b":2}]}},
          "finish_reason":null,"native_finish_reason":null,"logprobs":null}]})",
       "Hi", "t:Hi"},
      {R"({"choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})", "", ""},
      {R"({"choices":[{"index":0,"delta":{"content":null}}]})", "", ""},
      {R"({"choices":[{"delta":{"content":"line\n\"q\" \u00e9"}}]})", "line\n\"q\" \xC3\xA9", "t:line\n\"q\" \xC3\xA9"},
      {R"({"x":{"choices":[{"delta":{"content":"no"}}]},"choices":[{"delta":{"content":"yes"}}]})", "yes", "t:yes"},
      {R"({"choices":[],"usage":null})", "", ""},
      {R"({"choices":[{"index":0,"delta":{"content":"end"},"finish_reason":"stop"}]})", std::nullopt, "t:end stop:stop"},
      {R"({"choices":[{"index":0,"delta":{"tool_calls":[]}}]})", std::nullopt, ""},
      {R"({"choices":[{"index":0,"delta":{"content":"a"}},{"index":1,"delta":{"content":"b"}}]})", std::nullopt, "t:a"},
      {R"({"choices":[{"index":1,"delta":{"content":"b"}}]})", std::nullopt, ""},
      {R"({"choices":[{"index":0,"delta":{"content":"a","content":"b"}}]})", std::nullopt, "t:b"},
      {R"({"choices":[],"usage":{"prompt_tokens":7,"completion_tokens":3,"total_tokens":10}})", std::nullopt, "usage"},
      {R"({"choices":[{"index":0,"delta":{"content":"a"}}],"error":{"message":"boom"}})", std::nullopt, "error"},
      {R"({"choices":[{"index":0,"delta":{"content":"a"}}]} x)", std::nullopt, "error"},
      {R"({"choices":[{"index":0,"delta":{"content":"a"}})", std::nullopt, "error"},
      {R"(["choices"])", std::nullopt, "error"},
      {"{\"choices\":[{\"delta\":{\"content\":\"bad \xC3( utf\"}}]}", std::nullopt, "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(openai::plain_text_chunk(c.data), c.plain);
    openai::StreamDecoder d("OpenAI");
    std::vector<ChatEvent> out;
    std::string decoded;
    try {
      d.feed(c.data, out);
      // Turns the events into one line of words so that a case can state its result as a string.
      // Neighbouring entries are separated by a space.
      for (const auto& e : out) {
        if (!decoded.empty()) decoded += ' ';
        decoded += e.kind == ChatEvent::Kind::text ? "t:" + e.text : e.kind == ChatEvent::Kind::usage ? "usage" : "tool";
      }
      // The stop reason is not an event; it is read from the gathered answer. It brings its own
      // leading space, so the case with the text "end" reads "t:end stop:stop".
      if (!d.answer().stop_reason.empty()) decoded += " stop:" + d.answer().stop_reason;
    } catch (const ProviderError&) {
      // Replaces anything gathered so far, so a chunk with both text and an error is expected to
      // count as an error.
      decoded = "error";
    }
    EXPECT_EQ(decoded, c.decoded);
  }
}

TEST(OpenAiStream, CallsWithoutIndexAreToldApartById) {
  openai::StreamDecoder d("OpenAI");
  std::vector<ChatEvent> out;
  // None of the calls has an index. The second entry has no id either, so its fragment continues
  // call "a", completing {"symbol":"BTC"}. The new id "b" opens the next call.
  d.feed(R"({"choices":[{"index":0,"delta":{"tool_calls":[
            {"id":"a","function":{"name":"get_ticker","arguments":"{\"symbol\":"}},
            {"function":{"arguments":"\"BTC\"}"}},
            {"id":"b","function":{"name":"get_balance","arguments":"{}"}}]}}]})",
         out);
  // Nothing is read from the output before this chunk, since the calls come out when the choice
  // finishes.
  d.feed(R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})", out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].tool_call, (ToolCall{"a", "get_ticker", {{"symbol", "BTC"}}}));
  EXPECT_EQ(out[1].tool_call, (ToolCall{"b", "get_balance", Json::object()}));
}

TEST(OpenAiStream, ErrorObjectEndsTheStream) {
  openai::StreamDecoder d("OpenRouter", "or-key");
  std::vector<ChatEvent> out;
  // Some text is delivered before the failure, so that the last check can show it is kept.
  d.feed(R"({"choices":[{"index":0,"delta":{"content":"Hel"}}]})", out);
  try {
    // The chunk has a regular choice next to the error, even with a finish reason. The error takes
    // precedence and is thrown.
    d.feed(R"({"error":{"code":502,"message":"Provider returned error"},"choices":[{"index":0,"delta":{},"finish_reason":"error"}]})",
           out);
    ADD_FAILURE() << "no error";
  } catch (const ProviderError& e) {
    EXPECT_EQ(e.kind(), "InternalServerError");
    EXPECT_EQ(e.message(), "OpenRouter stream error (502): Provider returned error");
    // The stream's own code becomes the status, so the caller sees 502 as if it had been the HTTP
    // answer.
    EXPECT_EQ(e.status(), 502);
  }
  // Still one event, the "Hel" from before: the failing chunk added nothing.
  EXPECT_EQ(out.size(), 1u);
}

TEST(ProviderErrors, HttpAnswersMapToKindsAndKeepTheProvidersMessage) {
  struct Case {
    const char* provider;
    int status;
    const char* body;
    const char* kind;
    const char* message;
  };
  // The text is built as provider, status, error type and message. OpenRouter's bodies have no
  // type, so the status stands alone, and a "raw" detail is appended in brackets. For OpenAI's 429
  // the type "requests" is shown, not the code. A body that is not JSON is quoted as it is, and an
  // empty one leaves out the colon as well. The kind follows the status, with 529 standing for
  // overload.
  const Case cases[] = {
      {"Anthropic", 401, R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})",
       "AuthenticationError", "Anthropic API error (401 authentication_error): invalid x-api-key"},
      {"Anthropic", 529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
       "OverloadedError", "Anthropic API error (529 overloaded_error): Overloaded"},
      {"Anthropic", 400, R"({"type":"error","error":{"type":"invalid_request_error","message":"max_tokens: too big"}})",
       "BadRequestError", "Anthropic API error (400 invalid_request_error): max_tokens: too big"},
      {"OpenAI", 429,
       R"({"error":{"message":"Rate limit reached","type":"requests","param":null,"code":"rate_limit_exceeded"}})",
       "RateLimitError", "OpenAI API error (429 requests): Rate limit reached"},
      {"OpenAI", 403, R"({"error":{"message":"Country not supported","type":"request_forbidden"}})",
       "PermissionDeniedError", "OpenAI API error (403 request_forbidden): Country not supported"},
      {"OpenRouter", 401, R"({"error":{"code":401,"message":"No auth credentials found"}})", "AuthenticationError",
       "OpenRouter API error (401): No auth credentials found"},
      {"OpenRouter", 502, R"({"error":{"code":502,"message":"Upstream error","metadata":{"raw":"bad gateway"}}})",
       "InternalServerError", "OpenRouter API error (502): Upstream error (bad gateway)"},
      {"OpenAI", 503, "<html>Service Unavailable</html>", "InternalServerError",
       "OpenAI API error (503): <html>Service Unavailable</html>"},
      {"OpenAI", 404, "", "NotFoundError", "OpenAI API error (404)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ProviderError e = provider_http_error(c.provider, c.status, c.body);
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.message(), c.message);
    // The original status is kept even where several of them share a kind, as 502 and 503 do.
    EXPECT_EQ(e.status(), c.status);
  }
}

// A model request is sent again after rate limits, overload, server errors and
// lost connections; never after a time-out, a refusal or a cancellation.
TEST(ProviderErrors, KindsCarryTheirFaultAndOnlyTransientOnesRetry) {
  struct Case {
    const char* kind;
    Fault fault;
    bool retry;
  };
  // Fault and retry are separate properties. An overload and a server error have the same fault,
  // and a time-out is not retried although a lost connection is.
  const Case cases[] = {
      {"RateLimitError", Fault::rate_limited, true},      {"OverloadedError", Fault::unavailable, true},
      {"InternalServerError", Fault::unavailable, true},  {"APIConnectionError", Fault::connection, true},
      {"APITimeoutError", Fault::timeout, false},         {"AuthenticationError", Fault::unauthorized, false},
      {"PermissionDeniedError", Fault::unauthorized, false}, {"BadRequestError", Fault::refused, false},
      {"NotFoundError", Fault::refused, false},           {"AbortError", Fault::cancelled, false},
  };
  for (const auto& c : cases) {
    // The status is 0 here, so the fault and the retry decision must come from the kind alone.
    const ProviderError e("x", c.kind, 0, "");
    EXPECT_EQ(e.fault(), c.fault) << c.kind;
    EXPECT_EQ(e.retryable(), c.retry) << c.kind;
  }
  // The same mapping from the other side: with an empty body there is only the status to go by,
  // first to a kind and from there to the fault.
  EXPECT_EQ(provider_http_error("Anthropic", 529, "").fault(), Fault::unavailable);
  EXPECT_EQ(provider_http_error("OpenAI", 429, "").fault(), Fault::rate_limited);
}

TEST(ProviderErrors, TheKeyNeverAppearsInTheText) {
  // The provider itself repeats the key in its answer. The last argument tells the function which
  // text to mask.
  auto e = provider_http_error("OpenAI", 401, R"({"error":{"message":"Incorrect API key provided: sk-live-123"}})",
                               "sk-live-123");
  // what() is checked as well as message(), because a log may print either. The second check makes
  // sure that the rest of the provider's sentence is still there.
  EXPECT_EQ(std::string(e.what()).find("sk-live-123"), std::string::npos);
  EXPECT_NE(e.message().find("Incorrect API key provided: ***"), std::string::npos);
}

}  // namespace
}  // namespace zarno::llm
