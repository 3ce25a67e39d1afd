// The exchange manager: construction from the environment, active exchange,
// capability refusals, warm-up and the balance fan-out.
#include "exchange/exchange_manager.hpp"

#include "binance_fixture.hpp"
#include "env_guard.hpp"
#include "scripted_adapter.hpp"

namespace zarno::testing {
namespace {

using namespace std::chrono_literals;
using exchange::ExchangeManager;

// Points the Binance variables at the fake and clears the ones that would add Jupiter, simulate
// the account or allow partial balances, so a manager built from the environment starts out with
// Binance alone. The guard undoes these changes after each test.
class ManagerTest : public BinanceFixture {
 protected:
  void SetUp() override {
    BinanceFixture::SetUp();
    for (const char* v : {"ZARNO_BINANCE_SPOT_URL", "ZARNO_BINANCE_USDM_URL", "ZARNO_BINANCE_COINM_URL"}) env.set(v, fake.url());
    for (const char* v : {"JUPITER_API_KEY", "SOLANA_PRIVATE_KEY", "ZARNO_ALLOW_PARTIAL_BALANCES", "BINANCE_SANDBOX"})
      env.unset(v);
    env.set("BINANCE_API_KEY", fakes::FakeBinance::kApiKey);
    env.set("BINANCE_SECRET", fakes::FakeBinance::kSecret);
  }

  // Binance against the fake plus a scripted second exchange.
  std::unique_ptr<ExchangeManager> with_jupiter(std::shared_ptr<ScriptedAdapter> jupiter) {
    // The factory ignores its settings and hands out the caller's own object, so a test can go on
    // scripting failures and counting connects after the manager has been built.
    exchange::JupiterFactory factory = [jupiter](const exchange::JupiterSettings&) { return jupiter; };
    // Any text that is not blank switches Jupiter on; the scripted adapter does not need a real
    // key.
    env.set("SOLANA_PRIVATE_KEY", "a-wallet-key");
    return ExchangeManager::from_env(http, factory);
  }

  EnvGuard env;
};

// Only the exact text "true" simulates the Binance account; the entry keeps
// its name either way, so only paper_exchanges() tells them apart.
TEST_F(ManagerTest, PaperTradingStandsInTheBinanceEntry) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases{
      {std::string("true"), true}, {std::string("TRUE"), false}, {std::string("1"), false}, {std::nullopt, false}};
  for (const auto& [setting, paper] : cases) {
    SCOPED_TRACE(setting.value_or("(unset)"));
    // A guard per round restores the variable before the next case sets it.
    EnvGuard local;
    if (setting) local.set("BINANCE_PAPER", *setting);
    else local.unset("BINANCE_PAPER");
    auto manager = ExchangeManager::from_env(http, nullptr);
    EXPECT_EQ(manager->list_exchanges(), std::vector<std::string>{"binance"});
    EXPECT_EQ(manager->paper_exchanges(), paper ? std::vector<std::string>{"binance"} : std::vector<std::string>{});
  }
}

// Either key alone is enough to add Jupiter, and values of nothing but white space count as
// missing. Binance is listed first and is the active exchange in every case.
TEST_F(ManagerTest, JupiterExistsOnlyWithItsSettings) {
  struct Case {
    std::optional<std::string> jupiter_key, solana_key;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, {"binance"}},
      {std::string("  \t"), std::string(" "), {"binance"}},
      {std::nullopt, std::string("wallet"), {"binance", "jupiter"}},
      {std::string("key"), std::nullopt, {"binance", "jupiter"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected.size());
    EnvGuard local;
    if (c.jupiter_key) local.set("JUPITER_API_KEY", *c.jupiter_key);
    if (c.solana_key) local.set("SOLANA_PRIVATE_KEY", *c.solana_key);
    // Stays empty unless the manager calls the factory, which is how the test sees both that it
    // was called and with what.
    std::optional<exchange::JupiterSettings> seen;
    // The settings must carry this very object, not an equal one: the comparison below is between
    // pointers.
    const std::shared_ptr<exchange::OrderAudit> audit = exchange::no_order_audit();
    auto manager = ExchangeManager::from_env(
        http,
        [&](const exchange::JupiterSettings& s) {
          seen = s;
          return std::make_shared<ScriptedAdapter>("jupiter");
        },
        audit);
    EXPECT_EQ(manager->list_exchanges(), c.expected);
    EXPECT_EQ(manager->get_active_exchange_name(), "binance");
    if (c.expected.size() == 1) {
      EXPECT_EQ(failure_of(io, manager->set_active_exchange("jupiter")), "Error: Exchange jupiter not supported");
      EXPECT_TRUE(console_has("[ExchangeManager] Jupiter disabled: no JUPITER_API_KEY or SOLANA_PRIVATE_KEY configured"));
    } else {
      ASSERT_TRUE(seen);
      EXPECT_EQ(seen->api_key, c.jupiter_key.value_or(""));
      EXPECT_EQ(seen->order_audit, audit) << "swaps go to the Binance orders' log";
    }
  }
  EXPECT_TRUE(fake.requests().empty()) << "construction connects nothing";
}

// Two kinds of answer are expected from an exchange that lacks a capability: reading positions or
// perpetual balances gives empty results, while orders, market data and settings are refused with
// a fixed message.
TEST_F(ManagerTest, AnExchangeWithoutACapabilityGetsTheFixedAnswers) {
  auto jupiter = std::make_shared<ScriptedAdapter>("jupiter");
  auto manager = with_jupiter(jupiter);
  run_task(io, manager->set_active_exchange("jupiter"));
  EXPECT_EQ(jupiter->connects, 1) << "switching connects first";
  EXPECT_TRUE(run_task(io, manager->get_positions()).empty());
  auto perps = run_task(io, manager->get_perps_balances());
  EXPECT_EQ(perps.usdm_total_usd, 0);
  EXPECT_TRUE(perps.coinm_totals.empty());
  // The calls run one after another while this array is being built, each leaving its failure text
  // for the loop below.
  const std::pair<std::string, std::string> refusals[] = {
      {failure_of(io, manager->create_perp_order("BTC/USDT:USDT", "market", "buy", 1, "usdm", {})),
       "Active exchange does not support perpetual trading"},
      {failure_of(io, manager->get_market_tickers()), "Active exchange does not support market tickers"},
      {failure_of(io, manager->set_leverage("BTC/USDT:USDT", 5, "usdm")), "Active exchange does not support leverage settings"},
      {failure_of(io, manager->get_funding_rate("BTC/USDT:USDT", "usdm")), "Active exchange does not support funding rate"},
      {failure_of(io, manager->set_position_mode("BTC/USDT:USDT", "hedge", "usdm")),
       "Active exchange does not support set position mode"},
      {failure_of(io, manager->get_perp_open_orders("usdm", std::nullopt)), "Active exchange does not support perp open orders"},
      {failure_of(io, manager->cancel_all_perp_orders("BTC/USDT:USDT", "usdm")),
       "Active exchange does not support perp bulk order cancellation"},
      {failure_of(io, manager->list_spot_markets(std::nullopt)), "Active exchange does not support spot market listing"},
      {failure_of(io, manager->perp_contract_size("BTC/USD:BTC", "coinm")),
       "Active exchange does not support perpetual contract sizes"},
  };
  for (const auto& [got, message] : refusals) EXPECT_EQ(got, "Error: " + message);

  run_task(io, manager->get_chart("SOL/USDC", "1h"));
  // The caller gave no limit, so the 50 seen by the adapter was filled in by the manager.
  EXPECT_EQ(jupiter->chart_limits, (std::vector<std::optional<int>>{50}));

  // A failed switch keeps the active exchange.
  jupiter->connected = false;
  jupiter->connect_error = "RPC node unreachable";
  // Binance has to be active first; otherwise the failed switch could not show that the previous
  // choice is kept.
  run_task(io, manager->set_active_exchange("binance"));
  EXPECT_EQ(run_task(io, manager->perp_contract_size("BTC/USD:BTC", "coinm")), 100) << "Binance's answer, forwarded";
  EXPECT_EQ(failure_of(io, manager->set_active_exchange("jupiter")), "Error: RPC node unreachable");
  EXPECT_EQ(manager->get_active_exchange_name(), "binance");
}

TEST_F(ManagerTest, BalanceFanOutIsAllOrNothingUnlessPartialIsAllowed) {
  auto jupiter = std::make_shared<ScriptedAdapter>("jupiter");
  jupiter->balances = {{"SOL", 2, 0, 2}};
  // Must come before with_jupiter, because the manager takes the Binance credentials from the
  // environment when it is built.
  env.set("BINANCE_API_KEY", "");  // Binance cannot sign
  auto manager = with_jupiter(jupiter);

  const std::string failure = failure_of(io, manager->get_all_balances());
  // rfind with position 0 tests for a prefix, which leaves the rest of the message open.
  EXPECT_EQ(failure.rfind("Error: balances failed for: binance: AuthenticationError: Binance API key and secret are required", 0),
            0u)
      << failure;
  EXPECT_TRUE(console_has("Failed to fetch balances from binance: AuthenticationError: "));

  // The manager is not rebuilt after this line, so the permission has to be looked up at the time
  // of the fetch.
  env.set("ZARNO_ALLOW_PARTIAL_BALANCES", "1");
  auto partial = run_task(io, manager->get_all_balances());
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_EQ(partial[0].first, "jupiter");
  EXPECT_EQ(partial[0].second[0].currency, "SOL");
  EXPECT_TRUE(console_has("[ExchangeManager] partial balance fetch failure: binance: AuthenticationError: "));

  // With both exchanges failing there is nothing partial to return, so the request fails even
  // though partial results are allowed. The message then joins the two reasons with a bar.
  jupiter->connected = false;
  jupiter->connect_error = "wallet key unreadable";
  EXPECT_EQ(failure_of(io, manager->get_all_balances()).rfind("Error: balances failed for all exchanges: binance: "
                                                              "AuthenticationError: ", 0),
            0u);
  EXPECT_NE(failure_of(io, manager->get_all_balances()).find(" | jupiter: Error: wallet key unreadable"), std::string::npos);
}

// The retry decision reads the failure's typed fault, as the Binance adapter
// forms it from what the fake answers: a time-out, a lost connection or a rate
// limit is tried once more; a 5xx answer, a refused key or any other refusal is not.
TEST_F(ManagerTest, BalanceRetryOnlyForTransientErrors) {
  fake.set_balance("BTC", 1);
  // The fault lasts for the given number of requests, so one with times = 1 leaves a retry to
  // succeed. A delay of 800 ms is well beyond the 300 ms request timeout set below, which is what
  // turns the timeout kind into a timed-out transfer. The retry-after of 0 asks for no extra wait.
  auto fault = [](fakes::Fault::Kind kind, int times, int status = 400, int code = -2011,
                  std::string msg = "Unknown order sent.") {
    fakes::Fault f;
    f.kind = kind;
    f.times = times;
    f.retry_after_s = 0;
    f.status = status;
    f.code = code;
    f.msg = std::move(msg);
    f.delay = std::chrono::milliseconds(800);
    return f;
  };
  using K = fakes::Fault::Kind;
  struct Case {
    const char* name;
    fakes::Fault fault;
    int calls;
    bool ok;
  };
  // The -1007 and -1100 cases both arrive as HTTP 400, yet only the first is retried, so the
  // exchange's code decides and not the HTTP status.
  const Case cases[] = {
      {"HTTP 429 answer", fault(K::rate_limit, 1), 2, true},
      {"timed-out transfer", fault(K::timeout, 1), 2, true},
      {"HTTP 429 twice: two attempts at most", fault(K::rate_limit, 2), 2, false},
      {"HTTP 500 answer", fault(K::server_error, 1, 500), 1, false},
      {"refused key (-2015)",
       fault(K::binance_error, 1, 401, -2015, "Invalid API-key, IP, or permissions for action."), 1, false},
      {"exchange refusal (-1100)", fault(K::binance_error, 1, 400, -1100, "Illegal characters found in a parameter."),
       1, false},
      {"exchange time-out code (-1007)",
       fault(K::binance_error, 1, 400, -1007, "Timeout waiting for response from backend server."), 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exchange::BinanceConfig binance = config();
    binance.request_timeout = std::chrono::milliseconds(300);
    auto client = std::make_shared<exchange::BinanceClient>(http, binance);
    // Connecting comes before the fault is set and the request log cleared, so that the counts
    // below cover the balance fetch alone.
    run_task(io, client->connect());
    ExchangeManager manager(std::vector<std::shared_ptr<exchange::ExchangeAdapter>>{client});
    fake.clear_requests();
    fake.inject("GET", "/api/v3/account", c.fault);
    // The retry notice is looked for in every round, so lines of the previous case have to go.
    console.clear();
    std::string failure = failure_of(io, manager.get_all_balances());
    EXPECT_EQ(failure.empty(), c.ok) << failure;
    EXPECT_EQ(fake.count("GET", "/api/v3/account"), c.calls);
    // The notice must appear exactly when a second request was made, including the case where that
    // one fails too.
    EXPECT_EQ(console_has("[ExchangeManager] fetchBalance retry 1/2 for binance in 400ms: "), c.calls == 2);
  }
}

// One exchange failing must neither make the warm-up itself fail nor keep the other from
// connecting. The health map then shows which of them is usable.
TEST_F(ManagerTest, WarmupConnectsEveryExchangeAndReportsEach) {
  auto jupiter = std::make_shared<ScriptedAdapter>("jupiter");
  jupiter->connect_error = "no route to RPC node";
  auto manager = with_jupiter(jupiter);
  run_task(io, manager->warmup_all());
  EXPECT_TRUE(console_has("[ExchangeManager] warmup started"));
  EXPECT_TRUE(console_has("[ExchangeManager] warmup ok: binance"));
  EXPECT_TRUE(console_has("[ExchangeManager] warmup failed: jupiter Error: no route to RPC node"));
  EXPECT_TRUE(manager->adapter("binance")->is_connected());
  auto health = run_task(io, manager->get_health());
  EXPECT_EQ(health, (exchange::HealthMap{{"binance", true}, {"jupiter", false}}));
}

}  // namespace
}  // namespace zarno::testing
