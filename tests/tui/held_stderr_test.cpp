// Standard error while the interface is full-screen: lines go to the log file
// at once and reach the terminal only after it is restored.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <thread>

#include "support/child_process.hpp"
#include "tui/held_stderr.hpp"

namespace zarno::tui {
namespace {

// Points standard error at a string that plays the terminal, puts a HeldStandardError on top and
// compares what reaches the string and the log file at each stage. Only whole lines go to the log,
// so "unfinished" is missing there, while release() passes it on with a line feed added. After
// release() new text goes straight to the terminal and no longer to the log.
TEST(HeldStandardError, LinesGoToTheLogAtOnceAndToStandardErrorAfterRelease) {
  std::ostringstream terminal;
  std::streambuf* real = std::cerr.rdbuf(terminal.rdbuf());
  const std::string log = testing::make_temp_dir() + "/zarno.log";
  {
    HeldStandardError held(log);
    std::cerr << "save_chat_history failed thread=t1\n";
    std::thread other([] { std::cerr << "from another thread\n" << std::flush; });
    other.join();
    std::cerr << "unfinished";
    EXPECT_EQ(terminal.str(), "") << "nothing may reach the drawn screen";
    EXPECT_EQ(testing::read_file(log), "save_chat_history failed thread=t1\nfrom another thread\n");
    held.release();
    EXPECT_EQ(terminal.str(), "save_chat_history failed thread=t1\nfrom another thread\nunfinished\n");
    std::cerr << "after\n";
  }
  // The real buffer goes back before terminal is destroyed; std::cerr would otherwise keep a
  // pointer to a dead buffer.
  std::cerr.rdbuf(real);
  EXPECT_EQ(terminal.str(), "save_chat_history failed thread=t1\nfrom another thread\nunfinished\nafter\n");
  EXPECT_EQ(testing::read_file(log), "save_chat_history failed thread=t1\nfrom another thread\n");
}

TEST(HeldStandardError, WithoutALogFileLinesAreStillKeptAndTheReasonShown) {
  std::ostringstream terminal;
  std::streambuf* real = std::cerr.rdbuf(terminal.rdbuf());
  {
    HeldStandardError held("/nonexistent-folder/zarno.log");
    std::cerr << "line\n";
    // Nothing calls release() here, so the end of the scope has to pass on the reason and then the
    // held line.
    EXPECT_EQ(terminal.str(), "");
  }
  std::cerr.rdbuf(real);
  EXPECT_EQ(terminal.str(),
            "[zarno] log file /nonexistent-folder/zarno.log unavailable: No such file or directory\nline\n");
}

}  // namespace
}  // namespace zarno::tui
