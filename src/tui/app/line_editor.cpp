/*
 * Edits text and a cursor that the caller owns, finding byte offsets by scanning from the start of
 * the text. Each edit first clamps the cursor, so one left past the end of a shortened text still
 * works.
 */
#include "tui/app/line_editor.hpp"

#include <algorithm>

#include "term/buffer.hpp"

namespace zarno::tui {

namespace {

// Byte offset of character `index` (the end when past it).
std::size_t byte_offset(std::string_view text, std::size_t index) {
  std::size_t i = 0;
  // `i` advances only through next_utf8_char, which steps over a whole character.
  for (std::size_t n = 0; n < index && i < text.size(); ++n) term::next_utf8_char(text, i);
  return i;
}

}  // namespace

bool is_printable(char32_t c) { return c >= 0x20 && c != 0x7F && !(c >= 0x80 && c < 0xA0); }

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) term::next_utf8_char(text, i);
  return n;
}

void insert_at_cursor(std::string& text, std::size_t& cursor, std::string_view inserted) {
  cursor = std::min(cursor, char_count(text));
  text.insert(byte_offset(text, cursor), inserted);
  cursor += char_count(inserted);
}

void backspace_at_cursor(std::string& text, std::size_t& cursor) {
  cursor = std::min(cursor, char_count(text));
  if (cursor == 0) return;
  // With "aé" and cursor 2 the offsets are 1 and 3, so both bytes of "é" go.
  std::size_t from = byte_offset(text, cursor - 1);
  text.erase(from, byte_offset(text, cursor) - from);
  --cursor;
}

LineEdit edit_line(std::string& text, std::size_t& cursor, const term::KeyEvent& key) {
  switch (key.key) {
    case term::Key::Char: {
      if (!is_printable(key.ch)) return LineEdit::Kept;
      std::string ch;
      term::append_utf8(ch, key.ch);
      insert_at_cursor(text, cursor, ch);
      return LineEdit::Changed;
    }
    case term::Key::Backspace:
      // Clamped before the test, so Kept or Changed reflects the cursor's real place.
      cursor = std::min(cursor, char_count(text));
      if (cursor == 0) return LineEdit::Kept;
      backspace_at_cursor(text, cursor);
      return LineEdit::Changed;
    case term::Key::Left:
      cursor = std::min(cursor, char_count(text));
      if (cursor > 0) --cursor;
      return LineEdit::Moved;
    case term::Key::Right:
      // Right at the end leaves the cursor there but still reports Moved, as Left does at 0.
      cursor = std::min(cursor + 1, char_count(text));
      return LineEdit::Moved;
    default: return LineEdit::None;
  }
}

}  // namespace zarno::tui
