#pragma once
// The transcript as last laid out, kept between frames so that a frame lays
// out only what changed: the blocks of entries (see transcript.hpp) whose
// entries are the same as last time keep their lines, and an answer that is
// still streaming is extended from its last complete line of text rather
// than wrapped again from its start.
//
// A layout is made for one thread, content width and theme; any change of
// those starts afresh. Within them, the transcript's revision says whether
// anything may have changed: at the same revision only the spinner of a
// pending answer can move; at a new one every block is compared with the
// entries it was made from (which also covers the expanded flags of tool
// runs). The result is always what render_transcript gives for the same
// inputs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tui/app/chat_message.hpp"
#include "tui/app/click_target.hpp"
#include "widgets/text.hpp"

namespace zarno::tui::view {

// The transcript laid out: styled lines and the click targets of tool
// entries. The plain text of a line is worked out when asked for (a copy, a
// test): keeping it beside every line would double the layout's memory.
struct RenderedTranscript {
  std::vector<widgets::Line> lines;
  std::vector<ClickTarget> click_targets;
  // The plain text of lines [first, end) (end clipped to the lines there are).
  std::vector<std::string> plain_lines(std::size_t first = 0, std::size_t end = static_cast<std::size_t>(-1)) const;
};

class LayoutCache {
 public:
  // The layout of `messages` (the transcript of `thread` at `revision`) for a
  // text region `content_width` cells wide, in `theme`, with pending answers
  // showing `spinner_frame`. Valid until the next call.
  const RenderedTranscript& layout(const std::string& thread, std::uint64_t revision,
                                   const std::vector<ChatMessage>& messages, int content_width, int theme,
                                   std::uint8_t spinner_frame);

  // The last layout given (empty before the first).
  const RenderedTranscript& rendered() const { return out_; }
  // The last layout's lines, for tests that mark what a reused layout shows.
  RenderedTranscript& rendered_for_test() { return out_; }

  // How many blocks the last call laid out (not taken from the cache).
  std::size_t blocks_laid_out() const { return blocks_laid_out_; }

 private:
  struct Block {
    std::size_t first = 0;  // messages [first, first + source.size())
    std::vector<ChatMessage> source;
    std::uint8_t spinner = 0;       // the spinner frame a pending answer shows
    std::size_t line_begin = 0;     // its lines in out_, the separator above it included
    std::size_t target_begin = 0;   // its click targets in out_
    // A pending answer's text before this byte ends with a newline; its rows
    // are the `stable_rows` lines after the separator.
    std::size_t stable_bytes = 0;
    std::size_t stable_rows = 0;
  };

  void reset();
  bool same_block(const Block& block, const std::vector<ChatMessage>& messages, std::size_t first,
                  std::size_t end) const;
  void truncate(std::size_t block_index);
  void lay_out_from(const std::vector<ChatMessage>& messages, std::size_t first);
  bool extend_pending(const std::vector<ChatMessage>& messages, std::size_t block_index);
  void lay_out_pending_rows(Block& block, const ChatMessage& message, std::size_t from_byte);

  bool valid_ = false;
  std::string thread_;
  std::uint64_t revision_ = 0;
  int width_ = 0;
  int theme_ = 0;
  std::uint8_t spinner_ = 0;
  std::vector<Block> blocks_;
  RenderedTranscript out_;
  std::size_t blocks_laid_out_ = 0;
};

}  // namespace zarno::tui::view
