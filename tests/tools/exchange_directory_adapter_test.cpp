// The exchange manager as the tools' exchange directory: listing, the active
// name, switching through switch_exchange, and the spot and swap guards that
// read it.
#include <gtest/gtest.h>

#include "core/exchange_directory_adapter.hpp"
#include "core/order_valuation_adapter.hpp"
#include "exchange/binance_fixture.hpp"
#include "exchange/scripted_adapter.hpp"
#include "tools/catalogue.hpp"

namespace zarno::testing {
namespace {

// Puts the real manager and directory adapter over a Binance client that talks to the fixture's
// fake. build() may be called more than once in a test: it replaces the manager, directory and
// tool sets, while the jupiter adapter stays the same object and keeps its counters.
class DirectoryTest : public BinanceFixture {
 protected:
  // Binance on the fake, plus the scripted Jupiter when `with_jupiter`.
  void build(bool with_jupiter) {
    std::vector<std::shared_ptr<exchange::ExchangeAdapter>> adapters{
        std::make_shared<exchange::BinanceClient>(http, config())};
    if (with_jupiter) adapters.push_back(jupiter);
    // The adapters are moved in with Binance first, and list_exchanges returns them in that order.
    // Tests that have not switched yet find binance active.
    manager = std::make_shared<exchange::ExchangeManager>(std::move(adapters));
    directory = std::make_shared<core::ManagerExchangeDirectory>(manager);
    tools::ToolServices services;
    services.exchanges = directory;
    sets = tools::build_tool_sets(services);
  }

  std::string call(const std::string& name, const Json& args) {
    // Searches the trading set only; the name of a research or portfolio tool ends in the Error
    // below.
    auto tool = tools::find_tool(sets.trading, name);
    if (!tool) throw Error("no tool " + name);
    tools::ToolContext ctx;
    return run_task(io, tools::run_tool(*tool, args, ctx));
  }

  // Created with the fixture and not in build(), so that a test can script a connection failure
  // before the manager exists.
  std::shared_ptr<ScriptedAdapter> jupiter = std::make_shared<ScriptedAdapter>("jupiter");
  std::shared_ptr<exchange::ExchangeManager> manager;
  std::shared_ptr<core::ManagerExchangeDirectory> directory;
  tools::ToolSets sets;
};

TEST_F(DirectoryTest, ListsTheManagersExchangesAndItsActiveName) {
  build(true);
  EXPECT_EQ(directory->list_exchanges(), (std::vector<std::string>{"binance", "jupiter"}));
  EXPECT_EQ(directory->active_exchange(), "binance");
  EXPECT_NE(tools::find_tool(sets.trading, "swap_by_mint"), nullptr);

  build(false);
  EXPECT_EQ(directory->list_exchanges(), (std::vector<std::string>{"binance"}));
  EXPECT_EQ(tools::find_tool(sets.trading, "swap_by_mint"), nullptr);
}

TEST_F(DirectoryTest, SwitchConnectsFirstAndMovesTheGuards) {
  build(true);
  EXPECT_EQ(call("switch_exchange", {{"exchange", "jupiter"}}),
            R"({"success":true,"tool":"switch_exchange","data":{"exchange":"jupiter"}})");
  // The switch itself connected the adapter; the test did not do so.
  EXPECT_EQ(jupiter->connects, 1);
  EXPECT_EQ(manager->get_active_exchange_name(), "jupiter");
  EXPECT_EQ(directory->active_exchange(), "jupiter");
  // The tool sets were built while binance was active and are not rebuilt, so the guard must read
  // the active name at the time of the call.
  EXPECT_EQ(call("place_market_order", {{"symbol", "BTC/USDT"}, {"side", "buy"}, {"amount", 1}}),
            R"({"success":false,"tool":"place_market_order","error":"Error: Active exchange is 'jupiter'. Switch to binance first."})");
  // Confirms from the fake's side that the refused order sent no request.
  EXPECT_EQ(fake.count("POST", "/api/v3/order"), 0);

  // Back to Binance: the adapter connects against the fake.
  EXPECT_EQ(call("switch_exchange", {{"exchange", "binance"}}),
            R"({"success":true,"tool":"switch_exchange","data":{"exchange":"binance"}})");
  EXPECT_TRUE(manager->adapter("binance")->is_connected());
  EXPECT_EQ(call("preview_swap_by_mint", {{"inputMintOrSymbol", "SOL"}, {"outputMintOrSymbol", "USDC"}, {"amount", 1}}),
            R"({"success":false,"tool":"preview_swap_by_mint","error":"Error: Active exchange is 'binance'. Switch to jupiter first."})");
}

// The trade-approval gate's market facts: Binance's last and mark prices
// while Binance is active; with another exchange active every Binance lookup
// fails without a request to Binance.
TEST_F(DirectoryTest, OrderValuationReadsBinanceOnlyWhileItIsActive) {
  fake.set_spot_ticker("BTCUSDT", 61000, 1e9);
  build(true);
  // This test does not go through switch_exchange for Binance, so it connects the adapter itself.
  run_task(io, manager->adapter("binance")->connect());
  core::ExchangeOrderValuation valuation(manager);
  EXPECT_EQ(run_task(io, valuation.spot_last_price("BTC/USDT")), 61000);
  // The mark price differs from the 61000 set as the last price, so a lookup that read the wrong
  // one would show.
  EXPECT_EQ(run_task(io, valuation.mark_price("BTC/USDT:USDT", "usdm")), 60000.10);

  run_task(io, manager->set_active_exchange("jupiter"));
  // Forgets the requests made by connecting and by the two lookups above; the final check then
  // covers just the lookups made after the switch.
  fake.clear_requests();
  EXPECT_THROW(run_task(io, valuation.spot_last_price("BTC/USDT")), Error);
  EXPECT_THROW(run_task(io, valuation.mark_price("BTC/USDT:USDT", "usdm")), Error);
  EXPECT_THROW(run_task(io, valuation.contract_size_usd("BTC/USD:BTC")), Error);
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(DirectoryTest, FailedSwitchKeepsTheActiveExchange) {
  // Two ways to fail: the manager has no such exchange, or it has one whose connect throws. In
  // both the original message reaches the envelope unchanged.
  const struct {
    bool with_jupiter;
    std::string connect_error;
    std::string expected;
  } cases[] = {
      {false, "", R"({"success":false,"tool":"switch_exchange","error":"Exchange jupiter not supported"})"},
      {true, "no route to RPC node", R"({"success":false,"tool":"switch_exchange","error":"no route to RPC node"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // Set on the shared adapter in each round, so an error from one case does not carry over to
    // the next.
    jupiter->connect_error = c.connect_error;
    build(c.with_jupiter);
    EXPECT_EQ(call("switch_exchange", {{"exchange", "jupiter"}}), c.expected);
    // A switch that made the exchange active before connecting would leave jupiter here in the
    // second case.
    EXPECT_EQ(directory->active_exchange(), "binance");
  }
}

TEST(ManagerExchangeDirectory, NeedsAManager) {
  // A missing manager is refused on construction, not at the first call that needs it.
  EXPECT_THROW(core::ManagerExchangeDirectory(nullptr), Error);
}

}  // namespace
}  // namespace zarno::testing
