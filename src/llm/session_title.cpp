/*
 * Asks the current chat model for a short session title in a single call. The fixed instruction
 * and the user's first message go out together as one user message, and the answer text is cut
 * before it is returned.
 */
#include "llm/session_title.hpp"

#include "common/text.hpp"

namespace zarno::llm {

const std::string& title_prompt() {
  static const std::string prompt =
      "Generate a concise session title (max 10 words) for this user request.\n"
      "Rules:\n"
      "- Return only the title text.\n"
      "- No quotes, no punctuation at the end.\n"
      "- Use sentence case.\n"
      "- If unclear, return: General chat";
  return prompt;
}

std::string title_request(std::string_view user_message) {
  return title_prompt() + "\n\nUser message: " + std::string(user_message);
}

std::string cut_title(const std::string& text) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so only lead bytes count: "é" is two
    // bytes but one character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    // Reached at the lead byte of the 61st character, so the cut never splits one.
    if (chars == 60) return trim(std::string_view(text).substr(0, i));
    ++chars;
  }
  return text;
}

boost::asio::awaitable<std::string> generate_session_title(const ProviderRegistry& providers, LlmConfig current,
                                                           std::string user_message, CancelSignalPtr cancel) {
  current.temperature.reset();
  current.top_p.reset();
  auto model = providers.create_chat_model(current);
  ChatRequest request;
  request.messages.push_back(ChatMessage::user(title_request(user_message)));
  ChatAnswer answer = co_await model->invoke(std::move(request), std::move(cancel));
  co_return cut_title(answer.text);
}

}  // namespace zarno::llm
