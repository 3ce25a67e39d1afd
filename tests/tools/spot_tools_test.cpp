// The seven Binance spot tools against the fake Binance: the real exchange
// manager seen through the core's exchange directory, the Binance adapter
// connected to the fake (with 60 generated markets beside the fixed ones) and
// a scripted stand-in for Jupiter. Orders go to an order audit file in a
// temporary folder.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/clock.hpp"
#include "core/exchange_directory_adapter.hpp"
#include "exchange/binance_fixture.hpp"
#include "exchange/exchange_manager.hpp"
#include "exchange/order_audit.hpp"
#include "exchange/scripted_adapter.hpp"
#include "support/child_process.hpp"
#include "tools/catalogue.hpp"

namespace zarno::testing {
namespace {

// Seeded orders take their times as millisecond offsets from this instant, and the row texts spell
// out the sums, for example 1700000001000 for an offset of 1000.
constexpr std::int64_t kSpotNow = 1700000000000;  // 2023-11-14T22:13:20.000Z
// Must stay the same instant as kSpotNow, since the audit lines are compared with it as text.
constexpr const char* kTime = "2023-11-14T22:13:20.000Z";

// Wires the tools to the fake exchange the long way: a tool asks the directory, which asks the
// manager, whose Binance client talks to the fake over http. Binance is the active exchange
// without any switch, which the tests outside the guard test rely on. GoogleTest builds a new
// fixture for each test, so orders, audit lines and client ids do not carry over.
class SpotToolsTest : public BinanceFixture {
 protected:
  // The order of steps matters: the config is completed before the client takes it, the generated
  // markets exist before the adapter connects, and the request log is cleared last.
  void SetUp() override {
    BinanceFixture::SetUp();
    audit_path = make_temp_dir() + "/orders.jsonl";
    exchange::BinanceConfig binance = config();
    // The clock is never advanced, so each audit line carries the time kTime and can be compared
    // as a whole.
    binance.order_audit = exchange::open_order_audit_file(audit_path, std::make_shared<ManualClock>(kSpotNow), root_logger());
    // Increments before use, so the first order of a test is zarno-test-1, the id the expected
    // audit lines quote.
    binance.next_client_order_id = [this] { return "zarno-test-" + std::to_string(++client_ids); };
    jupiter = std::make_shared<ScriptedAdapter>("jupiter");
    // The config is moved into the client here; settings changed on the local variable afterwards
    // would have no effect.
    manager = std::make_shared<exchange::ExchangeManager>(std::vector<std::shared_ptr<exchange::ExchangeAdapter>>{
        std::make_shared<exchange::BinanceClient>(http, std::move(binance)), jupiter});
    tools::ToolServices services;
    services.exchanges = std::make_shared<core::ManagerExchangeDirectory>(manager);
    tools_ = tools::get_binance_tools(services);
    fake.add_synthetic_markets(60, 0, 0);
    run_task(io, manager->adapter("binance")->connect());
    // Drops the requests made while connecting, so tests count only what their own tool calls
    // send.
    fake.clear_requests();
  }

  // Runs a tool to completion on the fixture's io context and returns the raw envelope text, which
  // lets tests compare key order and number formatting too. An unknown name throws instead of
  // dereferencing an empty result.
  std::string call(const std::string& name, const Json& args = Json::object()) {
    auto tool = tools::find_tool(tools_, name);
    if (!tool) throw Error("no tool " + name);
    tools::ToolContext ctx;
    return run_task(io, tools::run_tool(*tool, args, ctx));
  }
  // For calls that should succeed: checks the envelope and unwraps its data. It uses EXPECT
  // because the ASSERT macros return without a value and so cannot be used in a function that
  // returns one.
  Json data_of(const std::string& name, const Json& args = Json::object()) {
    const Json envelope = Json::parse(call(name, args));
    EXPECT_EQ(envelope["success"], true) << envelope.dump();
    return envelope["data"];
  }
  // The counterpart for calls that should fail. A missing "error" member yields an empty string,
  // which then fails the caller's comparison instead of throwing.
  std::string error_of(const std::string& name, const Json& args) {
    const Json envelope = Json::parse(call(name, args));
    EXPECT_EQ(envelope["success"], false) << envelope.dump();
    EXPECT_EQ(envelope["tool"], name);
    return envelope.value("error", "");
  }

  // Reads the whole file anew on each call, so a caller that wants only the new lines must
  // remember how many it has seen. A file that cannot be opened gives an empty list.
  std::vector<std::string> audit_lines() const {
    std::ifstream in(audit_path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::string audit_path;
  int client_ids = 0;
  std::shared_ptr<ScriptedAdapter> jupiter;
  // Shared with the directory behind the tools, so switching the active exchange through this
  // pointer is what the tools see on their next call.
  std::shared_ptr<exchange::ExchangeManager> manager;
  tools::ToolSet tools_;
};

// A market buy spends amount x last price in the quote currency; a market sell
// sends the amount itself as the base quantity, so a falling price cannot make
// it sell more than was asked. Either way the order appears in the history
// under the id the tool reported.
TEST_F(SpotToolsTest, MarketBuySendsAQuoteAmountAndMarketSellTheBaseQuantity) {
  struct Case {
    const char* side;
    double amount;
    const char* quantity;     // sent as `quantity`, or null
    const char* quote;        // sent as `quoteOrderQty`, or null
    // A buy needs one ticker request to turn the amount into quote currency; a sell must make
    // none.
    int ticker_requests;
    double filled;            // as the fake fills it
  };
  // With a last price of 60000, buying 0.5 sends 0.5 x 60000 = 30000 as the quote amount, which
  // the fake fills as 0.5 again. In the last row rounding would give 0.12346, more than was asked,
  // so 0.12345 shows that the quantity is cut, not rounded.
  const Case cases[] = {
      {"buy", 0.5, nullptr, "30000", 1, 0.5},
      {"sell", 0.25, "0.25", nullptr, 0, 0.25},
      {"sell", 0.123456789, "0.12345", nullptr, 0, 0.12345},  // truncated to the lot step
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.side) + " " + std::to_string(c.amount));
    // Without this the orders and ticker requests of earlier rows would be counted again, and the
    // check for a single order request would fail from the second row on.
    fake.clear_requests();
    const Json data = data_of("place_market_order", {{"symbol", "BTC/USDT"}, {"side", c.side}, {"amount", c.amount}});
    // The order id is assigned by the exchange, so it is copied from the reply and its type is
    // checked separately below. The amount is echoed as asked: the third row reports 0.123456789
    // although only 0.12345 is sent and filled.
    EXPECT_EQ(data.dump(), Json({{"orderId", data["orderId"]},
                                 {"symbol", "BTC/USDT"},
                                 {"side", c.side},
                                 {"amount", c.amount},
                                 {"type", "market"}})
                               .dump());
    ASSERT_TRUE(data["orderId"].is_string());

    const auto sent = fake.requests("POST", "/api/v3/order");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(*param(sent[0], "type"), "MARKET");
    EXPECT_EQ(*param(sent[0], "side"), c.side == std::string("buy") ? "BUY" : "SELL");
    // param gives a null pointer for an absent parameter. Mapping both sides to "(none)" checks
    // that exactly one of the two quantities is sent, and prints a readable difference.
    const std::string* quantity = param(sent[0], "quantity");
    const std::string* quote = param(sent[0], "quoteOrderQty");
    EXPECT_EQ(quantity ? *quantity : "(none)", c.quantity ? c.quantity : "(none)");
    EXPECT_EQ(quote ? *quote : "(none)", c.quote ? c.quote : "(none)");
    EXPECT_EQ(fake.count("GET", "/api/v3/ticker/24hr"), c.ticker_requests);

    // Limit 1 returns the newest filled order, which must be the one just placed; earlier rows
    // have left filled orders of the same symbol behind.
    const Json history = data_of("list_spot_order_history", {{"symbol", "BTC/USDT"}, {"limit", 1}});
    ASSERT_EQ(history["orders"].size(), 1u);
    EXPECT_EQ(history["orders"][0]["id"], data["orderId"]);
    EXPECT_EQ(history["orders"][0]["side"], c.side);
    EXPECT_DOUBLE_EQ(history["orders"][0]["filled"].get<double>(), c.filled);
  }
}

// A limit order rests on the book; cancelling it works once, and every
// cancellation the exchange refuses is a success envelope with `cancelled` false.
TEST_F(SpotToolsTest, LimitOrderRestsAndRefusedCancelsReportFalse) {
  // The price has one digit more than the market takes. The reply echoes 59000.123 as given, while
  // the request carries 59000.12.
  const Json placed =
      data_of("place_limit_order", {{"symbol", "BTC/USDT"}, {"side", "buy"}, {"amount", 0.01}, {"price", 59000.123}});
  const std::string id = placed["orderId"].get<std::string>();
  EXPECT_EQ(placed.dump(), Json({{"orderId", id},
                                 {"symbol", "BTC/USDT"},
                                 {"side", "buy"},
                                 {"amount", 0.01},
                                 {"price", 59000.123},
                                 {"type", "limit"}})
                               .dump());
  const auto sent = fake.requests("POST", "/api/v3/order");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(*param(sent[0], "price"), "59000.12");
  EXPECT_EQ(*param(sent[0], "quantity"), "0.01");
  // The order stays open until cancelled, which the open order listing and the cancel rows below
  // depend on.
  EXPECT_EQ(*param(sent[0], "timeInForce"), "GTC");
  EXPECT_EQ(param(sent[0], "quoteOrderQty"), nullptr);

  const Json open = data_of("list_open_orders", {{"symbol", "BTC/USDT"}});
  ASSERT_EQ(open["orders"].size(), 1u);
  EXPECT_EQ(open["orders"][0]["id"], id);

  // A market order fills at once, so its id is known to the exchange but has nothing left to
  // cancel.
  const std::string filled_id =
      data_of("place_market_order", {{"symbol", "BTC/USDT"}, {"side", "sell"}, {"amount", 0.01}})["orderId"];
  struct Case {
    std::string order_id;
    std::string symbol;
    bool cancelled;
  };
  // The rows run in sequence against the same orders. The first must leave the order open for the
  // second to cancel, and the third repeats the second to show that cancelling works once.
  const Case cases[] = {
      {id, "ETH/USDT", false},        // not an order of that symbol
      {id, "BTC/USDT", true},
      {id, "BTC/USDT", false},        // already cancelled
      {filled_id, "BTC/USDT", false}, // filled, nothing to cancel
      {"987654", "BTC/USDT", false},  // unknown
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.order_id + " " + c.symbol);
    // Compares the raw text, so a refused cancel must be a success envelope in full and not merely
    // lack an error.
    EXPECT_EQ(call("cancel_order", {{"order_id", c.order_id}, {"symbol", c.symbol}}),
              R"({"success":true,"tool":"cancel_order","data":{"orderId":")" + c.order_id + R"(","symbol":")" +
                  c.symbol + R"(","cancelled":)" + (c.cancelled ? "true" : "false") + "}}");
  }
  EXPECT_EQ(data_of("list_open_orders", {{"symbol", "BTC/USDT"}})["total"], 0);
}

// The total counts all matches while the list stops at 50: "Syn" matches 60, so 50 are displayed
// and hasMore is true. The filter matches either side of the pair, which is why "btc" finds
// ETH/BTC as well as BTC/USDT.
TEST_F(SpotToolsTest, SearchReportsAtMostFiftyMarketsAndMatchesInAnyCase) {
  struct Case {
    Json args;
    int total;
    bool has_more;
    std::vector<std::string> first;  // the first symbols shown
    // The filter comes back as typed, with "Syn" keeping its capital, and is null when none was
    // given.
    Json filter;
  };
  const Case cases[] = {
      {{{"filter", "btc"}}, 2, false, {"BTC/USDT", "ETH/BTC"}, "btc"},
      {{{"filter", "Syn"}}, 60, true, {"SYN0/USDT", "SYN1/USDT"}, "Syn"},
      // The 13 tradable fixed markets (of 15, one is halted and one not open
      // to this account) and the 60 generated ones.
      {Json::object(), 73, true, {"BTC/USDT", "ETH/USDT"}, nullptr},
      {{{"filter", "zzz"}}, 0, false, {}, "zzz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const Json data = data_of("search_spot_markets", c.args);
    EXPECT_EQ(data["total"], c.total);
    EXPECT_EQ(data["displayed"], std::min(c.total, 50));
    EXPECT_EQ(data["hasMore"], c.has_more);
    ASSERT_EQ(data["markets"].size(), static_cast<std::size_t>(std::min(c.total, 50)));
    // Checks just the leading symbols; the sizes above cover the rest of the list.
    for (std::size_t i = 0; i < c.first.size(); ++i) EXPECT_EQ(data["markets"][i], c.first[i]);
    EXPECT_EQ(data["filter"], c.filter);
    EXPECT_EQ(data.dump().find("LUNA"), std::string::npos) << "halted markets are not listed";
    EXPECT_EQ(data.dump().find("FOO"), std::string::npos) << "markets closed to the account are not listed";
  }
}

// Without a symbol the listing spans the account, oldest first, and reports
// `symbol` null; an order with amount 0 shows filledPercent 0.
TEST_F(SpotToolsTest, OpenOrdersAcrossSymbolsWithSummaryRows) {
  // Added first but dated a second after order 72, so the expected order comes from sorting by
  // time and not from insertion. Its quantity of 0 would make the filled percentage a division by
  // zero.
  fake.add_order("spot", Json{{"orderId", 71}, {"symbol", "BTCUSDT"}, {"time", kSpotNow + 2000}, {"price", "58000.00"},
                              {"origQty", "0"}, {"executedQty", "0"}});
  fake.add_order("spot", Json{{"orderId", 72}, {"symbol", "ETHUSDT"}, {"time", kSpotNow + 1000}, {"price", "3100.00"},
                              {"origQty", "2.0"}, {"executedQty", "0.5"}, {"side", "SELL"}});
  // An already filled order, which must not show up in either the listing or the total.
  fake.add_order("spot", Json{{"orderId", 73}, {"symbol", "BTCUSDT"}, {"time", kSpotNow}, {"status", "FILLED"},
                              {"type", "MARKET"}, {"origQty", "1"}, {"executedQty", "1"}});
  // 0.5 filled of 2 gives 25 percent. The row also shows the conversions: ETHUSDT becomes
  // ETH/USDT, SELL becomes lower case, and whole numbers print without a fraction.
  const std::string eth_row =
      R"({"id":"72","symbol":"ETH/USDT","side":"sell","type":"limit","amount":2,"filled":0.5,"filledPercent":25,"price":3100,"timestamp":1700000001000})";
  const std::string btc_row =
      R"({"id":"71","symbol":"BTC/USDT","side":"buy","type":"limit","amount":0,"filled":0,"filledPercent":0,"price":58000,"timestamp":1700000002000})";

  struct Case {
    Json args;
    std::string expected;
  };
  // An empty symbol is treated like an absent one: it reports null and spans the account.
  const Case cases[] = {
      {Json::object(), R"({"total":2,"symbol":null,"orders":[)" + eth_row + "," + btc_row + "]}"},
      {{{"symbol", ""}}, R"({"total":2,"symbol":null,"orders":[)" + eth_row + "," + btc_row + "]}"},
      {{{"symbol", "BTC/USDT"}}, R"({"total":1,"symbol":"BTC/USDT","orders":[)" + btc_row + "]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    fake.clear_requests();
    EXPECT_EQ(call("list_open_orders", c.args),
              R"({"success":true,"tool":"list_open_orders","data":)" + c.expected + "}");
    const auto asked = fake.requests("GET", "/api/v3/openOrders");
    ASSERT_EQ(asked.size(), 1u);
    const std::string* symbol = param(asked[0], "symbol");
    // An account-wide listing must leave the parameter out altogether, while a single symbol goes
    // out in the exchange's own spelling.
    EXPECT_EQ(symbol ? *symbol : "(all)", c.args.value("symbol", "") == "BTC/USDT" ? "BTCUSDT" : "(all)");
  }
}

// Only fully filled orders of the symbol, the most recent `limit` of them,
// oldest first, whatever order the exchange lists them in.
TEST_F(SpotToolsTest, HistoryKeepsTheMostRecentFilledOrdersOldestFirst) {
  // Every seeded order has its full quantity executed, whatever its status, so a row can be left
  // out only because of its status or symbol and not because of its filled amount.
  auto seed = [&](long long id, const char* symbol, const char* status, std::int64_t at) {
    fake.add_order("spot", Json{{"orderId", id}, {"symbol", symbol}, {"status", status}, {"time", at},
                                {"type", "MARKET"}, {"origQty", "0.1"}, {"executedQty", "0.1"}, {"price", "0"}});
  };
  // Seeded out of time order. The newest three BTC orders are 22, 21 and 20, none of them filled,
  // so a limit of 3 applied before the status filter would return nothing. Filtering first leaves
  // 11, 12, 14 and 15, and the last three are 12, 14 and 15.
  seed(14, "BTCUSDT", "FILLED", kSpotNow + 4000);
  seed(11, "BTCUSDT", "FILLED", kSpotNow + 1000);
  seed(20, "BTCUSDT", "CANCELED", kSpotNow + 6000);
  seed(15, "BTCUSDT", "FILLED", kSpotNow + 5000);
  seed(21, "BTCUSDT", "NEW", kSpotNow + 7000);
  seed(12, "BTCUSDT", "FILLED", kSpotNow + 2000);
  seed(22, "BTCUSDT", "EXPIRED", kSpotNow + 8000);
  seed(30, "ETHUSDT", "FILLED", kSpotNow + 9000);
  seed(13, "BTCUSDT", "PARTIALLY_FILLED", kSpotNow + 3000);

  struct Case {
    Json args;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {{{"symbol", "BTC/USDT"}, {"limit", 3}}, {"12", "14", "15"}},
      {{{"symbol", "BTC/USDT"}}, {"11", "12", "14", "15"}},
      {{{"symbol", "ETH/USDT"}, {"limit", 3}}, {"30"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const Json data = data_of("list_spot_order_history", c.args);
    EXPECT_EQ(data["total"], c.ids.size());
    EXPECT_EQ(data["symbol"], c.args["symbol"]);
    std::vector<std::string> ids;
    for (const auto& row : data["orders"]) {
      ids.push_back(row["id"].get<std::string>());
      // The exchange's FILLED status is reported to the caller as "closed".
      EXPECT_EQ(row["status"], "closed");
    }
    EXPECT_EQ(ids, c.ids);
  }
  const Json first = data_of("list_spot_order_history", {{"symbol", "BTC/USDT"}, {"limit", 1}})["orders"][0];
  EXPECT_EQ(first.dump(),
            R"({"id":"15","symbol":"BTC/USDT","side":"buy","type":"market","amount":0.1,"filled":0.1,"filledPercent":100,"price":0,"status":"closed","timestamp":1700000005000})");
}

// The second call finds nothing open and must still succeed, with a count of 0. The ETH order has
// to survive both calls.
TEST_F(SpotToolsTest, CancelAllCancelsOnlyTheSymbolsOpenOrders) {
  fake.add_order("spot", Json{{"symbol", "BTCUSDT"}, {"origQty", "1"}});
  fake.add_order("spot", Json{{"symbol", "BTCUSDT"}, {"origQty", "2"}});
  fake.add_order("spot", Json{{"symbol", "ETHUSDT"}, {"origQty", "3"}});
  EXPECT_EQ(call("cancel_all_orders", {{"symbol", "BTC/USDT"}}),
            R"({"success":true,"tool":"cancel_all_orders","data":{"symbol":"BTC/USDT","cancelledCount":2}})");
  EXPECT_EQ(call("cancel_all_orders", {{"symbol", "BTC/USDT"}}),
            R"({"success":true,"tool":"cancel_all_orders","data":{"symbol":"BTC/USDT","cancelledCount":0}})");
  const Json open = data_of("list_open_orders");
  ASSERT_EQ(open["total"], 1);
  EXPECT_EQ(open["orders"][0]["symbol"], "ETH/USDT");
}

// With another exchange active no spot tool reaches Binance.
TEST_F(SpotToolsTest, GuardStopsEveryToolBeforeAnyRequest) {
  // The switch comes before the clearing, so the check for an empty request log covers only the
  // tool calls.
  run_task(io, manager->set_active_exchange("jupiter"));
  fake.clear_requests();
  struct Call {
    const char* name;
    Json args;
  };
  // The arguments are complete for each tool, so the refusal has to come from the active exchange
  // check and not from argument validation. Tools that only read are guarded as well.
  const Call calls[] = {
      {"place_market_order", {{"symbol", "BTC/USDT"}, {"side", "sell"}, {"amount", 1}}},
      {"place_limit_order", {{"symbol", "BTC/USDT"}, {"side", "buy"}, {"amount", 1}, {"price", 1}}},
      {"cancel_order", {{"order_id", "1"}, {"symbol", "BTC/USDT"}}},
      {"search_spot_markets", Json::object()},
      {"list_open_orders", Json::object()},
      {"cancel_all_orders", {{"symbol", "BTC/USDT"}}},
      {"list_spot_order_history", {{"symbol", "BTC/USDT"}}},
  };
  for (const auto& c : calls) {
    EXPECT_EQ(error_of(c.name, c.args), "Error: Active exchange is 'jupiter'. Switch to binance first.") << c.name;
  }
  EXPECT_TRUE(fake.requests().empty());
  // An order is noted in the audit file even when the exchange refuses it, so an empty file shows
  // that the guard acts before the audited path.
  EXPECT_TRUE(audit_lines().empty());
}

// Failures come back as the failure envelope carrying the exchange's message.
TEST_F(SpotToolsTest, FailuresCarryTheExchangesMessage) {
  // The first fault is used by the limit order row and the second by the history row. The other
  // two rows fail on their market symbol and need no fault.
  fake.inject("POST", "/api/v3/order",
              fakes::Fault{fakes::Fault::Kind::binance_error, 1, 1, 400, -2010,
                           "Account has insufficient balance for requested action."});
  fake.inject("GET", "/api/v3/allOrders", fakes::Fault{fakes::Fault::Kind::binance_error, 1, 1, 400, -1003, "Way too many requests."});
  struct Case {
    const char* tool;
    Json args;
    std::string error;
  };
  // The exchange's JSON body is passed on word for word after the exchange name, method and path.
  // The two unknown market rows have different wording, because placing an order and listing
  // orders refuse the symbol with different messages.
  const Case cases[] = {
      {"place_limit_order",
       {{"symbol", "BTC/USDT"}, {"side", "buy"}, {"amount", 1}, {"price", 50000}},
       R"(binance POST /api/v3/order: {"code":-2010,"msg":"Account has insufficient balance for requested action."})"},
      // An order on a market the exchange does not list is refused before any order request.
      {"place_market_order", {{"symbol", "NOPE/USDT"}, {"side", "buy"}, {"amount", 1}}, "Unknown spot market: NOPE/USDT"},
      {"list_spot_order_history", {{"symbol", "BTC/USDT"}},
       R"(binance GET /api/v3/allOrders: {"code":-1003,"msg":"Way too many requests."})"},
      {"list_open_orders", {{"symbol", "DOGE/EUR"}}, "binance does not have market symbol DOGE/EUR"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.tool, c.args), c.error) << c.tool;
}

// Each order leaves two lines in the audit file: what was sent, and what came
// of it (the exchange's id and status, its refusal, or an unknown outcome).
TEST_F(SpotToolsTest, AuditFileRecordsEachOrderAndItsOutcome) {
  struct Case {
    const char* name;
    // Empty means that the exchange accepts the order.
    std::optional<fakes::Fault> fault;
    Json args;  // place_market_order
    std::string sent;
    std::string result_prefix;  // the result line up to where it may vary
    // Empty means that the tool call must succeed; otherwise the error text has to start with
    // this.
    std::string tool_error_prefix;
  };
  // Ends after the comma, so each expected line continues with its "event" member.
  const std::string t = std::string(R"({"time":")") + kTime + R"(",)";
  // The rows share one audit file and one id counter, so zarno-test-1 to 3 follow their order;
  // moving or inserting a row means renumbering. A buy records the price and quote amount it was
  // converted with (0.5 x 60000 = 30000), a sell only its amount. A refusal is a definite result,
  // but after a 503 the order may or may not have gone through, so its status is "unknown".
  const Case cases[] = {
      {"accepted buy",
       std::nullopt,
       {{"symbol", "BTC/USDT"}, {"side", "buy"}, {"amount", 0.5}},
       t + R"("event":"order_sent","clientOrderId":"zarno-test-1","exchange":"binance","symbol":"BTC/USDT","side":"buy","type":"market","amount":0.5,"price":60000,"quoteAmount":30000})",
       t + R"("event":"order_result","clientOrderId":"zarno-test-1","orderId":"1000","status":"closed"})",
       ""},
      {"refused sell",
       fakes::Fault{fakes::Fault::Kind::binance_error, 1, 1, 400, -2010,
                    "Account has insufficient balance for requested action."},
       {{"symbol", "ETH/USDT"}, {"side", "sell"}, {"amount", 2}},
       t + R"("event":"order_sent","clientOrderId":"zarno-test-2","exchange":"binance","symbol":"ETH/USDT","side":"sell","type":"market","amount":2})",
       t + R"("event":"order_result","clientOrderId":"zarno-test-2","error":"ExchangeError: binance POST /api/v3/order: {\"code\":-2010,\"msg\":\"Account has insufficient balance for requested action.\"}"})",
       "binance POST /api/v3/order: "},
      {"unknown outcome",
       fakes::Fault{fakes::Fault::Kind::server_error, 1, 1, 503},
       {{"symbol", "BTC/USDT"}, {"side", "sell"}, {"amount", 0.1}},
       t + R"("event":"order_sent","clientOrderId":"zarno-test-3","exchange":"binance","symbol":"BTC/USDT","side":"sell","type":"market","amount":0.1})",
       t + R"("event":"order_result","clientOrderId":"zarno-test-3","status":"unknown","error":"OrderStatusUnknown: Order outcome unknown: HTTP 503 )",
       "Order outcome unknown: HTTP 503 "},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fault) fake.inject("POST", "/api/v3/order", *c.fault);
    const Json envelope = Json::parse(call("place_market_order", c.args));
    if (c.tool_error_prefix.empty()) {
      EXPECT_EQ(envelope["success"], true) << envelope.dump();
    } else {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(envelope["error"].get<std::string>().rfind(c.tool_error_prefix, 0), 0u) << envelope.dump();
    }
    const auto lines = audit_lines();
    // Requires exactly two new lines per order, and must stop the test on a mismatch because both
    // are indexed next.
    ASSERT_EQ(lines.size(), seen + 2);
    EXPECT_EQ(lines[seen], c.sent);
    EXPECT_EQ(lines[seen + 1].substr(0, c.result_prefix.size()), c.result_prefix);
    seen = lines.size();
  }
  // The unknown outcome names the client order id to look for, and no line
  // holds a credential or a signature.
  const auto lines = audit_lines();
  EXPECT_NE(lines.back().find("zarno-test-3 in the open orders"), std::string::npos) << lines.back();
  // The search covers the lines of all three outcomes, since an error text could carry request
  // details just as well as a sent line.
  std::ostringstream all;
  for (const auto& l : lines) all << l << "\n";
  for (const char* secret : {fakes::FakeBinance::kApiKey, fakes::FakeBinance::kSecret, "signature"}) {
    EXPECT_EQ(all.str().find(secret), std::string::npos) << secret;
  }
}

// Perpetual orders share the audited path.
TEST_F(SpotToolsTest, PerpetualOrdersAreAuditedToo) {
  exchange::PerpOrderOptions options;
  // The id comes from the same source as for spot orders, so this first order is again
  // zarno-test-1. Unlike a spot market buy, the line records the amount and contract type but no
  // price or quote amount.
  run_task(io, manager->create_perp_order("BTC/USDT:USDT", "market", "buy", 0.002, "usdm", options));
  const auto lines = audit_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(R"({"time":")") + kTime +
                          R"(","event":"order_sent","clientOrderId":"zarno-test-1","exchange":"binance","symbol":"BTC/USDT:USDT","side":"buy","type":"market","amount":0.002,"contractType":"usdm"})");
  EXPECT_EQ(Json::parse(lines[1])["status"], "closed");
}

}  // namespace
}  // namespace zarno::testing
