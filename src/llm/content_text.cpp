/*
 * Flattens message content into one string. content_text picks the text of suitable blocks and
 * join_content_part adds it to the result, choosing the separator from the characters on both
 * sides of the seam.
 */
#include "llm/content_text.hpp"

namespace zarno::llm {

namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

bool starts_with_markdown_block_marker(std::string_view t) {
  std::size_t i = 0;
  if (!t.empty() && t[0] == '#') {
    while (i < t.size() && t[i] == '#') ++i;
    // One to six marks count, and white space must follow: "## A" is a heading, while "#tag" and
    // seven marks are not.
    return i <= 6 && i < t.size() && is_space(t[i]);
  }
  if (!t.empty() && (t[0] == '-' || t[0] == '*' || t[0] == '+')) return t.size() > 1 && is_space(t[1]);
  while (i < t.size() && is_digit(t[i])) ++i;
  return i > 0 && i + 1 < t.size() && t[i] == '.' && is_space(t[i + 1]);
}

void join_content_part(std::string& so_far, std::string_view next) {
  // White space at the seam is tested first, so no second separator is added. Otherwise "Done" and
  // "- item" get a line feed, "Hello" and "world" a blank, and "Hello" and "!" nothing.
  if (so_far.empty() || next.empty() || is_space(so_far.back()) || is_space(next.front())) {
    so_far += next;
  } else if (starts_with_markdown_block_marker(next)) {
    so_far += '\n';
    so_far += next;
  } else if (is_alnum(so_far.back()) && is_alnum(next.front())) {
    so_far += ' ';
    so_far += next;
  } else {
    so_far += next;
  }
}

std::string content_text(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return {};
  std::string out;
  for (const auto& block : content) {
    if (!block.is_object() || !block.contains("type")) continue;
    auto it = block.find("text");
    if (it == block.end() || !it->is_string()) continue;
    const auto& part = it->get_ref<const std::string&>();
    if (part.empty()) continue;
    join_content_part(out, part);
  }
  return out;
}

}  // namespace zarno::llm
