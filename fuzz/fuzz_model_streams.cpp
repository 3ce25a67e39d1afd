// Feeds arbitrary bytes, cut into chunks where the input says, through the
// SSE parser into the Anthropic and OpenAI stream decoders, as a model API
// could send them. Nothing may crash or hang; a failure is an exception, which
// ends the turn. A text piece read without a JSON tree (Anthropic's and
// OpenAI's) must be what the tree holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <vector>

#include "llm/anthropic_wire.hpp"
#include "llm/openai_text_chunk.hpp"
#include "llm/openai_wire.hpp"
#include "net/sse.hpp"

using namespace zarno;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 64;  // chunk size, so every boundary gets tried
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  net::SseParser sse;
  llm::anthropic::StreamDecoder anthropic;
  llm::openai::StreamDecoder openai;
  bool anthropic_failed = false, openai_failed = false;
  std::vector<llm::ChatEvent> out;
  auto on_event = [&](const net::SseEvent& ev) {
    if (const auto plain = llm::anthropic::plain_text_delta(ev.data)) {
      const Json parsed = Json::parse(ev.data, nullptr, false);
      if (parsed.is_discarded() || parsed.value("type", "") != "content_block_delta" || !parsed["delta"].is_object() ||
          parsed["delta"].value("type", "") != "text_delta" || parsed["delta"].value("text", "") != *plain) {
        std::abort();
      }
    }
    if (const auto plain = llm::openai::plain_text_chunk(ev.data)) {
      // A chunk read without a tree is one the tree shows as plain text for
      // choice 0, with the same text.
      const Json tree = Json::parse(ev.data, nullptr, false);
      if (tree.is_discarded() || !tree.is_object()) std::abort();
      for (const char* must_be_null : {"error", "usage"})
        if (tree.contains(must_be_null) && !tree[must_be_null].is_null()) std::abort();
      std::string text;
      if (tree.contains("choices")) {
        const Json& choices = tree["choices"];
        if (!choices.is_array() || choices.size() > 1) std::abort();
        for (const Json& choice : choices) {
          if (!choice.is_object()) std::abort();
          if (choice.contains("index") && !(choice["index"].is_number_integer() && choice["index"] == 0)) std::abort();
          if (choice.contains("finish_reason") && !choice["finish_reason"].is_null()) std::abort();
          if (!choice.contains("delta")) continue;
          const Json& delta = choice["delta"];
          if (!delta.is_object()) std::abort();
          if (delta.contains("tool_calls") && !delta["tool_calls"].is_null()) std::abort();
          if (delta.contains("content") && delta["content"].is_string()) text = delta["content"].get<std::string>();
        }
      }
      if (text != *plain) std::abort();
    }
    if (!anthropic_failed) {
      try {
        anthropic.feed(ev.event, ev.data, out);
      } catch (const std::exception&) {
        anthropic_failed = true;
      }
    }
    if (!openai_failed) {
      try {
        openai.feed(ev.data, out);
      } catch (const std::exception&) {
        openai_failed = true;
      }
    }
    out.clear();
  };
  for (std::size_t at = 0; at < text.size(); at += step) sse.feed(text.substr(at, step), on_event, [](std::string_view) {});
  sse.finish(on_event);
  return 0;
}
