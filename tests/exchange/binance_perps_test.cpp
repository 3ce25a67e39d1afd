// The perpetual side of the Binance adapter against the fake Binance, which
// also refuses position-side and reduce-only flags that do not fit the mode.
#include <variant>

#include "binance_fixture.hpp"

namespace zarno::testing {
namespace {

using namespace std::chrono_literals;
using exchange::ConditionalOptions;
using exchange::PerpOrderOptions;
using exchange::TriggerConfig;

Json usdm_position(const std::string& id, double amount, double entry, double notional, double pnl,
                   double initial_margin, const std::string& side = "BOTH") {
  return Json{{"symbol", id},          {"positionSide", side},          {"positionAmt", std::to_string(amount)},
              {"entryPrice", std::to_string(entry)}, {"markPrice", "61000.0"}, {"unRealizedProfit", std::to_string(pnl)},
              {"liquidationPrice", "0"}, {"notional", std::to_string(notional)}, {"initialMargin", std::to_string(initial_margin)},
              {"isolatedMargin", "0"}};
}

std::string upper_case(std::string s) {
  // std::toupper is undefined for negative values, which a plain char can hold, hence the detour
  // through unsigned char.
  for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// Turns param's pointer into an optional, so one EXPECT_EQ can demand either an exact value or,
// with nullopt, that the parameter was not sent at all. An empty value still counts as sent.
std::optional<std::string> p(const fakes::RecordedRequest& r, const std::string& name) {
  const std::string* v = param(r, name);
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

// Each row places one market entry with one protective order attached, and checks the two requests
// that result. The protective order trades the opposite way to the entry.
TEST_F(BinanceFixture, EntryOrdersCarryTheFlagsOfThePositionMode) {
  struct Case {
    std::string name;
    bool hedge;
    std::string side;
    PerpOrderOptions options;
    // main order
    std::optional<std::string> position_side, reduce_only;
    // conditional order (USD-M conditional endpoint)
    std::string cond_type, cond_side;
    // In these fields nullopt is an expectation too: the request must lack the parameter.
    std::optional<std::string> cond_position_side, cond_reduce_only, cond_price;
    std::string trigger;
  };
  PerpOrderOptions sl_only;
  sl_only.stop_loss = 55000;
  PerpOrderOptions reduce_sl;
  reduce_sl.reduce_only = true;
  reduce_sl.stop_loss = 55000;
  PerpOrderOptions tp_limit;
  // A trigger with its own limit price yields TAKE_PROFIT with a price, where a bare take_profit
  // yields TAKE_PROFIT_MARKET without one. The trigger also shows rounding: 50000.04 is sent as
  // "50000".
  tp_limit.take_profit_config = TriggerConfig{50000.04, 49990.0};
  PerpOrderOptions hedge_short;  // the side named, on the entry and its take-profit
  hedge_short.position_side = "short";
  hedge_short.take_profit = 52000;
  // In hedge mode the protective order repeats the entry's position side: a buy opens LONG, and
  // its stop-loss is a SELL still marked LONG. In one-way mode it carries reduceOnly instead, even
  // when the entry does not, as in the limit take-profit row.
  const Case cases[] = {
      {"hedge buy", true, "buy", sl_only, "LONG", std::nullopt, "STOP_MARKET", "SELL", "LONG", std::nullopt, std::nullopt, "55000"},
      {"one-way reduce-only", false, "buy", reduce_sl, std::nullopt, "true", "STOP_MARKET", "SELL", std::nullopt, "true",
       std::nullopt, "55000"},
      {"one-way sell, limit take-profit", false, "sell", tp_limit, std::nullopt, std::nullopt, "TAKE_PROFIT", "BUY",
       std::nullopt, "true", "49990", "50000"},
      {"hedge, requested side", true, "sell", hedge_short, "SHORT", std::nullopt, "TAKE_PROFIT_MARKET", "BUY", "SHORT",
       std::nullopt, std::nullopt, "52000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The mode is set before a new client connects, so nothing a client learned under the previous
    // row's mode can leak into this one.
    fake.set_hedge_mode(c.hedge);
    auto client = connected();
    // The fake lives through the whole loop. Without this the previous row's orders would still be
    // on record and the size checks of 1 below would fail.
    fake.clear_requests();
    exchange::PerpOrder o = run_task(io, client->create_perp_order("BTC/USDT:USDT", "market", c.side, 0.0105, "usdm", c.options));
    auto main = fake.requests("POST", "/fapi/v1/order");
    // A fatal assertion, because the lines below index element 0.
    ASSERT_EQ(main.size(), 1u);
    // 0.0105 is cut to the quantity step, giving "0.01".
    EXPECT_EQ(p(main[0], "quantity"), "0.01");
    EXPECT_EQ(p(main[0], "positionSide"), c.position_side);
    EXPECT_EQ(p(main[0], "reduceOnly"), c.reduce_only);
    EXPECT_EQ(p(main[0], "newOrderRespType"), "RESULT");
    auto cond = fake.requests("POST", "/fapi/v1/algoOrder");
    ASSERT_EQ(cond.size(), 1u);
    EXPECT_EQ(p(cond[0], "algoType"), "CONDITIONAL");
    EXPECT_EQ(p(cond[0], "type"), c.cond_type);
    EXPECT_EQ(p(cond[0], "side"), c.cond_side);
    EXPECT_EQ(p(cond[0], "triggerPrice"), c.trigger);
    EXPECT_EQ(p(cond[0], "price"), c.cond_price);
    EXPECT_EQ(p(cond[0], "positionSide"), c.cond_position_side);
    EXPECT_EQ(p(cond[0], "reduceOnly"), c.cond_reduce_only);
    EXPECT_TRUE(p(cond[0], "clientAlgoId"));
    // The conditional endpoint takes the trigger as triggerPrice; stopPrice belongs to the COIN-M
    // order endpoint, tested further down.
    EXPECT_EQ(p(cond[0], "stopPrice"), std::nullopt);
    EXPECT_EQ(o.contract_type, "usdm");
    EXPECT_EQ(o.reduce_only, c.options.reduce_only);
    // Each row asks for either a stop-loss or a take-profit, not both, so whichever is set is the
    // one to check.
    const auto& conditional = o.stop_loss_order ? o.stop_loss_order : o.take_profit_order;
    ASSERT_TRUE(conditional);
    EXPECT_FALSE(conditional->id.empty());
  }
}

// Hedge mode takes no reduceOnly: a reduction is an order on the position it
// reduces (a sell on LONG, a buy on SHORT), and one that has nothing to reduce
// would open a position, so it is refused before sending. One-way mode sends
// reduceOnly and never a position side, whatever side the caller named.
TEST_F(BinanceFixture, ReduceOnlyOrdersNameThePositionTheyReduce) {
  const Json hedge_long = usdm_position("BTCUSDT", 0.5, 60000, 30500, 500, 3050, "LONG");
  // The short's amount and notional are negative, and both hedge rows share one symbol, so only
  // positionSide tells them apart.
  const Json hedge_short = usdm_position("BTCUSDT", -0.2, 62000, -12200, 160, 1220, "SHORT");
  const Json one_way_long = usdm_position("BTCUSDT", 0.5, 60000, 30500, 500, 3050);
  struct Case {
    std::string name;
    bool hedge;
    std::vector<Json> positions;
    std::string side;
    std::optional<std::string> named;
    bool reduce_only = true;
    bool with_stop_loss = false;
    // What is sent; or, when `refusal` is set, nothing.
    std::optional<std::string> position_side, reduce_flag;
    // Compared directly with what failure_of returns, so an empty text stands for a call that
    // succeeded.
    std::string refusal;
  };
  // The row naming the short is refused although a short is open, because a sell can only reduce a
  // long. The one-way buy is refused because it would add to the 0.5 long. The last row is not
  // reduce-only, so it needs no position and goes out with neither flag; the side the caller named
  // is dropped.
  const Case cases[] = {
      {"hedge sell reduces the long", true, {hedge_long, hedge_short}, "sell", std::nullopt, true, false, "LONG",
       std::nullopt, ""},
      {"hedge buy reduces the short", true, {hedge_long, hedge_short}, "buy", std::nullopt, true, false, "SHORT",
       std::nullopt, ""},
      {"hedge sell naming the long", true, {hedge_long}, "sell", "long", true, false, "LONG", std::nullopt, ""},
      {"hedge sell without a long", true, {hedge_short}, "sell", std::nullopt, true, false, std::nullopt, std::nullopt,
       "Error: No open long position for BTC/USDT:USDT to reduce"},
      {"hedge buy without any position", true, {}, "buy", std::nullopt, true, false, std::nullopt, std::nullopt,
       "Error: No open short position for BTC/USDT:USDT to reduce"},
      {"hedge sell naming the short", true, {hedge_long, hedge_short}, "sell", "short", true, false, std::nullopt,
       std::nullopt, "Error: A reduce-only sell reduces a long position; position side \"short\" contradicts it"},
      {"hedge sell with a stop-loss", true, {hedge_long}, "sell", std::nullopt, true, true, std::nullopt, std::nullopt,
       "Error: A reduce-only order in hedge mode takes no stop-loss or take-profit: they would add to the long "
       "position when they fire; set them on the position instead"},
      {"one-way sell", false, {one_way_long}, "sell", std::nullopt, true, false, std::nullopt, "true", ""},
      {"one-way sell naming the long", false, {one_way_long}, "sell", "long", true, false, std::nullopt, "true", ""},
      {"one-way buy against a long", false, {one_way_long}, "buy", std::nullopt, true, false, std::nullopt,
       std::nullopt, "Error: A reduce-only buy cannot reduce the long position of BTC/USDT:USDT"},
      {"one-way buy naming the long, not reduce-only", false, {}, "buy", "long", false, false, std::nullopt,
       std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.set_hedge_mode(c.hedge);
    // Positions outlast a row as well. If the long from the first rows stayed, "hedge sell without
    // a long" would find something to reduce and would not be refused.
    fake.clear_positions();
    for (const Json& row : c.positions) fake.add_position("usdm", row);
    auto client = connected();
    fake.clear_requests();
    PerpOrderOptions options;
    options.reduce_only = c.reduce_only;
    options.position_side = c.named;
    if (c.with_stop_loss) options.stop_loss = 58000;
    // Refusals are expected here, so the error is collected as text instead of ending the test.
    const std::string failure =
        failure_of(io, client->create_perp_order("BTC/USDT:USDT", "market", c.side, 0.1, "usdm", options));
    EXPECT_EQ(failure, c.refusal);
    auto sent = fake.requests("POST", "/fapi/v1/order");
    // Both endpoints are checked, since a refused entry must not leave its stop-loss behind
    // either. The loop then moves on, as there is no request for the checks below to read.
    if (!c.refusal.empty()) {
      EXPECT_TRUE(sent.empty()) << "a refused order reached the exchange";
      EXPECT_EQ(fake.count("POST", "/fapi/v1/algoOrder"), 0);
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    // Callers pass the side in lower case; the exchange expects upper case.
    EXPECT_EQ(p(sent[0], "side"), upper_case(c.side));
    EXPECT_EQ(p(sent[0], "positionSide"), c.position_side);
    EXPECT_EQ(p(sent[0], "reduceOnly"), c.reduce_flag);
  }

  // Closing in one-way mode names no side either, even when the caller did.
  fake.set_hedge_mode(false);
  // The last row ran without positions, and close_position needs an open one to work out side and
  // quantity.
  fake.clear_positions();
  fake.add_position("usdm", one_way_long);
  auto client = connected();
  fake.clear_requests();
  run_task(io, client->close_position("BTC/USDT:USDT", "usdm", std::string("long")));
  auto close = fake.requests("POST", "/fapi/v1/order");
  ASSERT_EQ(close.size(), 1u);
  EXPECT_EQ(p(close[0], "side"), "SELL");
  EXPECT_EQ(p(close[0], "positionSide"), std::nullopt);
  EXPECT_EQ(p(close[0], "reduceOnly"), "true");
}

// COIN-M has no separate conditional endpoint here: the entry and both protective orders are
// posted to the same path, so they are told apart by their order in the record.
TEST_F(BinanceFixture, CoinMarginedConditionalOrdersUseStopPriceOnTheOrderEndpoint) {
  auto client = connected();
  PerpOrderOptions o;
  // One protective order has a limit price and the other has none, so both forms show up in one
  // call: STOP with a price, and TAKE_PROFIT_MARKET without. The trigger 55000.04 is rounded to
  // "55000".
  o.stop_loss_config = TriggerConfig{55000.04, 54990.0};
  o.take_profit = 70000;
  o.price = 60000;
  run_task(io, client->create_perp_order("BTC/USD:BTC", "limit", "buy", 3, "coinm", o));
  auto orders = fake.requests("POST", "/dapi/v1/order");
  ASSERT_EQ(orders.size(), 3u) << "entry, then stop-loss, then take-profit";
  EXPECT_EQ(p(orders[0], "type"), "LIMIT");
  EXPECT_EQ(p(orders[1], "type"), "STOP");
  EXPECT_EQ(p(orders[1], "stopPrice"), "55000");
  EXPECT_EQ(p(orders[1], "price"), "54990");
  EXPECT_EQ(p(orders[2], "type"), "TAKE_PROFIT_MARKET");
  EXPECT_EQ(p(orders[2], "stopPrice"), "70000");
  EXPECT_EQ(p(orders[2], "price"), std::nullopt);
  EXPECT_EQ(p(orders[2], "triggerPrice"), std::nullopt);
  EXPECT_EQ(fake.count("POST", "/fapi/v1/algoOrder"), 0);
}

TEST_F(BinanceFixture, ProtectiveOrdersAndClosingChooseTheOpenPosition) {
  // A positive amount in one-way mode is a long, so protecting or closing it means selling.
  fake.add_position("usdm", usdm_position("BTCUSDT", 0.5, 60000, 30500, 500, 3050));
  auto client = connected();

  // One-way stop-loss on an open long: a reduce-only STOP_MARKET sell without position side.
  exchange::ConditionalOrder sl = run_task(io, client->set_stop_loss("BTC/USDT:USDT", 58000, "usdm", {}));
  auto cond = fake.requests("POST", "/fapi/v1/algoOrder");
  ASSERT_EQ(cond.size(), 1u);
  EXPECT_EQ(p(cond[0], "type"), "STOP_MARKET");
  EXPECT_EQ(p(cond[0], "side"), "SELL");
  EXPECT_EQ(p(cond[0], "reduceOnly"), "true");
  EXPECT_EQ(p(cond[0], "positionSide"), std::nullopt);
  // The options were empty, so the order covers the whole open position.
  EXPECT_EQ(p(cond[0], "quantity"), "0.5");
  EXPECT_EQ(sl.type, "stop_loss");
  EXPECT_EQ(sl.amount, 0.5);

  // Refusals before anything is sent.
  fake.clear_requests();
  // 0.6 is more than the 0.5 held, and the message quotes both numbers.
  ConditionalOptions too_much;
  too_much.amount = 0.6;
  EXPECT_EQ(failure_of(io, client->set_stop_loss("BTC/USDT:USDT", 58000, "usdm", too_much)),
            "Error: Stop-loss amount (0.6) exceeds open position size (0.5)");
  // An amount of 0 is not the same as no amount: leaving it out means the whole position, while an
  // explicit 0 is refused.
  ConditionalOptions zero;
  zero.amount = 0;
  EXPECT_EQ(failure_of(io, client->set_take_profit("BTC/USDT:USDT", 70000, "usdm", zero)),
            "Error: Take-profit amount must be greater than 0");
  EXPECT_EQ(failure_of(io, client->close_position("ETH/USDT:USDT", "usdm", std::nullopt)),
            "Error: No open position for ETH/USDT:USDT");
  // Counts cannot be negative, so a sum of 0 shows that neither endpoint was reached. It relies on
  // the record having been cleared after the stop-loss above.
  EXPECT_EQ(fake.count("POST", "/fapi/v1/algoOrder") + fake.count("POST", "/fapi/v1/order"), 0);

  exchange::PerpOrder closed = run_task(io, client->close_position("BTC/USDT:USDT", "usdm", std::nullopt));
  auto close = fake.requests("POST", "/fapi/v1/order");
  ASSERT_EQ(close.size(), 1u);
  EXPECT_EQ(p(close[0], "side"), "SELL");
  EXPECT_EQ(p(close[0], "quantity"), "0.5");
  EXPECT_EQ(p(close[0], "reduceOnly"), "true");
  EXPECT_EQ(closed.type, "market");
  // Compared as an optional, so a field left unset would fail just as false would.
  EXPECT_EQ(closed.reduce_only, std::optional<bool>(true));
}

TEST_F(BinanceFixture, HedgeModeClosesTheRequestedSide) {
  fake.set_hedge_mode(true);
  fake.add_position("usdm", usdm_position("BTCUSDT", 0.5, 60000, 30500, 500, 3050, "LONG"));
  fake.add_position("usdm", usdm_position("BTCUSDT", -0.2, 62000, -12200, 160, 1220, "SHORT"));
  auto client = connected();
  run_task(io, client->close_position("BTC/USDT:USDT", "usdm", std::string("short")));
  run_task(io, client->set_take_profit("BTC/USDT:USDT", 70000, "usdm", {}));  // no side: the first open position
  auto close = fake.requests("POST", "/fapi/v1/order");
  ASSERT_EQ(close.size(), 1u);
  EXPECT_EQ(p(close[0], "side"), "BUY");
  EXPECT_EQ(p(close[0], "quantity"), "0.2");
  EXPECT_EQ(p(close[0], "positionSide"), "SHORT");
  EXPECT_EQ(p(close[0], "reduceOnly"), std::nullopt);
  auto tp = fake.requests("POST", "/fapi/v1/algoOrder");
  ASSERT_EQ(tp.size(), 1u);
  EXPECT_EQ(p(tp[0], "positionSide"), "LONG");
  EXPECT_EQ(p(tp[0], "side"), "SELL");
}

// The conditional-order service cancels by algo id alone: a cancel approved
// for one symbol reads the order first and never removes another market's.
TEST_F(BinanceFixture, ConditionalOrdersAreCancelledOnlyOnTheApprovedSymbol) {
  // Both orders exist before the client connects, and the ids the fake returns are what the cases
  // below try to cancel.
  const long long eth_stop = fake.add_algo_order(Json{{"symbol", "ETHUSDT"}, {"triggerPrice", "2800.00"}});
  const long long btc_stop = fake.add_algo_order(Json{{"symbol", "BTCUSDT"}});
  auto client = connected();
  const struct {
    const char* name;
    std::string id;
    bool cancelled;
  } cases[] = {
      {"ETHUSDT's stop-loss, asked for BTC", std::to_string(eth_stop), false},
      {"an id no order has", "987654", false},
      {"BTCUSDT's stop-loss", std::to_string(btc_stop), true},
  };
  // The ETHUSDT id is tried while its order is still open, so only the symbol check can stop the
  // cancel. An unknown id also ends in false and not in an error, and sends no DELETE.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.clear_requests();
    EXPECT_EQ(run_task(io, client->cancel_perp_order(c.id, "BTC/USDT:USDT", "usdm")), c.cancelled);
    EXPECT_EQ(fake.count("GET", "/fapi/v1/algoOrder"), 1) << "read before any cancel";
    EXPECT_EQ(fake.count("DELETE", "/fapi/v1/algoOrder"), c.cancelled ? 1 : 0);
  }
  EXPECT_TRUE(console_has("[Binance] Conditional order " + std::to_string(eth_stop) +
                          " is on ETHUSDT, not BTCUSDT: not cancelled"));
  // Request counts alone would not show what is left, so the open orders are read back for each
  // symbol: the ETHUSDT stop remains and BTCUSDT has none.
  const auto eth_open = run_task(io, client->fetch_perp_open_orders("usdm", std::string("ETH/USDT:USDT")));
  ASSERT_EQ(eth_open.size(), 1u) << "ETHUSDT's stop-loss stays";
  EXPECT_EQ(eth_open[0].id, std::to_string(eth_stop));
  EXPECT_TRUE(run_task(io, client->fetch_perp_open_orders("usdm", std::string("BTC/USDT:USDT"))).empty());
}

// A COIN-M contract is worth a fixed number of US dollars, listed per market in
// exchange information; a USD-M contract is one unit of the base asset.
TEST_F(BinanceFixture, PerpetualContractSizesComeFromTheMarketLists) {
  auto client = connected();
  const struct {
    std::string symbol, contract;
    // A number is the expected size; a string is the expected error text.
    std::variant<double, std::string> expected;
  } cases[] = {
      {"BTC/USD:BTC", "coinm", 100.0},
      {"ETH/USD:ETH", "coinm", 10.0},
      {"BTCUSD_PERP", "coinm", 100.0},  // by market id
      {"BTC/USDT:USDT", "usdm", 1.0},
      {"BTC/USDT:USDT", "coinm", "BadSymbol: binance coinm does not have market symbol BTC/USDT:USDT"},
  };
  // BTC/USDT:USDT appears twice on purpose: it resolves as usdm and fails as coinm, so the
  // contract argument decides which market list is searched.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol + " " + c.contract);
    if (const double* size = std::get_if<double>(&c.expected)) {
      EXPECT_EQ(run_task(io, client->perp_contract_size(c.symbol, c.contract)), *size);
    } else {
      EXPECT_EQ(failure_of(io, client->perp_contract_size(c.symbol, c.contract)), std::get<std::string>(c.expected));
    }
  }
}

// The contract size as exchange information writes it; a row without a
// usable one has none, and a COIN-M market without one is an error.
TEST(BinanceMarkets, CoinMarginedRowsKeepTheirContractSize) {
  // Builds one COIN-M market row. A null size leaves contractSize out altogether, which makes SOL
  // the missing-field case, apart from XRP's zero and ADA's text that is no number.
  auto row = [](const char* id, const char* base, Json size) {
    Json r{{"symbol", id}, {"pair", std::string(base) + "USD"}, {"contractType", "PERPETUAL"},
           {"deliveryDate", exchange::kPerpetualDeliveryDate}, {"contractStatus", "TRADING"}, {"baseAsset", base},
           {"quoteAsset", "USD"}, {"marginAsset", base}};
    if (!size.is_null()) r["contractSize"] = size;
    return r;
  };
  // The size is accepted both as a number (100) and as numeric text ("10").
  const Json info{{"symbols", Json::array({row("BTCUSD_PERP", "BTC", 100), row("ETHUSD_PERP", "ETH", "10"),
                                            row("SOLUSD_PERP", "SOL", nullptr), row("XRPUSD_PERP", "XRP", 0),
                                            row("ADAUSD_PERP", "ADA", "ten")})}};
  const exchange::MarketList list = exchange::MarketList::from_exchange_info(info, exchange::BinanceApiKind::coinm);
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"BTCUSD_PERP", 100.0}, {"ETHUSD_PERP", 10.0}, {"SOLUSD_PERP", std::nullopt},
      {"XRPUSD_PERP", std::nullopt}, {"ADAUSD_PERP", std::nullopt}};
  for (const auto& [id, size] : cases) {
    SCOPED_TRACE(id);
    const exchange::Market* m = list.find(id);
    // A row without a usable size must still be listed; only its contract_size is empty.
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->contract_size, size);
  }
}

TEST_F(BinanceFixture, PositionsAndBalancesAbsorbCoinMarginedFailures) {
  fake.add_position("usdm", usdm_position("BTCUSDT", -0.1, 62000, -6100, 90, 610));
  fake.add_position("usdm", usdm_position("ETHUSDT", 0, 3000, 0, 0, 0));  // no contracts: not a position
  // This row has no initialMargin, unlike the USD-M ones, so the margin behind the profit
  // percentage has to come from notional and leverage.
  fake.add_position("coinm", Json{{"symbol", "BTCUSD_PERP"}, {"positionAmt", "3"}, {"entryPrice", "60000"},
                                  {"markPrice", "61000"}, {"unRealizedProfit", "0.0001"}, {"notionalValue", "0.0049"},
                                  {"leverage", "10"}, {"liquidationPrice", "50000"}, {"marginType", "isolated"},
                                  {"isolatedMargin", "0.0005"}});
  // The USD total adds the margin balances of the two stablecoins, 1000.5 + 200 = 1200.5. USDT's
  // wallet balance of 990 is not used, and the 3 BNB are not counted as dollars.
  fake.set_usdm_assets(Json::array({Json{{"asset", "USDT"}, {"marginBalance", "1000.5"}, {"walletBalance", "990"}},
                                    Json{{"asset", "USDC"}, {"marginBalance", "200"}},
                                    Json{{"asset", "BNB"}, {"marginBalance", "3"}}}));
  // The zero ETH balance must not appear in the totals.
  fake.set_coinm_assets(Json::array({Json{{"asset", "BTC"}, {"marginBalance", "0.5"}},
                                     Json{{"asset", "ETH"}, {"marginBalance", "0"}}}));
  auto client = connected();

  auto positions = run_task(io, client->fetch_positions());
  ASSERT_EQ(positions.size(), 2u);
  EXPECT_EQ(positions[0].symbol, "BTC/USDT:USDT");
  EXPECT_EQ(positions[0].side, "short");
  // The sign of -0.1 moves into side, leaving size positive.
  EXPECT_EQ(positions[0].size, 0.1);
  EXPECT_DOUBLE_EQ(positions[0].pnl_percent, 90.0 / 610 * 100);
  EXPECT_EQ(positions[0].leverage, 1) << "USD-M rows carry no leverage";
  EXPECT_EQ(positions[0].contract_type, "usdm");
  EXPECT_EQ(positions[1].symbol, "BTC/USD:BTC");
  EXPECT_EQ(positions[1].side, "long");
  // The margin is 0.0049 / 10 = 0.00049, so a profit of 0.0001 is about 20.4 percent.
  EXPECT_DOUBLE_EQ(positions[1].pnl_percent, 0.0001 / (0.0049 / 10) * 100);
  EXPECT_EQ(positions[1].liquidation_price, 50000);

  auto balances = run_task(io, client->fetch_perps_balances());
  EXPECT_DOUBLE_EQ(balances.usdm_total_usd, 1200.5);
  EXPECT_EQ(balances.coinm_totals, (std::map<std::string, double>{{"BTC", 0.5}}));

  fakes::Fault down;
  down.kind = fakes::Fault::Kind::server_error;
  down.times = 2;
  // Injected after the successful calls above, so the same client and data show what a COIN-M
  // outage alone changes.
  fake.inject("GET", "/dapi/v1/positionRisk", down);
  fake.inject("GET", "/dapi/v1/account", down);
  // Just the USD-M short is left. The result itself does not reveal that COIN-M is missing; the
  // console line does.
  EXPECT_EQ(run_task(io, client->fetch_positions()).size(), 1u);
  EXPECT_TRUE(console_has("[Binance] COIN-M fetchPositions failed: ExchangeNotAvailable: "));
  auto partial = run_task(io, client->fetch_perps_balances());
  EXPECT_DOUBLE_EQ(partial.usdm_total_usd, 1200.5);
  EXPECT_TRUE(partial.coinm_totals.empty());
  EXPECT_TRUE(console_has("[Binance] COIN-M fetchBalance failed: "));

  fake.inject("GET", "/fapi/v3/positionRisk", down);
  // Searched for by name, because the error text carries more than the name.
  EXPECT_NE(failure_of(io, client->fetch_positions()).find("ExchangeNotAvailable"), std::string::npos)
      << "USD-M failures are not absorbed";
}

TEST_F(BinanceFixture, SettingsThatAreAlreadyInPlaceCountAsSuccess) {
  auto client = connected();
  EXPECT_EQ(run_task(io, client->set_position_mode("BTC/USDT:USDT", "oneway", "usdm")), "oneway");  // -4059
  EXPECT_EQ(run_task(io, client->set_position_mode("BTC/USDT:USDT", "hedge", "usdm")), "hedge");
  // The account was switched to hedge just above, so "oneway" here is the fallback for an unknown
  // symbol, not the account's real mode.
  EXPECT_EQ(run_task(io, client->fetch_position_mode("NOPE/USDT:USDT", "usdm")), "oneway");
  run_task(io, client->set_margin_type("BTC/USDT:USDT", "cross", "usdm"));  // -4046
  run_task(io, client->set_margin_type("BTC/USDT:USDT", "isolated", "usdm"));
  // Both calls reached the exchange, including the one that changed nothing: the client does not
  // skip it but treats the exchange's refusal as success.
  EXPECT_EQ(fake.count("POST", "/fapi/v1/marginType"), 2);

  EXPECT_EQ(run_task(io, client->cancel_all_perp_orders("BTC/USDT:USDT", "usdm")), 1);
  // Without a position the symbol's own setting (the exchange's default), not a made-up 1x.
  exchange::LeverageInfo none = run_task(io, client->get_leverage("BTC/USDT:USDT", "usdm"));
  EXPECT_EQ(none.leverage, 20);
  EXPECT_EQ(none.max_leverage, 125);
  EXPECT_EQ(none.margin_type, "isolated") << "as set above";
  // Read back on the next line, still without a position, to show that the symbol's own setting
  // follows the change from 20 to 12.
  EXPECT_EQ(run_task(io, client->set_leverage("BTC/USDT:USDT", 12, "usdm")).leverage, 12);
  EXPECT_EQ(run_task(io, client->get_leverage("BTC/USDT:USDT", "usdm")).leverage, 12);
  // One above the maximum of 125 reported earlier. It is refused before sending, which is why the
  // count below stays at 1, from setting 12.
  EXPECT_EQ(failure_of(io, client->set_leverage("BTC/USDT:USDT", 126, "usdm")),
            "Error: Leverage must be between 1 and 125, got 126");
  EXPECT_EQ(fake.count("POST", "/fapi/v1/leverage"), 1);

  exchange::FundingRateInfo f = run_task(io, client->fetch_funding_rate("BTC/USD:BTC", "coinm"));
  EXPECT_EQ(f.symbol, "BTC/USD:BTC");
  EXPECT_DOUBLE_EQ(f.funding_rate, 0.0001);
  EXPECT_EQ(f.funding_time, 1700003600000LL);
}

}  // namespace
}  // namespace zarno::testing
