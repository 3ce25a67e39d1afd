// The trending service: rankings of spot tickers (tables), DexScreener's
// boosted tokens and pairs against the fake DexScreener, and the exchange
// manager's trending operations over the fake Binance.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "exchange/binance_fixture.hpp"
#include "exchange/exchange_manager.hpp"
#include "exchange/scripted_adapter.hpp"
#include "exchange/trending_service.hpp"
#include "fakes/dexscreener/fake_dexscreener.hpp"
#include "net/http_client.hpp"
#include "support/async_run.hpp"

namespace zarno::testing {
namespace {

using exchange::MarketTicker;
using exchange::TrendingToken;

std::vector<std::string> symbols(const std::vector<TrendingToken>& tokens) {
  std::vector<std::string> out;
  for (const auto& t : tokens) out.push_back(t.symbol);
  return out;
}

MarketTicker ticker(std::string symbol, double change, double quote_volume) {
  return MarketTicker{std::move(symbol), 1.5, change, 10, quote_volume};
}

// Exchange order matters: equal keys must keep it.
const std::vector<MarketTicker> kTickers{
    ticker("AAA/USDT", 80, 999'999),         // below the minimum by one
    ticker("BBB/USDT", 80, 1'000'000),       // exactly the minimum
    ticker("CCC/USDT", 5, 3'000'000),
    ticker("DDD/USDT", 5, 2'000'000),        // ties CCC on change
    ticker("BTC/USDT:USDT", 90, 9e9),        // perpetual
    ticker("ETH/USDC", 95, 8e9),             // other quote
    ticker("EEE/USDT", -12, 5'000'000),
    ticker("FFF/USDT", -12, 1'500'000),      // ties EEE on change
    ticker("GGG/USDT", -30, 10),             // too thin to rank as a loser
    ticker("USDT/BTC", 1, 1e12),             // USDT as base
};

TEST(TrendingRankings, FiltersAndOrders) {
  struct Case {
    const char* name;
    std::vector<TrendingToken> got;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"gainers", exchange::top_gainers(kTickers), {"BBB/USDT", "CCC/USDT", "DDD/USDT", "EEE/USDT", "FFF/USDT"}},
      {"gainers_limit", exchange::top_gainers(kTickers, 2), {"BBB/USDT", "CCC/USDT"}},
      {"losers", exchange::top_losers(kTickers), {"EEE/USDT", "FFF/USDT", "CCC/USDT", "DDD/USDT", "BBB/USDT"}},
      {"losers_lower_minimum", exchange::top_losers(kTickers, 2, 10), {"GGG/USDT", "EEE/USDT"}},
      {"highest_volume",
       exchange::highest_volume(kTickers),
       {"EEE/USDT", "CCC/USDT", "DDD/USDT", "FFF/USDT", "BBB/USDT", "AAA/USDT", "GGG/USDT"}},
      {"highest_volume_limit", exchange::highest_volume(kTickers, 1), {"EEE/USDT"}},
      {"empty", exchange::top_gainers({}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(symbols(c.got), c.want) << c.name;
}

TEST(TrendingRankings, TokenCarriesTheTickerFigures) {
  const auto top = exchange::top_gainers({ticker("BBB/USDT", 7.5, 2e6)});
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(exchange::to_json(top[0]),
            Json::parse(R"({"symbol":"BBB/USDT","price":1.5,"change24h":7.5,"volume24h":2000000.0,"source":"exchange"})"));
}

TEST(DexScreenerParsing, NumbersPairsAndBoosts) {
  struct NumberCase {
    Json value;
    double number;
  };
  for (const auto& c : {NumberCase{12.5, 12.5}, NumberCase{"3.25", 3.25}, NumberCase{"abc", 0}, NumberCase{"1e999", 0},
                        NumberCase{nullptr, 0}, NumberCase{Json::array(), 0}, NumberCase{"", 0}, NumberCase{"7x", 0}})
    EXPECT_EQ(exchange::dex_number(c.value), c.number) << c.value.dump();

  const auto pair = exchange::parse_dex_pair(Json::parse(R"({"baseToken":{"symbol":"WIF"},"quoteToken":{},
      "priceUsd":"1.25","priceChange":{"h24":-3},"volume":{"h24":"5000"},"liquidity":{"usd":100}})"), "solana");
  EXPECT_EQ(exchange::to_json(pair), Json::parse(R"({"symbol":"WIF/USD","chainId":"solana","dexId":"unknown",
      "pairAddress":"","priceUsd":1.25,"change24h":-3.0,"volume24h":5000.0,"liquidityUsd":100.0})"));

  const auto boosts = exchange::parse_boosted_tokens(Json::parse(R"([
      {"chainId":"solana","tokenAddress":"A1","amount":"10","totalAmount":500},
      {"chainId":"solana"}, {"tokenAddress":"B2"}, {"chainId":"","tokenAddress":"C3"}])"));
  ASSERT_EQ(boosts.size(), 1u);
  EXPECT_EQ(boosts[0].token_address, "A1");
  EXPECT_EQ(boosts[0].amount, 10);
  EXPECT_EQ(boosts[0].total_amount, 500);
}

Json dex_pair(const std::string& address, double volume, const std::string& base = "TOK") {
  return Json{{"chainId", "solana"},       {"dexId", "raydium"},
              {"url", "https://dexscreener.com/solana/" + address},
              {"pairAddress", address},    {"baseToken", {{"symbol", base}}},
              {"quoteToken", {{"symbol", "SOL"}}}, {"priceUsd", "0.5"},
              {"priceChange", {{"h24", 12}}}, {"volume", {{"h24", volume}}},
              {"liquidity", {{"usd", 1000}}}};
}

class DexScreenerTest : public ::testing::Test {
 protected:
  fakes::FakeDexScreener fake;
  boost::asio::io_context io{1};
  net::HttpClient http{io};
  exchange::DexScreenerClient client{http, fake.url()};
};

TEST_F(DexScreenerTest, TrendingPairsAskForTwiceTheLimitAndDropDuplicates) {
  fake.set_boosts(Json::parse(R"([
      {"chainId":"solana","tokenAddress":"TokA","amount":1,"totalAmount":1},
      {"chainId":"solana","tokenAddress":"TokB","amount":1,"totalAmount":1},
      {"chainId":"base","tokenAddress":"0x/C d","amount":1,"totalAmount":1},
      {"chainId":"solana","tokenAddress":"TokD"},
      {"chainId":"solana","tokenAddress":"TokE"}])"));
  // TokA and TokB share pair P1; TokB's copy has the higher volume.
  fake.set_pairs("solana", "TokA", Json::array({dex_pair("P1", 100, "A"), dex_pair("P2", 50), dex_pair("", 9e9)}));
  fake.set_pairs("solana", "TokB", Json::array({dex_pair("P1", 300, "B"), dex_pair("P3", 300)}));
  fake.set_pairs("base", "0x/C d", Json::array({dex_pair("P4", 10)}));
  fake.fail("/token-pairs/v1/solana/TokD", 500);  // absorbed

  const auto pairs = run_task(io, client.fetch_trending_pairs(2));
  std::vector<std::string> got;
  for (const auto& p : pairs) got.push_back(p.pair_address + "@" + std::to_string(static_cast<int>(p.volume_24h)));
  EXPECT_EQ(got, (std::vector<std::string>{"P1@300", "P3@300"}));
  EXPECT_EQ(pairs[0].symbol, "B/SOL");

  // One boosts request, then one pairs request per boosted token of the first 2 x 2.
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/token-boosts/top/v1");
  std::vector<std::string> paths;
  for (std::size_t i = 1; i < requests.size(); ++i) paths.push_back(requests[i].path);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/token-pairs/v1/base/0x%2FC%20d", "/token-pairs/v1/solana/TokA",
                                             "/token-pairs/v1/solana/TokB", "/token-pairs/v1/solana/TokD"}));
  for (const auto& r : requests) EXPECT_EQ(r.headers.count("Authorization"), 0u);
}

TEST_F(DexScreenerTest, FullRankingKeepsTheFirstOnAVolumeTie) {
  fake.set_boosts(Json::parse(R"([{"chainId":"solana","tokenAddress":"TokA"},{"chainId":"solana","tokenAddress":"TokB"}])"));
  fake.set_pairs("solana", "TokA", Json::array({dex_pair("P1", 100, "first"), dex_pair("P2", 500)}));
  fake.set_pairs("solana", "TokB", Json::array({dex_pair("P1", 100, "second")}));
  const auto pairs = run_task(io, client.fetch_trending_pairs(10));
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].pair_address, "P2");
  EXPECT_EQ(pairs[1].symbol, "first/SOL");
}

TEST_F(DexScreenerTest, BoostsFailureFailsTheWhole) {
  fake.fail("/token-boosts/top/v1", 503);
  EXPECT_EQ(failure_of(io, client.fetch_trending_pairs(5)), "Error: DexScreener boosts request failed: 503");
  EXPECT_EQ(failure_of(io, client.fetch_token_pairs("solana", "X")), "");
  fake.fail("/token-pairs/v1/solana/X", 404);
  EXPECT_EQ(failure_of(io, client.fetch_token_pairs("solana", "X")),
            "Error: DexScreener token-pairs request failed: 404");
}

TEST_F(DexScreenerTest, ServiceWithoutClientSaysSo) {
  exchange::TrendingService bare;
  EXPECT_EQ(failure_of(io, bare.get_dex_trending_pairs(3)), "Error: DexScreener is not configured");
}

class ManagerTrendingTest : public BinanceFixture {
 protected:
  void SetUp() override {
    BinanceFixture::SetUp();
    fake.clear_spot_tickers();
    fake.set_spot_ticker("SOLUSDT", 2, 999'999, 80);
    fake.set_spot_ticker("BNBUSDT", 3, 1'000'000, 40);
    fake.set_spot_ticker("XRPUSDT", 4, 7'000'000, -9);
    fake.set_spot_ticker("ETHBTC", 5, 9e9, 99);
    auto dex = std::make_shared<exchange::DexScreenerClient>(http, dex_fake.url());
    manager = std::make_unique<exchange::ExchangeManager>(
        std::vector<std::shared_ptr<exchange::ExchangeAdapter>>{
            std::make_shared<exchange::BinanceClient>(http, config()), std::make_shared<ScriptedAdapter>("jupiter")},
        std::make_shared<exchange::TrendingService>(dex));
    run_task(io, manager->adapter("binance")->connect());
  }

  fakes::FakeDexScreener dex_fake;
  std::unique_ptr<exchange::ExchangeManager> manager;
};

TEST_F(ManagerTrendingTest, RanksTheActiveExchangesTickers) {
  EXPECT_EQ(symbols(run_task(io, manager->get_top_gainers(10))), (std::vector<std::string>{"BNB/USDT", "XRP/USDT"}));
  EXPECT_EQ(symbols(run_task(io, manager->get_top_losers(1))), (std::vector<std::string>{"XRP/USDT"}));
  EXPECT_EQ(symbols(run_task(io, manager->get_highest_volume(10))),
            (std::vector<std::string>{"XRP/USDT", "BNB/USDT", "SOL/USDT"}));
}

TEST_F(ManagerTrendingTest, JupiterActiveHasNoMarketTickersButDexPairsWork) {
  run_task(io, manager->set_active_exchange("jupiter"));
  for (auto failure : {failure_of(io, manager->get_top_gainers(10)), failure_of(io, manager->get_top_losers(10)),
                       failure_of(io, manager->get_highest_volume(10))})
    EXPECT_EQ(failure, "Error: Active exchange does not support market tickers");
  dex_fake.set_boosts(Json::parse(R"([{"chainId":"solana","tokenAddress":"TokA"}])"));
  dex_fake.set_pairs("solana", "TokA", Json::array({dex_pair("P9", 42)}));
  const auto pairs = run_task(io, manager->get_dex_trending_pairs(3));
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].pair_address, "P9");
}

}  // namespace
}  // namespace zarno::testing
