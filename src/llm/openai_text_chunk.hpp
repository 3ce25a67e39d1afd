#pragma once
// The common OpenAI stream chunk — a text piece for choice 0 and nothing
// else — read without building a JSON tree.
#include <optional>
#include <string>
#include <string_view>

namespace zarno::llm::openai {

// The text of a chunk (valid JSON, an object) whose only choice is choice 0
// with a delta that carries no tool calls, no finish reason, and no usage or
// error beside it; "" when that delta has no content. nullopt for every other
// chunk, which is then read as a tree: whatever this returns is what the tree
// holds.
std::optional<std::string> plain_text_chunk(std::string_view data);

}  // namespace zarno::llm::openai
