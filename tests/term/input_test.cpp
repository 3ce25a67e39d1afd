// Decoding of terminal input bytes.
#include <gtest/gtest.h>

#include "term/input.hpp"

namespace zarno::term {
namespace {

// Renders the events as one line of text, separated by single spaces, so that a test can compare a
// whole stream, order included, with a single string.
std::string show(const std::vector<InputEvent>& events) {
  std::string out;
  for (const auto& e : events) {
    if (!out.empty()) out += " ";
    if (auto* k = std::get_if<KeyEvent>(&e)) {
      out += describe(*k);
    } else if (auto* m = std::get_if<MouseEvent>(&e)) {
      // Both name tables are indexed by the enumerator's numeric value, so their order must follow
      // the declarations of the two enums. A new enumerator needs its name at the same position
      // here.
      static const char* kinds[] = {"down", "up", "drag", "moved", "wheel-up", "wheel-down", "wheel-left", "wheel-right"};
      static const char* buttons[] = {"left", "middle", "right", "none"};
      out += std::string("mouse:") + kinds[static_cast<int>(m->kind)] + ":" + buttons[static_cast<int>(m->button)] +
             "@" + std::to_string(m->column) + "," + std::to_string(m->row);
      if (m->modifiers & kCtrl) out += "+ctrl";
    } else {
      // Whatever is neither a key nor a mouse event must be a paste, because std::get throws on
      // another alternative. The brackets make leading and trailing bytes of the text visible.
      out += "paste:[" + std::get<PasteEvent>(e).text + "]";
    }
  }
  return out;
}

// Feeds all bytes at once, then once more one byte at a time; both must agree.
std::string decode_all(const std::string& bytes) {
  // The flush after the last feed releases what the decoder still holds. Without it the input
  // "\x1b" alone would give no event instead of "Esc".
  InputDecoder whole;
  auto a = whole.feed(bytes);
  auto fa = whole.flush();
  a.insert(a.end(), fa.begin(), fa.end());
  InputDecoder split;
  std::vector<InputEvent> b;
  for (char c : bytes) {
    // A multi-byte character or an escape sequence is cut between calls here, so the decoder has
    // to carry its partial state from one feed to the next.
    auto part = split.feed(std::string(1, c));
    b.insert(b.end(), part.begin(), part.end());
  }
  auto fb = split.flush();
  b.insert(b.end(), fb.begin(), fb.end());
  EXPECT_EQ(show(a), show(b)) << "byte-wise feeding of " << bytes;
  return show(a);
}

TEST(InputDecoder, KeysFromTheirByteSequences) {
  const std::pair<std::string, std::string> cases[] = {
      {"a", "a"},
      {"\r", "Enter"},
      {"\n", "Enter"},
      {"\x7f", "Backspace"},
      {"\x08", "Backspace"},
      {"\t", "Tab"},
      {"\x1b[Z", "Shift+BackTab"},
      {"\x03", "Ctrl+c"},
      {"\x01\x1a", "Ctrl+a Ctrl+z"},
      {"\x1b[A\x1b[B\x1b[C\x1b[D", "Up Down Right Left"},
      {"\x1bOA", "Up"},
      {"\x1b[1;5C", "Ctrl+Right"},
      {"\x1b[5~\x1b[6~", "PageUp PageDown"},
      {"\x1b[3~", "Delete"},
      {"\x1b[H\x1b[4~", "Home End"},
      {"\x1b[15~\x1bOP", "F5 F1"},
      {"\x1b", "Esc"},
      {"\x1bx", "Alt+x"},
      {"\x1b\x1b[A", "Esc Up"},
      {"é€😀", "é € 😀"},
      {"\x1b[99~z", "z"},  // unknown sequence is dropped, what follows survives
  };
  for (const auto& [bytes, expected] : cases) EXPECT_EQ(decode_all(bytes), expected) << expected;
}

TEST(InputDecoder, LoneEscIsHeldUntilInputGoesQuiet) {
  InputDecoder d;
  // Esc may be a key press or the start of a sequence, so feed reports nothing yet and pending()
  // tells the caller that something waits.
  EXPECT_TRUE(d.feed("\x1b").empty());
  EXPECT_TRUE(d.pending());
  EXPECT_EQ(show(d.feed("[B")), "Down") << "the rest of the sequence arrived: no Esc";
  EXPECT_TRUE(d.feed("\x1b").empty());
  EXPECT_EQ(show(d.flush()), "Esc");
  EXPECT_FALSE(d.pending());
}

// Columns and rows count from 1 on the wire and from 0 in the event: 10;5 becomes 9,4, and a 0
// stays 0 instead of wrapping below it. The final M is a press and m a release. Button code 18 is
// 16 for Ctrl plus 2 for the right button.
TEST(InputDecoder, MouseInSgrEncoding) {
  const std::pair<std::string, std::string> cases[] = {
      {"\x1b[<0;10;5M", "mouse:down:left@9,4"},
      {"\x1b[<0;10;5m", "mouse:up:left@9,4"},
      {"\x1b[<32;11;5M", "mouse:drag:left@10,4"},
      {"\x1b[<35;1;1M", "mouse:moved:none@0,0"},
      {"\x1b[<64;3;4M", "mouse:wheel-up:none@2,3"},
      {"\x1b[<65;3;4M", "mouse:wheel-down:none@2,3"},
      {"\x1b[<66;3;4M", "mouse:wheel-left:none@2,3"},
      {"\x1b[<67;3;4M", "mouse:wheel-right:none@2,3"},
      {"\x1b[<18;200;100M", "mouse:down:right@199,99+ctrl"},
      {"\x1b[<0;99999999999999;70000M", "mouse:down:left@65535,65535"},  // saturates, no overflow
      {"\x1b[<0;0;0M", "mouse:down:left@0,0"},
  };
  for (const auto& [bytes, expected] : cases) EXPECT_EQ(decode_all(bytes), expected);
}

TEST(InputDecoder, BracketedPasteIsOneEventWithItsBytesVerbatim) {
  EXPECT_EQ(decode_all("x\x1b[200~line1\r\nesc\x1b[A\x03 end\x1b[201~y"), "x paste:[line1\r\nesc\x1b[A\x03 end] y");
}

}  // namespace
}  // namespace zarno::term
