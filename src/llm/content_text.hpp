#pragma once
// The visible text of a message content value, which is either text or a
// list of content blocks ({"type":"text","text":...}, tool-use blocks,
// reasoning blocks, ...).
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace zarno::llm {

// Text is used unchanged. For a list, the non-empty `text` members of the
// blocks that are objects with a `type` are joined left to right: directly
// when the text so far ends with white space or the next part begins with
// it; with a line feed when the next part begins with a Markdown block
// marker; with a blank between an ASCII letter or digit and another; else
// directly. Anything else gives "".
std::string content_text(const Json& content);

// A heading ("#".."######" and white space), a bullet ("-", "*" or "+" and
// white space) or a numbered item (digits, "." and white space) at the start.
bool starts_with_markdown_block_marker(std::string_view text);

// Appends `next` to `so_far` by the joining rule above.
void join_content_part(std::string& so_far, std::string_view next);

}  // namespace zarno::llm
