// Clipboard and folder helpers, with stand-in helper programs on PATH; files
// replaced in one step, lock files and log descriptors; the process sampler.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <atomic>
#include <vector>

#include "platform/files.hpp"
#include "platform/process_sampler.hpp"
#include "platform/clipboard.hpp"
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

// ---- files --------------------------------------------------------------------

struct TempDir {
  std::string dir = testing::make_temp_dir();
  ~TempDir() { std::filesystem::remove_all(dir); }
  // Names left in the folder besides `keep`.
  std::vector<std::string> others(const std::string& keep) const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      if (e.path().filename() != keep) names.push_back(e.path().filename().string());
    return names;
  }
};

unsigned mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(ReplaceFile, NewContentsAndModeWhateverTheUmaskAndNoTemporaryLeft) {
  TempDir t;
  const std::string path = t.dir + "/zarno-core";
  std::ofstream(path) << "old program";
  const mode_t old_mask = ::umask(0077);
  for (unsigned mode : {0755u, 0644u, 0600u}) {
    replace_file(path, "new program " + std::to_string(mode), ReplaceOptions{mode, mode == 0600u});
    EXPECT_EQ(testing::read_file(path), "new program " + std::to_string(mode));
    EXPECT_EQ(mode_of(path), mode);
  }
  ::umask(old_mask);
  EXPECT_TRUE(t.others("zarno-core").empty());
}

TEST(ReplaceFile, EachFailureNamesItsStepAndLeavesNoTemporary) {
  TempDir t;
  std::filesystem::create_directory(t.dir + "/taken");
  std::ofstream(t.dir + "/taken/inside") << "x";
  struct Case {
    std::string path;
    FileStep step;
    bool temporary_named;  // the error names the temporary file rather than the target
  };
  const std::vector<Case> cases = {
      {t.dir + "/missing/settings.json", FileStep::create, true},
      {t.dir + "/taken", FileStep::replace, false},  // a non-empty folder cannot be renamed over
  };
  for (const auto& c : cases) {
    try {
      replace_file(c.path, "{}", ReplaceOptions{0600, true});
      ADD_FAILURE() << c.path << " was replaced";
    } catch (const FileError& e) {
      EXPECT_EQ(e.step(), c.step) << c.path;
      EXPECT_EQ(e.path().rfind(c.path + (c.temporary_named ? ".tmp-" : ""), 0), 0u) << e.path();
      EXPECT_FALSE(e.reason().empty());
    }
  }
  EXPECT_EQ(t.others("taken"), std::vector<std::string>{}) << "temporary files are removed";
}

TEST(ExclusiveFileLock, SecondHolderWaitsForTheFirst) {
  TempDir t;
  const std::string lock_path = t.dir + "/settings.json.lock";
  std::atomic<bool> second_has_it{false};
  std::thread second;
  {
    ExclusiveFileLock first(lock_path);
    EXPECT_EQ(mode_of(lock_path), 0600u);
    second = std::thread([&] {
      ExclusiveFileLock lock(lock_path);
      second_has_it = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(second_has_it) << "the lock is exclusive";
  }
  second.join();
  EXPECT_TRUE(second_has_it);
  try {
    ExclusiveFileLock lock(t.dir + "/missing/x.lock");
    ADD_FAILURE() << "a lock file in a missing folder";
  } catch (const FileError& e) {
    EXPECT_EQ(e.step(), FileStep::create);
  }
}

TEST(OpenLogForAppend, TruncatingHandleEmptiesAndBothHandlesAppend) {
  TempDir t;
  const std::string log = t.dir + "/core.log";
  std::ofstream(log) << "previous run\n";
  OwnedFd out = open_log_for_append(log, true);
  OwnedFd err = open_log_for_append(log, false);
  ASSERT_GE(out.get(), 0);
  ASSERT_EQ(::write(out.get(), "out one\n", 8), 8);
  ASSERT_EQ(::write(err.get(), "err one\n", 8), 8);
  ASSERT_EQ(::write(out.get(), "out two\n", 8), 8);
  EXPECT_EQ(testing::read_file(log), "out one\nerr one\nout two\n");
  const int fd = out.get();
  OwnedFd moved = std::move(out);
  EXPECT_EQ(moved.get(), fd);
  EXPECT_EQ(out.get(), -1);
  moved.reset();
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "closed by its owner";
  EXPECT_THROW(open_log_for_append(t.dir + "/missing/core.log", true), FileError);
}

}  // namespace
}  // namespace zarno::platform

namespace zarno::platform {
namespace {

// The sampler reads this process: memory it touches shows in the resident
// size, and CPU time it burns shows as a share of the time between samples.
TEST(ProcessSampler, MemoryAndCpuOfThisProcess) {
  ProcessSampler sampler;
  const ProcessSample first = sampler.sample();
  EXPECT_EQ(first.cpu_percent, 0);  // nothing to compare with yet
  EXPECT_GT(first.memory_bytes, 0u);

  constexpr std::size_t kBlock = 64u << 20;
  std::vector<char> block(kBlock);
  for (std::size_t i = 0; i < kBlock; i += 4096) block[i] = static_cast<char>(i);
  volatile std::uint64_t spin = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (std::chrono::steady_clock::now() < until) spin = spin + 1;

  const ProcessSample second = sampler.sample();
  EXPECT_GE(second.memory_bytes, first.memory_bytes + kBlock / 2);
  EXPECT_GT(second.cpu_percent, 0);
  EXPECT_LE(second.cpu_percent, 100.0 * std::thread::hardware_concurrency() + 1);
}

}  // namespace
}  // namespace zarno::platform
