/*
 * Decides which provider, model and API key are in use, builds chat models from them and lists the
 * models on offer. resolve_configuration takes the stored settings or else the environment, and
 * puts stored keys into key_table_, where key_in_use looks before it asks the environment.
 * create_chat_model relies on that lookup, so stored keys have to be loaded or set before it runs.
 * Writes to the settings file go through update_agent, and model lists through model_cache_, which
 * set_api_key clears for the provider whose key changes.
 */
#include "llm/providers.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "common/error.hpp"
#include "common/settings_file.hpp"
#include "llm/chat_clients.hpp"
#include "llm/model_order.hpp"
#include "net/http_client.hpp"
#include "platform/process_info.hpp"

namespace zarno::llm {

namespace {

// One hour: 60 * 60 * 1000 milliseconds.
constexpr std::int64_t kModelCacheMs = 3'600'000;
constexpr std::chrono::milliseconds kModelListTimeout{10000};

// Leading decimal integer of the text (as parseInt does), or none.
std::optional<std::int64_t> parse_int(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise reject a good number.
  errno = 0;
  long long v = std::strtoll(begin, &end, 10);
  // When no digits were read, end stays at begin. "2048abc" gives 2048, while "abc" and a number
  // beyond long long give none.
  if (end == begin || errno == ERANGE) return std::nullopt;
  return v;
}

// Leading decimal number of the text (as parseFloat does), or none.
std::optional<double> parse_float(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  double v = std::strtod(begin, &end);
  if (end == begin) return std::nullopt;
  return v;
}

// Anything but a string counts as missing and gives "", so callers test only for empty.
std::string string_member(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Integers are accepted as well as fractions, so a temperature stored as 1 reads as 1.0.
std::optional<double> number_member(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

}  // namespace

// The table is built on the first call and lives until the program ends, so pointers and
// references to its entries stay valid across suspended coroutines. list_providers addresses
// exactly entries 0, 1 and 2; a change in the number of entries has to be made there too.
const std::vector<ProviderSpec>& provider_table() {
  static const std::vector<ProviderSpec> table = {
      {"anthropic", "Anthropic", "ANTHROPIC_API_KEY", "anthropic_api_key",
       {"claude-sonnet-4-20250514", "claude-opus-4-20250514", "claude-haiku-35-20241022"}},
      {"openai", "OpenAI", "OPENAI_API_KEY", "openai_api_key", {"gpt-4o", "gpt-4o-mini", "o3-mini"}},
      {"openrouter", "OpenRouter", "OPENROUTER_API_KEY", "openrouter_api_key",
       {"anthropic/claude-sonnet-4", "google/gemini-2.5-pro", "meta-llama/llama-4-maverick"}},
  };
  return table;
}

// Names are compared exactly, including case. An unknown name gives nullptr, which callers have to
// check.
const ProviderSpec* find_provider(std::string_view name) {
  for (const auto& p : provider_table())
    if (p.name == name) return &p;
  return nullptr;
}

// The keys here are maxTokens and topP, unlike the max_tokens and top_p of the settings file, so
// this object cannot be stored as the agent section. Unset options are left out rather than
// written as null.
Json LlmConfig::to_json() const {
  Json out{{"provider", provider}, {"model", model}, {"maxTokens", max_tokens}};
  if (temperature) out["temperature"] = *temperature;
  if (top_p) out["topP"] = *top_p;
  return out;
}

std::string default_settings_path() {
  return (std::filesystem::path(platform::home_directory()) / ".zarno" / "settings.json").string();
}

// Each option left empty gets its default here, except http: a null client is kept, and then
// create_chat_model throws while fetch_models returns the fallback lists.
ProviderRegistry::ProviderRegistry(Options options)
    : settings_path_(options.settings_path.empty() ? default_settings_path() : std::move(options.settings_path)),
      urls_(options.urls ? std::move(*options.urls) : service_urls_from_env()),
      env_(std::move(options.env)),
      clock_(options.clock ? std::move(options.clock) : std::make_shared<SystemClock>()),
      http_(options.http),
      logger_(options.logger ? std::move(*options.logger) : root_logger().child_module("llm-config")) {}

std::optional<std::string> ProviderRegistry::env(const char* name) const {
  // A supplied env_ replaces the process environment completely; a name it does not know is not
  // looked up again in the real one.
  return env_ ? env_(name) : platform::get_env(name);
}

// A key from key_table_ wins over the environment variable. An empty string in either place counts
// as no key, so setting "" uncovers the variable again.
std::optional<std::string> ProviderRegistry::key_in_use(std::string_view provider) const {
  auto it = key_table_.find(std::string(provider));
  if (it != key_table_.end() && !it->second.empty()) return it->second;
  const ProviderSpec* entry = find_provider(provider);
  if (!entry) return std::nullopt;
  auto v = env(entry->key_variable.c_str());
  if (v && !v->empty()) return v;
  return std::nullopt;
}

bool ProviderRegistry::has_key(std::string_view provider) const { return key_in_use(provider).has_value(); }

void ProviderRegistry::set_key(const std::string& provider, const std::string& key) { key_table_[provider] = key; }

// Callers always get an object: a file that is absent, unreadable or of another shape gives {}, in
// which each setting then looks missing.
Json ProviderRegistry::read_agent_object() const {
  try {
    auto doc = read_settings_file(settings_path_);
    if (doc && doc->is_object()) {
      auto it = doc->find("agent");
      if (it != doc->end() && it->is_object()) return *it;
    }
  } catch (const std::exception&) {
    // The parser's text may quote the file, which holds secrets: log the path only.
    logger_.warn("Settings file unreadable, treated as empty", Json{{"path", settings_path_}});
  }
  return Json::object();
}

void ProviderRegistry::update_agent(const std::function<void(Json& agent)>& change) {
  update_settings_file(settings_path_, [&](Json& doc) {
    // A document of another shape is the user's to fix; replacing it would lose it.
    if (!doc.is_object()) throw Error("The settings file " + settings_path_ + " does not hold a JSON object");
    // operator[] adds a null member when "agent" is missing, and the next line turns that, or any
    // other non-object, into {}. The other members of the document are left alone.
    Json& agent = doc["agent"];
    if (!agent.is_object()) agent = Json::object();
    change(agent);
  });
}

std::optional<LlmConfig> ProviderRegistry::load_stored_configuration() const {
  Json agent = read_agent_object();
  LlmConfig c;
  c.provider = string_member(agent, "provider");
  c.model = string_member(agent, "model");
  auto max_tokens = number_member(agent, "max_tokens");
  // Provider, model and a non-zero max_tokens must all be present, or the whole stored
  // configuration is passed over; it is not mixed with environment values. Temperature and top_p
  // may be absent.
  if (c.provider.empty() || c.model.empty() || !max_tokens || *max_tokens == 0) return std::nullopt;
  c.max_tokens = static_cast<std::int64_t>(*max_tokens);
  c.temperature = number_member(agent, "temperature");
  c.top_p = number_member(agent, "top_p");
  return c;
}

StoredKeys ProviderRegistry::load_stored_keys() const {
  Json agent = read_agent_object();
  // The three values fill StoredKeys by position. The names have to match the settings_key entries
  // of provider_table, under which save_key writes.
  return StoredKeys{string_member(agent, "anthropic_api_key"), string_member(agent, "openai_api_key"),
                    string_member(agent, "openrouter_api_key")};
}

LlmConfig ProviderRegistry::resolve_configuration() {
  // A usable stored configuration wins over every AGENT_ variable.
  if (auto stored = load_stored_configuration()) {
    StoredKeys keys = load_stored_keys();
    // Empty stored keys are skipped, so they do not wipe out a key that set_key put in earlier.
    if (!keys.anthropic.empty()) set_key("anthropic", keys.anthropic);
    if (!keys.openai.empty()) set_key("openai", keys.openai);
    if (!keys.openrouter.empty()) set_key("openrouter", keys.openrouter);
    return *stored;
  }

  // A variable that is set but empty counts as unset, so it neither selects a provider nor hides a
  // default.
  auto non_empty = [&](const char* name) -> std::optional<std::string> {
    auto v = env(name);
    if (v && !v->empty()) return v;
    return std::nullopt;
  };
  LlmConfig c;
  auto agent_model = non_empty("AGENT_MODEL");
  c.model = agent_model.value_or("claude-sonnet-4-20250514");
  // The default appears twice for two cases: the inner one for an unset variable, the outer one
  // for text without a leading number. "4096 tokens" gives 4096 and "many" gives 2048.
  c.max_tokens = parse_int(non_empty("AGENT_MAX_TOKENS").value_or("2048")).value_or(2048);
  c.temperature = parse_float(non_empty("AGENT_TEMPERATURE").value_or("0.3")).value_or(0.3);
  c.top_p = parse_float(non_empty("AGENT_TOP_P").value_or("0.9")).value_or(0.9);
  // With several keys present the order decides: OpenRouter, then Anthropic, then OpenAI.
  if (non_empty("OPENROUTER_API_KEY")) {
    c.provider = "openrouter";
  } else if (non_empty("ANTHROPIC_API_KEY")) {
    c.provider = "anthropic";
  } else if (non_empty("OPENAI_API_KEY")) {
    c.provider = "openai";
    // The default model set above is an Anthropic one, so it is replaced here, but a model named
    // in AGENT_MODEL is kept.
    c.model = agent_model.value_or("gpt-4o-mini");
  } else {
    // With no key at all a configuration is still returned; the missing key shows up as an error
    // in create_chat_model unless one is set first.
    c.provider = "anthropic";
  }
  return c;
}

// Checks the provider, the key and the HTTP client in that order and throws at the first one
// missing, before any settings are assembled. The key is looked up at each call, so a model made
// after set_key gets the new one.
std::unique_ptr<ChatModel> ProviderRegistry::create_chat_model(const LlmConfig& config) const {
  const ProviderSpec* entry = find_provider(config.provider);
  if (!entry) throw Error("Unsupported provider: " + config.provider);
  auto key = key_in_use(config.provider);
  if (!key) {
    throw Error("No API key found for " + entry->display_name + ". Set " + entry->key_variable +
                " or use agent.setApiKey");
  }
  if (!http_) throw Error("No HTTP client to reach " + entry->display_name);
  ClientSettings s;
  s.provider = entry->name;
  s.display_name = entry->display_name;
  s.model = config.model;
  s.max_tokens = config.max_tokens;
  s.temperature = config.temperature;
  s.top_p = config.top_p;
  s.api_key = *key;
  if (entry->name == "anthropic") {
    s.base_url = urls_.anthropic;
    return make_anthropic_model(*http_, std::move(s));
  }
  // Every provider other than Anthropic is built as OpenAI-compatible, and any name but
  // "openrouter" gets the OpenAI address. A new table entry needs its own case here.
  s.base_url = entry->name == "openrouter" ? urls_.openrouter : urls_.openai;
  return make_openai_compatible_model(*http_, std::move(s));
}

void ProviderRegistry::save_configuration(const LlmConfig& config) {
  update_agent([&](Json& agent) {
    agent["provider"] = config.provider;
    agent["model"] = config.model;
    agent["max_tokens"] = config.max_tokens;
    // An unset option has to be erased, or load_stored_configuration would bring back the value
    // saved before.
    if (config.temperature) {
      agent["temperature"] = *config.temperature;
    } else {
      agent.erase("temperature");
    }
    if (config.top_p) {
      agent["top_p"] = *config.top_p;
    } else {
      agent.erase("top_p");
    }
  });
}

void ProviderRegistry::save_key(const std::string& provider, const std::string& key) {
  const ProviderSpec* entry = find_provider(provider);
  update_agent([&](Json& agent) {
    // The table supplies the member name, so for a provider it does not know no key is written.
    if (entry) agent[entry->settings_key] = key;
  });
}

// The key takes effect in memory first and is then written to the file. The cached model list goes
// too, because the cache is keyed by provider alone and would go on serving the list obtained with
// the former key.
void ProviderRegistry::set_api_key(const std::string& provider, const std::string& key) {
  set_key(provider, key);
  save_key(provider, key);
  invalidate_model_cache(provider);
}

// Without a provider the lists of all providers are dropped.
void ProviderRegistry::invalidate_model_cache(const std::optional<std::string>& provider) {
  if (provider) {
    model_cache_.erase(*provider);
  } else {
    model_cache_.clear();
  }
}

// The parameters are taken by value because the coroutine can be suspended while the caller's own
// strings go away.
boost::asio::awaitable<std::vector<std::string>> ProviderRegistry::models_for_provider(
    std::string provider, std::optional<std::string> key) {
  auto it = model_cache_.find(provider);
  // The limit is inclusive: a list exactly 3,600,000 ms old is still served.
  if (it != model_cache_.end() && clock_->now_ms() - it->second.obtained_ms <= kModelCacheMs) {
    co_return it->second.models;
  }
  const ProviderSpec* entry = find_provider(provider);
  if (!entry) co_return std::vector<std::string>{};
  std::vector<std::string> models = co_await fetch_models(*entry, std::move(key));
  // The age counts from the end of the fetch. Fallback lists are stored as well, so after a
  // failure the provider is not asked again until the entry expires or is invalidated. The entry
  // is looked up anew, since the map may have changed during the wait.
  model_cache_[provider] = CacheEntry{models, clock_->now_ms()};
  co_return models;
}

boost::asio::awaitable<std::vector<std::string>> ProviderRegistry::fetch_models(const ProviderSpec& entry,
                                                                                std::optional<std::string> key) {
  // Anthropic gets its fixed list without a request, and OpenAI is not asked without a key.
  // OpenRouter is asked either way, with the Authorization header only when there is a key.
  if (entry.name == "anthropic") co_return entry.fallback_models;
  if (entry.name == "openai" && !key) co_return entry.fallback_models;
  if (!http_) co_return entry.fallback_models;

  net::HttpRequest req;
  req.method = "GET";
  req.url = (entry.name == "openai" ? urls_.openai : urls_.openrouter) + "/models";
  req.headers = {{"Content-Type", "application/json"}};
  if (key) req.headers.emplace_back("Authorization", "Bearer " + *key);
  req.timeout = kModelListTimeout;

  std::string failure;
  try {
    net::HttpResponse res = co_await http_->request(std::move(req));
    // This parse throws on bad JSON, so a malformed body ends in the same fallback as a lost
    // connection. An empty list is treated as a failure too.
    Json body = Json::parse(res.body);
    auto models = entry.name == "openai" ? openai_chat_models(body) : openrouter_models(body);
    if (!models.empty()) co_return models;
    failure = "empty model list";
  } catch (const std::exception& e) {
    failure = failure_text(e);
  }
  logger_.warn("Model list unavailable, using fallback models", Json{{"provider", entry.name}, {"error", failure}});
  co_return entry.fallback_models;
}

boost::asio::awaitable<Json> ProviderRegistry::list_providers() {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto& table = provider_table();
  // The && operator runs the three lookups concurrently and resumes when all are done, so the wait
  // is that of the slowest, not the sum. Results come back in operand order, whichever finishes
  // first.
  auto [a, b, c] = co_await (models_for_provider(table[0].name, key_in_use(table[0].name)) &&
                             models_for_provider(table[1].name, key_in_use(table[1].name)) &&
                             models_for_provider(table[2].name, key_in_use(table[2].name)));
  // The pointers follow the order of the table, so lists[i] belongs to table[i] in the loop below.
  std::vector<std::string>* lists[] = {&a, &b, &c};
  Json out = Json::array();
  for (std::size_t i = 0; i < table.size(); ++i) {
    out.push_back(Json{{"name", table[i].name},
                       {"display_name", table[i].display_name},
                       {"models", *lists[i]},
                       {"has_api_key", has_key(table[i].name)}});
  }
  co_return out;
}

}  // namespace zarno::llm
