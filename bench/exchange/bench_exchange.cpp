// The exchange layer against the fake Binance on loopback.
//
// Every figure is also given as a ratio to a baseline measured in the same
// run: one public request through the same HTTP client (`x_one_request`), so
// that the numbers say how many round trips' worth of time an operation costs
// whatever the machine. The fake serves exchange information as large as the
// live exchange's (about 3000 spot, 500 USD-M and 60 COIN-M markets).
//
//   Watchlist5    market.getWatchlist for 5 symbols: the five ticker requests
//                 run at once; `x_five_sequential` compares with the same five
//                 requests made one after another (below 1: concurrency pays).
//   Connect       a fresh adapter: server time and the three market lists;
//                 `x_raw_exchange_info` compares with only downloading and
//                 parsing the three exchange-information answers.
//   MarketMemory  bytes held by the three market lists after connecting, also
//                 as a ratio to the size of the exchange-information texts.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>

#include "exchange/binance_client.hpp"
#include "exchange/console.hpp"
#include "exchange/exchange_manager.hpp"
#include "exchange/portfolio_service.hpp"
#include "exchange/price_service.hpp"
#include "fakes/binance/fake_binance.hpp"
#include "net/http_client.hpp"
#include "support/async_run.hpp"

namespace {

namespace asio = boost::asio;
using namespace zarno;

using zarno::testing::run_task;

asio::awaitable<bool> connect(exchange::ExchangeAdapter& a) {
  co_await a.connect();
  co_return true;
}

struct World {
  World() {
    exchange::set_console_sink([](const std::string&) {});
    fake.add_synthetic_markets(3000, 500, 60);
  }
  exchange::BinanceConfig config() {
    exchange::BinanceConfig c;
    c.api_key = fakes::FakeBinance::kApiKey;
    c.secret = fakes::FakeBinance::kSecret;
    c.spot_url = c.usdm_url = c.coinm_url = fake.url();
    return c;
  }
  fakes::FakeBinance fake;
  asio::io_context io{1};
  net::HttpClient http{io};
};

World& world() {
  static World w;
  return w;
}

// Mean wall time of `work`, run `rounds` times after two warm-up runs.
template <class F>
double mean_ns(int rounds, F work) {
  work();
  work();
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) work();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / rounds;
}

exchange::BinanceApi& public_api() {
  static exchange::BinanceApi api(world().http, [] {
    exchange::BinanceApi::Config c;
    c.base_url = world().fake.url();
    return c;
  }(), std::make_shared<exchange::ServerTimeOffset>());
  return api;
}

// Five ticker requests one after another: what the watchlist would cost without concurrency.
double five_sequential_ns() {
  static const double ns = mean_ns(40, [] {
    for (const char* id : {"BTCUSDT", "ETHUSDT", "BTCUSDT", "ETHUSDT", "BTCUSDT"}) {
      exchange::Params p{{"symbol", id}};
      run_task(world().io, public_api().get("/api/v3/ticker/24hr", p));
    }
  });
  return ns;
}

// Downloading and parsing the three exchange-information answers: the least any connect costs.
double raw_exchange_info_ns() {
  static const double ns = mean_ns(5, [] {
    for (const char* path : {"/api/v3/exchangeInfo", "/fapi/v1/exchangeInfo", "/dapi/v1/exchangeInfo"})
      run_task(world().io, public_api().get(path));
  });
  return ns;
}

// Mean wall time of one public request, measured once per run.
double one_request_ns() {
  static const double ns = [] {
    World& w = world();
    exchange::BinanceApi::Config c;
    c.base_url = w.fake.url();
    exchange::BinanceApi api(w.http, c, std::make_shared<exchange::ServerTimeOffset>());
    for (int i = 0; i < 20; ++i) run_task(w.io, api.get("/api/v3/time"));  // warm connections
    constexpr int kRounds = 300;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) run_task(w.io, api.get("/api/v3/time"));
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / kRounds;
  }();
  return ns;
}

void BM_OneRequestBaseline(benchmark::State& state) {
  World& w = world();
  exchange::BinanceApi::Config c;
  c.base_url = w.fake.url();
  exchange::BinanceApi api(w.http, c, std::make_shared<exchange::ServerTimeOffset>());
  for (auto _ : state) benchmark::DoNotOptimize(run_task(w.io, api.get("/api/v3/time")));
  state.counters["baseline_us"] = one_request_ns() / 1000;
}
BENCHMARK(BM_OneRequestBaseline)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Watchlist5(benchmark::State& state) {
  World& w = world();
  auto adapter = std::make_shared<exchange::BinanceClient>(w.http, w.config());
  run_task(w.io, connect(*adapter));
  exchange::ExchangeManager manager({adapter});
  exchange::PriceServiceConfig pc;
  pc.binance_spot_url = w.fake.url();
  pc.jupiter_api_url = w.fake.url();
  exchange::PriceService prices(w.http, pc);
  exchange::PortfolioService portfolio(manager, prices);
  const std::vector<std::string> symbols = {"BTC/USDT", "ETH/USDT", "BTC/USDT:USDT", "BTC/USD:BTC", "ETH/USDT"};
  const int before = static_cast<int>(w.fake.requests().size());
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto rows = run_task(w.io, portfolio.watchlist(symbols));
    if (rows.size() != 5) state.SkipWithError("watchlist lost a symbol");
  }
  const double per_op =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / state.iterations();
  state.counters["requests"] =
      static_cast<double>(static_cast<int>(w.fake.requests().size()) - before) / static_cast<double>(state.iterations());
  state.counters["x_one_request"] = per_op / one_request_ns();
  state.counters["x_five_sequential"] = per_op / five_sequential_ns();
}
BENCHMARK(BM_Watchlist5)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Connect(benchmark::State& state) {
  World& w = world();
  std::size_t markets = 0, bytes = 0;
  const int before = static_cast<int>(w.fake.requests().size());
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    exchange::BinanceClient client(w.http, w.config());
    run_task(w.io, connect(client));
    markets = client.market_count();
    bytes = client.market_memory_bytes();
  }
  const double per_op =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / state.iterations();
  state.counters["requests"] =
      static_cast<double>(static_cast<int>(w.fake.requests().size()) - before) / static_cast<double>(state.iterations());
  state.counters["markets"] = static_cast<double>(markets);
  state.counters["market_bytes"] = static_cast<double>(bytes);
  state.counters["x_one_request"] = per_op / one_request_ns();
  state.counters["x_raw_exchange_info"] = per_op / raw_exchange_info_ns();
}
BENCHMARK(BM_Connect)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_MarketMemory(benchmark::State& state) {
  World& w = world();
  // Size of the three exchange-information answers as received.
  exchange::BinanceApi::Config c;
  c.base_url = w.fake.url();
  exchange::BinanceApi api(w.http, c, std::make_shared<exchange::ServerTimeOffset>());
  double text_bytes = 0;
  for (const char* path : {"/api/v3/exchangeInfo", "/fapi/v1/exchangeInfo", "/dapi/v1/exchangeInfo"})
    text_bytes += static_cast<double>(run_task(w.io, api.get(path)).dump().size());
  exchange::BinanceClient client(w.http, w.config());
  run_task(w.io, connect(client));
  for (auto _ : state) benchmark::DoNotOptimize(client.market_memory_bytes());
  state.counters["market_bytes"] = static_cast<double>(client.market_memory_bytes());
  state.counters["bytes_per_market"] =
      static_cast<double>(client.market_memory_bytes()) / static_cast<double>(client.market_count());
  state.counters["x_info_text"] = static_cast<double>(client.market_memory_bytes()) / text_bytes;
}
BENCHMARK(BM_MarketMemory)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
