#pragma once
// The one line editor behind every text input (the input line, the palette
// search, the API key, the custom model name, the watchlist symbol): UTF-8
// text with its cursor counted in characters.
#include <cstddef>
#include <string>
#include <string_view>

#include "term/input.hpp"

namespace zarno::tui {

// Printable: not C0, DEL or C1.
bool is_printable(char32_t c);

std::size_t char_count(std::string_view text);
// Inserts at the cursor (clamped to the text) and moves the cursor past it.
void insert_at_cursor(std::string& text, std::size_t& cursor, std::string_view inserted);
// Removes the character before the cursor.
void backspace_at_cursor(std::string& text, std::size_t& cursor);

enum class LineEdit {
  None,     // not an editing key
  Moved,    // Left or Right
  Changed,  // a character typed or removed
  Kept,     // Backspace at the start: nothing changed
};

// A printable character is inserted at the cursor; Backspace removes the
// character before it; Left and Right move it within 0..length.
LineEdit edit_line(std::string& text, std::size_t& cursor, const term::KeyEvent& key);

}  // namespace zarno::tui
