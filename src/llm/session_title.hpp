#pragma once
// Session titles: a short name for a chat session, asked of the current
// model from the session's first message.
#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "common/cancel.hpp"
#include "llm/providers.hpp"

namespace zarno::llm {

// The six-line instruction.
const std::string& title_prompt();

// The one user message sent: the instruction, a blank line, then
// "User message: " and the user's message.
std::string title_request(std::string_view user_message);

// Longer than 60 characters: the first 60, with white space around them
// removed; otherwise unchanged. Characters are Unicode scalar values.
std::string cut_title(const std::string& text);

// Asks a model of the current provider, model and answer limit (without
// temperature and top-p) for the title; returns the cut text of its answer.
// Throws the model's failures.
boost::asio::awaitable<std::string> generate_session_title(const ProviderRegistry& providers, LlmConfig current,
                                                           std::string user_message, CancelSignalPtr cancel = nullptr);

}  // namespace zarno::llm
