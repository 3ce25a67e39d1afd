#pragma once
// The HTTP chat-model clients: Anthropic Messages and OpenAI-compatible Chat
// Completions (OpenAI, OpenRouter, local servers), over the shared HTTP client.
//
// Streams have no overall time limit; a stream that receives nothing for
// five minutes fails (Anthropic sends pings, OpenRouter comments, in the
// meantime). Non-streamed calls are bounded by ten minutes.
#include <memory>

#include "llm/chat_model.hpp"
#include "llm/client_settings.hpp"
#include "net/http_client.hpp"

namespace zarno::llm {

// POST <base_url>/v1/messages with x-api-key and anthropic-version.
std::unique_ptr<ChatModel> make_anthropic_model(net::HttpClient& http, ClientSettings settings);

// POST <base_url>/chat/completions with a bearer key.
std::unique_ptr<ChatModel> make_openai_compatible_model(net::HttpClient& http, ClientSettings settings);

}  // namespace zarno::llm
