/*
 * Searches a text for one fixed needle. The border table is built once, so find never steps
 * backwards in the text and count can call it repeatedly.
 */
#include "agent/memory/literal_find.hpp"

namespace zarno::agent {

LiteralFinder::LiteralFinder(std::string_view needle) : needle_(needle), border_(needle.size(), 0) {
  // For "abab" the table becomes 0, 0, 1, 2.
  for (std::size_t i = 1, k = 0; i < needle_.size(); ++i) {
    while (k > 0 && needle_[i] != needle_[k]) k = border_[k - 1];
    if (needle_[i] == needle_[k]) ++k;
    border_[i] = k;
  }
}

std::size_t LiteralFinder::find(std::string_view text, std::size_t from) const {
  if (needle_.empty() || from > text.size()) return std::string_view::npos;
  for (std::size_t i = from, k = 0; i < text.size(); ++i) {
    while (k > 0 && text[i] != needle_[k]) k = border_[k - 1];
    if (text[i] == needle_[k]) ++k;
    if (k == needle_.size()) return i + 1 - k;
  }
  return std::string_view::npos;
}

std::size_t LiteralFinder::count(std::string_view text) const {
  std::size_t n = 0;
  // Resumes after the whole match, so "aaa" holds "aa" once.
  for (auto pos = find(text); pos != std::string_view::npos; pos = find(text, pos + needle_.size())) ++n;
  return n;
}

}  // namespace zarno::agent
