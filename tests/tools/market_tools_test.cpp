// The market and portfolio tools against the exchange layer: the real
// exchange manager (seen through the core's exchange directory) with the
// Binance adapter on the fake Binance, and a scripted second exchange standing
// in for Jupiter.
#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "core/exchange_directory_adapter.hpp"
#include "exchange/binance_fixture.hpp"
#include "exchange/env_guard.hpp"
#include "exchange/exchange_manager.hpp"
#include "exchange/portfolio_service.hpp"
#include "exchange/price_service.hpp"
#include "exchange/scripted_adapter.hpp"
#include "support/child_process.hpp"
#include "tools/catalogue.hpp"

namespace zarno::testing {
namespace {

using tools::ToolServices;
using tools::ToolSet;

// Where the manual clock starts, in milliseconds; health_check reports it unchanged as its
// timestamp.
constexpr std::int64_t kNow = 1765600000000;

// Assembles manager, price service, portfolio service and tools anew for each test. Tests script
// the fake Binance and the second adapter, then run tools by name through call or data_of.
class MarketToolsTest : public BinanceFixture {
 protected:
  // The base has to be set up first, since build uses its fake server, HTTP client and settings.
  // The scripted adapter must exist before build too, because build hands it to the manager.
  void SetUp() override {
    BinanceFixture::SetUp();
    // Cleared so that a value set in the shell running the tests cannot influence the balance
    // tests.
    env.unset("ZARNO_ALLOW_PARTIAL_BALANCES");
    jupiter = std::make_shared<ScriptedAdapter>("jupiter");
    build(config());
  }

  // The manager over a Binance adapter with `binance` settings and the scripted Jupiter.
  void build(exchange::BinanceConfig binance) {
    // Drops the tools of an earlier build before the services behind them are replaced; build may
    // run more than once in a test.
    tools_.clear();
    // The order given here is the order list_exchanges reports. Binance is also the exchange the
    // tools address until a test activates the other one.
    manager = std::make_shared<exchange::ExchangeManager>(std::vector<std::shared_ptr<exchange::ExchangeAdapter>>{
        std::make_shared<exchange::BinanceClient>(http, std::move(binance)), jupiter});
    exchange::PriceServiceConfig prices_config;
    // Prices come from the same fake as the account, which is why BTC is valued at its quoted
    // 60000 in the portfolio tests.
    prices_config.binance_spot_url = fake.url();
    // A loopback address on a port taken from free_port(), so that price lookups for the second
    // exchange stay on this machine.
    prices_config.jupiter_api_url = "http://127.0.0.1:" + std::to_string(free_port());
    prices = std::make_shared<exchange::PriceService>(http, prices_config);
    // Receives the objects rather than the shared pointers; the fixture's own members keep the
    // manager and the price service alive beside it.
    portfolio = std::make_shared<exchange::PortfolioService>(*manager, *prices);
    ToolServices services;
    services.exchanges = std::make_shared<core::ManagerExchangeDirectory>(manager);
    services.portfolio = portfolio;
    // The tools take the time from this clock, so timestamps in the expected texts can be written
    // out.
    services.clock = clock;
    tools_ = tools::get_market_tools(services);
    // Both tool sets go into one list, so call finds a tool by name whichever set it belongs to.
    for (auto& t : tools::get_portfolio_tools(services)) tools_.push_back(t);
  }

  // Left out of SetUp on purpose: several tests check what the tools do while Binance is still
  // unconnected.
  void connect_binance() { run_task(io, manager->adapter("binance")->connect()); }
  void activate_jupiter() { run_task(io, manager->set_active_exchange("jupiter")); }

  // Gives back the tool's answer as raw text, so tests can pin member order and number formatting,
  // which parsing would hide.
  std::string call(const std::string& name, const Json& args = Json::object()) {
    auto tool = tools::find_tool(tools_, name);
    // A mistyped name ends the test with a clear message instead of a null dereference.
    if (!tool) throw Error("no tool " + name);
    tools::ToolContext ctx;
    return run_task(io, tools::run_tool(*tool, args, ctx));
  }
  // For tests that care about the payload alone. The success check is an EXPECT because a fatal
  // assertion cannot be used in a function that returns a value; its message shows the whole
  // envelope, including the error text.
  Json data_of(const std::string& name, const Json& args = Json::object()) {
    const Json envelope = Json::parse(call(name, args));
    EXPECT_EQ(envelope["success"], true) << envelope.dump();
    return envelope["data"];
  }

  // One account for the portfolio tests. Spot is 0.5 BTC at 60000 plus 120 USDT plus 5 USDC, 30125
  // together; futures margin is 500 plus 0.1 BTC, or 6000. The position's profit of 200 and its
  // notional of 12000 are not added to the total of 36625.
  void add_account() {
    fake.set_balance("BTC", 0.5);
    // The two figures add up to the 120 the spot portfolio reports.
    fake.set_balance("USDT", 100, 20);
    fake.add_position("usdm", Json{{"symbol", "BTCUSDT"}, {"positionAmt", "0.2"}, {"entryPrice", "59000"},
                                   {"markPrice", "60000"}, {"unRealizedProfit", "200"}, {"notional", "12000"},
                                   {"initialMargin", "1200"}});
    fake.set_usdm_assets(Json::array({Json{{"asset", "USDT"}, {"marginBalance", "500"}}}));
    fake.set_coinm_assets(Json::array({Json{{"asset", "BTC"}, {"marginBalance", "0.1"}}}));
    jupiter->balances = {{"USDC", 5, 0, 5}};
  }

  EnvGuard env;
  // Stands still unless a test advances it. It is created with the fixture object, before SetUp,
  // so build can already hand it out.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kNow);
  // Kept under its concrete type so that tests can script balances and errors and read the
  // recorded chart limits.
  std::shared_ptr<ScriptedAdapter> jupiter;
  std::shared_ptr<exchange::ExchangeManager> manager;
  std::shared_ptr<exchange::PriceService> prices;
  std::shared_ptr<exchange::PortfolioService> portfolio;

 private:
  // Private, so that tests reach the tools through call and its name check.
  ToolSet tools_;
};

// ---- get_ticker ---------------------------------------------------------------

TEST_F(MarketToolsTest, TickerOfTheActiveExchangeWithDisplayPrices) {
  connect_binance();
  // A price this small brings out the exponent form of the display text. With the fixed spread of
  // 0.01 the bid becomes 0.00005 - 0.01 = -0.00995, which checks the sign and the trailing zeros
  // as well.
  fake.set_spot_ticker("ETHBTC", 0.00005, 1e6, -2.25, 1234.5);
  // Compared as text: numbers in data stay plain while the display strings carry thousands
  // separators.
  EXPECT_EQ(call("get_ticker", {{"symbol", "BTC/USDT"}}),
            R"({"success":true,"tool":"get_ticker","data":{"symbol":"BTC/USDT","last":60000,"bid":59999.99,)"
            R"("ask":60000.01,"volume":80000,"change24h":1.5,)"
            R"("display":{"last":"60,000","bid":"59,999.99","ask":"60,000.01"}}})");
  // The fake quotes bid and ask one cent around the last price.
  EXPECT_EQ(data_of("get_ticker", {{"symbol", "ETH/BTC"}})["display"],
            Json::parse(R"({"last":"5.0000e-5","bid":"-0.00995000","ask":"0.01005000"})"));

  // The tools hold the directory, not one exchange, so the same get_ticker answers from the other
  // adapter after the switch, without a rebuild.
  activate_jupiter();
  EXPECT_EQ(data_of("get_ticker", {{"symbol", "SOL/USDC"}}),
            Json::parse(R"({"symbol":"SOL/USDC","last":1,"bid":0,"ask":0,"volume":0,"change24h":0,
                            "display":{"last":"1.0000","bid":"0","ask":"0"}})"));
}

TEST_F(MarketToolsTest, TickerFailuresBecomeTheFailureEnvelope) {
  // Without a connection the adapter's own message comes back.
  EXPECT_EQ(call("get_ticker", {{"symbol", "BTC/USDT"}}),
            R"({"success":false,"tool":"get_ticker","error":"Not connected"})");
  // Now that the market list is known, an unlisted symbol gets its own message rather than the
  // connection error.
  connect_binance();
  EXPECT_EQ(call("get_ticker", {{"symbol", "NOPE/USDT"}}),
            R"({"success":false,"tool":"get_ticker","error":"binance does not have market symbol NOPE/USDT"})");
}

// ---- get_chart ----------------------------------------------------------------

TEST_F(MarketToolsTest, ChartDefaultsToFiftyHourlyCandlesWithASummary) {
  connect_binance();
  // Forgets the traffic of connecting, so that the count below covers the chart call alone.
  fake.clear_requests();
  const Json data = data_of("get_chart", {{"symbol", "BTC/USDT"}});
  const auto requests = fake.requests("GET", "/api/v3/klines");
  // Fatal, since the lines below index the first request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(*param(requests[0], "interval"), "1h");
  EXPECT_EQ(*param(requests[0], "limit"), "50");
  EXPECT_EQ(data["symbol"], "BTC/USDT");
  EXPECT_EQ(data["timeframe"], "1h");
  EXPECT_EQ(data["candles"].size(), 50u);
  // The fake spaces its candles 60000 ms apart whatever interval is asked for. The last of 50
  // therefore starts 49 steps after the first, and periodEnd is that start time, not the candle's
  // close.
  EXPECT_EQ(data["summary"]["periodEnd"], 1700000000000LL + 49 * 60000LL);
}

TEST_F(MarketToolsTest, ChartWholeAnswerAndFuturesContract) {
  connect_binance();
  fake.clear_requests();
  // The summary follows from the two candles: 100.5 - 100 = 0.5, which is also 0.5 per cent of the
  // opening 100.
  EXPECT_EQ(call("get_chart", {{"symbol", "BTC/USDT:USDT"}, {"timeframe", "4h"}, {"limit", 2}, {"contractType", "usdm"}}),
            R"({"success":true,"tool":"get_chart","data":{"symbol":"BTC/USDT:USDT","timeframe":"4h","candles":[)"
            R"({"timestamp":1700000000000,"open":100,"high":101,"low":99,"close":100.5,"volume":12.5},)"
            R"({"timestamp":1700000060000,"open":100,"high":101,"low":99,"close":100.5,"volume":12.5}],)"
            R"("summary":{"periodStart":1700000000000,"periodEnd":1700000060000,"open":100,"close":100.5,)"
            R"("change":0.5,"changePercent":0.5,"highest":101,"lowest":99,"avgVolume":12.5}}})");
  const auto requests = fake.requests("GET", "/fapi/v1/klines");
  ASSERT_EQ(requests.size(), 1u);
  // The exchange gets its own spelling, without the slash and the settlement suffix.
  EXPECT_EQ(*param(requests[0], "symbol"), "BTCUSDT");
  EXPECT_EQ(*param(requests[0], "interval"), "4h");
  // Proves the routing: contractType sends the request to the futures endpoint and not, in
  // addition, to the spot one.
  EXPECT_EQ(fake.count("GET", "/api/v3/klines"), 0);
}

// The limit reaches the exchange as given (the schema has no bounds); an
// empty answer has no summary.
TEST_F(MarketToolsTest, ChartLimitIsPassedOnUnchanged) {
  activate_jupiter();
  // The first case has no limit and shows the default of 50; the last gives 300 as a
  // floating-point number, which is accepted because its value is whole.
  const struct {
    Json args;
    std::optional<int> limit;
  } cases[] = {
      {{{"symbol", "SOL/USDC"}}, 50},
      {{{"symbol", "SOL/USDC"}, {"limit", -5}}, -5},
      {{{"symbol", "SOL/USDC"}, {"limit", 0}}, 0},
      {{{"symbol", "SOL/USDC"}, {"limit", 300.0}}, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(call("get_chart", c.args),
              R"({"success":true,"tool":"get_chart","data":{"symbol":"SOL/USDC","timeframe":"1h","candles":[]}})");
    // Guards back(), which must not be called on an empty list.
    ASSERT_FALSE(jupiter->chart_limits.empty());
    EXPECT_EQ(jupiter->chart_limits.back(), c.limit);
  }
}

TEST_F(MarketToolsTest, ChartLimitThatIsNoWholeNumberFailsWithoutAnExchangeCall) {
  activate_jupiter();
  // Two ways to fail: 2.5 is not whole, and 1e12 is whole but does not fit a 32-bit int.
  for (const Json& limit : {Json(2.5), Json(1e12)}) {
    const Json envelope = Json::parse(call("get_chart", {{"symbol", "SOL/USDC"}, {"limit", limit}}));
    EXPECT_EQ(envelope["success"], false);
    // The message repeats the value as JSON writes it, so the expectation uses dump() instead of a
    // fixed text.
    EXPECT_EQ(envelope["error"], "limit must be a whole number of data points, got " + limit.dump());
  }
  // The refusal comes before the adapter is asked, so nothing was recorded.
  EXPECT_TRUE(jupiter->chart_limits.empty());
}

TEST_F(MarketToolsTest, ChartOfAnUnknownSymbolFails) {
  connect_binance();
  EXPECT_EQ(call("get_chart", {{"symbol", "NOPE/USDT"}}),
            R"({"success":false,"tool":"get_chart","error":"binance does not have market symbol NOPE/USDT"})");
}

// ---- list_exchanges and health_check -------------------------------------------

TEST_F(MarketToolsTest, ListsTheConfiguredExchangesInOrder) {
  // Works without connecting first: the names come from the configuration and not from a live
  // exchange.
  EXPECT_EQ(call("list_exchanges"), R"({"success":true,"tool":"list_exchanges","data":{"exchanges":["binance","jupiter"]}})");
}

TEST_F(MarketToolsTest, HealthListsTheExchangesThatConnect) {
  EXPECT_EQ(call("health_check"), R"({"success":true,"tool":"health_check","data":{"status":"healthy",)"
                                  R"("exchanges":["binance","jupiter"],"timestamp":1765600000000}})");
  EXPECT_TRUE(manager->adapter("binance")->is_connected()) << "health connects unconnected adapters";

  // Binance unreachable, Jupiter refusing: still "healthy", with neither listed.
  exchange::BinanceConfig unreachable = config();
  // All three base URLs point to one local port where the fake does not listen, so spot and both
  // futures connections fail alike.
  unreachable.spot_url = unreachable.usdm_url = unreachable.coinm_url = "http://127.0.0.1:" + std::to_string(free_port());
  // Keeps the expected failure short instead of waiting through the usual retries.
  unreachable.max_retries = 1;
  jupiter->connected = false;
  jupiter->connect_error = "no route to RPC node";
  // Rebuilding replaces the Binance adapter, which was connected by the first health check, with
  // an unconnected one. The scripted adapter is the same object as before and keeps the error set
  // above.
  build(unreachable);
  // Shows that the timestamp is read at the time of the call: the start value plus 1500 appears in
  // the answer.
  clock->advance_ms(1500);
  EXPECT_EQ(call("health_check"),
            R"({"success":true,"tool":"health_check","data":{"status":"healthy","exchanges":[],"timestamp":1765600001500}})");
  // The cause does not appear in the tool's answer, so the console line is where the failure can
  // be seen.
  EXPECT_TRUE(console_has("[ExchangeManager] health check failed for binance:"));

  // The next health check tries to connect again, so an exchange returns to the list once its
  // error is gone, with no rebuild needed.
  jupiter->connect_error.clear();
  EXPECT_EQ(data_of("health_check")["exchanges"], Json::parse(R"(["jupiter"])"));
}

// ---- portfolio tools --------------------------------------------------------------

TEST_F(MarketToolsTest, SpotPortfolioAcrossExchanges) {
  // Binance is not connected here, yet its balances are in the answer. The portfolio tools differ
  // in this from get_perps_positions, which fails while unconnected.
  add_account();
  EXPECT_EQ(call("get_spot_portfolio"),
            R"({"success":true,"tool":"get_spot_portfolio","data":{"totalUsd":30125,"assets":[)"
            R"({"symbol":"BTC","amount":0.5,"valueUsd":30000,"network":"BSC","exchange":"binance"},)"
            R"({"symbol":"USDT","amount":120,"valueUsd":120,"network":"BSC","exchange":"binance"},)"
            R"({"symbol":"USDC","amount":5,"valueUsd":5,"network":"SOL","exchange":"jupiter"}]}})");
  EXPECT_EQ(call("get_total_value"), R"({"success":true,"tool":"get_total_value","data":{"totalUsd":36625}})")
      << "spot 30125 + USD-M 500 + 0.1 BTC coin-margined at 60000";
}

TEST_F(MarketToolsTest, BalanceFailureFailsSpotPortfolioAndTotalValue) {
  add_account();
  for (const char* tool : {"get_spot_portfolio", "get_total_value"}) {
    // Set again on each round, so that the second tool meets the same failure whatever the first
    // call did to the list.
    jupiter->balance_errors = {"wallet locked"};
    // One failing exchange fails the whole answer, although Binance has balances to show; a
    // partial total could be mistaken for the full one. The text names the exchange and the kind
    // of error.
    EXPECT_EQ(call(tool), std::string(R"({"success":false,"tool":")") + tool +
                              R"(","error":"balances failed for: jupiter: ExchangeError: wallet locked"})");
  }
}

TEST_F(MarketToolsTest, PerpetualPositionsOfTheActiveExchange) {
  add_account();
  connect_binance();
  // The percentage relates the profit to the initial margin, 200 / 1200, about 16.67, and not to
  // the notional of 12000, which would give 1.67. The full digits are pinned because the answer is
  // compared as text.
  EXPECT_EQ(call("get_perps_positions"),
            R"({"success":true,"tool":"get_perps_positions","data":{"totalPnl":200,"positions":[)"
            R"({"symbol":"BTC/USDT:USDT [USDM]","side":"long","size":0.2,"entryPrice":59000,"markPrice":60000,)"
            R"("pnl":200,"pnlPercent":16.666666666666664,"leverage":1,"exchange":"binance"}]}})");

  // The Binance position still exists on the fake, but positions are read from the active exchange
  // alone, so the list is empty now.
  activate_jupiter();
  EXPECT_EQ(call("get_perps_positions"),
            R"({"success":true,"tool":"get_perps_positions","data":{"totalPnl":0,"positions":[]}})");
}

TEST_F(MarketToolsTest, PerpetualPositionsFailWithTheAdaptersMessage) {
  // The active exchange is not connected on demand here, so the adapter's refusal becomes the
  // tool's error.
  EXPECT_EQ(call("get_perps_positions"), R"({"success":false,"tool":"get_perps_positions","error":"Not connected"})");
}

// Without the services the tools stay declared but unbuilt.
TEST(MarketToolsWithoutServices, AnswerNotAvailable) {
  // An empty ToolServices leaves the pointers null; the sets still contain their tools, and each
  // tool answers for itself.
  for (const auto& set : {tools::get_market_tools(ToolServices{}), tools::get_portfolio_tools(ToolServices{})}) {
    for (const auto& t : set) {
      tools::ToolContext ctx;
      boost::asio::io_context io;
      // Runs the body directly instead of going through run_tool, because the empty arguments
      // would lack members such as the symbol that get_ticker takes.
      EXPECT_EQ(run_task(io, t->body(Json::object(), ctx)),
                R"({"success":false,"tool":")" + t->name + R"(","error":")" + t->name + R"( is not available yet"})");
    }
  }
}

}  // namespace
}  // namespace zarno::testing
