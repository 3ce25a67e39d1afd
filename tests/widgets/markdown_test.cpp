/*
 * Checks how markdown becomes styled terminal lines. Most tests send a document through
 * render_frame, which lays it out for a width and paints it into a buffer, then compare the buffer
 * as plain text and as a map of colour letters. The text pins down wrapping, spacing, bullets and
 * tables; the map pins down which theme role paints which cell. The width test looks at the
 * rendered lines directly. Rows are addressed by number, so a change to a sample document shifts
 * the indices in the tests that use it.
 */
#include "widgets/markdown.hpp"

#include <gtest/gtest.h>

#include "frame.hpp"
#include "widgets/render.hpp"
#include "widgets/theme.hpp"

namespace zarno::widgets {
namespace {

using testing::frame_colours;
using testing::frame_text;
using testing::Layer;
using testing::Legend;
using Lines = std::vector<std::string>;

// Theme used wherever a test does not choose one; frames and legends must agree on it, or theme
// colours come out as '?'.
constexpr int kTheme = 3;

// The buffer is made exactly as high as the number of lines, so nothing is cut off at the bottom
// and a row number is also a line number. The lines must therefore be rendered before the buffer
// exists.
Buffer render_frame(std::string_view markdown, int width, int theme = kTheme) {
  auto lines = render_markdown(markdown, width, markdown_styles(theme));
  Buffer buf(width, static_cast<int>(lines.size()));
  render_lines(buf, buf.area(), lines);
  return buf;
}

// Letters for the colours of one theme. frame_colours lets the last matching entry win, so if two
// entries had the same colour the later letter would show.
Legend legend(int theme) {
  return {{'a', theme_color(Role::Accent, theme)},  {'L', theme_color(Role::AccentLight, theme)},
          {'d', theme_color(Role::AccentDim, theme)}, {'w', theme_color(Role::Warn, theme)},
          {'B', colors::kDimmed},                      {'c', colors::kBright},
          {'m', colors::kMuted}};
}

// Sample shared by several tests. The table has one left, one right and one centred column, and
// the code block holds a tab, which the expected frame shows as four spaces after the one-cell
// margin.
constexpr std::string_view kAnswer =
    "# Market summary\n"
    "\n"
    "BTC is **up 2%** and `ETH` is *flat*.\n"
    "\n"
    "- spot\n"
    "  - BTC\n"
    "  - ETH\n"
    "- perps\n"
    "\n"
    "| Pair | Price | Change |\n"
    "|:-----|------:|:------:|\n"
    "| BTC/USDT | 97,000 | +2% |\n"
    "| ETH/USDT | 3,400 | 0% |\n"
    "\n"
    "```python\n"
    "def f(x):\n"
    "\treturn x * 2  # doubled\n"
    "```\n";

// In the centred column +2% has three spare cells out of six, and the odd one goes to the right;
// 0% has four and splits them evenly.
TEST(Markdown, HeadingListTableAndCodeBlockFrame) {
  Buffer buf = render_frame(kAnswer, 36);
  EXPECT_EQ(frame_text(buf), (Lines{
                                 "Market summary",
                                 "",
                                 "BTC is up 2% and ETH is flat.",
                                 "",
                                 "• spot",
                                 "  ◦ BTC",
                                 "  ◦ ETH",
                                 "• perps",
                                 "",
                                 "┌──────────┬────────┬────────┐",
                                 "│ Pair     │  Price │ Change │",
                                 "├──────────┼────────┼────────┤",
                                 "│ BTC/USDT │ 97,000 │  +2%   │",
                                 "│ ETH/USDT │  3,400 │   0%   │",
                                 "└──────────┴────────┴────────┘",
                                 "",
                                 " def f(x):",
                                 "     return x * 2  # doubled",
                             }));
  // Heading and bullets in the accent colour, strong and emphasis in accent
  // light, inline code in the warn colour, table borders dimmed, code in the
  // bright text colour; body text keeps no colour of its own.
  EXPECT_EQ(frame_colours(buf, legend(kTheme)), (Lines{
                                                    "aaaaaa aaaaaaa",
                                                    "",
                                                    "... .. LL LL ... www .. LLLL.",
                                                    "",
                                                    "a ....",
                                                    "  a ...",
                                                    "  a ...",
                                                    "a .....",
                                                    "",
                                                    "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBB",
                                                    "B ....     B  ..... B ...... B",
                                                    "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBB",
                                                    "B ........ B ...... B  ...   B",
                                                    "B ........ B  ..... B   ..   B",
                                                    "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBB",
                                                    "",
                                                    " ccc ccccc",
                                                    "     cccccc c c c  c ccccccc",
                                                }));
  // Code is highlighted across the whole width; inline code only under its text.
  const Legend raised = {{'g', colors::kRaised}};
  // The background map does not turn blank cells into spaces, so the highlight can be followed
  // past the end of the text.
  auto bg = frame_colours(buf, raised, Layer::Background);
  EXPECT_EQ(bg[16], std::string(36, 'g'));
  EXPECT_EQ(bg[17], std::string(36, 'g'));
  // "BTC is up 2% and " takes 17 cells, then come the three of ETH and 16 up to the width of 36.
  EXPECT_EQ(bg[2], std::string(17, '.') + "ggg" + std::string(16, '.'));
  EXPECT_TRUE(buf.at(0, 0).style.flags & term::kBold);
  // Column 2 is the first letter of the first table column, after the border and one cell of
  // padding.
  EXPECT_TRUE(buf.at(2, 10).style.flags & term::kBold);   // header cell
  EXPECT_FALSE(buf.at(2, 12).style.flags & term::kBold);  // body cell
}

TEST(Markdown, ThemeDecidesTheColours) {
  // The same answer under another theme uses that theme's roles.
  for (int theme : {0, 1, 5}) {
    // Frame and legend get the same theme, so the expected letters stay equal while the colours
    // behind them change; a colour kept from another theme would not match its letter.
    Buffer buf = render_frame(kAnswer, 36, theme);
    auto fg = frame_colours(buf, legend(theme));
    EXPECT_EQ(fg[0], "aaaaaa aaaaaaa") << theme;
    EXPECT_EQ(fg[2], "... .. LL LL ... www .. LLLL.") << theme;
  }
}

// A single line feed inside a paragraph becomes a space and the text is wrapped anew, while two
// trailing spaces force a break. Items separated by blank lines keep the blank row between them, a
// numbered list keeps its start and its delimiter, and the task marker and raw tags appear as
// typed.
TEST(Markdown, BreaksQuotesListsTablesAndLinks) {
  constexpr std::string_view doc =
      "Intro line one\n"
      "second line  \n"
      "after hard break\n"
      "\n"
      "- loose one\n"
      "\n"
      "- loose two\n"
      "\n"
      "> - quoted item\n"
      ">\n"
      "> para in quote\n"
      "\n"
      "3) three\n"
      "4) four\n"
      "   1. nested\n"
      "- [x] done\n"
      "\n"
      "| Very long header text | B |\n"
      "|---|---|\n"
      "| some extremely long cell content here | 日本語 |\n"
      "\n"
      "See [docs](https://x.io/a) and https://x.io/b &amp; <b>raw</b>\n"
      "\n"
      "---\n";
  // At 24 cells the table has to shrink. The second column needs 6 cells for 日本語, and with borders
  // and padding that leaves 11 for the first, so its text is cut to 8 characters and three dots.
  Buffer buf = render_frame(doc, 24);
  EXPECT_EQ(frame_text(buf), (Lines{
                                 "Intro line one second",
                                 "line",
                                 "after hard break",
                                 "",
                                 "• loose one",
                                 "",
                                 "• loose two",
                                 "",
                                 "| • quoted item",
                                 "|",
                                 "| para in quote",
                                 "",
                                 "3) three",
                                 "4) four",
                                 "   1. nested",
                                 "",
                                 "• [x] done",
                                 "",
                                 "┌─────────────┬────────┐",
                                 "│ Very lon... │ B      │",
                                 "├─────────────┼────────┤",
                                 "│ some ext... │ 日本語 │",
                                 "└─────────────┴────────┘",
                                 "",
                                 "See docs",
                                 "(https://x.io/a) and",
                                 "https://x.io/b &",
                                 "<b>raw</b>",
                                 "",
                                 "------------------------",
                             }));
  // The rows checked below are the ones where colour tells parts apart that the text alone does
  // not.
  auto fg = frame_colours(buf, legend(kTheme));
  EXPECT_EQ(fg[8], "d a ...... ....");   // quote mark accent dim, bullet accent
  EXPECT_EQ(fg[24], "... LLLL");         // link text in accent light
  EXPECT_EQ(fg[25], "mmmmmmmmmmmmmmmm ..."); // its address muted
  EXPECT_EQ(fg[29], std::string(24, 'd'));   // rule
}

// Adds the hard cases to the sample: an unbreakable word, wide characters without spaces, nested
// lists, a table of six columns and a code line of 120 characters, longer than any width tried.
TEST(Markdown, NoLineIsWiderThanTheWidth) {
  const std::string doc = std::string(kAnswer) +
                          "\n> a quote with averyveryverylongwordthatcannotbreak and 漢字漢字漢字漢字漢字\n"
                          "\n1. one\n   - deep\n     - deeper with several words to wrap\n"
                          "\n| a | b | c | d | e | f |\n|---|---|---|---|---|---|\n| 1 | 2 | 3 | 4 | 5 | 6 |\n"
                          "\n```\n" + std::string(120, 'x') + "\n```\n";
  for (int width = 1; width <= 60; ++width) {
    // Measures the lines before they reach a buffer, since drawing clips to the width and would
    // hide a line that is too long. Width 1 is included, where a two-cell character cannot fit at
    // all.
    for (const auto& line : render_markdown(doc, width, markdown_styles(kTheme)))
      EXPECT_LE(line.width(), width) << '"' << line.plain() << "\" @" << width;
  }
}

// Escape sequences are put into a heading, strong text, table cells and a code block, since each
// of these takes its own way to the screen.
TEST(Markdown, ControlCharactersNeverReachTheScreen) {
  const std::string doc =
      "Title \x1b[2J\x1b[H**bold\x1b]0;pwned\x07**\n\n"
      "| a\x1b[31m | b |\n|---|---|\n| c\x07 | d\xc2\x9b |\n\n"
      "```\nline\x1b[1;31m one\r\n\x1b]52;c;eA==\x07two\n```\n";
  Buffer buf = render_frame(doc, 30);
  // The cast matters: where char is signed, the bytes of the box-drawing characters are negative
  // and would fail the comparison with 0x20. Continuation cells have an empty symbol and add no
  // bytes.
  for (int y = 0; y < buf.height(); ++y)
    for (int x = 0; x < buf.width(); ++x)
      for (char c : buf.at(x, y).symbol)
        EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) << x << "," << y;
  auto text = frame_text(buf);
  EXPECT_EQ(text[0], "Title bold");
  EXPECT_EQ(text[3], "│ a │ b │");
  EXPECT_EQ(text[8], " line one");
  // The whole sequence goes, including its text up to the closing \x07, not just the escape
  // character.
  EXPECT_EQ(text[9], " two");
}

TEST(Markdown, LongCodeLinesBreakInsideTheHighlight) {
  Buffer buf = render_frame("```\nabcdefghijklmnop\n```\n", 10);
  // Of the 10 cells, one on each side is margin, so 16 letters make two rows of 8. The right
  // margin is trimmed from the text and only shows in the background map.
  EXPECT_EQ(frame_text(buf), (Lines{" abcdefgh", " ijklmnop"}));
  auto bg = frame_colours(buf, {{'g', colors::kRaised}}, Layer::Background);
  EXPECT_EQ(bg, (Lines{"gggggggggg", "gggggggggg"}));
}

}  // namespace
}  // namespace zarno::widgets
