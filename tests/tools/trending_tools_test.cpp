// The four trending tools over the core's exchange directory: the real
// exchange manager with the Binance adapter on the fake Binance, a scripted
// Jupiter, and the fake DexScreener.
#include <gtest/gtest.h>

#include "core/exchange_directory_adapter.hpp"
#include "exchange/binance_fixture.hpp"
#include "exchange/exchange_manager.hpp"
#include "exchange/scripted_adapter.hpp"
#include "fakes/dexscreener/fake_dexscreener.hpp"
#include "tools/catalogue.hpp"

namespace zarno::testing {
namespace {

class TrendingToolsTest : public BinanceFixture {
 protected:
  void SetUp() override {
    BinanceFixture::SetUp();
    // The base fixture's tickers go first, so the lists below hold only the three pairs set here.
    fake.clear_spot_tickers();
    fake.set_spot_ticker("SOLUSDT", 150, 4'000'000, 6);
    fake.set_spot_ticker("BNBUSDT", 600, 9'000'000, -4);
    // XRP has the largest gain, 30, but a volume of only 500. The gainers list is expected to
    // leave it out, while the volume list still shows it in last place.
    fake.set_spot_ticker("XRPUSDT", 0.5, 500, 30);
    auto dex = std::make_shared<exchange::DexScreenerClient>(http, dex_fake.url());
    manager = std::make_shared<exchange::ExchangeManager>(
        std::vector<std::shared_ptr<exchange::ExchangeAdapter>>{
            std::make_shared<exchange::BinanceClient>(http, config()), std::make_shared<ScriptedAdapter>("jupiter")},
        std::make_shared<exchange::TrendingService>(dex));
    // The Binance adapter is connected by hand, before the tools read tickers through the manager.
    run_task(io, manager->adapter("binance")->connect());
    tools::ToolServices services;
    services.exchanges = std::make_shared<core::ManagerExchangeDirectory>(manager);
    tools_ = tools::get_trending_tools(services);
  }

  Json call(const std::string& name, const Json& args = Json::object()) {
    auto tool = tools::find_tool(tools_, name);
    tools::ToolContext ctx;
    return Json::parse(run_task(io, tools::run_tool(*tool, args, ctx)));
  }

  fakes::FakeDexScreener dex_fake;
  std::shared_ptr<exchange::ExchangeManager> manager;
  tools::ToolSet tools_;
};

TEST_F(TrendingToolsTest, ListsWithTheirTitles) {
  // Trending pairs take two steps: the boosts name a token, then its pairs are looked up. The
  // symbols WIF and SOL of the pair found become "WIF/SOL".
  dex_fake.set_boosts(Json::parse(R"([{"chainId":"solana","tokenAddress":"TokA"}])"));
  dex_fake.set_pairs("solana", "TokA", Json::parse(R"([{"pairAddress":"P1","baseToken":{"symbol":"WIF"},
      "quoteToken":{"symbol":"SOL"},"volume":{"h24":10}}])"));
  struct Case {
    std::string tool;
    Json args;
    std::string title;
    std::vector<std::string> symbols;
  };
  // SOL at +6 leads BNB at -4, so the gainers are a ranking by change and may include a falling
  // pair. With a limit of 1 the losers stop after BNB.
  const Case cases[] = {
      {"get_top_gainers", Json::object(), "Top Gainers", {"SOL/USDT", "BNB/USDT"}},
      {"get_top_losers", {{"limit", 1}}, "Top Losers", {"BNB/USDT"}},
      {"get_highest_volume", Json::object(), "Highest Volume", {"BNB/USDT", "SOL/USDT", "XRP/USDT"}},
      {"get_dex_trending_pairs", Json::object(), "DexScreener Trending Pairs", {"WIF/SOL"}},
  };
  for (const auto& c : cases) {
    const Json r = call(c.tool, c.args);
    ASSERT_EQ(r["success"], true) << c.tool << r.dump();
    EXPECT_EQ(r["data"]["title"], c.title);
    EXPECT_EQ(r["data"]["count"], c.symbols.size()) << c.tool;
    std::vector<std::string> got;
    for (const auto& item : r["data"]["items"]) got.push_back(item["symbol"]);
    EXPECT_EQ(got, c.symbols) << c.tool;
  }
  // One request for the boosts and one for the pairs of TokA, so the three exchange lists sent
  // nothing to DexScreener.
  EXPECT_EQ(dex_fake.requests().size(), 2u);
}

TEST_F(TrendingToolsTest, ExchangeListsNeedMarketTickers) {
  // The scripted Jupiter offers no market tickers, so the three lists that depend on them must
  // refuse.
  run_task(io, manager->set_active_exchange("jupiter"));
  for (const char* tool : {"get_top_gainers", "get_top_losers", "get_highest_volume"}) {
    const Json r = call(tool);
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["error"], "Active exchange does not support market tickers") << tool;
  }
  // The DEX list does not depend on the active exchange. With Jupiter still active it gets as far
  // as DexScreener and reports that service's failure, not the ticker refusal.
  dex_fake.fail("/token-boosts/top/v1", 500);
  EXPECT_EQ(call("get_dex_trending_pairs")["error"], "DexScreener boosts request failed: 500");
}

}  // namespace
}  // namespace zarno::testing
