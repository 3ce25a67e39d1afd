/*
 * Converts the JSON settings file to Settings and back, and derives from it the environment
 * variables for the core. Launching reads the configured path, ignores the interface preferences
 * and stops with a message at the first problem. Theme and watchlist use the default path instead:
 * loading falls back to defaults on any failure, while saving refuses to touch a file that does
 * not fit. A save rebuilds the document from Settings, so a new field has to be added to both
 * parse_settings and settings_to_json or it is lost.
 */
#include "tui/settings.hpp"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "common/error.hpp"
#include "common/json_text.hpp"
#include "common/settings_file.hpp"
#include "common/text.hpp"
#include "platform/paths.hpp"
#include "platform/process_info.hpp"

namespace zarno::tui {

namespace fs = std::filesystem;

const std::vector<std::string> kSupportedProviders = {"anthropic", "openai", "openrouter"};
const std::vector<std::string> kDefaultWatchlist = {"BTC/USDT", "ETH/USDT", "SOL/USDT", "BNB/USDT", "XRP/USDT"};
// The position in this list is the theme number that load_theme returns and save_theme takes,
// while the file holds the name. Reordering the list therefore keeps saved files valid but changes
// the numbers.
const std::vector<std::string> kThemeNames = {"Monochrome", "Orange", "Strawberry", "Mint", "Matcha", "Marganta"};

namespace {

// Reads members of one settings object; `where` names the object in messages.
class Section {
 public:
  Section(const Json& object, std::string where) : object_(object), where_(std::move(where)) {}

  // A null member counts as missing. settings_to_json writes unset values as null, so they come
  // back as unset.
  const Json* get(const char* name) const {
    auto it = object_.find(name);
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  std::optional<std::string> str(const char* name) const {
    const Json* v = get(name);
    if (!v) return std::nullopt;
    if (!v->is_string()) fail(name, *v, "a string");
    return v->get<std::string>();
  }
  std::optional<bool> boolean(const char* name) const {
    const Json* v = get(name);
    if (!v) return std::nullopt;
    if (!v->is_boolean()) fail(name, *v, "a boolean");
    return v->get<bool>();
  }
  std::optional<std::uint32_t> u32(const char* name) const {
    const Json* v = get(name);
    if (!v) return std::nullopt;
    // Negative numbers and numbers with a fraction, even 1.0, are not unsigned and are refused.
    // The upper bound of 4294967295 is tested on the 64-bit value, before the cast could cut it
    // down.
    if (!v->is_number_unsigned() || v->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
      fail(name, *v, "u32");
    return static_cast<std::uint32_t>(v->get<std::uint64_t>());
  }
  // The range is tested on the double before narrowing: 0.7 becomes the nearest float, while 1e39
  // is refused because the largest float is about 3.4e38.
  std::optional<float> f32(const char* name) const {
    const Json* v = get(name);
    if (!v) return std::nullopt;
    // Only what a float holds: a larger value would become infinity, which
    // JSON cannot write back and the core cannot use.
    if (!v->is_number() || !(std::fabs(v->get<double>()) <= std::numeric_limits<float>::max())) fail(name, *v, "f32");
    return static_cast<float>(v->get<double>());
  }
  // Zero is refused like a negative number; to leave the value unset, the member has to be null or
  // missing.
  std::optional<double> positive(const char* name) const {
    const Json* v = get(name);
    if (!v) return std::nullopt;
    if (!v->is_number() || !(v->get<double>() > 0)) fail(name, *v, "a number above 0");
    return v->get<double>();
  }
  // An object of asset name to an amount of at least 0.
  std::optional<std::map<std::string, double>> amounts(const char* name) const {
    const Json* v = get(name);
    if (!v) return std::nullopt;
    if (!v->is_object()) fail(name, *v, "a map");
    std::map<std::string, double> out;
    for (const auto& [asset, amount] : v->items()) {
      // The message shows the offending amount but gives the path of the whole map, without the
      // asset name.
      if (!amount.is_number() || !(amount.get<double>() >= 0)) fail(name, amount, "an amount of at least 0");
      out[asset] = amount.get<double>();
    }
    return out;
  }
  std::optional<std::vector<std::string>> strings(const char* name) const {
    const Json* v = get(name);
    if (!v) return std::nullopt;
    if (!v->is_array()) fail(name, *v, "a sequence");
    std::vector<std::string> out;
    for (const auto& e : *v) {
      if (!e.is_string()) fail(name, e, "a string");
      out.push_back(e.get<std::string>());
    }
    return out;
  }
  std::optional<Section> section(const char* name) const {
    const Json* v = get(name);
    if (!v) return std::nullopt;
    if (!v->is_object()) fail(name, *v, "a map");
    // The path grows with each level: the root has an empty name, so its child is "binance", and a
    // member that fails inside it is reported as "binance.sandbox".
    return Section(*v, where_.empty() ? name : where_ + "." + name);
  }

 private:
  // Never returns, so the readers can use the value right after their check. With
  // {"binance":{"sandbox":"yes"}} the message reads: invalid type: "yes", expected a boolean,
  // followed by the path binance.sandbox.
  [[noreturn]] void fail(const char* name, const Json& v, const char* expected) const {
    std::string path = where_.empty() ? name : where_ + "." + name;
    throw Error("invalid type: " + v.dump() + ", expected " + expected + " at `" + path + "`");
  }

  // Only a reference: the parsed document must outlive each Section made from it, nested ones
  // included.
  const Json& object_;
  std::string where_;
};

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt(const std::optional<bool>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt(const std::optional<std::uint32_t>& v) { return v ? Json(*v) : Json(nullptr); }
// Storing the float directly would widen it to a double, and 0.7 would appear in the file as
// 0.699999988079071. Parsing its shortest text keeps 0.7.
Json opt(const std::optional<float>& v) {
  // Written as the shortest text of the single-precision value.
  return v ? Json::parse(shortest_float_text(*v)) : Json(nullptr);
}

// A string that is empty or blank counts as not set, both for the core's environment and for the
// required keys.
bool present(const std::optional<std::string>& v) { return v && !is_blank(*v); }

std::string read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("cannot open " + path + ": " + std::strerror(errno));
  std::stringstream ss;
  // For an empty file this sets the fail flag of ss, not the bad flag of the input, so the result
  // is an empty text; the JSON parser then rejects it.
  ss << in.rdbuf();
  if (in.bad()) throw Error("cannot read " + path);
  return ss.str();
}

// False for a missing path and also for one whose status cannot be read, so callers treat both as
// no file. The error code is tested after the status call has filled it.
bool can_inspect(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec)) && !ec;
}

void create_dir(const std::string& path) {
  std::error_code ec;
  // Directories that already exist are not an error, so this can run at every launch.
  fs::create_directories(path, ec);
  if (ec) throw Error("failed to create " + path, Error(ec.message()));
}

// Settings of the default path as the preference store sees them.
Settings read_preferences() {
  // Any failure gives empty settings, so a bad file cannot stop the interface. The file counts as
  // a whole: one wrongly typed member in the agent section also makes a valid saved theme fall
  // back to the default.
  try {
    // Resolved inside the try because it throws when the home directory is unknown.
    std::string path = default_settings_path();
    if (!can_inspect(path)) return {};
    return parse_settings(Json::parse(read_text_file(path)));
  } catch (const std::exception&) {
    return {};
  }
}

void save_preference(const std::function<void(Settings&)>& change) {
  std::string path = default_settings_path();
  update_settings_file(path, [&](Json& document) {
    // parse_settings throws for a file that does not fit the schema: the
    // save is refused and the file stays as it is.
    Settings s = parse_settings(document);
    change(s);
    // The new document holds only what settings_to_json writes, not the old document with one
    // member changed.
    document = settings_to_json(s);
  });
}

}  // namespace

// With sections_only the theme and watchlist are not even looked at, so a wrong type there cannot
// stop a launch. All errors are thrown, and no partly filled Settings is returned.
Settings parse_settings(const Json& document, bool sections_only) {
  if (!document.is_object()) throw Error("invalid type: " + document.dump() + ", expected a map");
  Section root(document, "");
  Settings s;
  if (!sections_only) {
    // An unknown theme name is ignored and leaves the theme unset, while a theme that is not a
    // string throws. The comparison is exact, so "mint" does not match "Mint".
    if (auto theme = root.str("theme")) {
      for (const auto& name : kThemeNames)
        if (*theme == name) s.theme = theme;
    }
    s.watchlist_symbols = root.strings("watchlist_symbols");
  }
  if (auto b = root.section("binance")) {
    // The values are matched to the struct's fields by position. Several share a type, so a
    // swapped api_key and secret would still compile.
    s.binance = BinanceSettings{b->str("api_key"), b->str("secret"), b->boolean("sandbox"), b->boolean("paper"),
                                b->amounts("paper_balances")};
  }
  if (auto l = root.section("limits")) {
    s.limits = LimitsSettings{l->positive("max_order_usd"), l->positive("max_daily_usd")};
  }
  if (auto so = root.section("solana")) {
    s.solana = SolanaSettings{so->str("rpc_url"), so->str("private_key"), so->str("jupiter_api_key")};
  }
  if (auto a = root.section("agent")) {
    AgentSettings g;
    g.provider = a->str("provider");
    g.model = a->str("model");
    g.max_tokens = a->u32("max_tokens");
    g.temperature = a->f32("temperature");
    g.top_p = a->f32("top_p");
    g.message_tokens = a->u32("message_tokens");
    g.summary_threshold = a->u32("summary_threshold");
    g.summary_recent_messages = a->u32("summary_recent_messages");
    g.summary_provider = a->str("summary_provider");
    g.summary_model = a->str("summary_model");
    g.summary_max_tokens = a->u32("summary_max_tokens");
    g.trade_approval = a->boolean("trade_approval");
    g.anthropic_api_key = a->str("anthropic_api_key");
    g.openai_api_key = a->str("openai_api_key");
    g.openrouter_api_key = a->str("openrouter_api_key");
    s.agent = g;
  }
  return s;
}

// Unset fields and absent sections are mostly written as null, which parse_settings reads as
// unset. The exceptions are paper, paper_balances and limits, which are left out.
Json settings_to_json(const Settings& s) {
  Json doc = Json::object();
  doc["theme"] = opt(s.theme);
  doc["watchlist_symbols"] = s.watchlist_symbols ? Json(*s.watchlist_symbols) : Json(nullptr);
  if (s.binance) {
    Json b = Json::object();
    b["api_key"] = opt(s.binance->api_key);
    b["secret"] = opt(s.binance->secret);
    b["sandbox"] = opt(s.binance->sandbox);
    if (s.binance->paper) b["paper"] = *s.binance->paper;
    if (s.binance->paper_balances) b["paper_balances"] = *s.binance->paper_balances;
    doc["binance"] = b;
  } else {
    doc["binance"] = nullptr;
  }
  if (s.solana) {
    Json so = Json::object();
    so["rpc_url"] = opt(s.solana->rpc_url);
    so["private_key"] = opt(s.solana->private_key);
    so["jupiter_api_key"] = opt(s.solana->jupiter_api_key);
    doc["solana"] = so;
  } else {
    doc["solana"] = nullptr;
  }
  if (s.agent) {
    const AgentSettings& g = *s.agent;
    Json a = Json::object();
    a["provider"] = opt(g.provider);
    a["model"] = opt(g.model);
    a["max_tokens"] = opt(g.max_tokens);
    a["temperature"] = opt(g.temperature);
    a["top_p"] = opt(g.top_p);
    a["message_tokens"] = opt(g.message_tokens);
    a["summary_threshold"] = opt(g.summary_threshold);
    a["summary_recent_messages"] = opt(g.summary_recent_messages);
    a["summary_provider"] = opt(g.summary_provider);
    a["summary_model"] = opt(g.summary_model);
    a["summary_max_tokens"] = opt(g.summary_max_tokens);
    a["trade_approval"] = opt(g.trade_approval);
    a["anthropic_api_key"] = opt(g.anthropic_api_key);
    a["openai_api_key"] = opt(g.openai_api_key);
    a["openrouter_api_key"] = opt(g.openrouter_api_key);
    doc["agent"] = a;
  } else {
    doc["agent"] = nullptr;
  }
  // A limits section with neither value set is dropped altogether. With only max_order_usd set to
  // 50, the section is written with that value and a null max_daily_usd.
  if (s.limits && (s.limits->max_order_usd || s.limits->max_daily_usd)) {
    Json l = Json::object();
    l["max_order_usd"] = s.limits->max_order_usd ? Json(*s.limits->max_order_usd) : Json(nullptr);
    l["max_daily_usd"] = s.limits->max_daily_usd ? Json(*s.limits->max_daily_usd) : Json(nullptr);
    doc["limits"] = l;
  }
  return doc;
}

// Without a precision, to_chars gives the shortest text that reads back as the same float, such as
// 0.7, or 1e+20 for large values, which JSON also accepts. The buffer is larger than any float
// needs in this form.
std::string shortest_float_text(float value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

// A variable appears only when its setting is set. Blank strings are left out, but false and 0 are
// real values and are passed on as "false" and "0".
std::map<std::string, std::string> core_environment(const Settings& s) {
  std::map<std::string, std::string> env;
  auto put_str = [&](const char* name, const std::optional<std::string>& v) {
    if (present(v)) env[name] = *v;
  };
  auto put_bool = [&](const char* name, const std::optional<bool>& v) {
    if (v) env[name] = *v ? "true" : "false";
  };
  auto put_u32 = [&](const char* name, const std::optional<std::uint32_t>& v) {
    if (v) env[name] = std::to_string(*v);
  };
  // std::to_string would give 0.700000 for 0.7 and lose digits of very small values, so the
  // shortest exact text is used.
  auto put_f32 = [&](const char* name, const std::optional<float>& v) {
    if (v) env[name] = shortest_float_text(*v);
  };
  if (s.binance) {
    put_str("BINANCE_API_KEY", s.binance->api_key);
    put_str("BINANCE_SECRET", s.binance->secret);
    put_bool("BINANCE_SANDBOX", s.binance->sandbox);
    put_bool("BINANCE_PAPER", s.binance->paper);
    // An empty map is still a set value and is passed as {}.
    if (s.binance->paper_balances) env["BINANCE_PAPER_BALANCES"] = Json(*s.binance->paper_balances).dump();
  }
  if (s.limits) {
    auto put_usd = [&](const char* name, const std::optional<double>& v) {
      if (v) env[name] = peer_json_text(Json(*v));
    };
    put_usd("ZARNO_MAX_ORDER_USD", s.limits->max_order_usd);
    put_usd("ZARNO_MAX_DAILY_USD", s.limits->max_daily_usd);
  }
  if (s.solana) {
    put_str("SOLANA_RPC_URL", s.solana->rpc_url);
    put_str("SOLANA_PRIVATE_KEY", s.solana->private_key);
    put_str("JUPITER_API_KEY", s.solana->jupiter_api_key);
  }
  if (s.agent) {
    const AgentSettings& g = *s.agent;
    put_str("AGENT_PROVIDER", g.provider);
    put_str("AGENT_MODEL", g.model);
    put_u32("AGENT_MAX_TOKENS", g.max_tokens);
    put_f32("AGENT_TEMPERATURE", g.temperature);
    put_f32("AGENT_TOP_P", g.top_p);
    put_u32("AGENT_MESSAGE_TOKENS", g.message_tokens);
    put_u32("AGENT_SUMMARY_THRESHOLD", g.summary_threshold);
    put_u32("AGENT_SUMMARY_RECENT_MESSAGES", g.summary_recent_messages);
    put_str("AGENT_SUMMARY_PROVIDER", g.summary_provider);
    put_str("AGENT_SUMMARY_MODEL", g.summary_model);
    put_u32("AGENT_SUMMARY_MAX_TOKENS", g.summary_max_tokens);
    put_bool("TRADE_APPROVAL_ENABLED", g.trade_approval);
    put_str("ANTHROPIC_API_KEY", g.anthropic_api_key);
    put_str("OPENAI_API_KEY", g.openai_api_key);
    put_str("OPENROUTER_API_KEY", g.openrouter_api_key);
  }
  return env;
}

// Returns every missing key at once, so the user can correct them together. Empty settings give
// three entries; paper mode with one provider key gives none, since paper trading waives both
// Binance keys. An unset paper counts as false.
std::vector<std::string> missing_required_keys(const Settings& s) {
  std::vector<std::string> missing;
  const bool paper = s.binance && s.binance->paper.value_or(false);
  if (!paper && (!s.binance || !present(s.binance->api_key))) missing.push_back("binance.api_key");
  if (!paper && (!s.binance || !present(s.binance->secret))) missing.push_back("binance.secret");
  // One key that is not blank is enough, whichever of the three it is.
  if (!s.agent || !(present(s.agent->anthropic_api_key) || present(s.agent->openai_api_key) ||
                    present(s.agent->openrouter_api_key)))
    missing.push_back("agent.{anthropic_api_key|openai_api_key|openrouter_api_key}");
  return missing;
}

// Throws when there is no home directory, and so does default_settings_path, which builds on it.
std::string data_directory() {
  auto home = platform::find_home_directory();
  if (!home) throw Error("failed to resolve home directory");
  return (fs::path(*home) / ".zarno").string();
}

std::string default_settings_path() { return (fs::path(data_directory()) / "settings.json").string(); }

// The variable redirects only the launch configuration; preferences and check_provider stay with
// the default path.
std::string configured_settings_path() {
  if (auto v = platform::get_env("ZARNO_CONFIG_PATH")) return *v;
  return default_settings_path();
}

// Goes two levels up from the executable: /opt/app/bin/zarno gives /opt/app/runtime. A relative
// bin/zarno leaves an empty base, which becomes the current directory, as does an unknown
// executable path.
std::string runtime_directory() {
  auto exe = platform::executable_path();
  fs::path base = exe ? fs::path(*exe).parent_path().parent_path() : fs::path(".");
  if (base.empty()) base = ".";
  return (base / "runtime").string();
}

LaunchConfig load_launch_config() {
  LaunchConfig config;
  // This comes first and needs a home directory even when ZARNO_CONFIG_PATH names the settings
  // file, because the logs always go below the data directory.
  config.data_dir = data_directory();
  config.settings_path = configured_settings_path();
  const std::string& path = config.settings_path;
  if (!can_inspect(path))
    throw Error("missing settings file at " + path + " (create ~/.zarno/settings.json)");
  std::string text;
  try {
    text = read_text_file(path);
  } catch (const std::exception& e) {
    throw Error("failed to read " + path, e);
  }
  Settings settings;
  try {
    // Syntax errors and wrongly typed members both end in the handler below, which keeps the exact
    // cause attached to the message.
    settings = parse_settings(Json::parse(text), true);
  } catch (const std::exception& e) {
    throw Error("invalid JSON in " + path, e);
  }
  auto missing = missing_required_keys(settings);
  if (!missing.empty()) {
    std::string keys;
    for (const auto& k : missing) keys += (keys.empty() ? "" : ", ") + k;
    throw Error("invalid config " + path + ": missing required keys: " + keys);
  }
  config.core_env = core_environment(settings);
  config.logs_dir = (fs::path(config.data_dir) / "logs").string();
  config.runtime_dir = runtime_directory();
  // Directories are made last, after the settings have passed the checks, so a refused
  // configuration creates nothing on disk.
  create_dir(config.logs_dir);
  create_dir(config.runtime_dir);
  return config;
}

// Reads the raw document instead of using parse_settings, so wrongly typed members elsewhere do
// not matter here. A missing file, agent section or provider passes, as does a provider that is
// not a string; only a named provider outside the list is refused, and "OpenAI" fails because case
// counts.
void check_provider() {
  std::string path = default_settings_path();
  if (!can_inspect(path)) return;
  std::string text = read_text_file(path);
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const std::exception& e) {
    throw Error(std::string("invalid settings.json: ") + e.what());
  }
  if (!doc.is_object()) return;
  auto agent = doc.find("agent");
  if (agent == doc.end() || !agent->is_object()) return;
  auto provider = agent->find("provider");
  if (provider == agent->end() || !provider->is_string()) return;
  std::string name = provider->get<std::string>();
  for (const auto& p : kSupportedProviders)
    if (p == name) return;
  // The names in this message are written out by hand and must be kept in step with
  // kSupportedProviders.
  throw Error("unsupported LLM provider '" + name + "'. Supported: anthropic, openai, openrouter");
}

std::optional<int> load_theme() {
  Settings s = read_preferences();
  if (!s.theme) return std::nullopt;
  for (std::size_t i = 0; i < kThemeNames.size(); ++i)
    if (*s.theme == kThemeNames[i]) return static_cast<int>(i);
  // Not normally reached, since parse_settings keeps only names found in the same list.
  return std::nullopt;
}

std::vector<std::string> load_watchlist() {
  Settings s = read_preferences();
  // An empty list is treated like a missing one, so a user who saves an empty watchlist gets the
  // default symbols at the next load.
  if (!s.watchlist_symbols || s.watchlist_symbols->empty()) return kDefaultWatchlist;
  return *s.watchlist_symbols;
}

void save_theme(int theme) {
  // Checked before the file is touched and before the cast to an unsigned index; with six names
  // the valid numbers are 0 to 5.
  if (theme < 0 || theme >= static_cast<int>(kThemeNames.size())) throw Error("unknown theme");
  save_preference([&](Settings& s) { s.theme = kThemeNames[static_cast<std::size_t>(theme)]; });
}

// Replaces the whole stored list. Unlike loading, a failure reaches the caller as an exception,
// for example when the existing file does not fit the schema.
void save_watchlist(const std::vector<std::string>& symbols) {
  save_preference([&](Settings& s) { s.watchlist_symbols = symbols; });
}

}  // namespace zarno::tui
