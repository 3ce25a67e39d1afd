#pragma once
// Laying out the chat transcript: every entry turned into styled lines for a
// given content width and theme, with the click targets of tool runs and the
// plain text of each line. Pure: the same inputs give the same lines.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/app/chat_message.hpp"
#include "tui/view/view_state.hpp"
#include "widgets/text.hpp"

namespace zarno::tui::view {

// A token count as shown to the user: 320, 1.5k, 2.5m.
std::string format_count(std::uint64_t n);

// The counts part of a completion line: "1.5k/320" when both input and output
// are known, else "n tokens" for the total, input or output (the first one
// present); empty when nothing is known or that number is 0.
std::string usage_text(const TokenUsage& usage);

// The line under a completed answer: its meta (or "completed") and the counts;
// a failed turn's line ("failed") is in the theme's error colour.
widgets::Line completion_line(const ChatMessage& message, int theme);

// The spinner glyph for a spinner frame (ten glyphs, cycling).
const char* spinner_glyph(std::uint8_t frame);

// Lays out `messages` for a text region `content_width` cells wide.
RenderedTranscript render_transcript(const std::vector<ChatMessage>& messages, int content_width, int theme,
                                     std::uint8_t spinner_frame);

// The layout is made of blocks that do not depend on each other: a user or
// assistant entry alone, or a run of consecutive tool entries. Each block but
// the first starts with one empty line. The end of the block starting at
// `first` (messages.size() for `first` past the end).
std::size_t transcript_block_end(const std::vector<ChatMessage>& messages, std::size_t first);

// Appends the layout of the blocks of messages [first, end) to `out`, which
// holds the layout of the messages before `first`: lines, click targets and
// plain lines come out exactly as render_transcript places them. `first`
// starts a block and `end` ends one.
void append_transcript(const std::vector<ChatMessage>& messages, std::size_t first, std::size_t end,
                       int content_width, int theme, std::uint8_t spinner_frame, RenderedTranscript& out);

// A pending answer is its text's rows (when the text is neither blank nor the
// "Thinking..." placeholder) and then the spinner line. The text is wrapped
// line by line: the rows of the text before a newline never depend on what
// follows it.
bool shows_streamed_text(const ChatMessage& message);
int streamed_wrap_width(int content_width);
void append_streamed_rows(std::string_view text, int wrap_width, std::vector<widgets::Line>& out);
widgets::Line spinner_line(std::uint8_t frame, int theme);

}  // namespace zarno::tui::view
