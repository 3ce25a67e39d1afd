// Feeds arbitrary bytes to the SSE parser twice: whole, and cut into chunks
// whose sizes the input picks (so a boundary falls inside CRLF, a field name,
// a multi-byte character). Nothing may crash, and both feeds must give the
// same events and comments: the chunking of a stream never changes it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "net/sse.hpp"

using namespace zarno;

namespace {

struct Seen {
  std::vector<std::string> items;  // one entry per event or comment, in order

  net::SseParser::EventHandler on_event() {
    return [this](const net::SseEvent& e) {
      std::string item = "event\x1f" + e.event + "\x1f" + e.data + "\x1f";
      item += e.id ? "id=" + *e.id : "no id";
      item += e.retry_ms ? "\x1fretry=" + std::to_string(*e.retry_ms) : "\x1fno retry";
      items.push_back(std::move(item));
    };
  }
  net::SseParser::CommentHandler on_comment() {
    return [this](std::string_view c) { items.push_back("comment\x1f" + std::string(c)); };
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t seed = data[0];
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  Seen whole;
  net::SseParser one;
  one.feed(text, whole.on_event(), whole.on_comment());
  one.finish(whole.on_event());

  Seen chunked;
  net::SseParser many;
  std::size_t at = 0;
  for (unsigned step = 0; at < text.size(); ++step) {
    // Chunk sizes 0 to 7, varied along the input by the first byte.
    const std::size_t n = ((seed >> (step % 6)) + step) % 8;
    many.feed(text.substr(at, n), chunked.on_event(), chunked.on_comment());
    at += n;
  }
  many.finish(chunked.on_event());

  if (whole.items != chunked.items) std::abort();
  return 0;
}
