#pragma once
// Language-model providers: the provider table, the API keys in use, the
// configuration the agent starts with, its persistence in the `agent` object
// of ~/.zarno/settings.json, the model lists offered to the user (cached for
// an hour) and the creation of chat-model clients.
//
// Keys: the key table (in memory, filled from stored keys and by
// set_api_key) wins over the provider's key variable. Secrets never reach
// the log.
//
// Settings file: only these members of `agent` are read or written:
// provider, model, max_tokens, temperature, top_p, anthropic_api_key,
// openai_api_key, openrouter_api_key. Reading treats a missing, unreadable
// or invalid file as an empty object. Writing goes through the shared
// locked, atomic, owner-only writer (common/settings_file.hpp); a file that
// exists but cannot be parsed is never replaced: the save fails instead.
//
// All operations run on the core's event loop.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/logger.hpp"
#include "common/service_urls.hpp"
#include "llm/chat_model.hpp"

namespace zarno::net {
class HttpClient;
}

namespace zarno::llm {

struct ProviderSpec {
  std::string name;           // "anthropic", "openai", "openrouter"
  std::string display_name;   // "Anthropic", "OpenAI", "OpenRouter"
  std::string key_variable;   // ANTHROPIC_API_KEY, OPENAI_API_KEY, OPENROUTER_API_KEY
  std::string settings_key;   // anthropic_api_key, ...
  std::vector<std::string> fallback_models;
};

// The three providers, in table order.
const std::vector<ProviderSpec>& provider_table();
const ProviderSpec* find_provider(std::string_view name);

// The configuration of one chat model.
struct LlmConfig {
  std::string provider;
  std::string model;
  std::int64_t max_tokens = 2048;
  std::optional<double> temperature;
  std::optional<double> top_p;

  // {provider, model, maxTokens, temperature?, topP?} for log records.
  Json to_json() const;
  bool operator==(const LlmConfig&) const = default;
};

struct StoredKeys {
  std::string anthropic;
  std::string openai;
  std::string openrouter;
};

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// ~/.zarno/settings.json
std::string default_settings_path();

class ProviderRegistry {
 public:
  struct Options {
    std::string settings_path;         // empty: default_settings_path()
    std::optional<ServiceUrls> urls;   // none: service_urls_from_env()
    EnvLookup env;                     // none: the process environment
    std::shared_ptr<const Clock> clock;
    net::HttpClient* http = nullptr;   // for model-list requests and chat clients
    std::optional<Logger> logger;      // none: root_logger().child_module("llm-config")
  };

  explicit ProviderRegistry(Options options);

  // Key table entry when non-empty, else the provider's key variable.
  std::optional<std::string> key_in_use(std::string_view provider) const;
  bool has_key(std::string_view provider) const;
  // Writes the key table only.
  void set_key(const std::string& provider, const std::string& key);

  // The configuration the agent starts with: the stored one (its stored keys
  // then enter the key table) when `agent` has provider, model and a
  // non-zero max_tokens; otherwise the environment's.
  LlmConfig resolve_configuration();

  // A client for the configuration. Fails with "Unsupported provider: <name>"
  // or "No API key found for <Display>. Set <VARIABLE> or use agent.setApiKey".
  std::unique_ptr<ChatModel> create_chat_model(const LlmConfig& config) const;

  std::optional<LlmConfig> load_stored_configuration() const;
  // Sets provider, model, max_tokens, temperature and top_p (an absent
  // value removes its member). Throws when the file cannot be written or
  // exists but cannot be parsed.
  void save_configuration(const LlmConfig& config);
  StoredKeys load_stored_keys() const;
  // Sets the provider's key member; for a provider outside the table the
  // file is written back with its other content unchanged.
  void save_key(const std::string& provider, const std::string& key);

  // The agent.setApiKey operation: key table, settings file, then the
  // provider's model-list cache entry is dropped.
  void set_api_key(const std::string& provider, const std::string& key);

  // ProviderInfo records (name, display_name, models, has_api_key) in table
  // order; the three lists are obtained at the same time.
  boost::asio::awaitable<Json> list_providers();
  // From the cache while valid (one hour), else fetched (never fails: the
  // fallback list stands in for any failure) and cached.
  boost::asio::awaitable<std::vector<std::string>> models_for_provider(std::string provider,
                                                                       std::optional<std::string> key);
  void invalidate_model_cache(const std::optional<std::string>& provider = std::nullopt);

  const std::string& settings_path() const noexcept { return settings_path_; }
  const ServiceUrls& urls() const noexcept { return urls_; }

 private:
  Json read_agent_object() const;
  void update_agent(const std::function<void(Json& agent)>& change);
  boost::asio::awaitable<std::vector<std::string>> fetch_models(const ProviderSpec& entry,
                                                                std::optional<std::string> key);
  std::optional<std::string> env(const char* name) const;

  struct CacheEntry {
    std::vector<std::string> models;
    std::int64_t obtained_ms = 0;
  };

  std::string settings_path_;
  ServiceUrls urls_;
  EnvLookup env_;
  std::shared_ptr<const Clock> clock_;
  net::HttpClient* http_;
  Logger logger_;
  std::map<std::string, std::string> key_table_;
  std::map<std::string, CacheEntry> model_cache_;
};

}  // namespace zarno::llm
