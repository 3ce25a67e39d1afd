#pragma once
// Laying out the chat transcript: every entry turned into styled lines for a
// given content width and theme, with the click targets of tool runs and the
// plain text of each line. Pure: the same inputs give the same lines.
#include <cstdint>
#include <optional>
#include <string>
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

}  // namespace zarno::tui::view
