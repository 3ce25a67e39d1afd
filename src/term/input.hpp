#pragma once
// Decoding of terminal input bytes into key, mouse and paste events.
//
// Bytes arrive in arbitrary pieces; the decoder keeps an incomplete sequence
// until the rest comes. A lone ESC cannot be told apart from the start of an
// escape sequence until the input goes quiet, so it is held back until
// flush() (the reader calls it when no further byte arrived in time).
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zarno::term {

enum class Key {
  Char, Enter, Backspace, Tab, BackTab, Esc, Left, Right, Up, Down, Home, End,
  PageUp, PageDown, Insert, Delete, F
};

enum Modifier : std::uint8_t { kNoModifier = 0, kShift = 1, kAlt = 2, kCtrl = 4 };

struct KeyEvent {
  Key key = Key::Char;
  char32_t ch = 0;          // Key::Char: the character (lower-case letter for Ctrl+letter)
  int number = 0;           // Key::F: 1..12
  std::uint8_t modifiers = kNoModifier;
  bool operator==(const KeyEvent&) const = default;
};

// Wheel steps: up and down; left and right are the horizontal ones (tilt
// wheels, touchpads).
enum class MouseKind { Down, Up, Drag, Moved, ScrollUp, ScrollDown, ScrollLeft, ScrollRight };
enum class MouseButton { Left, Middle, Right, None };

struct MouseEvent {
  MouseKind kind = MouseKind::Down;
  MouseButton button = MouseButton::Left;
  int column = 0;  // 0-based
  int row = 0;
  std::uint8_t modifiers = kNoModifier;
  bool operator==(const MouseEvent&) const = default;
};

struct PasteEvent {
  std::string text;
  bool operator==(const PasteEvent&) const = default;
};

using InputEvent = std::variant<KeyEvent, MouseEvent, PasteEvent>;

class InputDecoder {
 public:
  // Adds bytes and returns every event they complete.
  std::vector<InputEvent> feed(std::string_view bytes);
  // Input went quiet: a held-back ESC becomes an Esc key, an incomplete
  // sequence is given up.
  std::vector<InputEvent> flush();
  bool pending() const { return !buffer_.empty(); }

 private:
  std::string buffer_;
  bool in_paste_ = false;
  std::string paste_;
};

// Display text of a key event for logs and tests ("Ctrl+c", "Esc", "a").
std::string describe(const KeyEvent& key);

}  // namespace zarno::term
