/*
 * Builds the clipboard request as one string; base64 keeps control bytes in the text from ending
 * the sequence early.
 */
#include "term/osc52.hpp"

#include <cstdint>
#include <span>

#include "common/base64.hpp"

namespace zarno::term {

std::string osc52_copy(std::string_view text, bool in_tmux) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::string request = "\x1b]52;c;" + base64::encode(std::span(bytes, text.size())) + "\x07";
  if (!in_tmux) return request;
  std::string wrapped = "\x1bPtmux;";
  for (char c : request) {
    // The request's only ESC is its first byte.
    if (c == '\x1b') wrapped += '\x1b';
    wrapped += c;
  }
  wrapped += "\x1b\\";
  return request + wrapped;
}

}  // namespace zarno::term
