// Cell buffer and diffed writer, checked by replaying the writer's output on
// a small terminal model.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <regex>

#include "term/buffer.hpp"
#include "term/writer.hpp"

namespace zarno::term {
namespace {

// Understands exactly what the writer may send: cursor position, SGR,
// clear screen, and printable UTF-8 text. Anything else fails the test.
class ModelTerminal {
 public:
  ModelTerminal(int w, int h) : screen_(w, h) {}

  // Replays bytes onto screen_. Position and style persist between calls, so each frame's output
  // is interpreted from where the previous one left the terminal. The ASSERT macros return from
  // the enclosing function, which therefore has to be void.
  void apply(const std::string& bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
      if (bytes[i] == '\x1b') {
        ASSERT_LT(i + 1, bytes.size());
        ASSERT_EQ(bytes[i + 1], '[') << "only CSI sequences expected";
        // Parameters run up to the first byte in 0x40 to 0x7e, which names the command.
        std::size_t j = i + 2;
        while (j < bytes.size() && !(bytes[j] >= 0x40 && bytes[j] <= 0x7e)) ++j;
        ASSERT_LT(j, bytes.size());
        std::string params = bytes.substr(i + 2, j - i - 2);
        char final = bytes[j];
        i = j + 1;
        if (final == 'H') {
          auto semi = params.find(';');
          // Terminal coordinates are row first and start at 1: "2;3H" gives y_ = 1 and x_ = 2.
          y_ = std::stoi(params.substr(0, semi)) - 1;
          x_ = std::stoi(params.substr(semi + 1)) - 1;
        } else if (final == 'J') {
          ASSERT_EQ(params, "2");
          screen_.reset();
        } else if (final == 'm') {
          style_ = parse_sgr(params);
        } else {
          FAIL() << "unexpected sequence " << params << final;
        }
        continue;
      }
      // Plain char may be signed, which would make UTF-8 bytes negative and fail the range check
      // below.
      auto b = static_cast<unsigned char>(bytes[i]);
      ASSERT_GE(b, 0x20) << "control byte in output";
      // The lead byte gives the sequence length: 0xCC >> 5 is 6, so 2 bytes; 0xE6 >> 4 is 14, so 3
      // bytes.
      std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : 4;
      std::string ch = bytes.substr(i, len);
      i += len;
      int w = text_width(ch);
      // A combining mark takes no column. x_ has already moved past its base character, so the
      // mark joins the cell to the left.
      if (w == 0) {
        screen_.at(x_ - 1, y_).symbol += ch;
        continue;
      }
      screen_.at(x_, y_).symbol = ch;
      screen_.at(x_, y_).style = style_;
      // A wide character keeps its text in the first cell; the cells it also covers get an empty
      // symbol, so columns still match positions.
      for (int k = 1; k < w; ++k) {
        screen_.at(x_ + k, y_).symbol = "";
        screen_.at(x_ + k, y_).style = style_;
      }
      x_ += w;
    }
  }
  const Buffer& screen() const { return screen_; }

 private:
  static Style parse_sgr(const std::string& params) {
    Style s;
    std::vector<int> v;
    std::size_t p = 0;
    // The <= lets an empty parameter reach std::stoi, which throws, so a reset must be written as
    // an explicit 0.
    while (p <= params.size()) {
      auto q = params.find(';', p);
      if (q == std::string::npos) q = params.size();
      v.push_back(std::stoi(params.substr(p, q - p)));
      p = q + 1;
    }
    for (std::size_t k = 0; k < v.size(); ++k) {
      switch (v[k]) {
        case 0: s = Style{}; break;
        case 1: s.flags |= kBold; break;
        case 2: s.flags |= kDim; break;
        case 3: s.flags |= kItalic; break;
        case 4: s.flags |= kUnderlined; break;
        case 7: s.flags |= kReversed; break;
        case 9: s.flags |= kCrossedOut; break;
        case 38:
        case 48: {
          // Reads the form 38;2;r;g;b. In "0;1;38;2;255;0;0" k is 2 here, red comes from v[4], and
          // the added 4 plus the loop's own step moves past the colour.
          Rgb c{static_cast<std::uint8_t>(v[k + 2]), static_cast<std::uint8_t>(v[k + 3]),
                static_cast<std::uint8_t>(v[k + 4])};
          (v[k] == 38 ? s.fg : s.bg) = c;
          k += 4;
          break;
        }
        default: ADD_FAILURE() << "unexpected SGR " << v[k];
      }
    }
    return s;
  }

  Buffer screen_;
  int x_ = 0, y_ = 0;
  Style style_;
};

TEST(Buffer, PlacesTextByDisplayWidthAndNeutralisesControls) {
  Buffer b(12, 3);
  Style s;
  // set_string returns the column after the text: two wide characters and two narrow ones make 2 +
  // 2 + 1 + 1 = 6.
  EXPECT_EQ(b.set_string(0, 0, "漢字ab", s), 6);
  // The accented e and x take 2 columns, the replacement character 1 and "[31mz" 5, which makes 8.
  EXPECT_EQ(b.set_string(0, 1, "e\xCC\x81x\x1b[31mz", s), 8) << "é as e + combining accent; ESC is replaced";
  EXPECT_EQ(b.set_string(8, 2, "abcdef", s, 10), 10) << "clipped at max_x";
  // The first character fills columns 10 and 11 of 12, leaving no room for the second.
  EXPECT_EQ(b.set_string(10, 2, "漢字", s), 12);
  EXPECT_EQ(b.lines(), (std::vector<std::string>{"漢字ab      ", "e\xCC\x81x\xEF\xBF\xBD[31mz    ", "        ab漢"}));
  Buffer narrow(3, 1);
  EXPECT_EQ(narrow.set_string(1, 0, "漢字", s), 3) << "a wide character that does not fit is left out";
  EXPECT_EQ(narrow.lines()[0], " 漢");
}

TEST(Writer, ReplayedOutputReproducesEveryFrame) {
  const Style red{Rgb{255, 0, 0}, std::nullopt, kBold};
  const Style panel{Rgb{10, 20, 30}, Rgb{200, 210, 220}, kItalic | kUnderlined};
  // Diffing the first frame against a default-constructed buffer makes the writer produce the
  // whole screen.
  Buffer empty;
  Buffer f1(10, 3), f2(10, 3), f3(10, 3);
  f1.set_string(0, 0, "hello", red);
  f1.set_string(0, 1, "漢字 wide", panel);
  // Each frame starts as a copy of the one before, so the diff has both unchanged and changed
  // cells to deal with.
  f2 = f1;
  f2.set_string(1, 0, "a", panel);
  f2.set_string(0, 1, "ab", Style{});  // overwrites the first wide character
  f3 = f2;
  f3.set_string(0, 2, "😀 end", Style{std::nullopt, Rgb{1, 2, 3}, kReversed | kDim | kCrossedOut});

  // One terminal is kept for all frames, so a cell the writer wrongly leaves alone shows up as
  // stale content.
  ModelTerminal term(10, 3);
  const Buffer* frames[] = {&empty, &f1, &f2, &f3};
  for (int i = 1; i < 4; ++i) {
    term.apply(render_diff(*frames[i - 1], *frames[i]));
    EXPECT_EQ(term.screen().lines(), frames[i]->lines()) << "frame " << i;
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 10; ++x)
        if (!frames[i]->at(x, y).symbol.empty()) {
          // Cells with an empty symbol, the second halves of wide characters, are left out of the
          // style comparison.
          EXPECT_EQ(term.screen().at(x, y).style, frames[i]->at(x, y).style) << "frame " << i << " cell " << x << "," << y;
        }
  }
}

TEST(Writer, SendsOnlyTheCellsThatChanged) {
  Buffer a(20, 5);
  a.set_string(0, 0, "status: ok", Style{});
  Buffer b = a;
  // "ok" starts at column 8, and both of its letters differ from "no".
  b.set_string(8, 0, "no", Style{Rgb{255, 0, 0}, std::nullopt, kBold});
  // Two adjacent changed cells share one cursor move and one style. Column 8 is sent as 9, the
  // leading 0 clears earlier attributes, and the final reset keeps the style from leaking into
  // later output.
  EXPECT_EQ(render_diff(a, b), "\x1b[1;9H\x1b[0;1;38;2;255;0;0mno\x1b[0m");
  EXPECT_EQ(render_diff(b, b), "");
}

TEST(Cursor, SequencesShowAtACellOrHide) {
  EXPECT_EQ(cursor_sequence(std::nullopt), "\x1b[?25l");
  // The move precedes the show, so the cursor appears at its new cell and not at the old one.
  EXPECT_EQ(cursor_sequence(CursorCell{0, 0}), "\x1b[1;1H\x1b[?25h");
  EXPECT_EQ(cursor_sequence(CursorCell{7, 16}), "\x1b[17;8H\x1b[?25h");  // row first, both from 1
}

// A screen on a pipe: what each placement wrote.
TEST(Cursor, ScreenSendsAPlacementOnlyWhenItChangesOrAfterAResize) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The pipe's write end stands in for the terminal. The first step expects just its own bytes, so
  // constructing the screen must write nothing.
  Screen screen(fds[1], 4, 2);
  // Drains the pipe, so each call returns what was written since the previous one.
  auto written = [&] {
    std::string out;
    char buf[256];
    for (;;) {
      // Everything was written before this read; an empty pipe ends it.
      ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  };
  struct Step {
    std::optional<CursorCell> at;
    bool resize_first;
    std::string sent;
  };
  // The order matters, as each step is judged against the placement before it. The first hide must
  // be sent although no cursor was placed yet.
  const Step steps[] = {
      {std::nullopt, false, "\x1b[?25l"},
      {std::nullopt, false, ""},
      {CursorCell{2, 1}, false, "\x1b[2;3H\x1b[?25h"},
      {CursorCell{2, 1}, false, ""},
      {CursorCell{3, 1}, false, "\x1b[2;4H\x1b[?25h"},
      {CursorCell{3, 1}, true, "\x1b[2;4H\x1b[?25h"},  // a resized terminal gets it again
      {std::nullopt, false, "\x1b[?25l"},
  };
  for (const auto& s : steps) {
    // The size stays 4 by 2: the call itself must make the screen forget the last placement, and
    // must send nothing of its own.
    if (s.resize_first) screen.resize(4, 2);
    screen.place_cursor(s.at);
    EXPECT_EQ(written(), s.sent);
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace zarno::term
