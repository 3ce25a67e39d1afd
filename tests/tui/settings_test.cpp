// The settings loader, the provider gate, the environment contract and the
// preference store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/error.hpp"
#include "test_env.hpp"
#include "tui/settings.hpp"

namespace zarno::tui {
namespace {

using testing::TempHome;
using testing::read_file;

std::string load_error() {
  try {
    load_launch_config();
  } catch (const Error& e) {
    std::string out = e.message();
    for (const auto& c : e.causes()) out += " <- " + c;
    return out;
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "<loaded>";
}

const char* kComplete = R"({"binance":{"api_key":"k","secret":"s"},"agent":{"openai_api_key":"o"}})";

TEST(SettingsLoader, ReportsEachProblemOfTheFile) {
  struct Case {
    const char* what;
    const char* file;  // nullptr: no file
    std::string expected;
  };
  TempHome h;
  std::string p = h.settings_path();
  const Case cases[] = {
      {"no file", nullptr, "missing settings file at " + p + " (create ~/.zarno/settings.json)"},
      {"blank api key", R"({"binance":{"api_key":"   ","secret":"s"},"agent":{"openai_api_key":"o"}})",
       "invalid config " + p + ": missing required keys: binance.api_key"},
      {"everything missing", R"({})",
       "invalid config " + p +
           ": missing required keys: binance.api_key, binance.secret, "
           "agent.{anthropic_api_key|openai_api_key|openrouter_api_key}"},
      {"null counts as absent", R"({"binance":{"api_key":"k","secret":null},"agent":{"openai_api_key":"o"}})",
       "invalid config " + p + ": missing required keys: binance.secret"},
      {"blank agent keys", R"({"binance":{"api_key":"k","secret":"s"},"agent":{"anthropic_api_key":" \t"}})",
       "invalid config " + p + ": missing required keys: agent.{anthropic_api_key|openai_api_key|openrouter_api_key}"},
      {"string for an unsigned", R"({"binance":{"api_key":"k","secret":"s"},"agent":{"max_tokens":"4096"}})",
       "invalid JSON in " + p + " <- invalid type: \"4096\", expected u32 at `agent.max_tokens`"},
      {"fraction for an unsigned", R"({"agent":{"max_tokens":4096.0}})",
       "invalid JSON in " + p + " <- invalid type: 4096.0, expected u32 at `agent.max_tokens`"},
      {"negative unsigned", R"({"agent":{"summary_threshold":-1}})",
       "invalid JSON in " + p + " <- invalid type: -1, expected u32 at `agent.summary_threshold`"},
      {"above u32", R"({"agent":{"message_tokens":4294967296}})",
       "invalid JSON in " + p + " <- invalid type: 4294967296, expected u32 at `agent.message_tokens`"},
      {"temperature beyond single precision", R"({"agent":{"temperature":1e300}})",
       "invalid JSON in " + p + " <- invalid type: 1e+300, expected f32 at `agent.temperature`"},
      {"numeric provider", R"({"agent":{"provider":7}})", "invalid JSON in " + p + " <- invalid type: 7, expected a string at `agent.provider`"},
      {"sandbox as text", R"({"binance":{"sandbox":"false"}})",
       "invalid JSON in " + p + " <- invalid type: \"false\", expected a boolean at `binance.sandbox`"},
      {"section of the wrong type", R"({"solana":[]})", "invalid JSON in " + p + " <- invalid type: [], expected a map at `solana`"},
      {"not JSON", "{", "invalid JSON in " + p +
                            " <- [json.exception.parse_error.101] parse error at line 1, column 2: syntax error while "
                            "parsing object key - unexpected end of input; expected string literal"},
      {"paper trading needs no Binance keys", R"({"binance":{"paper":true},"agent":{"openai_api_key":"o"}})", "<loaded>"},
      {"paper trading off still needs them", R"({"binance":{"paper":false},"agent":{"openai_api_key":"o"}})",
       "invalid config " + p + ": missing required keys: binance.api_key, binance.secret"},
      {"limit of zero", R"({"binance":{"paper":true},"agent":{"openai_api_key":"o"},"limits":{"max_order_usd":0}})",
       "invalid JSON in " + p + " <- invalid type: 0, expected a number above 0 at `limits.max_order_usd`"},
      {"paper balance as text", R"({"binance":{"paper":true,"paper_balances":{"USDT":"10"}}})",
       "invalid JSON in " + p + " <- invalid type: \"10\", expected an amount of at least 0 at `binance.paper_balances`"},
      {"theme and watchlist are not the loader's business",
       R"({"theme":5,"watchlist_symbols":"x","binance":{"api_key":"k","secret":"s"},"agent":{"openrouter_api_key":"r","provider":"nobody"}})",
       "<loaded>"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(p);
    if (c.file) h.write_settings(c.file);
    EXPECT_EQ(load_error(), c.expected) << c.what;
  }
}

TEST(SettingsLoader, BuildsTheLaunchConfigAndCreatesItsDirectories) {
  TempHome h;
  h.write_settings(kComplete);
  LaunchConfig c = load_launch_config();
  EXPECT_EQ(c.settings_path, h.settings_path());
  EXPECT_EQ(c.data_dir, h.data_dir());
  EXPECT_EQ(c.logs_dir, h.data_dir() + "/logs");
  EXPECT_TRUE(std::filesystem::is_directory(c.logs_dir));
  EXPECT_TRUE(std::filesystem::is_directory(c.runtime_dir));
  EXPECT_EQ(std::filesystem::path(c.runtime_dir).filename(), "runtime");

  // A custom path is read instead of the default one.
  std::string custom = h.home + "/elsewhere/mine.json";
  h.write(custom, R"({"binance":{"api_key":"K2","secret":"S2"},"agent":{"anthropic_api_key":"A"}})");
  std::filesystem::remove(h.settings_path());
  testing::ScopedEnv env("ZARNO_CONFIG_PATH", custom);
  c = load_launch_config();
  EXPECT_EQ(c.settings_path, custom);
  EXPECT_EQ(c.core_env.at("BINANCE_API_KEY"), "K2");
}

TEST(EnvironmentContract, MapsEveryPresentValueAndNothingElse) {
  Settings s = parse_settings(Json::parse(R"({
    "binance": {"api_key": " k ", "secret": "s", "sandbox": false},
    "solana": {"rpc_url": "", "private_key": "  ", "jupiter_api_key": null},
    "agent": {"provider": "openai", "model": "gpt", "max_tokens": 4096, "temperature": 0.7, "top_p": 1,
              "message_tokens": 0, "summary_threshold": 10, "summary_recent_messages": 6,
              "summary_provider": "", "summary_model": "m2", "summary_max_tokens": 256,
              "trade_approval": true, "anthropic_api_key": "a", "openai_api_key": "o"}
  })"));
  std::map<std::string, std::string> expected = {
      {"BINANCE_API_KEY", " k "},  // passed as written, not trimmed
      {"BINANCE_SECRET", "s"},
      {"BINANCE_SANDBOX", "false"},
      {"AGENT_PROVIDER", "openai"},
      {"AGENT_MODEL", "gpt"},
      {"AGENT_MAX_TOKENS", "4096"},
      {"AGENT_TEMPERATURE", "0.7"},
      {"AGENT_TOP_P", "1"},
      {"AGENT_MESSAGE_TOKENS", "0"},
      {"AGENT_SUMMARY_THRESHOLD", "10"},
      {"AGENT_SUMMARY_RECENT_MESSAGES", "6"},
      {"AGENT_SUMMARY_MODEL", "m2"},
      {"AGENT_SUMMARY_MAX_TOKENS", "256"},
      {"TRADE_APPROVAL_ENABLED", "true"},
      {"ANTHROPIC_API_KEY", "a"},
      {"OPENAI_API_KEY", "o"},
  };
  EXPECT_EQ(core_environment(s), expected);
  EXPECT_TRUE(core_environment(parse_settings(Json::parse(R"({"binance":{"api_key":"k"}})"))).count("BINANCE_SANDBOX") == 0);
}

TEST(EnvironmentContract, PaperTradingAndLimitsOnlyWhenSet) {
  Settings s = parse_settings(Json::parse(R"({
    "binance": {"paper": true, "paper_balances": {"USDT": 5000, "BTC": 0.25}},
    "limits": {"max_order_usd": 250, "max_daily_usd": 1000.5}
  })"));
  EXPECT_EQ(core_environment(s), (std::map<std::string, std::string>{
                                     {"BINANCE_PAPER", "true"},
                                     {"BINANCE_PAPER_BALANCES", R"({"BTC":0.25,"USDT":5000.0})"},
                                     {"ZARNO_MAX_ORDER_USD", "250"},
                                     {"ZARNO_MAX_DAILY_USD", "1000.5"},
                                 }));
  // Written back only when set: a file without them keeps its shape.
  const Json doc = settings_to_json(s);
  EXPECT_EQ(doc["binance"]["paper"], true);
  EXPECT_EQ(doc["limits"], (Json{{"max_order_usd", 250.0}, {"max_daily_usd", 1000.5}}));
  const Json plain = settings_to_json(parse_settings(Json::parse(R"({"binance":{"api_key":"k"}})")));
  EXPECT_FALSE(plain["binance"].contains("paper"));
  EXPECT_FALSE(plain["binance"].contains("paper_balances"));
  EXPECT_FALSE(plain.contains("limits"));
}

TEST(EnvironmentContract, ShortestSinglePrecisionText) {
  const std::pair<float, const char*> cases[] = {
      {0.7f, "0.7"}, {1.0f, "1"}, {0.25f, "0.25"}, {0.3f, "0.3"}, {2.0f, "2"}, {0.1f, "0.1"}, {0.95f, "0.95"}};
  for (auto [value, text] : cases) EXPECT_EQ(shortest_float_text(value), text);
}

TEST(ProviderGate, ChecksOnlyAStringProviderOfTheDefaultFile) {
  struct Case {
    const char* file;
    const char* expected;
  };
  const Case cases[] = {
      {nullptr, "ok"},
      {R"({"agent":{"provider":"anthropic"}})", "ok"},
      {R"({"agent":{"provider":7}})", "ok"},
      {R"({"agent":[]})", "ok"},
      {R"([1,2])", "ok"},
      {R"({"agent":{"provider":"Anthropic"}})",
       "unsupported LLM provider 'Anthropic'. Supported: anthropic, openai, openrouter"},
      {"{\"agent\":", "invalid settings.json: [json.exception.parse_error.101] parse error at line 1, column 10: "
                      "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
  };
  TempHome h;
  for (const auto& c : cases) {
    std::filesystem::remove(h.settings_path());
    if (c.file) h.write_settings(c.file);
    std::string got = "ok";
    try {
      check_provider();
    } catch (const Error& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.expected) << (c.file ? c.file : "no file");
  }
  // The gate reads the default path even when another one is configured.
  h.write_settings(R"({"agent":{"provider":"Anthropic"}})");
  testing::ScopedEnv env("ZARNO_CONFIG_PATH", h.home + "/other.json");
  EXPECT_THROW(check_provider(), Error);
}

TEST(PreferenceStore, FallsBackToDefaultsWhenTheFileCannotBeUsed) {
  TempHome h;
  const char* unusable[] = {nullptr, "not json", R"({"theme":3})" /* wrong type */, R"({"watchlist_symbols":[]})",
                            R"({"theme":"mint","watchlist_symbols":null})"};
  for (const char* file : unusable) {
    std::filesystem::remove(h.settings_path());
    if (file) h.write_settings(file);
    EXPECT_EQ(load_theme(), std::nullopt) << (file ? file : "no file");
    EXPECT_EQ(load_watchlist(), kDefaultWatchlist) << (file ? file : "no file");
  }
  h.write_settings(R"({"theme":"Matcha","watchlist_symbols":["DOGE/USDT"]})");
  EXPECT_EQ(load_theme(), 4);
  EXPECT_EQ(load_watchlist(), std::vector<std::string>{"DOGE/USDT"});
}

TEST(PreferenceStore, SaveWritesTheWholeDocumentInOrderWithNulls) {
  TempHome h;
  h.write_settings(R"({"extra":1,"agent":{"openai_api_key":"o","temperature":0.7,"max_tokens":10},
                       "binance":{"secret":"s","api_key":"k"}})");
  save_theme(3);
  EXPECT_EQ(read_file(h.settings_path()), R"({
  "theme": "Mint",
  "watchlist_symbols": null,
  "binance": {
    "api_key": "k",
    "secret": "s",
    "sandbox": null
  },
  "solana": null,
  "agent": {
    "provider": null,
    "model": null,
    "max_tokens": 10,
    "temperature": 0.7,
    "top_p": null,
    "message_tokens": null,
    "summary_threshold": null,
    "summary_recent_messages": null,
    "summary_provider": null,
    "summary_model": null,
    "summary_max_tokens": null,
    "trade_approval": null,
    "anthropic_api_key": null,
    "openai_api_key": "o",
    "openrouter_api_key": null
  }
})");
  struct stat st {};
  ASSERT_EQ(::stat(h.settings_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  save_watchlist({"BTC/USDT", "ETH/USDT"});
  Json doc = Json::parse(read_file(h.settings_path()));
  EXPECT_EQ(doc["theme"], "Mint");
  EXPECT_EQ(doc["watchlist_symbols"], Json::parse(R"(["BTC/USDT","ETH/USDT"])"));
}

TEST(PreferenceStore, RefusesToReplaceAFileItCannotRead) {
  TempHome h;
  const char* broken[] = {R"({"binance":{"api_key":"KEEP")", R"({"binance":{"api_key":5}})",
                          R"({"agent":{"top_p":-1e39}})"};
  for (const char* text : broken) {
    h.write_settings(text);
    EXPECT_THROW(save_theme(1), Error) << text;
    EXPECT_THROW(save_watchlist({"X/Y"}), Error) << text;
    EXPECT_EQ(read_file(h.settings_path()), text);
  }
  // A missing file is created from the default content.
  std::filesystem::remove(h.settings_path());
  testing::ScopedEnv env("ZARNO_CONFIG_PATH", h.home + "/custom.json");
  save_theme(0);
  EXPECT_EQ(Json::parse(read_file(h.settings_path()))["theme"], "Monochrome");
}

}  // namespace
}  // namespace zarno::tui
