// The literal finder of grep and edit_file: the same answers as the standard
// library's find, for tricky needles (borders, repeats) and for every short
// text over a two-letter alphabet.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "agent/memory/literal_find.hpp"

namespace zarno::agent {
namespace {

// Non-overlapping occurrences the way the standard library finds them.
std::size_t reference_count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + needle.size())) ++n;
  return n;
}

TEST(LiteralFinder, FindsAndCountsLikeTheStandardFind) {
  struct Case {
    const char* text;
    const char* needle;
    std::size_t first;
    std::size_t count;
  };
  constexpr auto npos = std::string_view::npos;
  const Case cases[] = {
      {"aaab", "aab", 1, 1},            // a mismatch after a partial match falls back to its border
      {"ababab", "abab", 0, 1},         // overlapping occurrences count once
      {"abababab", "abab", 0, 2},
      {"abcabd abcabcabd", "abcabd", 0, 2},
      {"aaaa", "aa", 0, 2},
      {"", "a", npos, 0},
      {"a", "ab", npos, 0},
      {"xyz", "xyz", 0, 1},
      {"ééé€", "€", 6, 1},             // bytes, whatever they encode
  };
  for (const auto& c : cases) {
    LiteralFinder finder(c.needle);
    EXPECT_EQ(finder.find(c.text), c.first) << c.text << " / " << c.needle;
    EXPECT_EQ(finder.count(c.text), c.count) << c.text << " / " << c.needle;
  }
  LiteralFinder ab("ab");
  EXPECT_EQ(ab.find("abxab", 1), 3u);
  EXPECT_EQ(ab.find("ab", 3), npos);  // past the end
}

TEST(LiteralFinder, AgreesWithTheStandardFindOnEveryShortText) {
  // Every text of up to 10 letters over {a, b} against every needle of up
  // to 4: all the ways a partial match can break off.
  auto words = [](std::size_t max_len) {
    std::vector<std::string> out;
    for (std::size_t len = 1; len <= max_len; ++len)
      for (unsigned bits = 0; bits < (1u << len); ++bits) {
        std::string w;
        for (std::size_t i = 0; i < len; ++i) w += (bits >> i) & 1 ? 'b' : 'a';
        out.push_back(w);
      }
    return out;
  };
  const auto texts = words(10);
  for (const auto& needle : words(4)) {
    LiteralFinder finder(needle);
    for (const auto& text : texts) {
      for (std::size_t from : {std::size_t{0}, std::size_t{3}})
        ASSERT_EQ(finder.find(text, from), std::string_view(text).find(needle, from)) << text << " / " << needle;
      ASSERT_EQ(finder.count(text), reference_count(text, needle)) << text << " / " << needle;
    }
  }
}

}  // namespace
}  // namespace zarno::agent
