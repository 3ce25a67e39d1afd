// The text a chat selection covers.
#include "tui/app/selection.hpp"

#include <gtest/gtest.h>

namespace zarno::tui {
namespace {

TEST(SelectedText, EndColumnsIncludedInReadingOrder) {
  const std::vector<std::string> lines = {"alpha beta gamma", "second line", "", "héllo wörld"};
  struct Case {
    const char* what;
    TextPosition a, b;
    std::string text;
  };
  const Case cases[] = {
      {"one word on one line", {0, 6}, {0, 9}, "beta"},
      {"ends given backwards", {0, 9}, {0, 6}, "beta"},
      {"one character", {0, 6}, {0, 6}, "b"},
      {"first line to its end, last from its start", {0, 11}, {1, 5}, "gamma\nsecond"},
      {"a blank middle line stays a line", {1, 7}, {3, 4}, "line\n\nhéllo"},
      {"columns count characters, not bytes", {3, 6}, {3, 10}, "wörld"},
      {"an end column past the line is its end", {0, 11}, {0, 99}, "gamma"},
      {"lines past the last are left out", {3, 6}, {9, 3}, "wörld"},
      {"a start past the line gives nothing of it", {1, 50}, {2, 0}, "\n"},
      {"nothing past the end", {7, 0}, {8, 0}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(selected_text(lines, c.a, c.b), c.text) << c.what;
}

}  // namespace
}  // namespace zarno::tui
