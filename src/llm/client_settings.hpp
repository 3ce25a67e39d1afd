#pragma once
// What a chat-model client needs to know: which API, which model, sampling
// settings and credentials.
#include <cstdint>
#include <optional>
#include <string>

namespace zarno::llm {

struct ClientSettings {
  std::string provider;      // "anthropic", "openai" or "openrouter"
  std::string display_name;  // "Anthropic", "OpenAI", "OpenRouter": used in error texts
  std::string model;
  std::int64_t max_tokens = 2048;
  std::optional<double> temperature;  // sent only when set
  std::optional<double> top_p;        // sent only when set
  std::string api_key;
  std::string base_url;  // no trailing '/': Anthropic without "/v1", OpenAI-compatible with it

  // Failed calls that may succeed later (rate limit, overload, server
  // errors, lost connections) are tried again this many times, waiting
  // retry_base_ms, then twice as long each time (at most 8 s; longer when
  // the provider's Retry-After asks for it, up to 30 s). A stream is tried
  // again only while nothing of it was delivered.
  int max_retries = 2;
  int retry_base_ms = 500;
};

}  // namespace zarno::llm
