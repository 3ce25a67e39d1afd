// The first-run wizard fed from a pipe: a new user without Binance keys
// turns paper trading on and sets a spending limit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "common/json.hpp"
#include "test_env.hpp"
#include "tui/settings.hpp"
#include "tui/wizard.hpp"

namespace zarno::tui {
namespace {

using testing::TempHome;

// Runs the wizard on `answers` (one per line) and returns what it printed.
std::string run_with(const std::vector<std::string>& answers) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::string input;
  for (const auto& a : answers) input += a + "\n";
  EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  std::ostringstream out, err;
  run_wizard(fds[0], out, err);
  ::close(fds[0]);
  return out.str();
}

TEST(Wizard, PaperTradingWithoutKeysAndASpendingLimit) {
  TempHome h;
  const std::string printed = run_with({
      "y",           // Paper trading (no keys needed)
      "", "",        // Binance key and secret, both optional now
      "",            // sandbox
      "", "",        // Solana private key, Jupiter key
      "", "sk-ant",  // provider (Anthropic) and its key
      "", "", "", "",              // model, max tokens, temperature, top_p
      "", "", "", "", "", "", "",  // history budget ... trade approval
      "500",         // spending limit per order
      "",            // per day: none
  });
  EXPECT_NE(printed.find("[1/4] Exchange configuration\n\nPaper trading (no keys needed) [y/N]: "), std::string::npos)
      << printed;
  EXPECT_NE(printed.find("BINANCE API key (optional): "), std::string::npos) << printed;
  EXPECT_NE(printed.find("Spending limit per order in USD (optional): "), std::string::npos) << printed;

  const Json saved = Json::parse(testing::read_file(h.settings_path()));
  EXPECT_EQ(saved["binance"]["paper"], true);
  EXPECT_EQ(saved["limits"], (Json{{"max_order_usd", 500.0}, {"max_daily_usd", nullptr}}));
  const LaunchConfig config = load_launch_config();
  EXPECT_EQ(config.core_env.at("BINANCE_PAPER"), "true");
  EXPECT_EQ(config.core_env.at("ZARNO_MAX_ORDER_USD"), "500");
  EXPECT_FALSE(config.core_env.count("BINANCE_API_KEY"));
  EXPECT_FALSE(config.core_env.count("ZARNO_MAX_DAILY_USD"));
}

TEST(Wizard, WithoutPaperTradingTheKeysStayRequiredAndTheFileKeepsItsShape) {
  TempHome h;
  // The empty answer to the required key is refused and asked again.
  run_with({"", "", "key", "secret", "", "", "", "", "sk-ant", "", "", "", "", "", "", "", "", "", "", "", "", ""});
  const Json saved = Json::parse(testing::read_file(h.settings_path()));
  EXPECT_EQ(saved["binance"]["api_key"], "key");
  EXPECT_FALSE(saved["binance"].contains("paper"));
  EXPECT_FALSE(saved.contains("limits"));
}

}  // namespace
}  // namespace zarno::tui
