// The transcript layout on its own: counts, completion lines, tool runs and
// their click targets, streaming answers.
#include "tui/view/transcript.hpp"

#include "view_fixture.hpp"
#include "widgets/theme.hpp"

namespace zarno::tui::view::testing {
namespace {

using widgets::Role;
using widgets::theme_color;

TEST(FormatCount, PlainThousandsAndMillions) {
  struct Case {
    std::uint64_t n;
    const char* shown;
  };
  // Below 1000 the number is shown whole; from there it is divided by a thousand, and from 1000000
  // by a million, with one decimal. So 12345 becomes 12.3k, and a round 1000 keeps its ".0".
  for (const auto& c : std::vector<Case>{{0, "0"},
                                         {320, "320"},
                                         {999, "999"},
                                         {1000, "1.0k"},
                                         {1500, "1.5k"},
                                         {12345, "12.3k"},
                                         {1000000, "1.0m"},
                                         {2500000, "2.5m"}})
    EXPECT_EQ(format_count(c.n), c.shown) << c.n;
}

TEST(UsageText, BothCountsElseFirstKnownNumberWithTokens) {
  struct Case {
    TokenUsage usage;
    const char* shown;
  };
  // The first two numbers win as a pair even when the third is known. If one of them is missing,
  // the third is taken first, then whichever of the two exists: 42 with a third of 7 gives "7
  // tokens". A lone 0 counts as nothing to show.
  for (const auto& c : std::vector<Case>{{usage(1500, 320), "1.5k/320"},
                                         {usage(1500, 320, 9999), "1.5k/320"},
                                         {usage(std::nullopt, std::nullopt, 2500000), "2.5m tokens"},
                                         {usage(42, std::nullopt, 7), "7 tokens"},
                                         {usage(42, std::nullopt), "42 tokens"},
                                         {usage(std::nullopt, 17), "17 tokens"},
                                         {usage(std::nullopt, std::nullopt, 0), ""},
                                         {usage(std::nullopt, std::nullopt), ""}})
    EXPECT_EQ(usage_text(c.usage), c.shown);
}

TEST(CompletionLine, MetaOrCompletedThenCountsAfterTheSeparator) {
  const int theme = 3;
  auto line = completion_line(answer("x", "claude - 4s", usage(1500, 320)), theme);
  EXPECT_EQ(line.plain(), " claude - 4s  |  1.5k/320");
  // The text, the separator and the counts share the second span, so they have one style; the
  // first span has a colour of its own.
  ASSERT_EQ(line.spans.size(), 2u);
  EXPECT_EQ(line.spans[0].style.fg, theme_color(Role::Ok, theme));
  EXPECT_EQ(line.spans[1].style.fg, widgets::colors::kMuted);
  EXPECT_TRUE(line.spans[1].style.flags & term::kItalic);

  // Without a meta text the line falls back to "completed", with or without counts.
  EXPECT_EQ(completion_line(answer("x"), theme).plain(), " completed");
  EXPECT_EQ(completion_line(answer("x", std::nullopt, usage(std::nullopt, std::nullopt, 2500000)), theme).plain(),
            " completed  |  2.5m tokens");
  // A usage whose only number is 0 adds nothing.
  EXPECT_EQ(completion_line(answer("x", "stopped", usage(std::nullopt, std::nullopt, 0)), theme).plain(), " stopped");
}

TEST(CompletionLine, AFailedTurnSaysFailedInTheErrorColour) {
  for (int theme = 0; theme < widgets::kThemeCount; ++theme) {
    // Adds the theme number to a failure message, which otherwise would not tell which round of
    // the loop failed.
    SCOPED_TRACE(theme);
    auto failed = completion_line(answer("Error: boom", "failed"), theme);
    EXPECT_EQ(failed.plain(), " failed");
    // Must stop the test here, since the next lines index both spans. A failed turn colours both
    // of them, whereas a normal end colours only the first and leaves the text muted.
    ASSERT_EQ(failed.spans.size(), 2u);
    EXPECT_EQ(failed.spans[0].style.fg, theme_color(Role::Error, theme));
    EXPECT_EQ(failed.spans[1].style.fg, theme_color(Role::Error, theme));
    EXPECT_TRUE(failed.spans[1].style.flags & term::kItalic);
    // The other ends stay muted.
    for (const char* meta : {"stopped", "m - 3s"})
      EXPECT_EQ(completion_line(answer("x", meta), theme).spans[1].style.fg, widgets::colors::kMuted) << meta;
    EXPECT_EQ(completion_line(answer("x"), theme).spans[1].style.fg, widgets::colors::kMuted);
  }
}

// The text of the lines without trailing blanks, so that expected values need no padding. For a
// blank line the search finds nothing, and npos + 1 wraps to 0, which erases the whole string and
// leaves "".
std::vector<std::string> plain(const RenderedTranscript& r) {
  std::vector<std::string> out;
  for (const auto& l : r.lines) {
    std::string s = l.plain();
    s.erase(s.find_last_not_of(' ') + 1);
    out.push_back(s);
  }
  return out;
}

TEST(RenderTranscript, ThinkingShowsOnlyTheSpinnerLine) {
  // The arguments after the messages are the width, the theme and the spinner frame. Frame 13
  // shows glyph 13 - 10 = 3, counted from 0. The placeholder text itself is not shown.
  auto r = render_transcript({streaming("Thinking...")}, 40, 0, 13);
  EXPECT_EQ(plain(r), (std::vector<std::string>{"  ⠸"}));
  ASSERT_EQ(r.lines[0].spans.size(), 1u);
  EXPECT_EQ(r.lines[0].spans[0].style.fg, theme_color(Role::Warn, 0));
  EXPECT_TRUE(r.lines[0].spans[0].style.flags & term::kItalic);
  // Blank text too; the glyph cycles through ten frames.
  EXPECT_EQ(plain(render_transcript({streaming("  \n ")}, 40, 0, 20)), (std::vector<std::string>{"  ⠋"}));
}

TEST(RenderTranscript, StreamingTextIsPlainAndWrappedAtWidthLessFour) {
  // Markdown marks stay as typed while the answer streams.
  auto r = render_transcript({streaming("**bold** and a rather long streaming line")}, 24, 0, 0);
  EXPECT_EQ(plain(r), (std::vector<std::string>{"  **bold** and a", "  rather long", "  streaming line", "  ⠋"}));
  // Span 0 is the indent, so the text's style is on span 1.
  EXPECT_EQ(r.lines[0].spans[1].style.fg, widgets::colors::kBright);
  EXPECT_EQ(r.plain_lines(1, 2), std::vector<std::string>{"  rather long"});
}

TEST(RenderTranscript, ToolRunCountsDistinctNamesAndMarksClickTargets) {
  // The three tool messages in a row form one run, at indices 1 to 3. It counts as 2 tools because
  // the call and the result of get_ticker share a name.
  std::vector<ChatMessage> messages = {user("go"), tool("get_ticker", true, "{}"), tool("get_ticker", false, "ok"),
                                       tool("get_chart", true, "{}"), answer("done")};
  auto collapsed = render_transcript(messages, 40, 0, 0);
  EXPECT_EQ(plain(collapsed)[3], "  [+] View (2 tools)");
  EXPECT_EQ(plain(collapsed)[4], "");
  EXPECT_EQ(plain(collapsed)[5], "  done");
  // The first number is the message, the next two are the first and last line, and the two after
  // that the first and last message of the run. The last flag is true for the header of the whole
  // run and false for a single tool in it.
  EXPECT_EQ(collapsed.click_targets, (std::vector<ClickTarget>{{1, 3, 3, 1, 3, true, true}}));

  // Opening the run lists its tools but not their details. Those need details_expanded, which is
  // set for get_ticker only, so get_chart stays at [+].
  for (std::size_t i = 1; i <= 3; ++i) messages[i].group_expanded = true;
  messages[2].details_expanded = true;  // any entry of a sub-run opens it
  auto expanded = render_transcript(messages, 40, 0, 0);
  auto shown = plain(expanded);
  EXPECT_EQ(std::vector<std::string>(shown.begin() + 3, shown.begin() + 10),
            (std::vector<std::string>{"  [-] View (2 tools)", "    [-] get_ticker", "      [CALL]", "         {}",
                                      "      [RESULT]", "         ok", "    [+] get_chart"}));
  EXPECT_EQ(expanded.click_targets, (std::vector<ClickTarget>{{1, 3, 3, 1, 3, true, true},
                                                              {1, 4, 8, 1, 3, true, false},
                                                              {3, 9, 9, 1, 3, true, false}}));
  // The badge colours: a call in the accent colour, a result in the ok colour.
  EXPECT_EQ(expanded.lines[5].spans[2].style.fg, theme_color(Role::Accent, 0));
  EXPECT_EQ(expanded.lines[7].spans[2].style.fg, theme_color(Role::Ok, 0));

  // A run of one uses the singular, and without a message before it there is no empty line on top.
  auto one = render_transcript({tool("get_ticker", true, "{}")}, 40, 0, 0);
  EXPECT_EQ(plain(one), (std::vector<std::string>{"  [+] View (1 tool)"}));
}

TEST(RenderTranscript, ToolDetailsWrapAtWidthLessEight) {
  // Width 18 leaves 10 columns: "aaaa bbbb" takes 9, and a third word would need 14. Both flags
  // are set because the details appear only inside an opened run.
  auto m = tool("web_fetch", false, "aaaa bbbb cccc dddd eeee");
  m.group_expanded = true;
  m.details_expanded = true;
  auto r = render_transcript({m}, 18, 0, 0);
  EXPECT_EQ(plain(r), (std::vector<std::string>{"  [-] View (1 tool)", "    [-] web_fetch", "      [RESULT]",
                                                "         aaaa bbbb", "         cccc dddd", "         eeee"}));
}

TEST(RenderTranscript, SeparatesEntriesByOneEmptyLineAndIsPure) {
  std::vector<ChatMessage> messages = {user("a"), answer("b"), user("c")};
  auto r = render_transcript(messages, 30, 1, 0);
  // The empty line stands between messages and not after the last one. The completion line belongs
  // to the answer above it, so nothing separates those two.
  EXPECT_EQ(plain(r), (std::vector<std::string>{"│ 10:00:00", "│ a", "", "  b", " completed", "", "│ 10:00:00",
                                                "│ c"}));
  // A second rendering of the same input must give the same lines, which would fail if the first
  // one had left any state behind.
  auto again = render_transcript(messages, 30, 1, 0);
  EXPECT_EQ(again.plain_lines(), r.plain_lines());
  // Without a range plain_lines covers the whole transcript, and it drops trailing blanks just as
  // the helper above does.
  EXPECT_EQ(r.plain_lines(), plain(r));
}

}  // namespace
}  // namespace zarno::tui::view::testing
