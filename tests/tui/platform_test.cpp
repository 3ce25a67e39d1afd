// Clipboard and folder helpers, with stand-in helper programs on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/paths.hpp"
#include "support/child_process.hpp"
#include "test_env.hpp"

namespace zarno::platform {
namespace {

using namespace std::chrono_literals;

struct FakeHelpers {
  std::string dir = testing::make_temp_dir();
  testing::ScopedEnv path{"PATH", dir + ":/usr/bin:/bin"};
  ~FakeHelpers() { std::filesystem::remove_all(dir); }
  void add(const std::string& name, const std::string& body) {
    std::string p = dir + "/" + name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
  }
};

TEST(Clipboard, TextGoesThroughStandardInputOfTheFirstWorkingHelper) {
  FakeHelpers h;
  h.add("wl-copy", "exit 1");  // no Wayland display: the next helper is tried
  h.add("xclip", "echo \"$@\" > \"" + h.dir + "/args\"; cat > \"" + h.dir + "/clip\"");
  std::string text = "line one\nsecret-looking text \x1b[31m with bytes";
  EXPECT_TRUE(copy_to_clipboard(text));
  EXPECT_EQ(testing::read_file(h.dir + "/clip"), text);
  EXPECT_EQ(testing::read_file(h.dir + "/args"), "-selection clipboard\n") << "the text is never an argument";
}

TEST(Clipboard, NoHelperMeansFalse) {
  FakeHelpers h;
  testing::ScopedEnv path("PATH", h.dir);
  EXPECT_FALSE(copy_to_clipboard("x"));
}

TEST(OpenFolder, StartsTheDesktopHelperWithThePath) {
  FakeHelpers h;
  h.add("xdg-open", "echo \"$1\" > \"" + h.dir + "/opened.tmp\" && mv \"" + h.dir + "/opened.tmp\" \"" + h.dir +
                        "/opened\"");
  EXPECT_TRUE(open_folder("/some/dir with space"));
  for (int i = 0; i < 500 && !std::filesystem::exists(h.dir + "/opened"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(testing::read_file(h.dir + "/opened"), "/some/dir with space\n");
  testing::ScopedEnv path("PATH", h.dir + "/nothing-here");
  EXPECT_FALSE(open_folder("/x"));
}

}  // namespace
}  // namespace zarno::platform
