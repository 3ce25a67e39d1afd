#pragma once
// The settings file (~/.zarno/settings.json): schema, checks, the launch
// configuration, the environment handed to the core, and the preference store
// (theme and watchlist).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace zarno::tui {

struct BinanceSettings {
  std::optional<std::string> api_key;
  std::optional<std::string> secret;
  std::optional<bool> sandbox;
  // Paper trading: a simulated account on live market data; the key and the
  // secret are then optional. Starting balances by asset (default 10000 USDT).
  std::optional<bool> paper;
  std::optional<std::map<std::string, double>> paper_balances;
};

// Ceilings on what the agent may spend, in US dollars.
struct LimitsSettings {
  std::optional<double> max_order_usd;
  std::optional<double> max_daily_usd;
};

struct SolanaSettings {
  std::optional<std::string> rpc_url;
  std::optional<std::string> private_key;
  std::optional<std::string> jupiter_api_key;
};

struct AgentSettings {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::uint32_t> message_tokens;
  std::optional<std::uint32_t> summary_threshold;
  std::optional<std::uint32_t> summary_recent_messages;
  std::optional<std::string> summary_provider;
  std::optional<std::string> summary_model;
  std::optional<std::uint32_t> summary_max_tokens;
  std::optional<bool> trade_approval;
  std::optional<std::string> anthropic_api_key;
  std::optional<std::string> openai_api_key;
  std::optional<std::string> openrouter_api_key;
};

struct Settings {
  std::optional<std::string> theme;
  std::optional<std::vector<std::string>> watchlist_symbols;
  std::optional<BinanceSettings> binance;
  std::optional<SolanaSettings> solana;
  std::optional<AgentSettings> agent;
  std::optional<LimitsSettings> limits;
};

// Strict reading of the schema: a member of the wrong JSON type, a negative,
// fractional or too large unsigned value throws zarno::Error. Unknown members
// are ignored; null counts as absent. With `sections_only`, `theme` and
// `watchlist_symbols` are not looked at.
Settings parse_settings(const Json& document, bool sections_only = false);

// The whole document in the file's member order; absent values are null,
// except the paper-trading members of `binance` and the `limits` section,
// which are written only when set.
Json settings_to_json(const Settings& settings);

// Shortest decimal text that reads back as the same single-precision value.
std::string shortest_float_text(float value);

// Environment variables for the core from the settings (blank strings and
// absent values set nothing): ... binance.paper -> BINANCE_PAPER,
// binance.paper_balances -> BINANCE_PAPER_BALANCES (JSON text),
// limits.max_order_usd -> ZARNO_MAX_ORDER_USD, limits.max_daily_usd ->
// ZARNO_MAX_DAILY_USD.
std::map<std::string, std::string> core_environment(const Settings& settings);

// The required keys that are missing, in report order (the Binance key and
// secret are not required with binance.paper true).
std::vector<std::string> missing_required_keys(const Settings& settings);

extern const std::vector<std::string> kSupportedProviders;    // anthropic, openai, openrouter
extern const std::vector<std::string> kDefaultWatchlist;
extern const std::vector<std::string> kThemeNames;            // index = theme number

struct LaunchConfig {
  std::string settings_path;
  std::string data_dir;
  std::string runtime_dir;
  std::string logs_dir;
  std::map<std::string, std::string> core_env;
};

std::string data_directory();           // ~/.zarno; throws "failed to resolve home directory"
std::string default_settings_path();    // ~/.zarno/settings.json
std::string configured_settings_path(); // ZARNO_CONFIG_PATH or the default
std::string runtime_directory();        // two levels above the executable, joined with "runtime"

LaunchConfig load_launch_config();
void check_provider();

// Preference store on the default settings path.
std::optional<int> load_theme();
std::vector<std::string> load_watchlist();
// Both refuse (throw, file untouched) when the file exists but cannot be
// read or does not fit the schema.
void save_theme(int theme);
void save_watchlist(const std::vector<std::string>& symbols);

}  // namespace zarno::tui
