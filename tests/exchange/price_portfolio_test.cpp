// Price and portfolio services against the fake Binance and a local Jupiter
// price endpoint.
#include <httplib.h>

#include <mutex>
#include <thread>

#include "binance_fixture.hpp"
#include "common/clock.hpp"
#include "env_guard.hpp"
#include "exchange/exchange_manager.hpp"
#include "exchange/jupiter_tokens.hpp"
#include "exchange/portfolio_service.hpp"
#include "exchange/price_service.hpp"
#include "scripted_adapter.hpp"

namespace zarno::testing {
namespace {

using exchange::PriceService;

const std::string kSolMint = "So11111111111111111111111111111111111111112";
const std::string kJupMint = "JUPyiwrYJFskUPiHa7hkeR8VUtAeFoSYbKedZNsDvCN";
const std::string kRenderMint = "rndrizKT3MK1iimdxRdWabcF7Zg7AR5T4nud4EkHBof";

// GET /price/v3?ids=... answering fixed prices; records the ids and key of each call.
class FakeJupiterPrices {
 public:
  FakeJupiterPrices() {
    server_.Get("/price/v3", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      calls.push_back({req.get_param_value("ids"), req.get_header_value("x-api-key")});
      Json out = Json::object();
      std::string ids = req.get_param_value("ids");
      for (std::size_t start = 0; start <= ids.size();) {
        std::size_t comma = ids.find(',', start);
        std::string id = ids.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (id == kSolMint) out[id] = Json{{"usdPrice", 150.5}};
        if (id == kJupMint) out[id] = Json{{"price", "0.8"}};
        if (id == kRenderMint) out[id] = Json{{"usdPrice", 7.25}};
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      res.set_content(out.dump(), "application/json");
    });
    server_.set_keep_alive_max_count(1);  // no idle connection holds up stop()
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeJupiterPrices() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::pair<std::string, std::string>> calls;

 private:
  std::mutex mutex_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

class PriceTest : public BinanceFixture {
 protected:
  exchange::PriceServiceConfig price_config() {
    exchange::PriceServiceConfig cfg;
    cfg.binance_spot_url = fake.url();
    cfg.jupiter_api_url = jupiter.url();
    cfg.jupiter_api_key = "jup-key";
    return cfg;
  }
  PriceService prices(const Clock* c = nullptr) { return PriceService(http, price_config(), c); }
  void TearDown() override {
    exchange::jupiter_token_cache() = {};
    BinanceFixture::TearDown();
  }
  FakeJupiterPrices jupiter;
};

TEST_F(PriceTest, StableCoinsNeedNoRequest) {
  auto service = prices();
  auto p = run_task(io, service.get_prices({"USDT", "usdc"}));
  EXPECT_EQ(p, (std::map<std::string, double>{{"USDT", 1}, {"usdc", 1}}));
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_TRUE(jupiter.calls.empty());
}

TEST_F(PriceTest, PricesAreCachedForFiveSecondsAndZerosNever) {
  ManualClock clock(1'000'000);
  auto service = prices(&clock);
  EXPECT_EQ(run_task(io, service.get_prices({"BTC"}))["BTC"], 60000);
  clock.advance_ms(4999);
  EXPECT_EQ(run_task(io, service.get_prices({"BTC"}))["BTC"], 60000);
  EXPECT_EQ(fake.count("GET", "/api/v3/ticker/24hr"), 1);
  clock.advance_ms(1);
  fake.set_spot_ticker("BTCUSDT", 61000, 5e9);
  EXPECT_EQ(run_task(io, service.get_prices({"BTC"}))["BTC"], 61000);
  EXPECT_EQ(fake.count("GET", "/api/v3/ticker/24hr"), 2);
  EXPECT_EQ(fake.count("GET", "/api/v3/exchangeInfo"), 1) << "the market list is loaded once";

  // A lower-case code names no market: priced 0, not cached, asked again next time.
  EXPECT_EQ(run_task(io, service.get_prices({"btc"}))["btc"], 0);
  EXPECT_EQ(fake.count("GET", "/api/v3/ticker/24hr"), 2);
}

TEST_F(PriceTest, TableTokensFallBackToJupiterAndSixCharacterCodesGoTheSolanaWay) {
  auto service = prices();
  // JUP has no Binance market here: Jupiter's price of the table mint.
  // RENDER (six letters) is resolved through the cached token list, which is empty: 0.
  auto p = run_task(io, service.get_prices({"JUP", "RENDER"}));
  EXPECT_DOUBLE_EQ(p["JUP"], 0.8);
  EXPECT_EQ(p["RENDER"], 0);
  ASSERT_EQ(jupiter.calls.size(), 1u) << "an unresolved six-character code is never queried";
  EXPECT_EQ(jupiter.calls[0], (std::pair<std::string, std::string>{kJupMint, "jup-key"}));

  // Once the token list knows RENDER, its mint is priced in one batched request.
  exchange::jupiter_token_cache().token_list.push_back({"RENDER", kRenderMint, 8});
  p = run_task(io, service.get_prices({"RENDER", "ABCDEF"}));
  EXPECT_DOUBLE_EQ(p["RENDER"], 7.25);
  EXPECT_EQ(p["ABCDEF"], 0);
  ASSERT_EQ(jupiter.calls.size(), 2u);
  EXPECT_EQ(jupiter.calls[1].first, kRenderMint);
  EXPECT_EQ(exchange::jupiter_token_cache().metadata.at(kRenderMint).decimals, 8);
}

class PortfolioTest : public PriceTest {
 protected:
  void SetUp() override {
    PriceTest::SetUp();
    for (const char* v : {"ZARNO_BINANCE_SPOT_URL", "ZARNO_BINANCE_USDM_URL", "ZARNO_BINANCE_COINM_URL"}) env.set(v, fake.url());
    env.set("BINANCE_API_KEY", fakes::FakeBinance::kApiKey);
    env.set("BINANCE_SECRET", fakes::FakeBinance::kSecret);
    env.set("SOLANA_PRIVATE_KEY", "wallet");
    env.unset("ZARNO_ALLOW_PARTIAL_BALANCES");
    jupiter_adapter = std::make_shared<ScriptedAdapter>("jupiter");
    manager = exchange::ExchangeManager::from_env(http, [this](const exchange::JupiterSettings&) { return jupiter_adapter; });
    price_service = std::make_unique<PriceService>(http, price_config());
    portfolio = std::make_unique<exchange::PortfolioService>(*manager, *price_service);
  }
  EnvGuard env;
  std::shared_ptr<ScriptedAdapter> jupiter_adapter;
  std::unique_ptr<exchange::ExchangeManager> manager;
  std::unique_ptr<PriceService> price_service;
  std::unique_ptr<exchange::PortfolioService> portfolio;
};

TEST_F(PortfolioTest, SpotRowsPerExchangeWithOnePriceEach) {
  fake.set_balance("BTC", 0.5);
  fake.set_balance("SOL", 10);
  fake.set_spot_ticker("SOLUSDT", 150, 1e8);
  jupiter_adapter->balances = {{"SOL", 2, 0, 2}, {"USDC", 5, 0, 5}};
  exchange::SpotPortfolio spot = run_task(io, portfolio->get_spot_portfolio());
  ASSERT_EQ(spot.assets.size(), 4u);
  const std::tuple<std::string, std::string, std::string, double> expected[] = {
      {"BTC", "binance", "BSC", 30000}, {"SOL", "binance", "BSC", 1500}, {"SOL", "jupiter", "SOL", 300}, {"USDC", "jupiter", "SOL", 5}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(spot.assets[i].symbol, std::get<0>(expected[i]));
    EXPECT_EQ(spot.assets[i].exchange, std::get<1>(expected[i]));
    EXPECT_EQ(spot.assets[i].network, std::get<2>(expected[i]));
    EXPECT_DOUBLE_EQ(spot.assets[i].value_usd, std::get<3>(expected[i]));
  }
  EXPECT_DOUBLE_EQ(spot.total_usd, 31805);
  EXPECT_EQ(fake.count("GET", "/api/v3/ticker/24hr"), 2) << "one lookup per currency, not per row";
}

TEST_F(PortfolioTest, PerpetualViewOfTheActiveExchange) {
  fake.add_position("usdm", Json{{"symbol", "BTCUSDT"}, {"positionAmt", "0.1"}, {"entryPrice", "60000"},
                                 {"markPrice", "61000"}, {"unRealizedProfit", "100"}, {"notional", "6100"},
                                 {"initialMargin", "610"}});
  fake.add_position("coinm", Json{{"symbol", "BTCUSD_PERP"}, {"positionAmt", "-2"}, {"entryPrice", "62000"},
                                  {"markPrice", "61000"}, {"unRealizedProfit", "0.00005"}, {"notionalValue", "-0.0033"},
                                  {"leverage", "5"}});
  fake.set_usdm_assets(Json::array({Json{{"asset", "USDT"}, {"marginBalance", "250"}}}));
  fake.set_coinm_assets(Json::array({Json{{"asset", "BTC"}, {"marginBalance", "0.5"}}}));
  run_task(io, manager->warmup_all());

  exchange::PerpsView view = run_task(io, portfolio->get_perps_positions());
  ASSERT_EQ(view.positions.size(), 2u);
  EXPECT_EQ(view.positions[0].symbol, "BTC/USDT:USDT [USDM]");
  EXPECT_EQ(view.positions[1].symbol, "BTC/USD:BTC [COINM]");
  EXPECT_EQ(view.positions[1].side, "short");
  EXPECT_EQ(view.positions[1].exchange, "binance");
  EXPECT_DOUBLE_EQ(view.total_pnl, 100.00005);
  EXPECT_EQ(view.usdm_total_usd, 250);
  EXPECT_DOUBLE_EQ(view.coinm_total_usd, 30000) << "0.5 BTC at 60000";
  EXPECT_DOUBLE_EQ(run_task(io, portfolio->get_total_value()), 30250);  // no spot balances

  run_task(io, manager->set_active_exchange("jupiter"));
  exchange::PerpsView none = run_task(io, portfolio->get_perps_positions());
  EXPECT_TRUE(none.positions.empty());
  EXPECT_EQ(none.usdm_total_usd + none.coinm_total_usd + none.total_pnl, 0);
}

TEST_F(PortfolioTest, WatchlistWithAndWithoutSymbols) {
  const std::pair<const char*, double> volumes[] = {
      {"SOLUSDT", 9e8}, {"BNBUSDT", 8e8}, {"XRPUSDT", 7e8}, {"ADAUSDT", 6e8}, {"DOGEUSDT", 6e8}, {"TRXUSDT", 4e8},
      {"LINKUSDT", 3e8}, {"DOTUSDT", 2e8}, {"AVAXUSDT", 1e8}, {"LTCUSDT", 5e7}, {"ETHBTC", 1e7}};
  for (const auto& [id, qv] : volumes) fake.set_spot_ticker(id, 1.5, qv, 0.5, 10);
  fake.set_spot_ticker("LUNAUSDT", 0, 9e12);  // no price: left out however large
  run_task(io, manager->warmup_all());

  auto listed = run_task(io, portfolio->watchlist({"ETH/USDT", "NOPE/USDT", "BTC/USDT:USDT"}));
  ASSERT_EQ(listed.size(), 2u) << "the unknown symbol is dropped, the order kept";
  EXPECT_EQ(listed[0].symbol, "ETH/USDT");
  EXPECT_EQ(listed[0].volume, 600000) << "base volume of the single ticker";
  EXPECT_EQ(listed[1].symbol, "BTC/USDT:USDT");

  auto top = run_task(io, portfolio->watchlist({}));
  std::vector<std::string> symbols;
  for (const auto& t : top) symbols.push_back(t.symbol);
  EXPECT_EQ(symbols, (std::vector<std::string>{"BTC/USDT", "ETH/USDT", "SOL/USDT", "BNB/USDT", "XRP/USDT", "ADA/USDT",
                                               "DOGE/USDT", "TRX/USDT", "LINK/USDT", "DOT/USDT"}))
      << "ties keep the exchange's order";
  EXPECT_EQ(top[0].volume, 5e9) << "quote volume";
}

}  // namespace
}  // namespace zarno::testing
