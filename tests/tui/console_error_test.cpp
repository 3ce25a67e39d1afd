// The console form of errors: message, then the chain of causes.
#include <gtest/gtest.h>

#include "common/error.hpp"
#include "tui/startup.hpp"

namespace zarno::tui {
namespace {

// Checks that an error without a cause prints as its message alone, and otherwise as the message,
// a blank line, "Caused by:" and the causes from outermost to innermost.
TEST(ConsoleError, CausesAreIndentedAndNumberedWhenSeveral) {
  EXPECT_EQ(error_with_causes(Error("failed to find available TCP port")), "failed to find available TCP port");
  EXPECT_EQ(error_with_causes(Error("embedded core did not start in time",
                                    Error("core service did not become ready on 127.0.0.1:9100 within 20s"))),
            "embedded core did not start in time\n\nCaused by:\n    core service did not become ready on "
            "127.0.0.1:9100 within 20s");
  // Two causes bring in numbers, counted from 0; the single cause above is indented but not
  // numbered.
  EXPECT_EQ(error_with_causes(Error("failed to start embedded core service",
                                    Error("failed to open core log file", Error("Permission denied (os error 13)")))),
            "failed to start embedded core service\n\nCaused by:\n    0: failed to open core log file\n"
            "    1: Permission denied (os error 13)");
  // A plain standard exception carries no chain, so its text stands alone.
  EXPECT_EQ(error_with_causes(std::runtime_error("plain")), "plain");
}

}  // namespace
}  // namespace zarno::tui
