// Glob patterns from a model: the matching rules on the cases that used to
// backtrack, and the refusal of patterns whose brace groups grow too far.
#include <gtest/gtest.h>

#include "agent/memory/file_memory.hpp"
#include "agent/memory/glob.hpp"

namespace zarno::agent {
namespace {

std::string repeat(std::string_view unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(Glob, StarsClassesAndGlobstarsAcrossTheirEdges) {
  struct Case {
    std::string pattern, path;
    bool match;
  };
  const std::vector<Case> cases = {
      // Many stars against a name that almost matches: a backtracking matcher
      // tries every split of the name (minutes for this one).
      {repeat("*a", 10) + "*b", std::string(44, 'a'), false},
      {repeat("*a", 10) + "*b", std::string(44, 'a') + "b", true},
      {repeat("**a", 10) + "**b", repeat("a/", 22), false},
      {"*a*b*c", "xaxbxc", true},
      {"*a*b*c", "xaxcxb", false},
      {"a*", "a/b", false},          // "*" stays in its segment
      {"a**", "a/b/c", true},        // "**" does not
      {"**/x", "x", true},           // "**/" may be nothing
      {"a/**/x", "a/x", true},
      {"a/**/x", "ax", false},
      {"**", "", true},
      {"*", "", true},
      {"?", "", false},
      {"[]]", "]", true},            // a first "]" is a member
      {"[!]]", "a", true},
      {"[a-]", "-", true},           // "-" before "]" is a member
      {"[a-c", "[a-c", true},        // an unclosed class is literal
      {"[!/]", "/", false},          // no class matches the separator
      {"*.{md,{txt,csv}}", "n.csv", true},
      {"{a,b", "{a,b", true},        // an unclosed group is literal
      {"x{}y", "xy", true},
      {"{,a}b", "b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.path), c.match) << c.pattern << " ~ " << c.path;
}

TEST(Glob, BraceGroupsBeyondTheCapAreRefusedWithAMessage) {
  const std::string within = repeat("{a,b}", 6);  // 64 alternatives
  const std::string beyond = repeat("{a,b}", 7);  // 128
  auto ok = GlobMatcher::compile(within);
  ASSERT_TRUE(std::holds_alternative<GlobMatcher>(ok));
  EXPECT_TRUE(std::get<GlobMatcher>(ok).matches("abbaba"));
  EXPECT_FALSE(std::get<GlobMatcher>(ok).matches("abbabc"));

  for (const std::string& pattern : {beyond, repeat("{a,b}", 22), "{" + repeat("x,", 64) + "y}"}) {
    auto refused = GlobMatcher::compile(pattern);
    ASSERT_TRUE(std::holds_alternative<GlobRefusal>(refused)) << pattern;
    EXPECT_EQ(std::get<GlobRefusal>(refused).message,
              "Error: the pattern's {...} groups make more than 64 alternatives; use fewer or smaller groups");
    EXPECT_FALSE(glob_match(pattern, "aaaaaaa"));
  }
  EXPECT_TRUE(std::holds_alternative<GlobRefusal>(GlobMatcher::compile(std::string(kMaxGlobPatternBytes + 1, 'a'))));
  // Within both caps apart, beyond the total once expanded: 64 x 100 steps.
  auto expanded = GlobMatcher::compile(repeat("{a,b}", 6) + std::string(100, 'c'));
  ASSERT_TRUE(std::holds_alternative<GlobRefusal>(expanded));
  EXPECT_EQ(std::get<GlobRefusal>(expanded).message,
            "Error: the pattern is too long once its {...} groups are expanded (more than 4096 steps)");
}

TEST(Glob, TheFileToolsAnswerARefusedPatternWithItsMessage) {
  MemoryStore store;
  ThreadState state;
  ManualClock clock{1000};
  HybridFileMemory memory(store, state, clock);
  memory.write("/n/a.md", "BTC");
  const std::string beyond = repeat("{a,b}", 7);
  const std::string message =
      "Error: the pattern's {...} groups make more than 64 alternatives; use fewer or smaller groups";
  EXPECT_EQ(memory.glob(beyond), message);
  EXPECT_EQ(memory.grep("BTC", "/", beyond), message);
  EXPECT_EQ(memory.grep("BTC", "/", std::string("*.{md,txt}")), "/n/a.md");
}

}  // namespace
}  // namespace zarno::agent
