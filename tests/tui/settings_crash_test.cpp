// The front end's settings writer killed (SIGKILL) at random moments in the
// middle of its writes: the settings file is always the old one or the new
// one, whole, never empty or cut, the other sections survive, and the
// temporary files the killed writers left are cleared by the next write.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "common/json.hpp"
#include "support/child_process.hpp"

namespace zarno::testing {
namespace {

using namespace std::chrono_literals;

TEST(SettingsCrash, AWriterKilledMidWriteLeavesTheOldOrTheNewFile) {
  const std::string home = make_temp_dir();
  const std::string path = home + "/.zarno/settings.json";
  std::filesystem::create_directories(home + "/.zarno");
  const Json agent{{"provider", "anthropic"}, {"anthropic_api_key", "sk-ant-kept"}};
  std::ofstream(path) << Json{{"agent", agent}}.dump(2);

  // The two lists the writer alternates between (see settings_writer_main.cpp).
  Json short_list = Json::array({"BTC/USDT"});
  Json long_list = Json::array();
  for (int i = 0; i < 3000; ++i) long_list.push_back("COIN" + std::to_string(i) + "/USDT");

  ChildOptions options;
  options.argv = {ZARNO_SETTINGS_WRITER_PATH};
  options.env = {{"HOME", home}};
  options.unset = {"ZARNO_CONFIG_PATH"};
  options.stderr_path = home + "/stderr.txt";

  std::mt19937 random(1214);
  int seen_short = 0, seen_long = 0;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    {
      ChildProcess writer(options);
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(2000, 200000)(random)));
      writer.signal(SIGKILL);
      ASSERT_EQ(writer.wait(5000ms), std::optional<int>(128 + SIGKILL)) << read_file(home + "/stderr.txt");
    }
    const std::string text = read_file(path);
    ASSERT_FALSE(text.empty());
    const Json document = Json::parse(text, nullptr, false);
    ASSERT_FALSE(document.is_discarded()) << "cut file of " << text.size() << " bytes";
    EXPECT_EQ(document["agent"]["anthropic_api_key"], agent["anthropic_api_key"]);
    const Json list = document.value("watchlist_symbols", Json());
    if (list.is_null()) {
      ASSERT_EQ(seen_short + seen_long, 0) << "the first file came back";  // no write landed yet
    } else if (list == short_list) {
      ++seen_short;
    } else if (list == long_list) {
      ++seen_long;
    } else {
      ADD_FAILURE() << "neither list: " << text.substr(0, 300);
    }
  }
  // The next write clears the temporary files the killed writers left.
  {
    ChildProcess writer(options);
    std::this_thread::sleep_for(150ms);
    writer.signal(SIGSTOP);  // between two writes or inside one: at most one temporary
    std::size_t leftovers = 0;
    for (const auto& entry : std::filesystem::directory_iterator(home + "/.zarno"))
      leftovers += entry.path().filename().string().rfind("settings.json.tmp-", 0) == 0;
    EXPECT_LE(leftovers, 1u);
    writer.signal(SIGKILL);
  }
  // Both forms were on disk at a kill: the kills fell among the writes.
  EXPECT_GT(seen_short, 0);
  EXPECT_GT(seen_long, 0);
}

}  // namespace
}  // namespace zarno::testing
