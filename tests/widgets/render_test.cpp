/*
 * Checks the drawing primitives on small buffers: lines of styled spans, bordered blocks and
 * scrollbars. Most tests first fill the buffer with known content, draw over part of it, and
 * compare the whole frame, so a write outside the given area shows up as well. The rule behind
 * many of them is that a wide character owns two cells, the second with an empty symbol, and that
 * no write may leave one half without the other.
 */
#include "widgets/render.hpp"

#include <gtest/gtest.h>

#include <cstdint>

#include "frame.hpp"

namespace zarno::widgets {
namespace {

using testing::frame_colours;
using testing::frame_text;
using testing::Legend;
using Lines = std::vector<std::string>;

constexpr Rgb kRed{200, 0, 0};
constexpr Rgb kBlue{0, 0, 200};
constexpr Rgb kBack{30, 30, 35};

// 日 would need columns 4 and 5, but the width ends after column 4, so that column keeps its dot
// and is not blanked. In the second row 日本 fills all four cells and 語 is dropped.
TEST(RenderLine, AWideCharacterThatDoesNotFitTheLastColumnIsLeftOut) {
  Buffer buf(6, 2);
  buf.set_string(0, 0, "......", Style{});
  buf.set_string(0, 1, "......", Style{});
  render_line(buf, 0, 0, 5, Line("abcd日"));
  render_line(buf, 1, 1, 4, Line("日本語"));
  EXPECT_EQ(frame_text(buf), (Lines{"abcd..", ".日本."}));
}

// Width counts per visible character, not per code point: the family is five code points joined
// into one two-cell symbol, so a, family, 日 and 本 make 1 + 2 + 2 + 2 = 7. Three of the four
// rockets take 6 cells, and the seventh keeps its bar.
TEST(RenderLine, WideAndEmojiTextNeverOverflowsItsWidth) {
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  Buffer buf(9, 3);
  for (int y = 0; y < 3; ++y) buf.set_string(0, y, "|||||||||", Style{});
  // Each line gets 7 cells from column 1; column 8 must stay untouched.
  render_line(buf, 1, 0, 7, Line("a" + family + "日本語"));
  render_line(buf, 1, 1, 7, Line("\xF0\x9F\x9A\x80\xF0\x9F\x9A\x80\xF0\x9F\x9A\x80\xF0\x9F\x9A\x80"));
  // The literal is split after \x81 because a hex escape takes in every hex digit that follows,
  // and the next letter is an e.
  render_line(buf, 1, 2, 7, Line("e\xCC\x81" "e\xCC\x81" "x\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA漢字"));
  EXPECT_EQ(frame_text(buf), (Lines{
                                 "|a" + family + "日本|",
                                 "|\xF0\x9F\x9A\x80\xF0\x9F\x9A\x80\xF0\x9F\x9A\x80||",
                                 "|e\xCC\x81" "e\xCC\x81" "x\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA漢|",
                             }));
  // Exactly one cell per column: no row grew.
  for (int y = 0; y < 3; ++y) EXPECT_EQ(buf.at(8, y).symbol, "|") << y;
}

TEST(RenderLine, OverwritingHalfAWideCharacterBlanksTheOtherHalf) {
  Buffer buf(6, 2);
  buf.set_string(0, 0, "日本語", Style{});
  buf.set_string(0, 1, "日本語", Style{});
  render_line(buf, 1, 0, 1, Line("x"));   // the right half of 日
  render_line(buf, 2, 1, 1, Line("y"));   // the left half of 本
  EXPECT_EQ(frame_text(buf), (Lines{" x本語", "日y 語"}));
}

// The left border lands on column 1 and the right one on column 4, so columns 0 and 5, the
// orphaned halves, must turn blank. 本 lies inside the block and disappears, which shows that the
// interior is cleared and not just tinted.
TEST(Block, BackgroundOverHalfAWideCharacterBlanksTheOtherHalf) {
  Buffer buf(8, 3);
  for (int y = 0; y < 3; ++y) buf.set_string(0, y, "日本語x", Style{});
  Block block;
  block.background = Style{std::nullopt, kBack, 0};
  block.render(buf, Rect{1, 0, 4, 3});  // from the right half of 日 to the left half of 語
  EXPECT_EQ(frame_text(buf), (Lines{" ┌──┐ x", " │  │ x", " └──┘ x"}));
  clear_area(buf, Rect{0, 1, 8, 1}, Style{});
  EXPECT_EQ(frame_text(buf)[1], "");
}

// Whatever is written over what, every wide character keeps exactly one
// continuation cell and no continuation is left without its character.
TEST(RenderLine, OverlappingWritesNeverLeaveHalfACharacter) {
  const std::vector<std::string> pieces = {"a", "日", "\xF0\x9F\x9A\x80", "e\xCC\x81", "bc", "語x"};
  // A fixed seed makes each run the same, so a failing round number can be reproduced.
  std::uint32_t seed = 7;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    // The high bits are used because the low bits of such a generator repeat after short periods.
    return seed >> 16;
  };
  // Not reset between rounds: each write lands on what the earlier ones left behind.
  Buffer buf(9, 1);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    for (unsigned k = 0, n = 1 + next() % 3; k < n; ++k) text += pieces[next() % pieces.size()];
    int x = static_cast<int>(next() % 9);
    // Widths run from 0 to 5 and may reach past the buffer, as with x = 8 and width 5, so clipping
    // at the right edge is covered too.
    int width = static_cast<int>(next() % 6);
    render_line(buf, x, 0, width, Line(text));
    for (int col = 0; col < buf.width(); ++col) {
      const auto& symbol = buf.at(col, 0).symbol;
      int w = symbol.empty() ? 0 : display_width(symbol);
      // Checked in both directions: here a wide character must have its empty cell to the right,
      // below an empty cell must have a wide character to its left.
      if (w == 2) {
        ASSERT_LT(col + 1, buf.width()) << round;
        ASSERT_TRUE(buf.at(col + 1, 0).symbol.empty()) << "round " << round << " col " << col;
      }
      if (symbol.empty()) {
        ASSERT_GT(col, 0) << round;
        ASSERT_EQ(display_width(buf.at(col - 1, 0).symbol), 2) << "round " << round << " col " << col;
      }
    }
  }
}

// Each span carries sequences of its own; removing them must not eat the plain text before or
// after, so "ok" and "!" end up side by side.
TEST(RenderLine, ControlSequencesInTextNeverReachACell) {
  Buffer buf(20, 1);
  Line line;
  line.push("ok\x1b[2J\x1b[31m", Style{kRed, {}, 0}).push("\x1b]52;c;cHduZWQ=\x07!");
  render_line(buf, 0, 0, 20, line);
  EXPECT_EQ(frame_text(buf), (Lines{"ok!"}));
  for (int x = 0; x < 20; ++x)
    for (char c : buf.at(x, 0).symbol) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << x;
}

TEST(RenderLine, SpansKeepTheirColoursAndTheBackgroundShowsThrough) {
  Buffer buf(12, 1);
  buf.fill(buf.area(), Style{std::nullopt, kBack, 0});
  Line line;
  line.push("red ", Style{kRed, std::nullopt, term::kBold}).push("blue", Style{kBlue, std::nullopt, 0});
  render_line(buf, 1, 0, 10, line);
  const Legend fg = {{'r', kRed}, {'b', kBlue}};
  EXPECT_EQ(frame_colours(buf, fg), (Lines{" rrr bbbb"}));
  // Spans without a background keep the one already there.
  EXPECT_EQ(frame_colours(buf, {{'k', kBack}}, testing::Layer::Background), (Lines{"kkkkkkkkkkkk"}));
  // Column 1 is in the bold span and column 5 starts the next one, so flags must not carry over.
  EXPECT_EQ(buf.at(1, 0).style.flags, term::kBold);
  EXPECT_EQ(buf.at(5, 0).style.flags, 0);
}

// The 12-cell block leaves 10 cells inside. The title is cut to 7 characters plus three dots,
// while the text in the inner area is cut without any.
TEST(Block, BorderTitleAndInnerArea) {
  Buffer buf(14, 4);
  Block block;
  block.title = Line(" Watchlist and more ");
  block.render(buf, Rect{1, 0, 12, 4});
  Rect inner = block.inner(Rect{1, 0, 12, 4});
  render_line(buf, inner.x, inner.y, inner.width, Line("0123456789abcdef"));
  EXPECT_EQ(frame_text(buf), (Lines{
                                 " ┌ Watchl...┐",
                                 " │0123456789│",
                                 " │          │",
                                 " └──────────┘",
                             }));
}

// The title has 10 cells between the corners and needs 2, so 4 border cells stay on each side and
// it starts at column 5.
TEST(Block, RoundedCentredTitleAndColours) {
  Buffer buf(12, 3);
  Block block;
  block.border_type = BorderType::Rounded;
  block.border_style = Style{kRed, std::nullopt, 0};
  block.background = Style{std::nullopt, kBack, 0};
  block.title = Line("ab", Style{kBlue, std::nullopt, 0});
  block.title_alignment = Alignment::Center;
  block.render(buf, buf.area());
  EXPECT_EQ(frame_text(buf), (Lines{"╭────ab────╮", "│          │", "╰──────────╯"}));
  EXPECT_EQ(frame_colours(buf, {{'r', kRed}, {'b', kBlue}}), (Lines{"rrrrrbbrrrrr", "r          r", "rrrrrrrrrrrr"}));
  EXPECT_EQ(buf.at(5, 1).style.bg, kBack);
}

// `total` and `viewport` count lines, `offset` is the first line shown, and `height` is the length
// of the bar in cells.
struct ScrollCase {
  const char* name;
  int height, total, viewport, offset;
  std::string column;  // top to bottom, "." for a cell left untouched
};

TEST(Scrollbar, ThumbSizeAndPosition) {
  // The arrows take two cells from the track, and the thumb gets the visible share of the rest, at
  // least one cell. For height 6, 8 lines, 4 shown and offset 2, the track is 4, the thumb 4 * 4 /
  // 8 = 2, and half of the 2 free cells lies above it. Offset 93 of at most 94 already rounds to
  // the bottom.
  const std::vector<ScrollCase> cases = {
      {"everything fits", 5, 5, 5, 0, "....."},
      {"one line past the area, at the top", 10, 11, 10, 0, "▲┃┃┃┃┃┃┃ ▼"},
      {"one line past the area, at the end", 10, 11, 10, 1, "▲ ┃┃┃┃┃┃┃▼"},
      {"long transcript, middle", 5, 100, 5, 50, "▲ ┃ ▼"},
      {"long transcript, near the end", 6, 100, 6, 93, "▲   ┃▼"},
      {"offset beyond the end is clamped", 6, 100, 6, 500, "▲   ┃▼"},
      {"two rows: no arrows", 2, 10, 2, 8, " ┃"},
      {"two rows, at the top", 2, 10, 2, 0, "┃ "},
      {"half shown", 6, 8, 4, 2, "▲ ┃┃ ▼"},
  };
  for (const auto& c : cases) {
    Buffer buf(1, c.height);
    // The dots tell a cell the scrollbar never wrote from one it drew as empty track.
    for (int y = 0; y < c.height; ++y) buf.set_string(0, y, ".", Style{});
    render_scrollbar(buf, Rect{0, 0, 1, c.height}, c.total, c.viewport, c.offset, Style{kRed, std::nullopt, 0});
    std::string column;
    for (int y = 0; y < c.height; ++y) column += buf.at(0, y).symbol;
    EXPECT_EQ(column, c.column) << c.name;
  }
}

TEST(Scrollbar, ThumbInItsColourNextToText) {
  Buffer buf(4, 4);
  // The final argument skips the first line, so bbb is on top and the last row has no text.
  render_lines(buf, Rect{0, 0, 3, 4}, std::vector<Line>{Line("aaa"), Line("bbb"), Line("ccc"), Line("ddd")}, 1);
  // Offset 4 is the end of 8 lines with 4 shown, so the one-cell thumb sits just above the lower
  // arrow. The first style colours the thumb, the second the arrows.
  render_scrollbar(buf, Rect{3, 0, 1, 4}, 8, 4, 4, Style{kRed, std::nullopt, 0}, Style{kBlue, std::nullopt, 0});
  EXPECT_EQ(frame_text(buf), (Lines{"bbb▲", "ccc", "ddd┃", "   ▼"}));
  EXPECT_EQ(frame_colours(buf, {{'r', kRed}, {'b', kBlue}}), (Lines{"...b", "...", "...r", "   b"}));
}

}  // namespace
}  // namespace zarno::widgets
