// A running zarno-core pointed at the fake Binance through the base-URL
// variables answers portfolio.getSpot, portfolio.getPerps and
// market.getWatchlist over its socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include <thread>

#include "common/json.hpp"
#include "fakes/binance/fake_binance.hpp"
#include "support/child_process.hpp"
#include "support/line_client.hpp"

namespace zarno::testing {
namespace {

using namespace std::chrono_literals;

// Each test runs against its own fake exchange, temporary home directory, port and child core,
// because GoogleTest builds a fresh fixture per test. The fake is declared first, so it is
// destroyed last and the core never outlives the server it talks to.
class CoreExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both USDT numbers count towards the holding: 100 and 20 make the 120 that the spot answer
    // must show.
    fake.set_balance("BTC", 0.5);
    fake.set_balance("USDT", 100, 20);
    // The figures agree with each other: 0.2 BTC at a mark of 60000 is a notional of 12000, and a
    // rise from 59000 gives 0.2 * 1000 = 200 profit. Against the initial margin of 1200 that is
    // the 16.67 percent expected below.
    fake.add_position("usdm", Json{{"symbol", "BTCUSDT"}, {"positionAmt", "0.2"}, {"entryPrice", "59000"},
                                   {"markPrice", "60000"}, {"unRealizedProfit", "200"}, {"notional", "12000"},
                                   {"initialMargin", "1200"}});
    fake.set_usdm_assets(Json::array({Json{{"asset", "USDT"}, {"marginBalance", "500"}}}));
    fake.set_coinm_assets(Json::array({Json{{"asset", "BTC"}, {"marginBalance", "0.1"}}}));
    // Volume falls by 1e7 per entry, so the order of this list is the order of rank: SOL has 1e9,
    // DOT 9.3e8. BTC and ETH are not set here, yet the test expects them ahead of these, so the
    // first eight entries complete the top ten.
    for (int i = 0; i < 12; ++i) {
      static const char* ids[] = {"SOLUSDT", "BNBUSDT", "XRPUSDT", "ADAUSDT", "DOGEUSDT", "TRXUSDT",
                                  "LINKUSDT", "DOTUSDT", "AVAXUSDT", "LTCUSDT", "ETHBTC", "LUNAUSDT"};
      fake.set_spot_ticker(ids[i], i == 11 ? 0 : 2.0, 1e9 - i * 1e7);
    }
    // The options live in the fixture rather than in this method, so that start_core can launch
    // the core a second time with the same home, port and environment.
    ChildOptions& o = options;
    o.argv = {ZARNO_CORE_PATH};
    o.env = {{"HOME", home},
             {"ZARNO_RPC_PORT", std::to_string(port)},
             {"ZARNO_BINANCE_SPOT_URL", fake.url()},
             {"ZARNO_BINANCE_USDM_URL", fake.url()},
             {"ZARNO_BINANCE_COINM_URL", fake.url()},
             {"ZARNO_JUPITER_API_URL", "http://127.0.0.1:9"},
             // Nothing else of the outside world: the model APIs and the
             // remaining services sit on a closed loopback port.
             {"ANTHROPIC_BASE_URL", "http://127.0.0.1:9"},
             {"OPENAI_BASE_URL", "http://127.0.0.1:9"},
             {"OPENROUTER_BASE_URL", "http://127.0.0.1:9"},
             {"ZARNO_BINANCE_WEB3_URL", "http://127.0.0.1:9"},
             {"ZARNO_JUPITER_TOKENS_URL", "http://127.0.0.1:9"},
             {"ZARNO_DEXSCREENER_URL", "http://127.0.0.1:9"},
             {"SOLANA_RPC_URL", "http://127.0.0.1:9"},
             {"BINANCE_API_KEY", fakes::FakeBinance::kApiKey},
             {"BINANCE_SECRET", fakes::FakeBinance::kSecret}};
    // Variables inherited from the shell that runs the tests could change the outcome: a proxy
    // setting could divert the loopback requests, and a Solana or Jupiter key would add a second
    // exchange.
    o.unset = {"ZARNO_RPC_HOST", "ANTHROPIC_API_KEY", "OPENAI_API_KEY", "OPENROUTER_API_KEY", "JUPITER_API_KEY", "SOLANA_PRIVATE_KEY", "BINANCE_SANDBOX", "ZARNO_ALLOW_PARTIAL_BALANCES",
               "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
    o.cwd = home;
    o.stdout_path = home + "/stdout.txt";
    o.stderr_path = home + "/stderr.txt";
    start_core();
  }

  // Returns once the port accepts connections, the warm-up line has appeared and the client is
  // connected. A failed ASSERT leaves this method only: GoogleTest then skips the test body if
  // SetUp made the call, but a test body that calls it carries on with the next line.
  void start_core() {
    core = std::make_unique<ChildProcess>(options);
    ASSERT_TRUE(wait_for_port("127.0.0.1", port, 5000ms));
    // Calls that do not connect on demand need the warm-up to have finished.
    for (int i = 0; i < 500 && read_file(home + "/stdout.txt").find("warmup ok: binance") == std::string::npos; ++i)
      std::this_thread::sleep_for(10ms);
    // The loop above gives up quietly after 500 waits of 10 ms, so the outcome is checked once
    // more here and the core's output is printed on failure.
    ASSERT_NE(read_file(home + "/stdout.txt").find("[ExchangeManager] warmup ok: binance"), std::string::npos)
        << read_file(home + "/stdout.txt");
    client = std::make_unique<LineClient>("127.0.0.1", port);
  }
  // The client is closed before the core is asked to stop. SIGINT must lead to exit code 0 within
  // five seconds, so every test also checks a clean shutdown. The core is null here if the test
  // stopped it and did not start it again.
  void TearDown() override {
    client.reset();
    if (core) {
      core->signal(SIGINT);
      EXPECT_EQ(core->wait(5000ms), std::optional<int>(0));
    }
  }

  // Pastes params into the request as it stands, so it must be valid JSON text. The next line
  // received is taken as the answer without comparing ids, which works because one request is
  // outstanding at a time. Silence for ten seconds gives a null Json, and the caller's checks then
  // fail.
  Json call(const std::string& method, const std::string& params) {
    client->send(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) + R"(,"method":")" + method + R"(","params":)" +
                 params + "}\n");
    auto line = client->read_line(10000ms);
    if (!line) return Json();
    return Json::parse(*line);
  }

  std::vector<std::string> symbols(const Json& watchlist) {
    std::vector<std::string> out;
    for (const auto& t : watchlist["result"]["tickers"]) out.push_back(t["symbol"].get<std::string>());
    return out;
  }

  // Same shutdown as TearDown, but it also clears the pointer, so that TearDown does not signal a
  // process that has already ended.
  void stop_core() {
    client.reset();
    core->signal(SIGINT);
    EXPECT_EQ(core->wait(5000ms), std::optional<int>(0));
    core.reset();
  }

  fakes::FakeBinance fake;
  ChildOptions options;
  std::string home = make_temp_dir();
  int port = free_port();
  std::unique_ptr<ChildProcess> core;
  std::unique_ptr<LineClient> client;
  int id = 0;
};

TEST_F(CoreExchangeTest, PortfolioAndWatchlistComeFromBinance) {
  Json spot = call("portfolio.getSpot", "[]");
  ASSERT_TRUE(spot.contains("result")) << spot.dump();
  // 0.5 BTC at 60000 is 30000, and USDT counts one to one, which makes the total 30120.
  EXPECT_EQ(spot["result"], Json::parse(R"({"total_usd":30120.0,"assets":[
      {"symbol":"BTC","amount":0.5,"value_usd":30000.0,"network":"BSC","exchange":"binance","change_24h":null},
      {"symbol":"USDT","amount":120.0,"value_usd":120.0,"network":"BSC","exchange":"binance","change_24h":null}]})"));

  Json perps = call("portfolio.getPerps", "[]");
  ASSERT_TRUE(perps.contains("result")) << perps.dump();
  EXPECT_EQ(perps["result"]["positions"], Json::parse(R"([{"symbol":"BTC/USDT:USDT [USDM]","side":"long","size":0.2,
      "entry_price":59000.0,"mark_price":60000.0,"pnl":200.0,"pnl_percent":16.666666666666664,"leverage":1.0,
      "exchange":"binance"}])"));
  EXPECT_EQ(perps["result"]["total_pnl"], 200.0);
  EXPECT_EQ(perps["result"]["usdm_total_usd"], 500.0);
  EXPECT_EQ(perps["result"]["coinm_total_usd"], 6000.0) << "0.1 BTC at 60000";

  // Named symbols come back in the order asked for, and the unknown NOPE/USDT is left out without
  // failing the request.
  Json listed = call("market.getWatchlist", R"({"symbols":["ETH/USDT","NOPE/USDT","BTC/USDT"]})");
  EXPECT_EQ(listed["result"], Json::parse(R"({"tickers":[
      {"symbol":"ETH/USDT","last":3000.0,"change_24h":-0.5,"volume":600000.0},
      {"symbol":"BTC/USDT","last":60000.0,"change_24h":1.5,"volume":80000.0}]})"));

  const std::vector<std::string> top = {"BTC/USDT", "ETH/USDT", "SOL/USDT", "BNB/USDT", "XRP/USDT",
                                        "ADA/USDT", "DOGE/USDT", "TRX/USDT", "LINK/USDT", "DOT/USDT"};
  // Missing, empty and unusable symbol lists (a blank string, a number) must all fall back to the
  // ten largest USDT markets.
  for (const char* params : {"{}", R"({"symbols":[]})", R"({"symbols":["  ",5]})"}) {
    SCOPED_TRACE(params);
    Json all = call("market.getWatchlist", params);
    EXPECT_EQ(symbols(all), top);
    EXPECT_EQ(all["result"]["tickers"][0]["volume"], 5e9) << "quote volume";
  }
}

TEST_F(CoreExchangeTest, ExchangeFailuresBecomeErrorAnswersAndAnEmptyWatchlist) {
  fakes::Fault refused;
  refused.kind = fakes::Fault::Kind::binance_error;
  refused.status = 401;
  refused.code = -2015;
  refused.msg = "Invalid API-key, IP, or permissions for action.";
  fake.inject("GET", "/api/v3/account", refused);
  Json spot = call("portfolio.getSpot", "[]");
  // A refused key reaches the client as a JSON-RPC error that quotes the exchange's own code and
  // text, and the secret must not travel along with it.
  EXPECT_EQ(spot["error"]["code"], -32000);
  EXPECT_EQ(spot["error"]["message"],
            "Error: balances failed for all exchanges: binance: AuthenticationError: binance GET /api/v3/account: "
            R"({"code":-2015,"msg":"Invalid API-key, IP, or permissions for action."})");
  EXPECT_EQ(spot["error"]["message"].get<std::string>().find(fakes::FakeBinance::kSecret), std::string::npos);

  fake.clear_spot_tickers();
  fakes::Fault down;
  down.kind = fakes::Fault::Kind::server_error;
  fake.inject("GET", "/api/v3/ticker/24hr", down);
  // Unlike the balance request, a failing ticker route still yields a result, just with no tickers
  // in it.
  EXPECT_EQ(call("market.getWatchlist", "{}")["result"], Json::parse(R"({"tickers":[]})"));
}

// The core opens the order audit file at start: owner-only, and what earlier
// runs wrote stays.
TEST_F(CoreExchangeTest, OrderAuditFileIsOwnerOnlyAndKeptAcrossStarts) {
  const std::string path = home + "/.zarno/logs/orders.jsonl";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits of st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  stop_core();
  // While the core is down, the file gets a line and wider permissions (0644). The next start must
  // narrow them to 0600 again and keep the line. The exact comparison at the end also shows that
  // starting writes nothing of its own.
  const std::string earlier = R"({"time":"2026-01-01T00:00:00.000Z","event":"order_sent","clientOrderId":"z-1"})";
  { std::ofstream(path, std::ios::app) << earlier << "\n"; }
  ::chmod(path.c_str(), 0644);
  start_core();
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(path), earlier + "\n");
}

}  // namespace
}  // namespace zarno::testing
