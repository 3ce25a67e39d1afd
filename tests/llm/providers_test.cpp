// Provider configuration: resolution, keys, the settings file, model lists
// with their cache, and session titles.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/async_run.hpp"
#include "common/error.hpp"
#include "fakes/models/fake_model_server.hpp"
#include "llm/providers.hpp"
#include "llm/session_title.hpp"
#include "net/http_client.hpp"

namespace zarno::llm {
namespace {

using fakes::Reply;
using zarno::testing::run_task;
using Env = std::map<std::string, std::string>;

// Binary mode keeps the bytes as they are, which the comparison with a deliberately broken
// settings file depends on. A file that cannot be opened gives an empty string, not an error.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The parent directories have to be made first because SetUp removes the whole tree. The temporary
// stream truncates an existing file and closes at the end of the statement, so the text is on disk
// before the caller goes on.
void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Wraps the ids in the list shape that the fake server returns for both OpenAI and OpenRouter.
Json models_body(std::vector<std::string> ids) {
  Json data = Json::array();
  for (auto& id : ids) data.push_back({{"id", id}, {"object", "model"}});
  return {{"object", "list"}, {"data", data}};
}

// Gives each test its own settings path, environment, clock and fake server. The registry keeps a
// pointer to the HTTP client and a callback into this object, so it is declared last and therefore
// destroyed first, while the things it refers to still exist.
class ProvidersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test's name is part of the path, so tests of this fixture do not share a settings file.
    // Removing the tree clears what an earlier run left behind; it is not created again, which
    // lets a test start with no file at all.
    dir = std::filesystem::path(::testing::TempDir()) / ("zarno-providers-" + std::string(info->name()));
    std::filesystem::remove_all(dir);
    settings = dir / "home" / ".zarno" / "settings.json";
  }

  // Builds a new registry over the current settings path and stores it in the fixture. A second
  // call destroys the previous registry, so a reference returned earlier must not be used after
  // it. The fake server, the clock and the settings file carry over from one registry to the next.
  ProviderRegistry& registry(Env env = {}) {
    env_ = std::move(env);
    ServiceUrls urls;
    // One fake server plays all three providers, and the base paths keep them apart: model lists
    // arrive at /v1/models for OpenAI and /api/v1/models for OpenRouter. Anthropic's base has no
    // version part, and its messages arrive at /v1/messages.
    urls.anthropic = fake.url();
    urls.openai = fake.url() + "/v1";
    urls.openrouter = fake.url() + "/api/v1";
    ProviderRegistry::Options o;
    o.settings_path = settings.string();
    o.urls = urls;
    // Reads the map instead of the process environment, so variables set on the machine cannot
    // change a result. An absent name gives nullopt while a name set to "" gives an empty string;
    // the tests need both, since an empty key must be treated as no key.
    o.env = [this](const char* name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    // The clock is shared with the fixture, so a test can move the registry's time forward without
    // waiting.
    o.clock = clock;
    o.http = &http;
    o.logger = Logger();
    reg = std::make_unique<ProviderRegistry>(std::move(o));
    return *reg;
  }

  Json settings_json() { return Json::parse(read_file(settings)); }

  std::filesystem::path dir;
  std::filesystem::path settings;
  Env env_;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'000'000);
  boost::asio::io_context io;
  net::HttpClient http{io};
  fakes::FakeModelServer fake;
  std::unique_ptr<ProviderRegistry> reg;
};

TEST_F(ProvidersTest, ConfigurationFromTheEnvironment) {
  struct Case {
    const char* name;
    Env env;
    LlmConfig expected;
  };
  // The first non-empty key decides the provider in the order OpenRouter, Anthropic, OpenAI, and
  // with no key the answer is still Anthropic. An empty AGENT_MODEL counts as unset, so the first
  // case gets the provider's default model. Without tuning variables the limits are 2048, 0.3 and
  // 0.9.
  const Case cases[] = {
      {"only an OpenAI key", {{"OPENAI_API_KEY", "o"}, {"AGENT_MODEL", ""}},
       {"openai", "gpt-4o-mini", 2048, 0.3, 0.9}},
      {"OpenAI key and a model", {{"OPENAI_API_KEY", "o"}, {"AGENT_MODEL", "gpt-4.1"}},
       {"openai", "gpt-4.1", 2048, 0.3, 0.9}},
      {"OpenRouter wins over Anthropic", {{"OPENROUTER_API_KEY", "r"}, {"ANTHROPIC_API_KEY", "a"}},
       {"openrouter", "claude-sonnet-4-20250514", 2048, 0.3, 0.9}},
      {"Anthropic wins over OpenAI", {{"ANTHROPIC_API_KEY", "a"}, {"OPENAI_API_KEY", "o"}},
       {"anthropic", "claude-sonnet-4-20250514", 2048, 0.3, 0.9}},
      {"empty key variables do not count", {{"OPENROUTER_API_KEY", ""}, {"ANTHROPIC_API_KEY", ""}, {"OPENAI_API_KEY", "o"}},
       {"openai", "gpt-4o-mini", 2048, 0.3, 0.9}},
      {"no key at all", {}, {"anthropic", "claude-sonnet-4-20250514", 2048, 0.3, 0.9}},
      {"tuning variables; AGENT_PROVIDER ignored",
       {{"AGENT_PROVIDER", "openai"}, {"AGENT_MODEL", "claude-x"}, {"AGENT_MAX_TOKENS", "4096"},
        {"AGENT_TEMPERATURE", "0.7"}, {"AGENT_TOP_P", "0.5"}},
       {"anthropic", "claude-x", 4096, 0.7, 0.5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a fresh registry, so keys found for one case cannot affect the next.
    EXPECT_EQ(registry(c.env).resolve_configuration(), c.expected);
  }
}

TEST_F(ProvidersTest, StoredConfigurationWinsAndItsKeysTakePrecedence) {
  // The stored object has no top_p, and the expected configuration leaves it unset: a stored
  // configuration is not filled up with the 0.9 that applies to one from the environment.
  write_file(settings, R"({"agent": {"provider": "openai", "model": "gpt-4o", "max_tokens": 1000,
                                     "temperature": 0.1, "openai_api_key": "stored-openai",
                                     "anthropic_api_key": ""}})");
  auto& r = registry({{"OPENAI_API_KEY", "env-openai"}, {"ANTHROPIC_API_KEY", "env-anthropic"}});
  EXPECT_EQ(r.key_in_use("openai"), "env-openai");  // before resolution: the variable
  EXPECT_EQ(r.resolve_configuration(), (LlmConfig{"openai", "gpt-4o", 1000, 0.1, std::nullopt}));
  // Resolving is what brings the stored keys into use. The same question two lines earlier gave
  // the environment's key, so the order of these calls is part of the test.
  EXPECT_EQ(r.key_in_use("openai"), "stored-openai");
  EXPECT_EQ(r.key_in_use("anthropic"), "env-anthropic");  // an empty stored key is not loaded
  EXPECT_FALSE(r.has_key("openrouter"));

  // The client built from it sends the stored key and only the sampling set.
  fake.enqueue("/v1/chat/completions", fakes::openai_text_stream({"ok"}, 1, 1));
  // The second resolution must give the stored configuration again, now with its keys already
  // loaded.
  auto model = r.create_chat_model(r.resolve_configuration());
  run_task(io, model->stream(ChatRequest{{ChatMessage::user("hi")}, {}}, nullptr, nullptr));
  auto sent = fake.requests_to("/v1/chat/completions").at(0);
  EXPECT_EQ(sent.header("authorization"), "Bearer stored-openai");
  EXPECT_EQ(sent.json()["temperature"], 0.1);
  EXPECT_FALSE(sent.json().contains("top_p"));
}

TEST_F(ProvidersTest, StoredAgentWithoutMaxTokensIsIgnoredWithItsKeys) {
  // Without max_tokens the stored agent is not a valid configuration and is dropped as a whole.
  // Its key is dropped too, so the environment's Anthropic key decides and OpenAI is left without
  // one.
  write_file(settings, R"({"agent": {"provider": "openai", "model": "gpt-4o", "openai_api_key": "stored"}})");
  auto& r = registry({{"ANTHROPIC_API_KEY", "a"}});
  EXPECT_EQ(r.resolve_configuration(), (LlmConfig{"anthropic", "claude-sonnet-4-20250514", 2048, 0.3, 0.9}));
  EXPECT_FALSE(r.has_key("openai"));
  // A limit of 0 is treated like a missing one: the file names openai, yet the result is
  // anthropic.
  write_file(settings, R"({"agent": {"provider": "openai", "model": "gpt-4o", "max_tokens": 0}})");
  EXPECT_EQ(r.resolve_configuration().provider, "anthropic");
}

TEST_F(ProvidersTest, UnreadableSettingsCountAsEmpty) {
  // The text is not JSON, yet resolving does not throw; it goes on to the environment as if
  // nothing were stored.
  write_file(settings, "{ not json");
  EXPECT_EQ(registry({{"OPENAI_API_KEY", "o"}}).resolve_configuration().provider, "openai");
}

TEST_F(ProvidersTest, CreateChatModelFailures) {
  auto& r = registry({});
  struct Case {
    const char* provider;
    const char* message;
  };
  // An unknown provider is reported as such, not as a missing key. For known providers the message
  // names the variable to set, so these texts are what a user acts on.
  const Case cases[] = {
      {"mistral", "Unsupported provider: mistral"},
      {"anthropic", "No API key found for Anthropic. Set ANTHROPIC_API_KEY or use agent.setApiKey"},
      {"openai", "No API key found for OpenAI. Set OPENAI_API_KEY or use agent.setApiKey"},
      {"openrouter", "No API key found for OpenRouter. Set OPENROUTER_API_KEY or use agent.setApiKey"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    try {
      r.create_chat_model(LlmConfig{c.provider, "m", 100, {}, {}});
      // Reached only if no exception was thrown; without it a call that wrongly succeeded would
      // pass unnoticed.
      ADD_FAILURE() << "created";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
  // Once a key is set, the same registry can build the model, so the earlier failure is not
  // remembered.
  r.set_key("anthropic", "k");
  EXPECT_EQ(r.create_chat_model(LlmConfig{"anthropic", "m", 100, {}, {}})->provider(), "anthropic");
}

TEST_F(ProvidersTest, ProviderSwitchRewritesOnlyTheAgentMembers) {
  // The members around "agent" belong to other features and hold secrets of their own. Inside
  // "agent", the stored key and the unknown member "custom" stand for data that saving a
  // configuration has to carry over.
  const std::string original = R"({
  "binance": {"api_key": "bk", "secret": "bs", "sandbox": false},
  "agent": {"provider": "anthropic", "model": "claude-x", "max_tokens": 2048, "temperature": 0.3, "top_p": 0.9,
            "anthropic_api_key": "ak", "custom": [1, 2]},
  "theme": "midnight",
  "watchlist": ["BTC/USDT", "ETH/USDT"],
  "solana": {"private_key": "sk"}
})";
  write_file(settings, original);
  auto& r = registry({});
  // Both sampling values are unset here. Saving must then remove the old temperature and top_p; if
  // they stayed, the new model would inherit 0.3 and 0.9 from the previous one.
  r.save_configuration(LlmConfig{"openai", "gpt-4o", 4096, std::nullopt, std::nullopt});

  Json before = Json::parse(original);
  Json after = settings_json();
  Json expected_agent = {{"provider", "openai"}, {"model", "gpt-4o"}, {"max_tokens", 4096},
                         {"anthropic_api_key", "ak"}, {"custom", {1, 2}}};
  EXPECT_EQ(after["agent"], expected_agent);
  // With "agent" checked, it is taken out of both documents so that the rest can be compared in
  // full.
  after.erase("agent");
  before.erase("agent");
  EXPECT_EQ(after, before);
  EXPECT_EQ(after.dump(), before.dump());  // member order kept as well

  EXPECT_EQ(r.load_stored_configuration(), (LlmConfig{"openai", "gpt-4o", 4096, std::nullopt, std::nullopt}));
}

TEST_F(ProvidersTest, ASettingsFileThatCannotBeParsedIsNeverReplaced) {
  // The first text is cut off and does not parse. The second is valid JSON but an array, so there
  // is no object to add members to. Both must be refused, as writing a new file would destroy what
  // the user has there.
  for (std::string broken : {"{\"binance\": {\"api_key\": \"precious\"},", "[\"not\", \"an object\"]"}) {
    SCOPED_TRACE(broken);
    write_file(settings, broken);
    auto& r = registry({});
    EXPECT_THROW(r.save_configuration(LlmConfig{"openai", "gpt-4o", 100, {}, {}}), Error);
    EXPECT_THROW(r.set_api_key("openai", "new-key"), Error);
    // The comparison is on bytes, so even a rewrite with equal content but other spacing would
    // fail.
    EXPECT_EQ(read_file(settings), broken);
  }
}

TEST_F(ProvidersTest, SavingKeys) {
  auto& r = registry({});
  r.save_key("openrouter", "or-key");  // no file yet: created with its directory
  EXPECT_EQ(settings_json(), (Json{{"agent", {{"openrouter_api_key", "or-key"}}}}));
  struct stat st{};
  ASSERT_EQ(::stat(settings.c_str(), &st), 0);
  // The mask leaves just the permission bits. The file holds API keys, so its owner may read and
  // write it and nobody else has access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Replaces the file made above, so the next save starts from content without an "agent" member
  // and has to keep "theme".
  write_file(settings, R"({"theme": "dark"})");
  r.save_key("mistral", "m-key");  // outside the table: only an empty agent object appears
  EXPECT_EQ(settings_json(), (Json{{"theme", "dark"}, {"agent", Json::object()}}));
  EXPECT_EQ(r.load_stored_keys().openrouter, "");
}

TEST_F(ProvidersTest, ListProvidersWithoutKeysAsksOnlyOpenRouter) {
  // One reply is queued, for OpenRouter alone: its list can be asked for without a key, while
  // OpenAI and Anthropic are answered from built-in names.
  fake.enqueue("/api/v1/models", Reply::json(200, models_body({"zeta/x", "openai/b", "anthropic/a"})));
  Json providers = run_task(io, registry({}).list_providers());
  // The order of the entries matters, as later tests read OpenAI at index 1 and OpenRouter at
  // index 2.
  Json expected = Json::parse(R"([
    {"name": "anthropic", "display_name": "Anthropic",
     "models": ["claude-sonnet-4-20250514", "claude-opus-4-20250514", "claude-haiku-35-20241022"], "has_api_key": false},
    {"name": "openai", "display_name": "OpenAI", "models": ["gpt-4o", "gpt-4o-mini", "o3-mini"], "has_api_key": false},
    {"name": "openrouter", "display_name": "OpenRouter", "models": ["anthropic/a", "openai/b", "zeta/x"],
     "has_api_key": false}])");
  EXPECT_EQ(providers, expected);
  auto requests = fake.requests();
  // An assertion that stops the test, because the next lines read the first element.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/v1/models");
  // With no key, no authorization header is sent at all or it is empty; the check accepts either.
  EXPECT_EQ(requests[0].header("authorization"), "");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
}

TEST_F(ProvidersTest, ModelListsAreFetchedTogetherWithKeysAndCachedForAnHour) {
  // Each answer is held until both requests have arrived: lists fetched
  // one after the other would leave the first one waiting.
  Reply openai = Reply::stream();
  openai.content_type = "application/json";
  openai.wait("both-asked").write(models_body({"gpt-4o-mini", "text-embedding-3-large", "gpt-4o", "whisper-1"}).dump());
  Reply openrouter = Reply::stream();
  openrouter.content_type = "application/json";
  openrouter.wait("both-asked").write(models_body({"qwen/q", "anthropic/z"}).dump());
  fake.enqueue("/v1/models", openai);
  fake.enqueue("/api/v1/models", openrouter);
  // Opens the gate once both requests are in. It looks up to 500 times with 10 ms between, about
  // five seconds, and releases the gate even if the second request did not come, so the answers
  // are not held back for good.
  std::thread watcher([&] {
    for (int i = 0; i < 500 && fake.requests().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    fake.release("both-asked");
  });
  auto& r = registry({{"OPENAI_API_KEY", "ok"}, {"OPENROUTER_API_KEY", "rk"}});
  Json first = run_task(io, r.list_providers());
  watcher.join();
  EXPECT_FALSE(fake.gate_timed_out());
  // The lists have also been filtered and sorted: the embedding and speech models are gone, and
  // "gpt-4o" comes before its longer sibling.
  EXPECT_EQ(first[1]["models"], (Json{"gpt-4o", "gpt-4o-mini"}));
  EXPECT_EQ(first[2]["models"], (Json{"anthropic/z", "qwen/q"}));
  EXPECT_EQ(first[1]["has_api_key"], true);
  EXPECT_EQ(fake.requests_to("/v1/models").at(0).header("authorization"), "Bearer ok");
  EXPECT_EQ(fake.requests_to("/api/v1/models").at(0).header("authorization"), "Bearer rk");

  clock->advance_ms(3'600'000);  // still valid at exactly one hour
  EXPECT_EQ(run_task(io, r.list_providers()), first);
  // The count is still that of the first round, and no further reply was queued, so the equal
  // result came from the cache.
  EXPECT_EQ(fake.requests().size(), 2u);

  // One more millisecond makes the age 3,600,001 ms, past the limit. New replies with different
  // names are queued so that a fresh fetch can be told from the old entry.
  clock->advance_ms(1);
  fake.enqueue("/v1/models", Reply::json(200, models_body({"gpt-5"})));
  fake.enqueue("/api/v1/models", Reply::json(200, models_body({"x-ai/grok"})));
  Json refreshed = run_task(io, r.list_providers());
  EXPECT_EQ(refreshed[1]["models"], (Json{"gpt-5"}));
  EXPECT_EQ(refreshed[2]["models"], (Json{"x-ai/grok"}));
}

TEST_F(ProvidersTest, FailedListsGiveTheFallbackWhichIsCachedToo) {
  struct Case {
    const char* name;
    Reply reply;
  };
  // Four ways for a list to be useless: an error status, a body that is not JSON, JSON of the
  // wrong shape, and a valid list in which the filter leaves nothing. All of them must end in the
  // same built-in names.
  Case cases[] = {
      {"server error", Reply::json(500, {{"error", {{"message", "boom"}}}})},
      {"not JSON", Reply::text(200, "<html>")},
      {"no data member", Reply::json(200, {{"models", Json::array()}})},
      {"only non-chat models", Reply::json(200, models_body({"text-embedding-3-small", "tts-1"}))},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new registry starts with an empty cache; otherwise the fallback stored by the previous
    // case would answer this one.
    auto& r = registry({{"OPENAI_API_KEY", "ok"}});
    fake.enqueue("/v1/models", c.reply);
    // The fake server lives for the whole test and its requests add up, so the count is taken
    // relative to this point.
    auto before = fake.requests().size();
    auto models = run_task(io, r.models_for_provider("openai", std::string("ok")));
    EXPECT_EQ(models, (std::vector<std::string>{"gpt-4o", "gpt-4o-mini", "o3-mini"}));
    // No second reply is queued. The total of one new request shows that the fallback was cached,
    // so a failing provider is not asked again on each call.
    EXPECT_EQ(run_task(io, r.models_for_provider("openai", std::string("ok"))), models);
    EXPECT_EQ(fake.requests().size(), before + 1);
  }
}

TEST_F(ProvidersTest, SettingAKeyStoresItAndRefreshesThatProvidersList) {
  auto& r = registry({});
  fake.enqueue("/api/v1/models", Reply::json(200, models_body({"openai/gpt-4o"})));
  run_task(io, r.list_providers());  // OpenAI: fallback without a request, cached
  // Three effects are checked: the key is written to the file, it is in use at once, and the
  // cached OpenAI list is discarded. Without the last, the fallback names stored a moment ago
  // would hide the models the new key can reach.
  r.set_api_key("openai", "fresh-key");
  EXPECT_EQ(settings_json()["agent"]["openai_api_key"], "fresh-key");
  EXPECT_EQ(r.key_in_use("openai"), "fresh-key");

  fake.enqueue("/v1/models", Reply::json(200, models_body({"gpt-4.1"})));
  Json after = run_task(io, r.list_providers());
  EXPECT_EQ(after[1]["models"], (Json{"gpt-4.1"}));
  EXPECT_EQ(after[1]["has_api_key"], true);
  EXPECT_EQ(fake.requests_to("/v1/models").at(0).header("authorization"), "Bearer fresh-key");
  EXPECT_EQ(fake.requests_to("/api/v1/models").size(), 1u);  // OpenRouter's entry stayed cached
}

TEST_F(ProvidersTest, SessionTitleFromTheCurrentModelWithoutSampling) {
  // "Bitcoin" through "portfolio" is 57 characters, followed by four spaces. The cut at 60 keeps
  // three of the spaces, and trimming removes them, so the expected title has 57 characters.
  std::string long_title = "Bitcoin and Ethereum price check for the weekly portfolio    review notes";
  fake.enqueue("/v1/messages", Reply::json(200, {{"content", {{{"type", "text"}, {"text", long_title}}}},
                                                 {"stop_reason", "end_turn"},
                                                 {"usage", {{"input_tokens", 50}, {"output_tokens", 12}}}}));
  auto& r = registry({{"ANTHROPIC_API_KEY", "a"}});
  // Temperature and top_p are set on purpose, to show below that they are not passed on.
  LlmConfig current{"anthropic", "claude-x", 777, 0.3, 0.9};
  std::string title = run_task(io, generate_session_title(r, current, "How are BTC and ETH doing?"));
  EXPECT_EQ(title, "Bitcoin and Ethereum price check for the weekly portfolio");
  Json sent = fake.requests_to("/v1/messages").at(0).json();
  // Comparing the whole body proves what is absent as well: no sampling values, no system text, no
  // tools and no stream flag. The model and the limit of 777 come from the current configuration.
  EXPECT_EQ(sent, (Json{{"model", "claude-x"},
                        {"max_tokens", 777},
                        {"messages", {{{"role", "user"}, {"content", title_request("How are BTC and ETH doing?")}}}}}));
}

}  // namespace
}  // namespace zarno::llm
