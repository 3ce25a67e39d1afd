// The Binance adapter's connection, signing, market data and spot side
// against the fake Binance.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <limits>

#include "binance_fixture.hpp"
#include "exchange/recording_audit.hpp"

namespace zarno::testing {
namespace {

using namespace std::chrono_literals;
using exchange::BinanceClient;

// Exact vector comparisons pin the order of the listed markets as well as their presence, so a
// change in how the client sorts or filters its lists shows up here.
TEST_F(BinanceFixture, ConnectLoadsTheThreeMarketListsAndListsActiveMarkets) {
  auto client = connected();
  EXPECT_TRUE(client->is_connected());
  EXPECT_TRUE(console_has("[Binance] Connected spot/usdm/coinm: 20 spot markets"));

  auto spot = run_task(io, client->list_spot_markets(std::nullopt));
  EXPECT_EQ(spot.front(), "BTC/USDT");
  EXPECT_EQ(std::count(spot.begin(), spot.end(), "LUNA/USDT"), 0) << "not trading";
  EXPECT_EQ(std::count(spot.begin(), spot.end(), "FOO/USDT"), 0) << "TRD_GRP_003 markets are inactive";
  // The filter ignores case: lower-case "eth" finds ETH/USDT and ETH/BTC. Ticker lookups are
  // stricter and refuse "btc/usdt".
  EXPECT_EQ(run_task(io, client->list_spot_markets(std::string("eth"))),
            (std::vector<std::string>{"ETH/USDT", "ETH/BTC"}));
  EXPECT_EQ(run_task(io, client->list_perp_markets("usdm")),
            (std::vector<std::string>{"BTC/USDT:USDT", "ETH/USDT:USDT"}))
      << "the dated future BTC/USDT:USDT-261225 is not a perpetual";
  EXPECT_EQ(run_task(io, client->list_perp_markets("coinm")), (std::vector<std::string>{"BTC/USD:BTC", "ETH/USD:ETH"}));

  // After a disconnect the loaded lists no longer answer. The ticker call reports the client as a
  // whole, while the perpetual list names the futures side it was asked for.
  run_task(io, client->disconnect());
  EXPECT_FALSE(client->is_connected());
  EXPECT_EQ(failure_of(io, client->fetch_ticker("BTC/USDT")), "Error: Not connected");
  EXPECT_EQ(failure_of(io, client->list_perp_markets("usdm")), "Error: USDM exchange not connected");
}

// The form of the symbol picks the API: a plain pair goes to spot, ":USDT" to the USDT-margined
// side and ":BTC" to the coin-margined side. Spot and USDT-margined share the id BTCUSDT, so the
// id alone cannot tell them apart and the path has to be checked too.
TEST_F(BinanceFixture, SymbolsAreRoutedToTheApiOfTheirMarket) {
  auto client = connected();
  struct Case {
    std::string symbol;
    std::string path;
    std::string id;
    // The last price differs by 10 between the three APIs, so an answer taken from the wrong one
    // is caught by its value as well as by its path.
    double last;
  };
  const Case cases[] = {
      {"BTC/USDT", "/api/v3/ticker/24hr", "BTCUSDT", 60000},
      {"BTCUSDT", "/api/v3/ticker/24hr", "BTCUSDT", 60000},  // a market id finds the spot market
      {"BTC/USDT:USDT", "/fapi/v1/ticker/24hr", "BTCUSDT", 60010},
      {"BTC/USD:BTC", "/dapi/v1/ticker/24hr", "BTCUSD_PERP", 60020},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.symbol);
    // Connecting and the previous case leave requests behind; clearing them makes the count of one
    // below mean this ticker call alone.
    fake.clear_requests();
    exchange::Ticker t = run_task(io, client->fetch_ticker(c.symbol));
    EXPECT_EQ(t.last, c.last);
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, c.path);
    EXPECT_EQ(*param(reqs[0], "symbol"), c.id);
  }
  EXPECT_EQ(run_task(io, client->fetch_ticker("BTC/USD:BTC")).volume, 777) << "coin-margined volume is the base volume";
  EXPECT_EQ(failure_of(io, client->fetch_ticker("btc/usdt")), "BadSymbol: binance does not have market symbol btc/usdt");
  EXPECT_NE(failure_of(io, client->fetch_perp_ticker("BTC/USDT", "usdm")).find("BTC/USDT"), std::string::npos)
      << "the futures client does not accept the spot form";
}

// A market buy that carries a price is turned into an amount of quote currency to spend: 0.01 x
// 60000 = 600 goes out as quoteOrderQty, and quantity must then be absent. Without a price the
// base amount is sent as quantity instead.
TEST_F(BinanceFixture, SpotMarketBuyWithAPriceIsAQuoteAmountOrder) {
  auto client = connected(config());  // default client order ids
  exchange::Order o = run_task(io, client->create_order("BTC/USDT", "market", "buy", 0.01, 60000.0));
  EXPECT_EQ(o.status, "closed");
  EXPECT_EQ(o.side, "buy");
  EXPECT_EQ(o.symbol, "BTC/USDT");
  // The second order repeats the first exactly, so the client order id must differ on its own and
  // not because the order's contents changed.
  run_task(io, client->create_order("BTC/USDT", "market", "buy", 0.01, 60000.0));
  auto orders = fake.requests("POST", "/api/v3/order");
  ASSERT_EQ(orders.size(), 2u);
  EXPECT_EQ(*param(orders[0], "quoteOrderQty"), "600");
  EXPECT_EQ(param(orders[0], "quantity"), nullptr);
  EXPECT_EQ(*param(orders[0], "type"), "MARKET");
  EXPECT_EQ(*param(orders[0], "side"), "BUY");
  EXPECT_EQ(*param(orders[0], "newOrderRespType"), "FULL");
  // param gives a null pointer for a parameter that was not sent, so this is asserted before the
  // next line dereferences it.
  ASSERT_NE(param(orders[0], "newClientOrderId"), nullptr);
  EXPECT_NE(*param(orders[0], "newClientOrderId"), *param(orders[1], "newClientOrderId")) << "a fresh id per order";
}

// The spot order call routes a futures symbol to its futures API, where the
// order would open a position: it is refused before anything is sent.
TEST_F(BinanceFixture, ASpotOrderOnAFuturesMarketIsRefused) {
  // The refusal names the market's full symbol even when the caller passed a market id, as
  // BTCUSD_PERP shows, so the symbol is resolved first and judged afterwards.
  auto client = connected();
  const struct {
    std::string symbol;
    std::string refusal;
  } cases[] = {
      {"BTC/USDT:USDT", "Error: BTC/USDT:USDT is a perpetual market: use the perpetual tools"},
      {"BTC/USD:BTC", "Error: BTC/USD:BTC is a perpetual market: use the perpetual tools"},
      {"BTCUSD_PERP", "Error: BTC/USD:BTC is a perpetual market: use the perpetual tools"},  // by market id
      {"BTC/USDT:USDT-261225",
       "Error: BTC/USDT:USDT-261225 is a dated futures market: spot orders take spot markets only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    // Both order types are tried, one without a price and one with, because the refusal has to
    // come before the two ways of building the order part.
    EXPECT_EQ(failure_of(io, client->create_order(c.symbol, "market", "buy", 1, std::nullopt)), c.refusal);
    EXPECT_EQ(failure_of(io, client->create_order(c.symbol, "limit", "sell", 1, 60000.0)), c.refusal);
  }
  // Counts cannot be negative, so a sum of zero proves that each of the three order paths stayed
  // unused.
  EXPECT_EQ(fake.count("POST", "/fapi/v1/order") + fake.count("POST", "/dapi/v1/order") +
                fake.count("POST", "/api/v3/order"),
            0);
}

TEST_F(BinanceFixture, OrderParametersAreExactDecimalTextOnTheMarketSteps) {
  auto client = connected();
  // In binary floating point 0.1 + 0.2 is 0.30000000000000004, and cutting it to the 0.00001 step
  // gives 0.3. The price is treated differently: 60000.005 lies halfway between two 0.01 ticks and
  // goes up to 60000.01, where a cut would have given 60000.
  run_task(io, client->create_order("BTC/USDT", "limit", "sell", 0.1 + 0.2, 60000.005));
  run_task(io, client->create_order("ETH/USDT", "market", "sell", 1.23456789, std::nullopt));
  auto orders = fake.requests("POST", "/api/v3/order");
  ASSERT_EQ(orders.size(), 2u);
  EXPECT_EQ(*param(orders[0], "quantity"), "0.3");
  EXPECT_EQ(*param(orders[0], "price"), "60000.01");
  EXPECT_EQ(*param(orders[0], "timeInForce"), "GTC");
  EXPECT_EQ(*param(orders[1], "quantity"), "1.2345") << "truncated to the 0.0001 step, never rounded up";
  EXPECT_EQ(param(orders[1], "price"), nullptr);
}

TEST_F(BinanceFixture, AmountsAndPricesBelowTheStepsAreRefusedBeforeSending) {
  auto client = connected();
  struct Case {
    std::string type;
    double amount;
    std::optional<double> price;
    std::string expected;
  };
  const Case cases[] = {
      {"limit", 0.000001, 60000.0, "must be greater than minimum amount precision of 0.00001"},
      {"market", 0.000009, std::nullopt, "must be greater than minimum amount precision of 0.00001"},
      {"limit", 1, 0.001, "must be greater than minimum price precision of 0.01"},
      {"market", 0.0000001, 0.01, "must be greater than minimum amount precision"},  // a quote amount of 0.000000001
  };
  // The expected text is searched for within the failure, not compared whole, since these cases
  // only care which minimum was missed: the amount's or the price's.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_NE(failure_of(io, client->create_order("BTC/USDT", c.type, "buy", c.amount, c.price)).find(c.expected),
              std::string::npos);
  }
  EXPECT_EQ(fake.count("POST", "/api/v3/order"), 0);
}

// What an exact decimal cannot hold never becomes an order parameter: it is
// refused before anything is sent, and the largest amount that fits on the
// step is sent exactly.
TEST_F(BinanceFixture, AmountsAndPricesTooLargeForAnExactDecimalAreRefusedBeforeSending) {
  auto client = connected();
  // NaN makes every ordered comparison false, so a check written as "amount <= 0" would let it
  // through. The NaN cases below hold the client to a check that catches it.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string type;
    double amount;
    std::optional<double> price;
    std::string refusal;
  };
  // The limits apply to the number of steps, not just to the raw value. In the case with 1e20
  // twice, the amount and the price are judged together: their product, 1e40, is the quote amount
  // that would have to be sent, and the refusal names both factors.
  const Case cases[] = {
      {"limit", 1e40, 60000.0, "Error: Amount 1e+40 of BTC/USDT is too large to be sent as an exact decimal"},
      // 1e33 at the 0.00001 step is 10^38 steps: one digit too many.
      {"market", 1e33, std::nullopt,
       "Error: Amount 1" + std::string(33, '0') + " of BTC/USDT is too large to be sent as an exact decimal"},
      {"limit", 1, 1e40, "Error: Price 1e+40 of BTC/USDT is too large to be sent as an exact decimal"},
      {"market", 1e20, 1e20,
       "Error: Amount 100000000000000000000 at price 100000000000000000000 of BTC/USDT is too large to be sent as "
       "an exact quote amount"},
      {"market", nan, std::nullopt, "Error: Amount must be a positive number, got nan"},
      {"limit", std::numeric_limits<double>::infinity(), 60000.0, "Error: Amount must be a positive number, got inf"},
      {"limit", -0.5, 60000.0, "Error: Amount must be a positive number, got -0.5"},
      {"market", -0.5, 60000.0, "Error: Amount must be a positive number, got -0.5"},  // a quote-amount buy
      {"limit", 1, nan, "Error: Price must be a positive number, got nan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    EXPECT_EQ(failure_of(io, client->create_order("BTC/USDT", c.type, "buy", c.amount, c.price)), c.refusal);
  }
  // The same on the perpetual side, a protective trigger included: no entry is placed.
  exchange::PerpOrderOptions huge_stop;
  // The entry amount of 0.01 is valid, so the stop price is the only thing to refuse. It must be
  // checked before the entry goes out; otherwise a position could be opened and left without its
  // stop.
  huge_stop.stop_loss = 1e40;
  EXPECT_EQ(failure_of(io, client->create_perp_order("BTC/USDT:USDT", "market", "buy", 0.01, "usdm", huge_stop)),
            "Error: Price 1e+40 of BTC/USDT:USDT is too large to be sent as an exact decimal");
  EXPECT_EQ(failure_of(io, client->create_perp_order("BTC/USDT:USDT", "market", "buy", 1e40, "usdm", {})),
            "Error: Amount 1e+40 of BTC/USDT:USDT is too large to be sent as an exact decimal");
  // The algo order path is counted along with the two plain order paths, so neither an entry nor a
  // conditional order slipped out during any of the refusals above.
  EXPECT_EQ(fake.count("POST", "/api/v3/order") + fake.count("POST", "/fapi/v1/order") +
                fake.count("POST", "/fapi/v1/algoOrder"),
            0);

  // 9.99e32 is 9.99 x 10^37 steps of 0.00001: it fits, and goes out digit for digit.
  run_task(io, client->create_order("BTC/USDT", "market", "sell", 9.99e32, std::nullopt));
  auto sent = fake.requests("POST", "/api/v3/order");
  ASSERT_EQ(sent.size(), 1u);
  // The double nearest to 9.99e32 is not exactly that integer, so printing its full binary value
  // would give other trailing digits. The expected text, 999 and thirty zeros, needs the shortest
  // decimal form of the number.
  EXPECT_EQ(*param(sent[0], "quantity"), "999" + std::string(30, '0'));
}

// After a time-out or a 5xx answer the exchange may already hold the order, so sending it again
// could buy twice. The client reports the outcome as unknown and gives the caller the id to look
// the order up by.
TEST_F(BinanceFixture, AnOrderWhoseOutcomeIsUnknownIsSentOnceAndNamesItsClientOrderId) {
  exchange::BinanceConfig c = config();
  // The client's 300 ms limit must stay well below the 1000 ms delay set further down, or the
  // answer would arrive in time and no time-out would occur.
  c.request_timeout = 300ms;
  int n = 0;
  // The lambda holds a reference to n, so n must outlive the client. Each order takes the next
  // number, which lets the test know the id in advance: cid-1 for the first case and cid-2 for the
  // second.
  c.next_client_order_id = [&n] { return "cid-" + std::to_string(++n); };
  auto client = connected(c);
  struct Case {
    const char* name;
    fakes::Fault fault;
  };
  fakes::Fault timeout;
  timeout.kind = fakes::Fault::Kind::timeout;
  timeout.delay = 1000ms;
  fakes::Fault server_error;
  server_error.kind = fakes::Fault::Kind::server_error;
  server_error.status = 502;
  for (const Case& k : {Case{"time-out", timeout}, Case{"5xx", server_error}}) {
    SCOPED_TRACE(k.name);
    fake.clear_requests();
    fake.inject("POST", "/api/v3/order", k.fault);
    std::string failure = failure_of(io, client->create_order("BTC/USDT", "limit", "buy", 0.01, 50000.0));
    // rfind with position 0 can match only at the start of the text, so this is a starts-with
    // check.
    EXPECT_EQ(failure.rfind("OrderStatusUnknown: Order outcome unknown: ", 0), 0u) << failure;
    EXPECT_NE(failure.find("client order id cid-" + std::to_string(n)), std::string::npos) << failure;
    // Signed requests carry a signature parameter, and an error text that quoted the request in
    // full would put it into logs and messages.
    EXPECT_EQ(failure.find("signature="), std::string::npos);
    EXPECT_EQ(fake.count("POST", "/api/v3/order"), 1) << "never sent a second time";
  }
}

// An order whose "order_sent" line cannot be kept never leaves: a power loss
// could otherwise leave an order on the exchange that the log never heard of.
TEST_F(BinanceFixture, AnOrderTheLogCannotRecordIsNotSent) {
  // Recording comes before sending, so a log that fails must stop the order. The spot and the
  // perpetual call are both tried, because each has to go through that same step.
  exchange::BinanceConfig c = config();
  c.next_client_order_id = [] { return std::string("cid-7"); };
  // This log reports failure for what it is given. Its reason, "disk full", does not appear in the
  // order's error, which names just the id and the fact that nothing was sent.
  c.order_audit = exchange::unavailable_order_audit("disk full");
  auto client = connected(c);
  EXPECT_EQ(failure_of(io, client->create_order("BTC/USDT", "limit", "buy", 0.01, 50000.0)),
            "Error: Order cid-7 was not sent: the order log could not record it");
  EXPECT_EQ(failure_of(io, client->create_perp_order("BTC/USDT:USDT", "market", "buy", 0.01, "usdm", {})),
            "Error: Order cid-7 was not sent: the order log could not record it");
  EXPECT_EQ(fake.count("POST", "/api/v3/order") + fake.count("POST", "/fapi/v1/order"), 0);
}

// An answer that accepts the order but cannot be read says nothing of it: the
// order may be live, so its outcome is unknown, and the error and the log
// name the client order id to look it up by.
TEST_F(BinanceFixture, AnAcceptedOrderWhoseAnswerCannotBeReadHasAnUnknownOutcome) {
  // The test keeps its own shared pointer to the log so it can read and clear the lines while the
  // client goes on writing to them.
  auto audit = std::make_shared<RecordingAudit>();
  exchange::BinanceConfig c = config();
  int n = 0;
  c.next_client_order_id = [&n] { return "cid-" + std::to_string(++n); };
  c.order_audit = audit;
  auto client = connected(c);
  const std::string not_json = "binance POST /api/v3/order: HTTP 200 answer is not JSON";
  // The bodies fail at two different stages: the first two do not parse as JSON, while "{}" parses
  // but holds no order id. Each stage must end in the same unknown outcome, with its own cause in
  // the text.
  const struct {
    const char* name;
    std::string body;
    std::string cause;
  } cases[] = {
      {"a cut answer", R"({"symbol":"BTCUSDT","orderId":10)", not_json},
      {"a proxy's page", "<html><body>OK</body></html>", not_json},
      {"no order named", "{}", "binance POST /api/v3/order: the answer carries no order id"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    audit->lines.clear();
    fake.clear_requests();
    fakes::Fault replaced;
    // This fault swaps the answer's body but still lets the exchange take the order, which the
    // three open orders at the end of the test confirm.
    replaced.kind = fakes::Fault::Kind::replaced_answer;
    replaced.msg = k.body;
    fake.inject("POST", "/api/v3/order", replaced);
    // The id is worked out before the call, while n still holds the previous order's number: with
    // n at 0 the coming order is cid-1.
    const std::string id = "cid-" + std::to_string(n + 1);
    const std::string expected = "OrderStatusUnknown: Order outcome unknown: " + k.cause +
                                 ". The order may have been placed; it was not sent again. Look for client order id " +
                                 id + " in the open orders and order history before placing it again";
    // The exception is caught by hand because two things are needed from it, its fault kind and
    // its text. Callers can act on the kind without parsing the message.
    try {
      run_task(io, client->create_order("BTC/USDT", "limit", "buy", 0.01, 50000.0));
      ADD_FAILURE() << "the order was reported placed";
    } catch (const std::exception& e) {
      EXPECT_EQ(fault_of(e), Fault::outcome_unknown);
      EXPECT_EQ(failure_text(e), expected);
    }
    EXPECT_EQ(fake.count("POST", "/api/v3/order"), 1) << "never sent a second time";
    // The size is asserted, not just expected, because the lines below index into the list. An
    // order leaves a pair of lines, one before sending and one for the result, joined by the
    // client order id.
    ASSERT_EQ(audit->lines.size(), 2u);
    EXPECT_EQ(audit->lines[0]["event"], "order_sent");
    EXPECT_EQ(audit->lines[1]["event"], "order_result");
    EXPECT_EQ(audit->lines[1]["clientOrderId"], id);
    EXPECT_EQ(audit->lines[1]["status"], "unknown");
    EXPECT_EQ(audit->lines[1]["error"], expected);
  }
  EXPECT_EQ(run_task(io, client->fetch_open_orders(std::string("BTC/USDT"))).size(), 3u)
      << "each of those orders is live on the exchange";
}

TEST_F(BinanceFixture, ExchangeRefusalsKeepTheExchangeJsonBody) {
  auto client = connected();
  // Cancelling when there is nothing to cancel is a normal result and not an error: the bulk call
  // gives 0 and the single call gives false for an order id the exchange does not know.
  EXPECT_EQ(run_task(io, client->cancel_all_orders("BTC/USDT")), 0) << "-2011 with no open orders counts 0";
  EXPECT_FALSE(run_task(io, client->cancel_order("424242", "BTC/USDT")));

  fakes::Fault refusal;
  refusal.kind = fakes::Fault::Kind::binance_error;
  refusal.code = -2010;
  refusal.msg = "Account has insufficient balance for requested action.";
  // The injected refusal is used up by the next order, so the two orders placed after it are
  // accepted.
  fake.inject("POST", "/api/v3/order", refusal);
  EXPECT_EQ(failure_of(io, client->create_order("BTC/USDT", "limit", "buy", 1, 100.0)),
            "ExchangeError: binance POST /api/v3/order: "
            R"({"code":-2010,"msg":"Account has insufficient balance for requested action."})");

  run_task(io, client->create_order("BTC/USDT", "limit", "buy", 0.5, 100.0));
  run_task(io, client->create_order("BTC/USDT", "limit", "buy", 0.25, 101.0));
  EXPECT_EQ(run_task(io, client->fetch_open_orders(std::string("BTC/USDT"))).size(), 2u);
  // The bulk cancel returns how many orders it removed, here the two resting buys.
  EXPECT_EQ(run_task(io, client->cancel_all_orders("BTC/USDT")), 2);
}

TEST_F(BinanceFixture, SignedRequestsNeedTheRightKeyAndNeverShowTheSecret) {
  auto no_keys = connected(config(false));
  EXPECT_EQ(run_task(io, no_keys->fetch_market_tickers()).size(), 2u) << "public requests work without keys";
  // The ticker request above did reach the exchange, so it is cleared before checking that the
  // balance call sends nothing.
  fake.clear_requests();
  std::string missing = failure_of(io, no_keys->fetch_balance());
  EXPECT_EQ(missing.rfind("AuthenticationError: ", 0), 0u) << missing;
  EXPECT_TRUE(fake.requests().empty()) << "nothing is sent without credentials";

  // Here the key is wrong and the secret right; the client further down has the opposite. The
  // exchange answers each with its own code, -2015 for the key and -1022 for the signature, and
  // both reach the caller.
  exchange::BinanceConfig wrong = config();
  wrong.api_key = "someone-elses-key";
  auto client = connected(wrong);
  std::string refused = failure_of(io, client->fetch_balance());
  EXPECT_EQ(refused, "AuthenticationError: binance GET /api/v3/account: "
                     R"({"code":-2015,"msg":"Invalid API-key, IP, or permissions for action."})");
  EXPECT_EQ(refused.find(fakes::FakeBinance::kSecret), std::string::npos);

  exchange::BinanceConfig bad_secret = config();
  bad_secret.secret = "not-the-secret";
  auto unsigned_client = connected(bad_secret);
  EXPECT_NE(failure_of(io, unsigned_client->fetch_balance()).find("-1022"), std::string::npos);
}

TEST_F(BinanceFixture, ClockOffsetIsMeasuredAtConnectAndRefreshedAfterMinus1021) {
  fake.set_balance("BTC", 0.5, 0.25);
  fake.set_balance("ETH", 0, 0);
  // The skew is set before connecting because connecting is when the offset is measured. Signed
  // requests carry a timestamp, so the first balance call succeeds only if the client adds that
  // minute to its own clock.
  fake.set_clock_skew(60s);  // the exchange runs a minute ahead of us
  auto client = connected();
  auto balances = run_task(io, client->fetch_balance());
  ASSERT_EQ(balances.size(), 1u) << "rows without a balance are left out";
  EXPECT_EQ(balances[0].currency, "BTC");
  EXPECT_EQ(balances[0].free, 0.5);
  EXPECT_EQ(balances[0].used, 0.25);
  EXPECT_EQ(balances[0].total, 0.75);

  // The client still adds 60 s while the exchange now runs 45 s behind, so its timestamps are 105
  // s ahead and get refused. Measuring again costs one time request, and then the balance request
  // is repeated.
  fake.set_clock_skew(-45s);  // the exchange's clock moved: the old offset is now wrong
  fake.clear_requests();
  EXPECT_EQ(run_task(io, client->fetch_balance()).size(), 1u);
  EXPECT_EQ(fake.count("GET", "/api/v3/account"), 2) << "refused once with -1021, sent again after re-measuring";
  EXPECT_EQ(fake.count("GET", "/api/v3/time"), 1);
}

// The waits double from one attempt to the next. Two injected time-outs use up attempts 1 and 2,
// and the third loads the list, which gives the three requests counted below.
TEST_F(BinanceFixture, MarketLoadsRetryTransientFailuresAfter800And1600Ms) {
  exchange::BinanceConfig c = config();
  c.request_timeout = 300ms;
  fakes::Fault timeout;
  timeout.kind = fakes::Fault::Kind::timeout;
  // The delay has to exceed the 300 ms request limit set above for the client to see a time-out.
  timeout.delay = 800ms;
  timeout.times = 2;
  fake.inject("GET", "/fapi/v1/exchangeInfo", timeout);
  auto client = connected(c);
  EXPECT_TRUE(client->is_connected());
  EXPECT_EQ(fake.count("GET", "/fapi/v1/exchangeInfo"), 3);
  EXPECT_TRUE(console_has("[Binance] usdm loadMarkets failed (attempt 1/4), retrying in 800ms: RequestTimeout: "));
  EXPECT_TRUE(console_has("[Binance] usdm loadMarkets failed (attempt 2/4), retrying in 1600ms: "));

  // A refusal is not transient: no retry.
  fakes::Fault refusal;
  refusal.kind = fakes::Fault::Kind::binance_error;
  refusal.code = -1000;
  refusal.msg = "An unknown error occured while processing the request.";
  fake.inject("GET", "/dapi/v1/exchangeInfo", refusal);
  fake.clear_requests();
  // A fresh client is needed because the first one is already connected with its lists loaded.
  BinanceClient second(http, config());
  EXPECT_NE(failure_of(io, second.connect()).find("-1000"), std::string::npos);
  EXPECT_EQ(fake.count("GET", "/dapi/v1/exchangeInfo"), 1);
  // One refused list is enough to leave the whole client unconnected, even though the fault was
  // set on the coin-margined list alone.
  EXPECT_FALSE(second.is_connected());
}

TEST_F(BinanceFixture, ConcurrentConnectsShareOneAttempt) {
  BinanceClient client(http, config());
  // A success adds 1 and a failure adds 100, so the total is 3 only when all three connects
  // succeeded. A failure pushes it past 3, which still ends the loop below and then fails the
  // check.
  int finished = 0;
  // The three coroutines are queued before the loop runs any of them, so the later connects begin
  // while the first is still under way and have to join it.
  for (int i = 0; i < 3; ++i)
    boost::asio::co_spawn(io, client.connect(), [&](std::exception_ptr e) { finished += e ? 100 : 1; });
  // A stopped io_context returns from run_one at once without doing any work, and the loop below
  // would then spin forever. Restarting it first rules that out.
  io.restart();
  while (finished < 3) io.run_one();
  EXPECT_EQ(finished, 3);
  EXPECT_EQ(fake.count("GET", "/api/v3/exchangeInfo"), 1);
  EXPECT_EQ(fake.count("GET", "/fapi/v1/exchangeInfo"), 1);
}

TEST_F(BinanceFixture, RateLimitAnswersCarryTheStatusAndBackOff) {
  auto client = connected();
  fakes::Fault limited;
  limited.kind = fakes::Fault::Kind::rate_limit;
  limited.retry_after_s = 30;
  // The limit is hit on the signed account request, yet the next call goes to a public ticker. The
  // back-off therefore covers the client's other requests too, not just the path that was limited.
  fake.inject("GET", "/api/v3/account", limited);
  std::string first = failure_of(io, client->fetch_balance());
  EXPECT_EQ(first.rfind("RateLimitExceeded: ", 0), 0u) << first;
  EXPECT_NE(first.find("429"), std::string::npos);
  EXPECT_NE(first.find("retry after 30 s"), std::string::npos);
  // During the back-off nothing more reaches the exchange.
  std::string second = failure_of(io, client->fetch_ticker("BTC/USDT"));
  EXPECT_NE(second.find("backing off"), std::string::npos) << second;
  // A count of zero shows that the second error came from the client itself, without asking the
  // exchange.
  EXPECT_EQ(fake.count("GET", "/api/v3/ticker/24hr"), 0);
}

TEST_F(BinanceFixture, ChartsCapTheLimitAndReadTheRightVolumeColumn) {
  auto client = connected();
  struct Case {
    std::optional<int> limit;
    std::optional<std::string> contract;
    std::string path;
    std::string sent_limit;
    double volume;
  };
  // A limit above 1000 is cut to 1000, a missing one becomes 500, and 3 passes unchanged. The
  // coin-margined volume differs from the others by a factor of 100, so reading the usual column
  // there would be noticed.
  const Case cases[] = {
      {2000, std::nullopt, "/api/v3/klines", "1000", 12.5},
      {std::nullopt, std::nullopt, "/api/v3/klines", "500", 12.5},
      {3, std::string("usdm"), "/fapi/v1/klines", "3", 12.5},
      {3, std::string("coinm"), "/dapi/v1/klines", "3", 1250.0},  // base-asset volume column
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.sent_limit);
    fake.clear_requests();
    // The symbol must belong to the same market as the contract argument: no contract means spot,
    // "usdm" takes the USDT-settled form and "coinm" the coin-settled one.
    const std::string symbol = c.contract == std::optional<std::string>("coinm") ? "BTC/USD:BTC"
                               : c.contract ? "BTC/USDT:USDT"
                                            : "BTC/USDT";
    auto candles = run_task(io, client->fetch_chart(symbol, "1h", c.limit, c.contract));
    auto reqs = fake.requests("GET", c.path);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(*param(reqs[0], "limit"), c.sent_limit);
    EXPECT_EQ(*param(reqs[0], "interval"), "1h");
    ASSERT_FALSE(candles.empty());
    EXPECT_EQ(candles[0].volume, c.volume);
  }
}

TEST_F(BinanceFixture, OrderHistoryKeepsTheMostRecentFilledOrdersOldestFirst) {
  auto client = connected();
  // The buys are 0.1, 0.2 and 0.3. In floating point 0.1 * 3 is slightly above 0.3, but the amount
  // is cut to the market step before sending, so the history can be compared with exactly 0.3.
  for (int i = 0; i < 3; ++i) run_task(io, client->create_order("ETH/USDT", "market", "buy", 0.1 * (i + 1), std::nullopt));
  run_task(io, client->create_order("ETH/USDT", "limit", "buy", 1, 1000.0));  // stays open
  // The limit of 2 applies to filled orders. The newest order is the open one; if it took up a
  // place, the result would lose the 0.2 buy. With it left out, only the oldest buy, 0.1, drops
  // off.
  auto history = run_task(io, client->fetch_order_history("ETH/USDT", 2));
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].amount, 0.2);
  EXPECT_EQ(history[1].amount, 0.3);
  for (const auto& o : history) EXPECT_EQ(o.status, "closed");
}

TEST_F(BinanceFixture, AFailedConnectLeavesTheClientNotConnected) {
  // The spot market list cannot be loaded: every operation reports that the
  // client is not connected rather than judging symbols against a market
  // list that never loaded.
  fakes::Fault refused;
  refused.kind = fakes::Fault::Kind::binance_error;
  refused.code = -1000;
  refused.msg = "An unknown error occurred while processing the request.";
  fake.inject("GET", "/api/v3/exchangeInfo", refused);
  exchange::BinanceConfig c = config();
  c.max_retries = 1;
  BinanceClient client(http, c);
  EXPECT_NE(failure_of(io, client.connect()), "");
  EXPECT_FALSE(client.is_connected());
  EXPECT_EQ(failure_of(io, client.fetch_ticker("BTC/USDT")), "Error: Not connected");
  // Positions belong to the futures side, whose lists were not refused here, yet the answer is the
  // same: the client is usable as a whole or not at all.
  EXPECT_EQ(failure_of(io, client.fetch_positions()), "Error: Not connected");
  // A later connect that succeeds makes it usable.
  run_task(io, client.connect());
  // The same object connects after its failure, so a failed attempt must not be remembered as the
  // final result. The injected refusal was used up by the first attempt.
  EXPECT_TRUE(client.is_connected());
  EXPECT_EQ(run_task(io, client.fetch_ticker("BTC/USDT")).symbol, "BTC/USDT");
}

}  // namespace
}  // namespace zarno::testing
