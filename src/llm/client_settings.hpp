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
};

}  // namespace zarno::llm
