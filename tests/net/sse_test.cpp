#include <gtest/gtest.h>

#include "net/sse.hpp"

namespace zarno::net {
namespace {

struct Parsed {
  std::vector<SseEvent> events;
  std::vector<std::string> comments;
};

Parsed parse_in_chunks(std::string_view text, std::size_t chunk, bool finish = false) {
  Parsed out;
  SseParser p;
  auto on_event = [&](const SseEvent& e) { out.events.push_back(e); };
  for (std::size_t i = 0; i < text.size(); i += chunk)
    p.feed(text.substr(i, chunk), on_event, [&](std::string_view c) { out.comments.emplace_back(c); });
  if (finish) p.finish(on_event);
  return out;
}

TEST(SseParser, SameEventsWhateverTheChunkBoundaries) {
  const std::string text =
      ": keep-alive\r\n"
      "event: content_block_delta\r\n"
      "data: {\"a\":1}\r\n"
      "\r\n"
      "data: line one\n"
      "data:line two\n"
      "id: 7\n"
      "\n"
      "event: ping\r"
      "data: x\r"
      "\r";
  for (std::size_t chunk : {1u, 2u, 3u, 5u, 1000u}) {
    SCOPED_TRACE(chunk);
    Parsed p = parse_in_chunks(text, chunk);
    ASSERT_EQ(p.events.size(), 3u);
    EXPECT_EQ(p.events[0].event, "content_block_delta");
    EXPECT_EQ(p.events[0].data, "{\"a\":1}");
    EXPECT_EQ(p.events[1].event, "message");
    EXPECT_EQ(p.events[1].data, "line one\nline two");
    EXPECT_EQ(p.events[1].id, std::optional<std::string>("7"));
    EXPECT_EQ(p.events[2].event, "ping");
    EXPECT_EQ(p.events[2].data, "x");
    EXPECT_EQ(p.comments, std::vector<std::string>{"keep-alive"});
  }
}

TEST(SseParser, EventFieldWithoutDataIsDroppedAndDoesNotLeakIntoTheNext) {
  Parsed p = parse_in_chunks("event: lonely\n\ndata: [DONE]\n\n", 4);
  ASSERT_EQ(p.events.size(), 1u);
  EXPECT_EQ(p.events[0].event, "message");
  EXPECT_EQ(p.events[0].data, "[DONE]");
}

TEST(SseParser, FinishDispatchesATrailingEventWithoutBlankLine) {
  EXPECT_TRUE(parse_in_chunks("data: tail", 3).events.empty());
  Parsed p = parse_in_chunks("data: tail", 3, true);
  ASSERT_EQ(p.events.size(), 1u);
  EXPECT_EQ(p.events[0].data, "tail");
}

TEST(SseParser, EmptyDataLineStillMakesAnEvent) {
  Parsed p = parse_in_chunks("data\n\ndata:\ndata:\n\n", 1);
  ASSERT_EQ(p.events.size(), 2u);
  EXPECT_EQ(p.events[0].data, "");
  EXPECT_EQ(p.events[1].data, "\n");
}

}  // namespace
}  // namespace zarno::net
