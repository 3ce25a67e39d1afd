// The terminal's clipboard request.
#include "term/osc52.hpp"

#include <gtest/gtest.h>

namespace zarno::term {
namespace {

TEST(Osc52, TextGoesBase64EncodedAndTmuxGetsItWrappedOnceMore) {
  struct Case {
    std::string text;
    bool tmux;
    std::string bytes;
  };
  const Case cases[] = {
      {"hi", false, "\x1b]52;c;aGk=\x07"},
      {"é\n\x1b[31m", false, "\x1b]52;c;w6kKG1szMW0=\x07"},  // control bytes travel inside the base64
      {"", false, "\x1b]52;c;\x07"},
      {"hi", true, "\x1b]52;c;aGk=\x07\x1bPtmux;\x1b\x1b]52;c;aGk=\x07\x1b\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(osc52_copy(c.text, c.tmux), c.bytes) << c.text;
}

}  // namespace
}  // namespace zarno::term
