/*
 * Checks that settings survive creation, repeated updates, a damaged file and two processes
 * writing at once. The fixture gives each test a directory named by process id and test name,
 * removed before and after the run. Changes go through update_settings_file, which hands the
 * current document to a callback and stores the result, while contents() reads the raw bytes so
 * that formatting and member order can be compared exactly.
 */
#include "common/settings_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/error.hpp"

namespace zarno {
namespace {

class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("zarno-settings-" + std::to_string(::getpid()) + "-" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    // The "nested" directory is not created here, so the first update has to make the missing
    // parents itself.
    path = (dir / "nested" / "settings.json").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string contents() {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::filesystem::path dir;
  std::string path;
};

TEST_F(SettingsFileTest, CreatesOwnerOnlyFileKeepingMemberOrder) {
  // A missing file reads as an empty optional, not as an error.
  EXPECT_FALSE(read_settings_file(path));
  update_settings_file(path, [](Json& d) {
    d["zeta"] = 1;
    d["alpha"] = Json{{"b", nullptr}, {"a", 0.7}};
  });
  EXPECT_EQ(contents(), "{\n  \"zeta\": 1,\n  \"alpha\": {\n    \"b\": null,\n    \"a\": 0.7\n  }\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second update sees the first one's members.
  Json written = update_settings_file(path, [](Json& d) { d["theme"] = "dark"; });
  EXPECT_EQ(written["zeta"], 1);
  EXPECT_EQ(read_settings_file(path)->value("theme", ""), "dark");
}

TEST_F(SettingsFileTest, UnparsableFileIsNeverOverwritten) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  { std::ofstream(path) << "{ \"agent\": { broken"; }
  EXPECT_THROW(read_settings_file(path), Error);
  EXPECT_THROW(update_settings_file(path, [](Json& d) { d["theme"] = "dark"; }), Error);
  EXPECT_EQ(contents(), "{ \"agent\": { broken");
  // No temporary files are left behind.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path())) {
    entries += e.path().filename().string().find(".tmp-") != std::string::npos;
  }
  EXPECT_EQ(entries, 0);
}

TEST_F(SettingsFileTest, ConcurrentWritersDoNotLoseEachOthersChanges) {
  // Both counters must exist before the fork, because each side reads its counter as an int before
  // adding to it.
  update_settings_file(path, [](Json& d) { d["counter_a"] = 0; d["counter_b"] = 0; });
  constexpr int kRounds = 40;
  pid_t child = ::fork();
  // The child leaves through _exit so that it skips the test framework's reporting and the
  // teardown, which would delete the directory under the parent.
  if (child == 0) {
    for (int i = 0; i < kRounds; ++i) update_settings_file(path, [](Json& d) { d["counter_b"] = d["counter_b"].get<int>() + 1; });
    ::_exit(0);
  }
  for (int i = 0; i < kRounds; ++i) update_settings_file(path, [](Json& d) { d["counter_a"] = d["counter_a"].get<int>() + 1; });
  int status = 0;
  ::waitpid(child, &status, 0);
  // Read after waitpid, when the child's writes are finished. A lost update would leave one
  // counter below 40.
  Json final_doc = *read_settings_file(path);
  EXPECT_EQ(final_doc["counter_a"], kRounds);
  EXPECT_EQ(final_doc["counter_b"], kRounds);
}

}  // namespace
}  // namespace zarno
