// The perpetual tools through the agent's tool interface: the real exchange
// manager seen through the core's exchange directory, the Binance adapter on
// the fake Binance, in one-way and hedge mode, USD-M and COIN-M. The fake
// refuses position-side and reduce-only flags that do not fit the mode, so an
// order with the wrong flags fails here as it would on the exchange.
#include <gtest/gtest.h>

#include <mutex>

#include "common/text.hpp"
#include "core/exchange_directory_adapter.hpp"
#include "exchange/binance_fixture.hpp"
#include "exchange/exchange_manager.hpp"
#include "exchange/scripted_adapter.hpp"
#include "tools/catalogue.hpp"

namespace zarno::testing {
namespace {

// Every line the adapter writes to the order audit log.
class RecordingAudit final : public exchange::OrderAudit {
 public:
  // Adds the event name to the fields under "event", so that a test can pick lines by event later.
  // The object comes in by value and is moved into the list. The answer is always true, which
  // tells the caller that the line was written.
  bool record(std::string_view event, Json fields) override {
    std::lock_guard lock(mutex);
    fields["event"] = std::string(event);
    lines.push_back(std::move(fields));
    return true;
  }
  // Held by record() only. Tests read lines directly, after the tool calls they made have run to
  // their end.
  std::mutex mutex;
  std::vector<Json> lines;
};

// Gives a copy of one request parameter, or nullopt when it was not sent. Comparing with nullopt
// therefore asserts that a flag is absent, which is not the same as sent but empty, and a missing
// parameter fails the comparison instead of being dereferenced.
std::optional<std::string> p(const fakes::RecordedRequest& r, const std::string& name) {
  const std::string* v = param(r, name);
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

// A position row in the shape of the exchange's position-risk answer; a
// negative amount is a short.
Json position_row(const std::string& id, double amount, const std::string& side = "BOTH", int leverage = 0) {
  // Numbers are sent as strings, and std::to_string writes six decimals: an amount of 0.3 becomes
  // "0.300000" and its notional 0.3 * 61000 becomes "18300.000000". The notional is given under
  // two names, so one row serves both APIs. The profit depends on the sign alone: "30.5" for a
  // long, "-12.25" for a short, whatever the size.
  Json row{{"symbol", id},
           {"positionSide", side},
           {"positionAmt", std::to_string(amount)},
           {"entryPrice", "60000.0"},
           {"markPrice", "61000.0"},
           {"unRealizedProfit", amount > 0 ? "30.5" : "-12.25"},
           {"liquidationPrice", "0"},
           {"notional", std::to_string(amount * 61000)},
           {"notionalValue", std::to_string(amount * 61000)},
           {"initialMargin", "100"},
           {"isolatedMargin", "0"}};
  // A leverage of 0 means that the row has no such key at all, rather than a key with the value
  // "0".
  if (leverage) row["leverage"] = std::to_string(leverage);
  return row;
}

// Wires the tools to a real manager with two adapters, Binance on the fake server and a scripted
// Jupiter, and gives the tests helpers that run a tool by name and unpack its envelope. Assertions
// look at both ends: the data the tool answers and the requests the fake recorded.
class PerpToolsTest : public BinanceFixture {
 protected:
  // The order matters: the base fixture must be ready before its config and HTTP client are used,
  // the audit log must be in the configuration before that is moved into the client, and the tools
  // need the directory built on the manager.
  void SetUp() override {
    BinanceFixture::SetUp();
    exchange::BinanceConfig c = config();
    c.order_audit = audit;
    manager = std::make_shared<exchange::ExchangeManager>(std::vector<std::shared_ptr<exchange::ExchangeAdapter>>{
        std::make_shared<exchange::BinanceClient>(http, std::move(c)), jupiter});
    tools::ToolServices services;
    services.exchanges = std::make_shared<core::ManagerExchangeDirectory>(manager);
    tools_ = tools::get_perpetual_tools(services);
    // Connects once up front, so each test starts with a connected adapter.
    run_task(io, manager->adapter("binance")->connect());
    // Forgets the requests made while connecting, so that counts in a test start with the test's
    // own calls.
    fake.clear_requests();
  }

  // Runs one tool to its end on the fixture's event loop and parses the text it returns. An
  // unknown tool name throws, which ends the test there instead of dereferencing an empty result.
  // The envelope is returned for success and failure alike, so a test that needs both the error
  // and the data calls this directly.
  Json call(const std::string& name, const Json& args = Json::object()) {
    auto tool = tools::find_tool(tools_, name);
    if (!tool) throw Error("no tool " + name);
    tools::ToolContext ctx;
    const Json envelope = Json::parse(run_task(io, tools::run_tool(*tool, args, ctx)));
    EXPECT_EQ(envelope["tool"], name);
    return envelope;
  }
  // The data of a call that must succeed.
  Json data_of(const std::string& name, const Json& args = Json::object()) {
    // The success check does not stop the test: after a failed call this still returns whatever
    // data there is, or null if the key is missing. The whole envelope is printed, so the tool's
    // error shows up in the test output.
    const Json envelope = call(name, args);
    EXPECT_EQ(envelope["success"], true) << envelope.dump();
    return envelope.value("data", Json());
  }
  // The error of a call that must fail.
  std::string error_of(const std::string& name, const Json& args = Json::object()) {
    // A missing error text comes back as an empty string, which then fails the caller's comparison
    // with the expected message.
    const Json envelope = call(name, args);
    EXPECT_EQ(envelope["success"], false) << envelope.dump();
    return envelope.value("error", std::string());
  }

  // Order-creating requests of one API: its order endpoint plus, for USD-M,
  // the conditional-order endpoint.
  int orders_sent() {
    // Adds up both APIs. COIN-M conditional orders go to the same endpoint as ordinary ones, so
    // three paths cover every kind of order these tests place.
    return fake.count("POST", "/fapi/v1/order") + fake.count("POST", "/fapi/v1/algoOrder") +
           fake.count("POST", "/dapi/v1/order");
  }

  // Shared with the adapter through its configuration: the adapter writes to it while the test
  // keeps its own handle to read the lines.
  std::shared_ptr<RecordingAudit> audit = std::make_shared<RecordingAudit>();
  std::shared_ptr<ScriptedAdapter> jupiter = std::make_shared<ScriptedAdapter>("jupiter");
  // Kept as a member because some tests reconnect the Binance adapter or switch the active
  // exchange in the middle of a test.
  std::shared_ptr<exchange::ExchangeManager> manager;
  tools::ToolSet tools_;
};

// A market entry with a stop-loss configuration (limit) and a bare
// take-profit price, in both modes and on both APIs: the entry's flags, the
// conditional requests as the exchange receives them and the tool's answer.
TEST_F(PerpToolsTest, MarketEntryWithStopLossConfigAndTakeProfitPrice) {
  // An empty optional is an expectation too: the parameter must not be on the request at all. The
  // paths and the trigger parameter are spelled out per case because the two APIs differ in them.
  struct Case {
    std::string name;
    bool hedge;
    std::string contract, symbol, order_path, conditional_path, trigger_param;
    double amount;
    std::optional<std::string> position_side, reduce_only;  // on every request
  };
  // The two flags exclude each other. In one-way mode an order carries reduceOnly and no
  // positionSide; in hedge mode it carries positionSide LONG and no reduceOnly. The protective
  // orders sell, yet their position side stays LONG, because it names the position and not the
  // direction of the order.
  const Case cases[] = {
      {"usdm one-way", false, "usdm", "BTC/USDT:USDT", "/fapi/v1/order", "/fapi/v1/algoOrder", "triggerPrice", 0.01,
       std::nullopt, "true"},
      {"usdm hedge", true, "usdm", "BTC/USDT:USDT", "/fapi/v1/order", "/fapi/v1/algoOrder", "triggerPrice", 0.01,
       "LONG", std::nullopt},
      {"coinm one-way", false, "coinm", "BTC/USD:BTC", "/dapi/v1/order", "/dapi/v1/order", "stopPrice", 3,
       std::nullopt, "true"},
      {"coinm hedge", true, "coinm", "BTC/USD:BTC", "/dapi/v1/order", "/dapi/v1/order", "stopPrice", 3, "LONG",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The mode has to be set before the call, and the log emptied, because all cases share one
    // fake and the checks below index into its requests from the start.
    fake.set_hedge_mode(c.hedge);
    fake.clear_requests();
    // The bare stop_loss loses to the configuration; reduce_only is dropped in hedge mode.
    const Json data = data_of("place_perp_market_order",
                              {{"symbol", c.symbol},
                               {"side", "buy"},
                               {"amount", c.amount},
                               {"contract_type", c.contract},
                               {"reduce_only", !c.hedge},
                               {"stop_loss", 50000},
                               {"stop_loss_config", {{"trigger_price", 55000}, {"limit_price", 54900}}},
                               {"take_profit", 70000}});

    // The entry is sent before its protection, so it is the first request on this path. For USD-M
    // it is the only one here; for COIN-M the two conditional orders follow on the same path,
    // hence "at least one".
    auto orders = fake.requests("POST", c.order_path);
    ASSERT_GE(orders.size(), 1u);
    const auto& entry = orders[0];
    EXPECT_EQ(p(entry, "side"), "BUY");
    EXPECT_EQ(p(entry, "type"), "MARKET");
    EXPECT_EQ(p(entry, "positionSide"), c.position_side);
    EXPECT_EQ(p(entry, "reduceOnly"), c.reduce_only);

    // For USD-M this list holds just the conditional orders. For COIN-M it is the same list as
    // above, so the entry has to be taken off the front before the count and the indexes fit both
    // APIs.
    std::vector<fakes::RecordedRequest> conditional = fake.requests("POST", c.conditional_path);
    if (c.conditional_path == c.order_path) conditional.erase(conditional.begin());  // COIN-M: after the entry
    // Fatal on purpose, since the next lines index both elements. The stop-loss comes first and
    // the take-profit second, which is the order in which the tool sends them.
    ASSERT_EQ(conditional.size(), 2u);
    const auto& sl = conditional[0];
    const auto& tp = conditional[1];
    // A limit price selects the plain type and adds "price"; without one the type ends in _MARKET
    // and no price is sent. The stop-loss has a limit of 54900 and becomes STOP, the take-profit
    // has none and becomes TAKE_PROFIT_MARKET.
    EXPECT_EQ(p(sl, "type"), "STOP");
    EXPECT_EQ(p(sl, "side"), "SELL");
    // 55000 is the trigger from the configuration. The bare stop_loss was 50000, so this value
    // shows which of the two was used.
    EXPECT_EQ(p(sl, c.trigger_param), "55000");
    EXPECT_EQ(p(sl, "price"), "54900");
    EXPECT_EQ(p(tp, "type"), "TAKE_PROFIT_MARKET");
    EXPECT_EQ(p(tp, c.trigger_param), "70000");
    EXPECT_EQ(p(tp, "price"), std::nullopt);
    for (const auto* r : {&sl, &tp}) {
      // Only the conditional-order service of USD-M gets algoType; on the COIN-M order endpoint
      // the parameter must be absent.
      EXPECT_EQ(p(*r, "algoType"), c.contract == "usdm" ? std::optional<std::string>("CONDITIONAL") : std::nullopt);
      EXPECT_EQ(p(*r, "positionSide"), c.position_side);
      EXPECT_EQ(p(*r, "reduceOnly"), c.reduce_only);
    }

    EXPECT_EQ(data["symbol"], c.symbol);
    EXPECT_EQ(data["contractType"], c.contract);
    EXPECT_EQ(data["side"], "buy");
    EXPECT_EQ(data["amount"], c.amount);
    // The market entry has filled by the time the tool answers, so its status is "closed", while a
    // resting limit order is "open".
    EXPECT_EQ(data["status"], "closed");
    EXPECT_TRUE(data["orderId"].is_string());
    const Json& sl_data = data["stopLossOrder"];
    EXPECT_EQ(sl_data["type"], "stop_loss");
    EXPECT_EQ(sl_data["orderType"], "limit");
    // JSON numbers compare by value, so an integer here matches even if the tool answers 55000.0.
    EXPECT_EQ(sl_data["triggerPrice"], 55000);
    EXPECT_EQ(sl_data["limitPrice"], 54900);
    EXPECT_EQ(sl_data["side"], "sell");
    const Json& tp_data = data["takeProfitOrder"];
    EXPECT_EQ(tp_data["type"], "take_profit");
    EXPECT_EQ(tp_data["orderType"], "market");
    EXPECT_FALSE(tp_data.contains("limitPrice")) << "no limit price: the key is left out";
    // The position side is a key of this answer in hedge mode only. The tools that protect an
    // existing position differ: they keep the key and set it to null in one-way mode.
    EXPECT_EQ(tp_data.contains("positionSide"), c.hedge);
  }
}

TEST_F(PerpToolsTest, LimitEntryAndBarePricesOfZero) {
  const Json data = data_of("place_perp_limit_order", {{"symbol", "BTC/USDT:USDT"},
                                                       {"side", "sell"},
                                                       {"amount", 0.002},
                                                       {"price", 65000.04},
                                                       {"contract_type", "usdm"},
                                                       {"stop_loss", 0},
                                                       {"take_profit", 0}});
  auto orders = fake.requests("POST", "/fapi/v1/order");
  // Fatal, because the checks below read the first element.
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(p(orders[0], "type"), "LIMIT");
  EXPECT_EQ(p(orders[0], "price"), "65000");  // rounded to the 0.10 tick
  EXPECT_EQ(p(orders[0], "timeInForce"), "GTC");
  EXPECT_EQ(p(orders[0], "quantity"), "0.002");
  EXPECT_EQ(fake.count("POST", "/fapi/v1/algoOrder"), 0) << "a bare price of 0 is no stop-loss or take-profit";
  // The answer repeats the price as it was asked for, 65000.04, while the request above carries
  // the rounded 65000.
  EXPECT_EQ(data["price"], 65000.04);
  EXPECT_EQ(data["status"], "open");
  // With no protection the keys are still in the answer, holding null, so a reader can look them
  // up without testing for them first.
  EXPECT_TRUE(data["stopLossOrder"].is_null());
  EXPECT_TRUE(data["takeProfitOrder"].is_null());
}

// The entry fills, its protection is refused: the answer is a failure that
// names the open entry, and nothing is sent again.
TEST_F(PerpToolsTest, FailedProtectionNamesTheOpenEntry) {
  // The protection is merged into the common entry arguments, and "failed" is the part of the
  // message that says which protective order was refused.
  struct Case {
    std::string name;
    Json protection;
    std::string failed;
  };
  // The first case asks for both orders and the stop-loss goes first, so the refusal hits the
  // stop-loss and the take-profit must not be sent. The second asks for the take-profit alone, so
  // the same refusal reaches that one.
  const Case cases[] = {
      {"stop-loss refused", {{"stop_loss", 55000}, {"take_profit", 70000}}, "stop-loss order failed: "},
      {"take-profit refused", {{"take_profit", 70000}}, "take-profit order failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.clear_requests();
    // The fault is placed on the conditional-order endpoint only, so the entry on the ordinary
    // endpoint goes through and is open when its protection fails.
    fakes::Fault refusal;
    refusal.kind = fakes::Fault::Kind::binance_error;
    refusal.code = -2021;
    refusal.msg = "Order would immediately trigger.";
    fake.inject("POST", "/fapi/v1/algoOrder", refusal);
    Json args{{"symbol", "BTC/USDT:USDT"}, {"side", "buy"}, {"amount", 0.01}, {"contract_type", "usdm"}};
    args.update(c.protection);
    // Uses call() and not error_of(), because this failure carries data as well: the entry that
    // was placed.
    const Json envelope = call("place_perp_market_order", args);

    EXPECT_EQ(envelope["success"], false);
    const std::string error = envelope["error"];
    const Json& entry = envelope["data"]["entryOrder"];
    // Must be checked before the order id is read as a string below; if there is no id, the
    // envelope is printed and the test stops.
    ASSERT_TRUE(entry["orderId"].is_string()) << envelope.dump();
    // Searching backwards from position 0 can match only at the start, so a result of 0 means
    // "begins with". The text after it, the exchange's reason and the advice, is checked by the
    // two searches below.
    EXPECT_EQ(error.rfind("Entry order " + entry["orderId"].get<std::string>() +
                              " (buy 0.01 BTC/USDT:USDT) was placed and stays open; " + c.failed,
                          0),
              0u)
        << error;
    EXPECT_NE(error.find("Order would immediately trigger."), std::string::npos) << error;
    EXPECT_NE(error.find("Do not place the entry again"), std::string::npos) << error;
    EXPECT_EQ(entry["status"], "closed");
    EXPECT_EQ(entry["amount"], 0.01);
    EXPECT_EQ(fake.count("POST", "/fapi/v1/order"), 1) << "one entry, never a second";
    EXPECT_EQ(fake.count("POST", "/fapi/v1/algoOrder"), 1) << "nothing after the refused protective order";
  }
}

TEST_F(PerpToolsTest, ReduceSellsPartOfThePositionWithTheFlagsOfItsMode) {
  // The same contract is named in two ways: "symbol" is what the tool takes and "id" is what the
  // exchange receives. "closing_side" is the side of the position, "order_side" the direction of
  // the order that reduces it.
  struct Case {
    std::string name;
    bool hedge;
    std::string contract, symbol, api, id, order_path;
    Json position;
    Json args;  // besides symbol and contract_type
    std::string order_side, closing_side;
    std::optional<std::string> position_side, reduce_only;
    std::string quantity;
    double remaining;
  };
  // The positions of earlier cases stay on the fake: the first long of 0.3
  // serves both long cases.
  const Case cases[] = {
      {"one-way long", false, "usdm", "BTC/USDT:USDT", "usdm", "BTCUSDT", "/fapi/v1/order",
       position_row("BTCUSDT", 0.3), {{"amount", 0.1}}, "SELL", "long", std::nullopt, "true", "0.1", 0.2},
      {"hedge long, no side given", true, "usdm", "BTC/USDT:USDT", "usdm", "BTCUSDT", "/fapi/v1/order",
       position_row("BTCUSDT", 0.3, "LONG"), {{"amount", 0.1}}, "SELL", "long", "LONG", std::nullopt, "0.1", 0.2},
      {"hedge short, side given", true, "usdm", "BTC/USDT:USDT", "usdm", "BTCUSDT", "/fapi/v1/order",
       position_row("BTCUSDT", -0.7, "SHORT"), {{"amount", 0.4}, {"position_side", "short"}}, "BUY", "short", "SHORT",
       std::nullopt, "0.4", 0.3},
      {"coinm one-way short", false, "coinm", "BTC/USD:BTC", "coinm", "BTCUSD_PERP", "/dapi/v1/order",
       position_row("BTCUSD_PERP", -5), {{"amount", 2}}, "BUY", "short", std::nullopt, "true", "2", 3},
  };
  // In the case with a given side the fake holds a long of 0.3 and a short of 0.7. Reducing by 0.4
  // fits only the short: had the tool picked the long, it would have refused, since 0.4 is more
  // than 0.3.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.set_hedge_mode(c.hedge);
    fake.clear_requests();
    fake.add_position(c.api, c.position);
    // The common arguments come first and the case adds its amount and, in one case, the position
    // side.
    Json args{{"symbol", c.symbol}, {"contract_type", c.contract}};
    args.update(c.args);
    const Json data = data_of("reduce_perp_position", args);

    auto orders = fake.requests("POST", c.order_path);
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(p(orders[0], "symbol"), c.id);
    EXPECT_EQ(p(orders[0], "side"), c.order_side);
    EXPECT_EQ(p(orders[0], "type"), "MARKET");
    EXPECT_EQ(p(orders[0], "quantity"), c.quantity);
    EXPECT_EQ(p(orders[0], "positionSide"), c.position_side);
    EXPECT_EQ(p(orders[0], "reduceOnly"), c.reduce_only);

    // The two sides are opposites by design: reducing a long answers closingSide "long" with side
    // "sell", and reducing a short answers "short" with "buy".
    EXPECT_EQ(data["closingSide"], c.closing_side);
    EXPECT_EQ(data["side"], to_lower_ascii(c.order_side));
    EXPECT_EQ(data["reducedAmount"], c.args["amount"]);
    // Compared without a tolerance. Plain double subtraction would fail here: 0.3 - 0.1 gives
    // 0.19999999999999998 and 0.7 - 0.4 gives 0.29999999999999993, where 0.2 and 0.3 are expected.
    EXPECT_EQ(data["remainingPosition"], c.remaining) << "exact: " << data["remainingPosition"].dump();
    EXPECT_EQ(data["status"], "closed");
  }
}

TEST_F(PerpToolsTest, ReduceThatCannotBeDoneSendsNothing) {
  // The one position in this test. Each case misses it in a different way: too large an amount,
  // another symbol, the other API, the other side.
  fake.add_position("usdm", position_row("BTCUSDT", 0.3));
  const struct {
    Json args;
    std::string error;
  } cases[] = {
      {{{"symbol", "BTC/USDT:USDT"}, {"amount", 0.5}, {"contract_type", "usdm"}},
       "Cannot reduce 0.5 contracts. Current position size is 0.3. Use close_perp_position to close entirely."},
      {{{"symbol", "ETH/USDT:USDT"}, {"amount", 0.1}, {"contract_type", "usdm"}},
       "No open position found for ETH/USDT:USDT (USDM)"},
      {{{"symbol", "BTC/USDT:USDT"}, {"amount", 0.1}, {"contract_type", "coinm"}},
       "No open position found for BTC/USDT:USDT (COINM)"},
      {{{"symbol", "BTC/USDT:USDT"}, {"amount", 0.1}, {"contract_type", "usdm"}, {"position_side", "short"}},
       "No open position found for BTC/USDT:USDT (USDM)"},
  };
  for (const auto& c : cases) {
    // The whole message is compared, including the upper-case contract type at its end and the
    // hint to close the position instead, so a change of wording in the tool must be made here
    // too.
    EXPECT_EQ(error_of("reduce_perp_position", c.args), c.error) << c.args.dump();
  }
  // Counted over all the cases together, since nothing clears the log between them.
  EXPECT_EQ(orders_sent(), 0);
}

TEST_F(PerpToolsTest, CloseAndProtectOpenPositions) {
  fake.add_position("usdm", position_row("BTCUSDT", 0.3));
  const Json closed = data_of("close_perp_position", {{"symbol", "BTC/USDT:USDT"}, {"contract_type", "usdm"}});
  auto orders = fake.requests("POST", "/fapi/v1/order");
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(p(orders[0], "side"), "SELL");
  EXPECT_EQ(p(orders[0], "quantity"), "0.3");
  EXPECT_EQ(p(orders[0], "reduceOnly"), "true");
  EXPECT_EQ(closed["closedAmount"], 0.3);
  EXPECT_EQ(closed["side"], "sell");
  EXPECT_EQ(closed["status"], "closed");

  // The fake keeps the position (it does not fill against it), so it can be protected too.
  const Json sl = data_of("add_stop_loss_to_position",
                          {{"symbol", "BTC/USDT:USDT"}, {"contract_type", "usdm"}, {"trigger_price", 55000}});
  // Unlike the stop-loss above, this call gives a limit price and an amount: it becomes
  // TAKE_PROFIT with a price and covers 0.1 of the position. The stop-loss, given neither, becomes
  // STOP_MARKET over the full 0.3.
  const Json tp = data_of("add_take_profit_to_position", {{"symbol", "BTC/USDT:USDT"},
                                                          {"contract_type", "usdm"},
                                                          {"trigger_price", 70000},
                                                          {"limit_price", 69900},
                                                          {"amount", 0.1}});
  auto conditional = fake.requests("POST", "/fapi/v1/algoOrder");
  ASSERT_EQ(conditional.size(), 2u);
  EXPECT_EQ(p(conditional[0], "type"), "STOP_MARKET");
  EXPECT_EQ(p(conditional[0], "quantity"), "0.3");
  EXPECT_EQ(p(conditional[1], "type"), "TAKE_PROFIT");
  EXPECT_EQ(p(conditional[1], "quantity"), "0.1");
  EXPECT_EQ(p(conditional[1], "price"), "69900");
  // Compares the complete object, so an extra or missing key fails as well. The order id is taken
  // from the answer itself, since its value is not known beforehand. Unused fields are null here,
  // not left out.
  EXPECT_EQ(sl, (Json{{"symbol", "BTC/USDT:USDT"}, {"contractType", "usdm"}, {"orderId", sl["orderId"]},
                      {"type", "stop_loss"}, {"orderType", "market"}, {"triggerPrice", 55000}, {"limitPrice", nullptr},
                      {"amount", 0.3}, {"side", "sell"}, {"positionSide", nullptr}}));
  EXPECT_EQ(tp["type"], "take_profit");
  EXPECT_EQ(tp["orderType"], "limit");
  EXPECT_EQ(tp["limitPrice"], 69900);
  EXPECT_EQ(tp["amount"], 0.1);

  // An amount above the position size is refused by the tool: 0.5 against 0.3.
  EXPECT_EQ(error_of("add_stop_loss_to_position",
                     {{"symbol", "BTC/USDT:USDT"}, {"contract_type", "usdm"}, {"trigger_price", 55000}, {"amount", 0.5}}),
            "Stop-loss amount (0.5) exceeds open position size (0.3)");
  EXPECT_EQ(error_of("close_perp_position", {{"symbol", "ETH/USDT:USDT"}, {"contract_type", "usdm"}}),
            "No open position found for ETH/USDT:USDT (USDM)");
  // One close and two conditional orders since the start of the test. The two failed calls just
  // above must not have added any.
  EXPECT_EQ(fake.count("POST", "/fapi/v1/order") + fake.count("POST", "/fapi/v1/algoOrder"), 3);

  // Every order the tools sent is in the audit log, conditional and close included.
  std::vector<std::string> sent;
  // The audit uses the adapter's own type names, not the exchange's: the request sent as
  // STOP_MARKET is "stop_loss" and the one sent as TAKE_PROFIT is "take_profit". The list is
  // compared in the order of sending.
  for (const Json& line : audit->lines)
    if (line["event"] == "order_sent") sent.push_back(line["type"].get<std::string>() + " " + line["side"].get<std::string>());
  EXPECT_EQ(sent, (std::vector<std::string>{"market sell", "stop_loss sell", "take_profit sell"}));
}

// Closing and protecting a long, in both modes and on both APIs: the flags
// each order carries and where the stop-loss goes.
TEST_F(PerpToolsTest, CloseAndStopLossCarryTheFlagsOfTheMode) {
  // "order_path" is where the close goes and "stop_path" where the stop-loss goes; they are equal
  // for COIN-M.
  struct Case {
    std::string name;
    bool hedge;
    std::string contract, api, id, symbol, order_path, stop_path, trigger_param;
    double size;
    std::string quantity;
    std::optional<std::string> position_side, reduce_only;
  };
  // The fake keeps positions from one case to the next, so the hedge cases use ETH and the one-way
  // cases BTC. Each case then finds just its own position for its symbol.
  const Case cases[] = {
      {"usdm one-way", false, "usdm", "usdm", "BTCUSDT", "BTC/USDT:USDT", "/fapi/v1/order", "/fapi/v1/algoOrder",
       "triggerPrice", 0.3, "0.3", std::nullopt, "true"},
      {"usdm hedge", true, "usdm", "usdm", "ETHUSDT", "ETH/USDT:USDT", "/fapi/v1/order", "/fapi/v1/algoOrder",
       "triggerPrice", 0.3, "0.3", "LONG", std::nullopt},
      {"coinm one-way", false, "coinm", "coinm", "BTCUSD_PERP", "BTC/USD:BTC", "/dapi/v1/order", "/dapi/v1/order",
       "stopPrice", 5, "5", std::nullopt, "true"},
      {"coinm hedge", true, "coinm", "coinm", "ETHUSD_PERP", "ETH/USD:ETH", "/dapi/v1/order", "/dapi/v1/order",
       "stopPrice", 5, "5", "LONG", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.set_hedge_mode(c.hedge);
    // The row's side has to fit the mode: LONG in hedge mode, BOTH in one-way mode, where the sign
    // of the amount gives the direction.
    fake.add_position(c.api, position_row(c.id, c.size, c.hedge ? "LONG" : "BOTH"));
    fake.clear_requests();
    const Json args{{"symbol", c.symbol}, {"contract_type", c.contract}};
    const Json closed = data_of("close_perp_position", args);
    // A copy with the trigger added; the amount is left out, so the stop-loss has to take the full
    // size of the position.
    Json stop_args = args;
    stop_args["trigger_price"] = 1000;
    const Json stop = data_of("add_stop_loss_to_position", stop_args);

    // Builds one list with the close first and the stop-loss second. For COIN-M both are already
    // on the order path, and appending the same path again would double them, so only USD-M adds
    // its second path.
    auto sent = fake.requests("POST", c.order_path);
    if (c.stop_path != c.order_path) {
      for (const auto& r : fake.requests("POST", c.stop_path)) sent.push_back(r);
    }
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(p(sent[0], "type"), "MARKET");
    EXPECT_EQ(p(sent[1], "type"), "STOP_MARKET");
    EXPECT_EQ(p(sent[1], c.trigger_param), "1000");
    // The close and the stop-loss must carry the same symbol, side, quantity and flags; only type
    // and trigger set them apart.
    for (const auto& r : sent) {
      EXPECT_EQ(p(r, "symbol"), c.id);
      EXPECT_EQ(p(r, "side"), "SELL");
      EXPECT_EQ(p(r, "quantity"), c.quantity);
      EXPECT_EQ(p(r, "positionSide"), c.position_side);
      EXPECT_EQ(p(r, "reduceOnly"), c.reduce_only);
    }
    EXPECT_EQ(closed["closedAmount"], c.size);
    EXPECT_EQ(closed["side"], "sell");
    EXPECT_EQ(stop["amount"], c.size);
    EXPECT_EQ(stop["side"], "sell");
    // In one-way mode the key is present and null.
    EXPECT_EQ(stop["positionSide"], c.position_side ? Json(*c.position_side) : Json(nullptr));
  }
}

// Conditional orders are listed beside ordinary ones and cancelled with them.
TEST_F(PerpToolsTest, OpenOrdersIncludeConditionalOrdersAndCancellingReachesThem) {
  struct Case {
    std::string contract, symbol;
    double amount;
  };
  // USD-M conditional orders wait on the conditional-order service, COIN-M
  // ones in the order book.
  const Case cases[] = {{"usdm", "BTC/USDT:USDT", 0.01}, {"coinm", "BTC/USD:BTC", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contract);
    // A buy at 50000 that stays in the book as the one ordinary open order.
    data_of("place_perp_limit_order", {{"symbol", c.symbol},
                                       {"side", "buy"},
                                       {"amount", c.amount},
                                       {"price", 50000},
                                       {"contract_type", c.contract}});
    // The entry fills at once and so is not listed; what stays open are its stop-loss and
    // take-profit, which makes three open orders with the limit order above.
    data_of("place_perp_market_order", {{"symbol", c.symbol},
                                        {"side", "buy"},
                                        {"amount", c.amount},
                                        {"contract_type", c.contract},
                                        {"stop_loss", 55000},
                                        {"take_profit", 70000}});
    const Json listed = data_of("list_perp_open_orders", {{"contract_type", c.contract}, {"symbol", c.symbol}});
    ASSERT_EQ(listed["total"], 3) << listed.dump();
    // The limit order, and the two conditional orders by their trigger.
    std::map<double, Json> by_trigger;
    // The limit order has no trigger key and falls to 0, the others are filed under 55000 and
    // 70000. Two orders with the same trigger would overwrite each other, which is why the size is
    // checked next.
    for (const Json& row : listed["orders"]) by_trigger[row.value("triggerPrice", 0.0)] = row;
    ASSERT_EQ(by_trigger.size(), 3u) << listed.dump();
    EXPECT_EQ(by_trigger[0]["type"], "limit");
    EXPECT_EQ(by_trigger[0]["price"], 50000);
    EXPECT_FALSE(by_trigger[0].contains("status"));
    // Both protective orders close a long, so they sell, are reduce-only and have the amount of
    // the entry. Without a limit price they are listed as "market".
    for (double trigger : {55000.0, 70000.0}) {
      EXPECT_EQ(by_trigger[trigger]["type"], "market");
      EXPECT_EQ(by_trigger[trigger]["side"], "sell");
      EXPECT_EQ(by_trigger[trigger]["reduceOnly"], true);
      EXPECT_EQ(by_trigger[trigger]["amount"], c.amount);
    }
    const Json& stop = by_trigger[55000];

    // One conditional order by its id, then everything that is left.
    const std::string stop_id = stop["id"];
    const Json cancelled = data_of("cancel_perp_order", {{"order_id", stop_id}, {"symbol", c.symbol}, {"contract_type", c.contract}});
    EXPECT_EQ(cancelled, (Json{{"contractType", c.contract}, {"orderId", stop_id}, {"cancelled", true}, {"symbol", c.symbol}}));
    // Listed without a symbol this time: the limit order and the take-profit are left.
    EXPECT_EQ(data_of("list_perp_open_orders", {{"contract_type", c.contract}})["total"], 2);
    // An unknown id is not an error: the call succeeds and answers cancelled false.
    EXPECT_EQ(data_of("cancel_perp_order", {{"order_id", "999999"}, {"symbol", c.symbol}, {"contract_type", c.contract}})["cancelled"],
              false);

    const Json all = data_of("cancel_all_perp_orders", {{"symbol", c.symbol}, {"contract_type", c.contract}});
    EXPECT_EQ(all, (Json{{"symbol", c.symbol}, {"contractType", c.contract}, {"cancelledCount", 1}}));
    // Nothing is left after cancelling all, conditional orders included. With no symbol given, the
    // answer holds the key with null.
    const Json after = data_of("list_perp_open_orders", {{"contract_type", c.contract}});
    EXPECT_EQ(after["total"], 0) << after.dump();
    EXPECT_TRUE(after["symbol"].is_null());
  }
  // The stop-loss; the unknown id is looked up first and not found, so nothing is deleted for it.
  EXPECT_EQ(fake.count("DELETE", "/fapi/v1/algoOrder"), 1);
  // Cancelling all USD-M conditional orders goes through an endpoint of its own, called once. The
  // log is not cleared between the cases, but the COIN-M case does not use these paths.
  EXPECT_EQ(fake.count("DELETE", "/fapi/v1/algoOpenOrders"), 1);
}

TEST_F(PerpToolsTest, LeverageIsWhatTheExchangeReports) {
  // The row's leverage of 7 differs from the default of 20, so reading 7 back below shows that the
  // value came from the exchange's answer for this symbol.
  fake.add_position("coinm", position_row("BTCUSD_PERP", 4, "BOTH", 7));
  EXPECT_EQ(data_of("get_perp_leverage", {{"symbol", "BTC/USDT:USDT"}, {"contract_type", "usdm"}}),
            (Json{{"contractType", "usdm"}, {"symbol", "BTC/USDT:USDT"}, {"leverage", 20}, {"maxLeverage", 125},
                  {"marginType", "cross"}}))
      << "the exchange's default, with no position open";
  // The new value is checked twice, in the answer to the change and in a separate read after it.
  EXPECT_EQ(data_of("set_perp_leverage", {{"symbol", "BTC/USDT:USDT"}, {"leverage", 15}, {"contract_type", "usdm"}})["leverage"], 15);
  EXPECT_EQ(data_of("get_perp_leverage", {{"symbol", "BTC/USDT:USDT"}, {"contract_type", "usdm"}})["leverage"], 15);
  EXPECT_EQ(data_of("get_perp_leverage", {{"symbol", "BTC/USD:BTC"}, {"contract_type", "coinm"}})["leverage"], 7);

  // Refused and unreadable: failures with the exchange's message, never the number asked for or 1.
  fakes::Fault refused;
  refused.kind = fakes::Fault::Kind::binance_error;
  refused.code = -4028;
  refused.msg = "Leverage 50 is not valid";
  // Refuses the change itself; the read below goes to another endpoint and still works.
  fake.inject("POST", "/fapi/v1/leverage", refused);
  const std::string set_error =
      error_of("set_perp_leverage", {{"symbol", "BTC/USDT:USDT"}, {"leverage", 50}, {"contract_type", "usdm"}});
  EXPECT_NE(set_error.find("Leverage 50 is not valid"), std::string::npos) << set_error;
  // The refused change must leave the leverage set earlier, 15, and not the 50 that was asked for.
  EXPECT_EQ(data_of("get_perp_leverage", {{"symbol", "BTC/USDT:USDT"}, {"contract_type", "usdm"}})["leverage"], 15);

  fakes::Fault down;
  down.kind = fakes::Fault::Kind::server_error;
  // USD-M leverage is read from this endpoint, so a server error here has to come out as a failed
  // call rather than a made-up number.
  fake.inject("GET", "/fapi/v1/symbolConfig", down);
  const std::string get_error = error_of("get_perp_leverage", {{"symbol", "BTC/USDT:USDT"}, {"contract_type", "usdm"}});
  EXPECT_NE(get_error.find("HTTP 500"), std::string::npos) << get_error;
  // COIN-M reports every symbol of the pair, a position open or not.
  EXPECT_EQ(data_of("get_perp_leverage", {{"symbol", "ETH/USD:ETH"}, {"contract_type", "coinm"}})["leverage"], 20);
}

TEST_F(PerpToolsTest, MarginTypeAndPositionMode) {
  // Both rounds must give the same successful answer, so asking for a margin type that is already
  // set counts as done.
  for (int i = 0; i < 2; ++i) {  // the second time it is already set, which the exchange refuses
    EXPECT_EQ(data_of("set_perp_margin_type",
                      {{"symbol", "BTC/USDT:USDT"}, {"margin_type", "isolated"}, {"contract_type", "usdm"}}),
              (Json{{"symbol", "BTC/USDT:USDT"}, {"contractType", "usdm"}, {"marginType", "isolated"}}));
  }
  const Json mode_args{{"symbol", "BTC/USD:BTC"}, {"contract_type", "coinm"}};
  EXPECT_EQ(data_of("get_position_mode", mode_args),
            (Json{{"symbol", "BTC/USD:BTC"}, {"contractType", "coinm"}, {"mode", "oneway"}}));
  // Hedge is set twice in a row to cover the mode that is already in force, then one-way restores
  // the start. Each change is read back with a separate call.
  for (const char* mode : {"hedge", "hedge", "oneway"}) {
    Json args = mode_args;
    args["mode"] = mode;
    EXPECT_EQ(data_of("set_position_mode", args)["mode"], mode);
    EXPECT_EQ(data_of("get_position_mode", mode_args)["mode"], mode);
  }
  // Three changes, three requests: the repeated one is sent as well and not skipped.
  EXPECT_EQ(fake.count("POST", "/dapi/v1/positionSide/dual"), 3);
}

TEST_F(PerpToolsTest, TickersFundingAndMarketSearch) {
  // Bid and ask are 0 in the answer, not null or missing. The whole object is compared, so a new
  // key in the tool's answer has to be added here.
  EXPECT_EQ(data_of("get_perp_ticker", {{"symbol", "BTC/USDT:USDT"}, {"contract_type", "usdm"}}),
            (Json{{"symbol", "BTC/USDT:USDT"}, {"contractType", "usdm"}, {"last", 60010}, {"bid", 0}, {"ask", 0},
                  {"volume", 123456}, {"change24h", 2}}));
  EXPECT_EQ(data_of("get_perp_ticker", {{"symbol", "BTC/USD:BTC"}, {"contract_type", "coinm"}})["volume"], 777)
      << "COIN-M volume is the base volume";

  // The sign of the rate decides the direction, and the edge is zero: a rate of 0 still counts as
  // longs paying shorts, only a negative one turns it round.
  const struct {
    const char* rate;
    double expected;
    const char* direction;
  } rates[] = {{"0.00010000", 0.0001, "longs_pay_shorts"},
               {"0.00000000", 0, "longs_pay_shorts"},
               {"-0.00025000", -0.00025, "shorts_pay_longs"}};
  for (const auto& r : rates) {
    fake.set_funding_rate(r.rate);
    const Json f = data_of("get_funding_rate", {{"symbol", "BTC/USD:BTC"}, {"contract_type", "coinm"}});
    EXPECT_EQ(f, (Json{{"contractType", "coinm"}, {"symbol", "BTC/USD:BTC"}, {"fundingRate", r.expected},
                       {"markPrice", 60000.1}, {"nextFundingTime", 1700003600000LL}, {"direction", r.direction}}));
  }

  // The lower-case filter "eth" finds the upper-case market name, and total counts the matches,
  // not all markets of the API.
  EXPECT_EQ(data_of("search_perp_markets", {{"contract_type", "usdm"}, {"filter", "eth"}}),
            (Json{{"contractType", "usdm"}, {"total", 1}, {"displayed", 1}, {"hasMore", false},
                  {"markets", {"ETH/USDT:USDT"}}, {"filter", "eth"}}))
      << "perpetuals only, compared in lower case";
  const Json coinm = data_of("search_perp_markets", {{"contract_type", "coinm"}});
  // Two plain strings in braces make a JSON array, not a key with its value, so this expects a
  // list of two names in this order.
  EXPECT_EQ(coinm["markets"], (Json{"BTC/USD:BTC", "ETH/USD:ETH"}));
  EXPECT_TRUE(coinm["filter"].is_null());

  // Adds 60 USD-M markets to the two the fake already has, which makes 62 and passes the display
  // limit of 50.
  fake.add_synthetic_markets(0, 60, 0);
  // Synthetic markets load with the next connection.
  run_task(io, manager->adapter("binance")->disconnect());
  run_task(io, manager->adapter("binance")->connect());
  const Json many = data_of("search_perp_markets", {{"contract_type", "usdm"}});
  EXPECT_EQ(many["total"], 62);
  // The list is cut at 50 while total still gives all 62; hasMore is true because the two differ.
  EXPECT_EQ(many["displayed"], 50);
  EXPECT_EQ(many["hasMore"], true);
  EXPECT_EQ(many["markets"].size(), 50u);
}

TEST_F(PerpToolsTest, PositionsAndHistory) {
  fake.add_position("usdm", position_row("BTCUSDT", 0.3));
  // A short on the other API, so that the listing has to convert a negative amount into a side and
  // a positive size.
  fake.add_position("coinm", position_row("BTCUSD_PERP", -5, "BOTH", 10));
  const Json positions = data_of("get_perp_positions");
  ASSERT_EQ(positions["usdm"].size(), 1u);
  ASSERT_EQ(positions["coinm"].size(), 1u);
  EXPECT_EQ(positions["usdm"][0]["symbol"], "BTC/USDT:USDT");
  EXPECT_EQ(positions["usdm"][0]["side"], "long");
  EXPECT_EQ(positions["coinm"][0]["symbol"], "BTC/USD:BTC");
  EXPECT_EQ(positions["coinm"][0]["side"], "short");
  // The size is the magnitude: the row holds -5, and the direction is told by "side" alone.
  EXPECT_EQ(positions["coinm"][0]["size"], 5);
  // One total over both APIs: 30.5 from the long and -12.25 from the short give 18.25. These
  // values are exact in binary, so plain equality works.
  EXPECT_EQ(positions["totalPnl"], 30.5 - 12.25);

  // Makes one filled and one resting order, of which the history may show the first only. The
  // different amounts, 0.004 and 0.002, tell them apart.
  data_of("place_perp_market_order",
          {{"symbol", "BTC/USDT:USDT"}, {"side", "buy"}, {"amount", 0.004}, {"contract_type", "usdm"}});
  data_of("place_perp_limit_order", {{"symbol", "BTC/USDT:USDT"},
                                     {"side", "sell"},
                                     {"amount", 0.002},
                                     {"price", 90000},
                                     {"contract_type", "usdm"}});
  const Json history = data_of("list_perp_order_history", {{"contract_type", "usdm"}, {"symbol", "BTC/USDT:USDT"}});
  ASSERT_EQ(history["total"], 1) << "only filled orders: " << history.dump();
  const Json& row = history["orders"][0];
  EXPECT_EQ(row["side"], "buy");
  EXPECT_EQ(row["amount"], 0.004);
  EXPECT_EQ(row["filledPercent"], 100);
  EXPECT_EQ(row["reduceOnly"], false);
  EXPECT_EQ(row["status"], "closed");
  EXPECT_EQ(history["symbol"], "BTC/USDT:USDT");
}

// With Jupiter active the perpetual tools have no guard: they fail with the
// manager's messages, and the position listing is empty.
TEST_F(PerpToolsTest, JupiterActiveAnswersTheManagersMessages) {
  // From here on the tools reach Jupiter through the manager, although the Binance adapter is
  // still connected.
  run_task(io, manager->set_active_exchange("jupiter"));
  // Listing positions is a success with empty arrays and a total of 0, not a failure.
  EXPECT_EQ(data_of("get_perp_positions"), (Json{{"usdm", Json::array()}, {"coinm", Json::array()}, {"totalPnl", 0}}));
  EXPECT_EQ(error_of("place_perp_market_order",
                     {{"symbol", "BTC/USDT:USDT"}, {"side", "buy"}, {"amount", 0.01}, {"contract_type", "usdm"}}),
            "Active exchange does not support perpetual markets");  // the market lookup comes first
  // Reducing looks for the position first and finds an empty list, so its message is about the
  // position and not about the exchange.
  EXPECT_EQ(error_of("reduce_perp_position", {{"symbol", "BTC/USDT:USDT"}, {"amount", 0.01}, {"contract_type", "usdm"}}),
            "No open position found for BTC/USDT:USDT (USDM)");
  // Nothing may fall through to Binance: its fake has received no order.
  EXPECT_EQ(orders_sent(), 0);
}

}  // namespace
}  // namespace zarno::testing
