/*
 * Checks that outside text is cleaned of terminal controls, measured in screen cells, and cut or
 * wrapped to a width. Most tests run a table of literal inputs and expected outputs through one
 * function, while two others check a rule over pseudo-random bytes or a range of widths. Cleaning
 * comes first: Span and Line sanitise what they are given, so styled text is already free of
 * control bytes when it is wrapped or cut. Cutting, padding and wrapping count display width
 * rather than bytes, and treat a grapheme cluster as indivisible.
 */
#include "widgets/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zarno::widgets {
namespace {

struct SanitizeCase {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(Sanitize, RemovesEveryControlCharacterAndEscapeSequence) {
  // Literals such as "\x1b" "7saved" are split because a hex escape takes as many hex digits as
  // follow it; joined, the 7 would become part of the escape. Sequences vanish together with their
  // parameters or payload, a tab turns into one space, and an invalid byte becomes U+FFFD (EF BF
  // BD).
  const std::vector<SanitizeCase> cases = {
      {"plain text", "BTC/USDT 97,000", "BTC/USDT 97,000"},
      {"colour sequence", "a\x1b[31;1mred\x1b[0m", "ared"},
      {"cursor movement", "x\x1b[2J\x1b[10;5Hy", "xy"},
      {"private mode", "\x1b[?1049hz", "z"},
      {"window title (OSC, BEL)", "\x1b]0;pwned\x07ok", "ok"},
      {"hyperlink (OSC, ST)", "\x1b]8;;http://e.x\x1b\\link\x1b]8;;\x1b\\", "link"},
      {"device control string", "\x1bPq#0;2\x1b\\after", "after"},
      {"two-character escape", "\x1b" "7saved\x1b" "8", "saved"},
      {"escape at the very end", "end\x1b", "end"},
      {"C0 controls", "a\rb\nc\bd\x07", "abcd"},
      {"tab becomes a space", "col\tval", "col val"},
      {"DEL", "del\x7f!", "del!"},
      {"C1 CSI with its parameters", "c1\xc2\x9b" "2Jx", "c1x"},
      {"C1 next-line", "\xc2\x85nel", "nel"},
      {"C1 OSC up to ST", "\xc2\x9d" "0;t\xc2\x9cok", "ok"},
      {"invalid byte", "bad\xff", "bad\xEF\xBF\xBD"},
      {"wide text around a sequence", "日本\x1b[2J語", "日本語"},
      {"combining marks kept", "e\xCC\x81", "e\xCC\x81"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize(c.input), c.expected) << c.name;
}

TEST(Span, TextIsSanitisedOnTheWayIn) {
  Span span("tool said \x1b[2J\x1b[Hhello\r\n", Style{});
  EXPECT_EQ(span.text(), "tool said hello");
  Line line("a\x1b]0;x\x07", Style{});
  // A C1 control in UTF-8 is two bytes, C2 9B for CSI. A bare 9B is no character at all, so it
  // does not open a sequence and the "1m" behind it survives as text.
  line.push("\x9b" "1mb");  // invalid UTF-8 lead byte: replaced, not passed on
  EXPECT_EQ(line.plain(), "a\xEF\xBF\xBD" "1mb");
  // A sequence split across two appends cannot be put back together.
  Span split("a\x1b", Style{});
  // The lone escape was dropped when the span was built, so the appended piece is judged by itself
  // and is ordinary text.
  split.append("[31mb");
  EXPECT_EQ(split.text(), "a[31mb");
}

// No output of sanitize holds a C0 or C1 control or DEL, whatever the input.
TEST(Sanitize, ArbitraryBytesNeverLeaveAControlCharacter) {
  // The fixed seed makes each run produce the same inputs, so a round number in a failure can be
  // reproduced.
  std::uint32_t seed = 12345;
  auto next = [&] {
    // Unsigned arithmetic wraps modulo 2^32 by definition. The top byte is returned because the
    // low bits of such a generator repeat after short periods.
    seed = seed * 1664525u + 1013904223u;
    return static_cast<unsigned char>(seed >> 24);
  };
  // Half of the bytes are drawn from this set, on average, so that openers, parameters and
  // terminators meet often enough to form whole and broken sequences; uniform bytes would seldom
  // do so.
  const std::string alphabet = "\x1b[];0123456789mHJ\x07\\\x9b\xc2\x9d\x9c\x85PXa\t\r\n\x7f\xe6\x97\xa5";
  for (int round = 0; round < 2000; ++round) {
    std::string input;
    int len = 1 + next() % 40;
    for (int k = 0; k < len; ++k) input += (next() & 1) ? alphabet[next() % alphabet.size()] : static_cast<char>(next());
    std::string out = sanitize(input);
    for (std::size_t k = 0; k < out.size(); ++k) {
      auto b = static_cast<unsigned char>(out[k]);
      ASSERT_TRUE(b >= 0x20 && b != 0x7f) << round;
      // C1 controls U+0080 to U+009F are encoded as C2 80 to C2 9F. C2 A0 and above are printable,
      // hence the upper bound.
      if (b == 0xc2 && k + 1 < out.size()) {
        auto n = static_cast<unsigned char>(out[k + 1]);
        ASSERT_FALSE(n >= 0x80 && n < 0xa0) << "C1 left in round " << round;
      }
    }
  }
}

struct WidthCase {
  const char* text;
  int width;
};

TEST(DisplayWidth, CountsGraphemeClusters) {
  // Width belongs to the cluster, not to its code points: the family joins three emoji and still
  // takes 2 cells. Regional indicators pair up from the left, so "xy", two flags and "z" give 2 +
  // 2 + 2 + 1 = 7.
  const std::vector<WidthCase> cases = {
      {"abc", 3},
      {"日本", 4},
      {"e\xCC\x81", 1},                                 // e + combining acute
      {"\xF0\x9F\x91\x8D", 2},                          // thumbs up
      {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 2},          // thumbs up, skin tone
      {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 2},  // family (ZWJ)
      {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 2},          // flag DE
      {"\xE2\x9D\xA4\xEF\xB8\x8F", 2},                  // heart + emoji presentation
      {"a\xE2\x80\x8B" "b", 2},                         // zero-width space
      {"xae\xCC\x81" "b", 4},                            // ASCII around a combining mark
      {"xy\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xF0\x9F\x87\xA9\xF0\x9F\x87\xAAz", 7},  // two flags
  };
  for (const auto& c : cases) EXPECT_EQ(display_width(c.text), c.width) << c.text;
}

TEST(Graphemes, ClustersKeepMarksAndJoinersWithTheirBase) {
  const std::string text = "ae\xCC\x81" "b\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD" "c";
  std::vector<std::string> parts;
  std::vector<int> widths;
  for (const auto& g : graphemes(text)) {
    parts.emplace_back(g.text);
    widths.push_back(g.width);
  }
  EXPECT_EQ(parts, (std::vector<std::string>{"a", "e\xCC\x81", "b", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "c"}));
  EXPECT_EQ(widths, (std::vector<int>{1, 1, 1, 2, 1}));
}

// One input with the results of three functions: a plain cut, a cut filled with spaces up to the
// width, and a cut that marks lost text with dots.
struct CutCase {
  std::string text;
  int width;
  std::string cut;
  std::string padded;
  std::string ellipsis;
};

TEST(Cutting, ByDisplayWidthNeverSplitsACluster) {
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  const std::string acute = "e\xCC\x81";
  // Dots use up part of the width: "hello world" at 8 keeps 5 cells and adds 3. With "日本語" at 4
  // just one cell is left for text, too narrow for a wide character, so the dots stand alone.
  // Below 3 cells the dots themselves are shortened, and text that fits gets none.
  const std::vector<CutCase> cases = {
      {"hello", 5, "hello", "hello", "hello"},
      {"hello", 8, "hello", "hello   ", "hello"},
      {"hello world", 8, "hello wo", "hello wo", "hello..."},
      // A wide character that would straddle the limit is left out whole.
      {"日本語", 5, "日本", "日本 ", "日..."},
      {"日本語", 4, "日本", "日本", "..."},
      {"ab日", 3, "ab", "ab ", "..."},
      // Combining marks stay with their base character.
      {acute + acute + acute, 2, acute + acute, acute + acute, ".."},
      {acute + "xyzw", 4, acute + "xyz", acute + "xyz", "e\xCC\x81..."},
      // A ZWJ sequence is one cluster of two cells.
      {family + "abc", 3, family + "a", family + "a", "..."},
      {family + "abcdef", 6, family + "abcd", family + "abcd", family + "a..."},
      {"x", 0, "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cut_to_width(c.text, c.width), c.cut) << c.text << " @" << c.width;
    EXPECT_EQ(pad_to_width(c.text, c.width), c.padded) << c.text << " @" << c.width;
    EXPECT_EQ(cut_with_ellipsis(c.text, c.width), c.ellipsis) << c.text << " @" << c.width;
    EXPECT_LE(display_width(cut_with_ellipsis(c.text, c.width)), c.width) << c.text;
  }
}

struct WrapCase {
  std::string text;
  int width;
  std::vector<std::string> lines;
};

TEST(Wrapping, KeepsWordsTogetherAndBreaksLongOnes) {
  // Spaces at a break are dropped, but leading and inner ones stay while they fit. A word longer
  // than the width starts on its own line and is split there: "go abcdefghij" at 4 does not fill
  // up the line of "go". Empty text still gives one empty line.
  const std::vector<WrapCase> cases = {
      {"the quick brown fox", 9, {"the quick", "brown fox"}},
      {"the quick brown fox", 10, {"the quick", "brown fox"}},
      {"a  b", 10, {"a  b"}},
      {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
      {"go abcdefghij", 4, {"go", "abcd", "efgh", "ij"}},
      {"日本語です", 5, {"日本", "語で", "す"}},
      {"ab 日本", 3, {"ab", "日", "本"}},
      {"  indented text", 10, {"  indented", "text"}},
      {"trailing   ", 8, {"trailing"}},
      {"", 5, {""}},
      {"one\ntwo three", 5, {"one", "two", "three"}},
  };
  for (const auto& c : cases) EXPECT_EQ(wrap_text(c.text, c.width), c.lines) << c.text << " @" << c.width;
}

TEST(Wrapping, NeverExceedsTheWidth) {
  const std::vector<std::string> texts = {
      "The market opened 日本語 higher; \xF0\x9F\x9A\x80 \xF0\x9F\x9A\x80\xF0\x9F\x9A\x80 to the moon",
      "supercalifragilisticexpialidocious e\xCC\x81\xCC\x81 mixed 漢字漢字漢字漢字",
      "   a b c d e f g h i j k l m n o p q r s t u v w x y z",
  };
  // Widths start at 2 because a wide character cannot fit in a single cell.
  for (const auto& t : texts)
    for (int w = 2; w <= 14; ++w)
      for (const auto& line : wrap_text(t, w)) EXPECT_LE(display_width(line), w) << '"' << line << "\" @" << w;
}

TEST(Wrapping, StylesFollowTheirText) {
  const Style bold{term::Rgb{1, 2, 3}, std::nullopt, term::kBold};
  Line line;
  line.push("bold", bold).push(" plain text");
  auto lines = wrap_line(line, 6);
  // "bold plain" needs 10 cells and "plain text" does too, so at width 6 each word gets a line.
  // The space that opens the second span is lost at the break and leaves no extra span behind
  // "bold". The size checks are ASSERTs because the indexing below depends on them.
  ASSERT_EQ(lines.size(), 3u);
  ASSERT_EQ(lines[0].spans.size(), 1u);
  EXPECT_EQ(lines[0].spans[0].text(), "bold");
  EXPECT_EQ(lines[0].spans[0].style, bold);
  EXPECT_EQ(lines[1].plain(), "plain");
  EXPECT_EQ(lines[1].spans[0].style, Style{});
  EXPECT_EQ(lines[2].plain(), "text");
}

TEST(CutLine, EndsWithDotsInTheStyleOfTheCutSpan) {
  const Style a{term::Rgb{1, 1, 1}, std::nullopt, 0};
  const Style b{term::Rgb{2, 2, 2}, std::nullopt, 0};
  Line line;
  line.push("abc", a).push("defgh", b);
  // Of 6 cells the dots take 3, leaving "abc", which is the whole first span. The first character
  // lost is "d", so the dots take the style of the second span. At 8 the line fits exactly and
  // stays unmarked.
  auto cut = cut_line(line, 6, true);
  EXPECT_EQ(cut.plain(), "abc...");
  EXPECT_EQ(cut.spans.back().style, b);
  EXPECT_EQ(cut_line(line, 8, true).plain(), "abcdefgh");
  EXPECT_EQ(cut_line(line, 5).plain(), "abcde");
}

}  // namespace
}  // namespace zarno::widgets
