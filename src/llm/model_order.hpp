#pragma once
// Model identifier lists offered to the user: filtering and ordering.
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace zarno::llm {

// Compares like the default collation of a locale-aware sort: letters
// compare without case first (case only breaks ties, lower case first),
// white space and punctuation sort before digits and digits before letters;
// punctuation follows the customary collation order (_ - , ; : ! ? . ' " ( )
// [ ] { } @ * / \ & # % ` ^ + < = > | ~ $). Other characters follow the
// letters in code point order. Returns <0, 0 or >0.
int locale_compare(std::string_view a, std::string_view b);

// OpenAI's list ({"data":[{"id":...}]}): identifiers that begin with "ft:" or
// contain "embed", "dall-e", "tts" or "whisper" are dropped, the rest sorted
// by locale_compare. Throws when the body has no `data` array.
std::vector<std::string> openai_chat_models(const Json& body);

// OpenRouter's list: every identifier, ordered by preference rank (the
// position of the first of "anthropic/", "openai/", "google/",
// "meta-llama/", "mistralai/", "deepseek/", "qwen/", "x-ai/" it begins
// with; 999 for none), then by locale_compare.
std::vector<std::string> openrouter_models(const Json& body);
int openrouter_rank(std::string_view id);

}  // namespace zarno::llm
