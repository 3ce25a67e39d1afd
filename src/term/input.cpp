/*
 * Turns raw terminal bytes into events with a small state machine. feed() appends to buffer_ and
 * walks it with one index: inside a paste it searches for the end marker, otherwise it branches on
 * ESC, control byte or UTF-8 character and uses the helpers to build the event. An incomplete tail
 * stays in buffer_ for the next call, while in_paste_ and paste_ carry an open paste across calls.
 * The caller has to use flush() once input goes quiet, or a lone ESC stays held back until another
 * byte arrives.
 */
#include "term/input.hpp"

#include <algorithm>
#include <optional>

namespace zarno::term {

namespace {

constexpr std::string_view kPasteEnd = "\x1b[201~";

KeyEvent key(Key k, std::uint8_t mods = kNoModifier) { return KeyEvent{k, 0, 0, mods}; }
KeyEvent chr(char32_t c, std::uint8_t mods = kNoModifier) { return KeyEvent{Key::Char, c, 0, mods}; }

// Modifier parameter of xterm sequences: 1 + (shift 1, alt 2, ctrl 4).
std::uint8_t xterm_modifiers(int param) {
  if (param <= 1) return kNoModifier;
  // A parameter of 6 gives bits 5, which is Shift and Ctrl; bits above 4 are ignored.
  int bits = param - 1;
  std::uint8_t m = kNoModifier;
  if (bits & 1) m |= kShift;
  if (bits & 2) m |= kAlt;
  if (bits & 4) m |= kCtrl;
  return m;
}

std::size_t utf8_length(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b >> 5) == 0x6) return 2;
  if ((b >> 4) == 0xE) return 3;
  if ((b >> 3) == 0x1E) return 4;
  // Continuation bytes (0x80 to 0xBF) and bytes from 0xF8 up cannot start a character.
  return 0;
}

// Decodes one UTF-8 character at the start of s. Returns its length, 0 when
// more bytes are needed, or -1 (as SIZE_MAX) when invalid.
std::size_t decode_utf8(std::string_view s, char32_t& out) {
  // Reads the first byte unchecked, so s must not be empty.
  auto b = static_cast<unsigned char>(s[0]);
  std::size_t len = utf8_length(b);
  if (len == 0) return SIZE_MAX;
  if (s.size() < len) return 0;
  // The mask strips the length marker from the lead byte; each later byte then adds six bits. For
  // C3 A9, 0x03 shifted by six plus 0x29 gives U+00E9.
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t i = 1; i < len; ++i) {
    auto cb = static_cast<unsigned char>(s[i]);
    if ((cb & 0xC0) != 0x80) return SIZE_MAX;
    c = (c << 6) | (cb & 0x3F);
  }
  out = c;
  return len;
}

// Parameters saturate at this value: no digit string overflows, and a mouse
// cell stays within 16 bits.
constexpr int kParamLimit = 65536;

// An empty field counts as 0 and the last field is pushed even when the text is empty, so the
// result has at least one element and csi_event may read v[0] unchecked. "1;5" gives {1, 5}, ";5"
// gives {0, 5}.
std::vector<int> split_params(std::string_view p) {
  std::vector<int> out;
  int cur = 0;
  bool any = false;
  for (char c : p) {
    if (c >= '0' && c <= '9') {
      cur = std::min(kParamLimit, cur * 10 + (c - '0'));
      any = true;
    } else if (c == ';') {
      out.push_back(any ? cur : 0);
      cur = 0;
      any = false;
    }
  }
  out.push_back(any ? cur : 0);
  return out;
}

// Maps one complete control sequence to an event. An empty result means the sequence is unknown;
// feed() has already stepped past it, so it is swallowed rather than shown as text.
std::optional<InputEvent> csi_event(std::string_view params, char final) {
  if (!params.empty() && params[0] == '<' && (final == 'M' || final == 'm')) {
    auto v = split_params(params.substr(1));
    if (v.size() != 3) return std::nullopt;
    // The button code packs several fields: the low two bits are the button, 4, 8 and 16 the
    // modifiers, 32 motion and 64 the wheel. For "<0;10;5M" the result is a left press at column
    // 9, row 4.
    int b = v[0];
    MouseEvent m;
    // Cells are 1-based on the wire; a 0 (which no terminal sends) is the first.
    m.column = std::max(0, v[1] - 1);
    m.row = std::max(0, v[2] - 1);
    if (b & 4) m.modifiers |= kShift;
    if (b & 8) m.modifiers |= kAlt;
    if (b & 16) m.modifiers |= kCtrl;
    int base = b & 3;
    MouseButton button = base == 0 ? MouseButton::Left : base == 1 ? MouseButton::Middle
                         : base == 2 ? MouseButton::Right : MouseButton::None;
    // The wheel bit changes what the low two bits mean, so it is tested before motion: 65 has base
    // 1 and is ScrollDown.
    if (b & 64) {
      static constexpr MouseKind kWheel[] = {MouseKind::ScrollUp, MouseKind::ScrollDown, MouseKind::ScrollLeft,
                                             MouseKind::ScrollRight};
      m.kind = kWheel[base];
      m.button = MouseButton::None;
    } else if (b & 32) {
      // Motion with no button held has base 3, so code 35 is Moved and 32 is a left Drag.
      m.kind = button == MouseButton::None ? MouseKind::Moved : MouseKind::Drag;
      m.button = button;
    } else {
      m.kind = final == 'M' ? MouseKind::Down : MouseKind::Up;
      m.button = button;
    }
    return m;
  }
  auto v = split_params(params);
  // The modifier is the second parameter: "1;5" with final A is Ctrl+Up.
  std::uint8_t mods = v.size() >= 2 ? xterm_modifiers(v[1]) : std::uint8_t{kNoModifier};
  switch (final) {
    case 'A': return key(Key::Up, mods);
    case 'B': return key(Key::Down, mods);
    case 'C': return key(Key::Right, mods);
    case 'D': return key(Key::Left, mods);
    case 'H': return key(Key::Home, mods);
    case 'F': return key(Key::End, mods);
    // The final byte alone implies Shift, so the parameters are not consulted.
    case 'Z': return key(Key::BackTab, kShift);
    case 'P': case 'Q': case 'R': case 'S': {
      KeyEvent k = key(Key::F, mods);
      // P to S are consecutive letters, so R gives F3.
      k.number = 1 + (final - 'P');
      return k;
    }
    case '~': {
      switch (v[0]) {
        case 1: case 7: return key(Key::Home, mods);
        case 2: return key(Key::Insert, mods);
        case 3: return key(Key::Delete, mods);
        case 4: case 8: return key(Key::End, mods);
        case 5: return key(Key::PageUp, mods);
        case 6: return key(Key::PageDown, mods);
        default: break;
      }
      // The codes skip 16 and 22, so the number is looked up instead of computed.
      static const int fkeys[][2] = {{11, 1}, {12, 2}, {13, 3}, {14, 4}, {15, 5}, {17, 6},
                                     {18, 7}, {19, 8}, {20, 9}, {21, 10}, {23, 11}, {24, 12}};
      for (const auto& f : fkeys) {
        if (f[0] == v[0]) {
          KeyEvent k = key(Key::F, mods);
          k.number = f[1];
          return k;
        }
      }
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

// A single byte below 0x80 that is not part of an escape sequence.
InputEvent plain_byte(unsigned char b, std::uint8_t extra = kNoModifier) {
  // Enter, Tab and Backspace share their bytes with Ctrl+letter combinations, so these cases must
  // come before the arithmetic below; Ctrl+i therefore arrives as Tab.
  switch (b) {
    case '\r': case '\n': return key(Key::Enter, extra);
    case '\t': return key(Key::Tab, extra);
    case 0x7f: case 0x08: return key(Key::Backspace, extra);
    case 0x1b: return key(Key::Esc, extra);
    case 0x00: return chr(U' ', kCtrl | extra);
    default:
      // Byte 3 becomes 'c' with Ctrl.
      if (b < 0x1b) return chr(static_cast<char32_t>('a' + b - 1), kCtrl | extra);
      // Bytes 0x1c to 0x1f become '4' to '7' with Ctrl.
      if (b < 0x20) return chr(static_cast<char32_t>('4' + b - 0x1c), kCtrl | extra);
      return chr(b, extra);
  }
}

}  // namespace

// The index i marks the first byte not yet consumed. A branch that needs more input breaks without
// moving i past its sequence, so the next call parses that sequence again from its start.
std::vector<InputEvent> InputDecoder::feed(std::string_view bytes) {
  buffer_.append(bytes);
  std::vector<InputEvent> out;
  std::size_t i = 0;
  const std::string& s = buffer_;
  while (i < s.size()) {
    if (in_paste_) {
      auto end = s.find(kPasteEnd, i);
      if (end == std::string::npos) {
        // Keep a tail that could be the start of the end marker.
        std::size_t keep = std::min(s.size() - i, kPasteEnd.size() - 1);
        // The marker has six bytes, so at most five can be a partial match: of 8 pending bytes, 3
        // go to paste_ and 5 wait.
        paste_.append(s, i, s.size() - i - keep);
        i = s.size() - keep;
        break;
      }
      paste_.append(s, i, end - i);
      out.emplace_back(PasteEvent{std::move(paste_)});
      // A moved-from string has unspecified contents, so it is cleared before the next paste
      // appends to it.
      paste_.clear();
      in_paste_ = false;
      i = end + kPasteEnd.size();
      continue;
    }
    auto b = static_cast<unsigned char>(s[i]);
    if (b == 0x1b) {
      if (i + 1 >= s.size()) break;  // lone ESC so far: wait for more or flush()
      char next = s[i + 1];
      if (next == '[') {
        // CSI: parameters, then a final byte in 0x40..0x7e.
        std::size_t j = i + 2;
        while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7e)) ++j;
        if (j >= s.size()) break;  // incomplete
        // This view points into buffer_, which must not change until the loop is over.
        std::string_view params(s.data() + i + 2, j - i - 2);
        char final = s[j];
        i = j + 1;
        // From here on bytes are literal text, even escape sequences, until the end marker is
        // found.
        if (final == '~' && params == "200") {
          in_paste_ = true;
          continue;
        }
        if (auto e = csi_event(params, final)) out.push_back(*e);
        continue;
      }
      if (next == 'O') {
        if (i + 2 >= s.size()) break;
        char final = s[i + 2];
        i += 3;
        // This form carries no parameters, so the final byte alone decides: ESC O P is F1 without
        // modifiers.
        if (auto e = csi_event("", final)) out.push_back(*e);
        continue;
      }
      if (next == '\x1b') {  // ESC ESC: the first one was a key of its own
        out.push_back(key(Key::Esc));
        // Only the first ESC is consumed, as the second may start a sequence: ESC ESC [ A gives
        // Esc, then Up.
        i += 1;
        continue;
      }
      // ESC followed by another key: that key with Alt.
      char32_t c = 0;
      std::size_t len = decode_utf8(std::string_view(s).substr(i + 1), c);
      if (len == 0) break;
      if (len == SIZE_MAX) {
        out.push_back(key(Key::Esc));
        // The invalid byte stays in place and is skipped on the next pass.
        i += 1;
        continue;
      }
      // Control bytes go through plain_byte to keep their key names: ESC followed by a carriage
      // return is Alt+Enter.
      if (len == 1 && c < 0x80 && (c < 0x20 || c == 0x7f)) {
        out.push_back(plain_byte(static_cast<unsigned char>(c), kAlt));
      } else {
        out.push_back(chr(c, kAlt));
      }
      i += 1 + len;
      continue;
    }
    if (b < 0x20 || b == 0x7f) {
      out.push_back(plain_byte(b));
      ++i;
      continue;
    }
    char32_t c = 0;
    std::size_t len = decode_utf8(std::string_view(s).substr(i), c);
    if (len == 0) break;
    if (len == SIZE_MAX) {  // invalid byte: skip it
      ++i;
      continue;
    }
    out.push_back(chr(c));
    i += len;
  }
  // Consumed bytes are removed only here, so indexes into s hold throughout the loop.
  buffer_.erase(0, i);
  return out;
}

std::vector<InputEvent> InputDecoder::flush() {
  std::vector<InputEvent> out;
  if (buffer_ == "\x1b") out.push_back(key(Key::Esc));
  buffer_.clear();
  return out;
}

std::string describe(const KeyEvent& k) {
  std::string prefix;
  if (k.modifiers & kCtrl) prefix += "Ctrl+";
  if (k.modifiers & kAlt) prefix += "Alt+";
  if (k.modifiers & kShift) prefix += "Shift+";
  // Indexed by the value of Key, so the order must match that enum.
  static const char* names[] = {"Char", "Enter", "Backspace", "Tab", "BackTab", "Esc", "Left", "Right", "Up",
                                "Down", "Home", "End", "PageUp", "PageDown", "Insert", "Delete", "F"};
  if (k.key == Key::F) return prefix + "F" + std::to_string(k.number);
  if (k.key != Key::Char) return prefix + names[static_cast<int>(k.key)];
  std::string utf8;
  char32_t c = k.ch;
  if (c < 0x80) {
    utf8 += static_cast<char>(c);
  } else if (c < 0x800) {
    utf8 += static_cast<char>(0xC0 | (c >> 6));
    utf8 += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    utf8 += static_cast<char>(0xE0 | (c >> 12));
    utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    utf8 += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    utf8 += static_cast<char>(0xF0 | (c >> 18));
    utf8 += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    utf8 += static_cast<char>(0x80 | (c & 0x3F));
  }
  return prefix + utf8;
}

}  // namespace zarno::term
