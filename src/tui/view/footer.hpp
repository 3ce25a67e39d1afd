#pragma once
// The bands under the chat area: the tip line, the input box and the key
// hints.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "term/buffer.hpp"
#include "term/writer.hpp"
#include "tui/app/app.hpp"

namespace zarno::tui::view {

// Cuts a text to `room` characters: kept when it fits, the first `room`
// characters below 4, else the first room - 3 and "...".
std::string cut_prefix(std::string_view text, std::size_t room);

// The part of a single-line input that keeps the cursor visible in `room`
// columns: the first and one past the last shown character and the
// cursor's column in the window. `widths` holds each character's cells (2
// for a wide character), so wide text neither overflows nor misplaces the
// cursor.
struct InputWindow {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t cursor_column = 0;
};
InputWindow input_window(const std::vector<int>& widths, std::size_t cursor, std::size_t room);

// The sum of the token counts of the transcript as the key band shows it;
// 0 when nothing is known.
std::uint64_t transcript_tokens(const std::vector<ChatMessage>& messages);

void draw_tip_line(term::Buffer& frame, const App& app, const term::Rect& band);
void draw_input_box(term::Buffer& frame, const App& app, const term::Rect& band);
void draw_key_band(term::Buffer& frame, const App& app, const term::Rect& band);

// Where the terminal cursor goes for the input box drawn in `band`: on its
// text row, after the prompt, at the cursor's window column; nothing while
// the input does not have the focus or the box has no text row.
using term::CursorCell;
std::optional<CursorCell> input_cursor_cell(const App& app, const term::Rect& band);

}  // namespace zarno::tui::view
