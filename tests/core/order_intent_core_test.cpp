// What the user approves is what is sent, counted and logged, through a
// running zarno-core on real sockets: the fake model API has the trading
// sub-agent call one held tool, the fake Binance records what reaches the
// exchange, and the decision comes over a connection of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/core_fixture.hpp"

namespace zarno::testing {
namespace {

using namespace std::chrono_literals;

class OrderIntentCore : public CoreAgent {
 protected:
  void start_trading(std::map<std::string, std::string> extra = {}) {
    start_with_binance(std::move(extra));
    title_reply();
  }

  // The trading sub-agent calls `tool` with `args` once, on `thread` (whose
  // first turn's title was queued); the turn starts on a connection of its
  // own. The model's answers after the call are queued now, or by finish()
  // when turns run side by side (the model's replies are taken in order).
  std::unique_ptr<LineClient> ask(const std::string& tag, const std::string& tool, const Json& args,
                                  const std::string& thread = "intent", bool finished = true) {
    models.enqueue(kMessages, anthropic_tool_call("toolu_task_" + tag, "task",
                                                  {{"description", "Trade"}, {"subagent_type", "trading"}}));
    models.enqueue(kMessages, anthropic_tool_call("toolu_call_" + tag, tool, args));
    if (finished) finish(tag);
    auto client = std::make_unique<LineClient>("127.0.0.1", port);
    Json request{{"jsonrpc", "2.0"},
                 {"id", 7},
                 {"method", "agent.chatStream"},
                 {"params", {{"message", "Trade " + tag}, {"history", Json::array()}, {"threadId", thread}}}};
    client->send(request.dump() + "\n");
    return client;
  }
  void finish(const std::string& tag) {
    models.enqueue(kMessages, fakes::anthropic_text_stream({"Handled."}, 50, 5));
    models.enqueue(kMessages, fakes::anthropic_text_stream({"Done: " + tag}, 80, 5));
  }

  // Stream events until a trade approval request (returned) or the end (null).
  Json read_until_request(LineClient& client, Json* end = nullptr) {
    while (auto line = client.read_line(10000ms)) {
      Json j = Json::parse(*line);
      if (j.contains("result") && j["result"].value("stream", false)) {
        if (j["result"]["event"]["type"] == "trade_approval_request") return j["result"]["event"]["request"];
        continue;
      }
      if (end) *end = j;
      return nullptr;
    }
    return nullptr;
  }

  void approve(const Json& request, LineClient& client) {
    call("agent.resumeTradeApproval", {{"approval_id", request["approvalId"]}, {"approved", true}});
    Json end;
    EXPECT_TRUE(read_until_request(client, &end).is_null()) << "a second request arrived";
    EXPECT_EQ(end["result"]["done"], true) << end;
  }

  // What the sub-agent read back from its call: the tool's result.
  std::string result_of(const std::string& tag) const {
    for (const auto& req : models.requests_to(kMessages)) {
      if (req.body.find("toolu_call_" + tag) != std::string::npos && req.body.find("tool_result") != std::string::npos)
        return req.body;
    }
    return "";
  }

  int sent(const std::string& path) const { return binance.count("POST", path); }

  std::vector<Json> audit_lines() const {
    std::vector<Json> out;
    std::ifstream in(home + "/.zarno/logs/orders.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
};

// A spot tool given a perpetual symbol used to open a perpetual short. The
// market is looked up now: refused, no request, nothing sent anywhere.
TEST_F(OrderIntentCore, SpotToolRefusesAPerpetualSymbol) {
  start_trading();
  auto client = ask("perp", "place_market_order", {{"symbol", "BTC/USDT:USDT"}, {"side", "sell"}, {"amount", 0.01}});
  Json end;
  EXPECT_TRUE(read_until_request(*client, &end).is_null()) << "the refused call reached the dialog";
  EXPECT_NE(result_of("perp").find("BTC/USDT:USDT is a perpetual market: use the perpetual tools"), std::string::npos)
      << result_of("perp");
  EXPECT_EQ(sent("/api/v3/order") + sent("/fapi/v1/order"), 0);
}

// The quote amount is fixed when the request is made: after the price
// moved, exactly the approved amount is spent, not amount x the new price.
TEST_F(OrderIntentCore, QuoteBuySendsTheApprovedQuoteAmountAfterThePriceMoved) {
  start_trading();
  auto client = ask("quote", "place_market_order", {{"symbol", "BTC/USDT"}, {"side", "buy"}, {"amount", 0.01}});
  const Json request = read_until_request(*client);
  ASSERT_FALSE(request.is_null());
  EXPECT_EQ(request["estimatedUsd"], 600);
  binance.set_spot_ticker("BTCUSDT", 90000, 1e9, 1.5, 20000);
  approve(request, *client);
  const auto orders = binance.requests("POST", "/api/v3/order");
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_DOUBLE_EQ(std::stod(param_of(orders[0], "quoteOrderQty")), 600);
}

// Leverage is a position change: held, shown with what it changes, and sent
// only once approved.
TEST_F(OrderIntentCore, LeverageChangeIsHeldUntilApproved) {
  start_trading();
  auto client =
      ask("lev", "set_perp_leverage", {{"symbol", "BTC/USDT:USDT"}, {"leverage", 125}, {"contract_type", "usdm"}});
  const Json request = read_until_request(*client);
  ASSERT_FALSE(request.is_null());
  EXPECT_EQ(request["orderType"], "set_leverage");
  EXPECT_EQ(request["leverage"], 125);
  EXPECT_FALSE(request.contains("side"));
  EXPECT_EQ(sent("/fapi/v1/leverage"), 0);
  approve(request, *client);
  const auto changes = binance.requests("POST", "/fapi/v1/leverage");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(param_of(changes[0], "leverage"), "125");
}

// An order approved at one leverage is not sent at another: the leverage
// changed meanwhile (here by a second, approved leverage change).
TEST_F(OrderIntentCore, LeverageChangedSinceApprovalSendsNothing) {
  start_trading();
  auto order = ask("long", "place_perp_market_order",
                   {{"symbol", "BTC/USDT:USDT"}, {"side", "buy"}, {"amount", 0.01}, {"contract_type", "usdm"}}, "intent",
                   false);
  const Json held = read_until_request(*order);
  ASSERT_FALSE(held.is_null());
  EXPECT_EQ(held["leverage"], 20);

  title_reply();
  auto change = ask("lev", "set_perp_leverage",
                    {{"symbol", "BTC/USDT:USDT"}, {"leverage", 125}, {"contract_type", "usdm"}}, "intent-lev", false);
  const Json lever = read_until_request(*change);
  ASSERT_FALSE(lever.is_null());
  finish("lev");
  approve(lever, *change);

  finish("long");
  approve(held, *order);
  EXPECT_EQ(sent("/fapi/v1/order"), 0);
  EXPECT_NE(result_of("long").find("Leverage changed from 20x to 125x since approval; nothing was sent"),
            std::string::npos)
      << result_of("long");
}

// With the order log unavailable and a daily limit set, an order that counts
// is refused (the day's use cannot be known), and the status says so.
TEST_F(OrderIntentCore, UnavailableOrderLogRefusesUnderADailyLimit) {
  std::filesystem::create_directories(home + "/.zarno/logs/orders.jsonl");  // a folder: the file cannot be opened
  start_trading({{"ZARNO_MAX_DAILY_USD", "5000"}});
  EXPECT_EQ(call("agent.status")["result"]["order_log_unavailable"], true);
  auto client = ask("nolog", "place_market_order", {{"symbol", "BTC/USDT"}, {"side", "buy"}, {"amount", 0.01}});
  EXPECT_TRUE(read_until_request(*client).is_null());
  EXPECT_NE(result_of("nolog").find("cannot check the daily spending limit: the order log is unavailable"),
            std::string::npos)
      << result_of("nolog");
  EXPECT_EQ(sent("/api/v3/order"), 0);
}

// The dialog shows what the call really does: a cancel names the order and
// invents no side; a close of a short is a buy; an amount no order can have
// is refused before anything is shown or sent.
TEST_F(OrderIntentCore, TheRequestShowsWhatTheCallReallyDoes) {
  start_trading();
  binance.add_position("usdm", Json{{"symbol", "BTCUSDT"}, {"positionSide", "BOTH"}, {"positionAmt", "-0.2"},
                                    {"entryPrice", "60000"}, {"markPrice", "61000"}, {"unRealizedProfit", "-200"},
                                    {"liquidationPrice", "0"}, {"notional", "-12200"}, {"leverage", "10"}});
  struct Case {
    std::string tag, tool;
    Json args;
    Json shown;  // members of the request; null: refused before a request
    std::string refusal;
  };
  const std::vector<Case> cases{
      {"cancel", "cancel_order", {{"order_id", "8812"}, {"symbol", "BTC/USDT"}},
       Json{{"orderId", "8812"}, {"orderType", "cancel"}, {"exchange", "binance"}}, ""},
      {"close", "close_perp_position", {{"symbol", "BTC/USDT:USDT"}, {"contract_type", "usdm"}},
       Json{{"side", "buy"}, {"positionSide", "short"}, {"amount", 0.2}, {"exchange", "binance-futures"}}, ""},
      {"huge", "place_limit_order", {{"symbol", "BTC/USDT"}, {"side", "buy"}, {"amount", 1e40}, {"price", 1}}, nullptr,
       "amount must be a finite number above 0 and at most 1e15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    auto client = ask(c.tag, c.tool, c.args);
    const Json request = read_until_request(*client);
    if (c.shown.is_null()) {
      EXPECT_TRUE(request.is_null());
      EXPECT_NE(result_of(c.tag).find(c.refusal), std::string::npos) << result_of(c.tag);
      continue;
    }
    ASSERT_FALSE(request.is_null());
    for (const auto& [key, value] : c.shown.items()) EXPECT_EQ(request.value(key, Json()), value) << key;
    if (!c.shown.contains("side")) {
      EXPECT_FALSE(request.contains("side")) << request;
    }
    call("agent.resumeTradeApproval", {{"approval_id", request["approvalId"]}, {"approved", false}});
    EXPECT_TRUE(read_until_request(*client).is_null());
  }
  EXPECT_EQ(sent("/api/v3/order") + sent("/fapi/v1/order"), 0);
  // Each request's intent is on the audit log beside it.
  int requested = 0;
  for (const auto& l : audit_lines()) {
    if (l["event"] != "approval_requested") continue;
    ++requested;
    EXPECT_TRUE(l.contains("intent")) << l;
  }
  EXPECT_EQ(requested, 2);
}

// What a held order is worth, through the core and the exchange's own
// prices: a short's limit below the market fills at the market, COIN-M
// contracts have a size in dollars, and a value beyond any real order is
// refused before anything is counted (it used to wrap around and pass a
// limit, leaving a huge count on the log).
TEST_F(OrderIntentCore, HeldOrdersAreValuedAsTheyWillFill) {
  binance.set_mark_price("BTCUSDT", "60000");
  binance.set_mark_price("BTCUSD_PERP", "60000");
  start_trading({{"ZARNO_MAX_ORDER_USD", "100000"}, {"ZARNO_MAX_DAILY_USD", "200000"}});
  struct Case {
    std::string tag, tool;
    Json args;
    std::optional<double> estimated;  // none: refused before a request
    std::string refusal;
  };
  const std::vector<Case> cases{
      {"short", "place_perp_limit_order",
       {{"symbol", "BTC/USDT:USDT"}, {"side", "sell"}, {"amount", 1}, {"price", 1000}, {"contract_type", "usdm"}},
       60000.0, ""},
      {"coinm", "place_perp_market_order",
       {{"symbol", "BTC/USD:BTC"}, {"side", "buy"}, {"amount", 3}, {"contract_type", "coinm"}}, 300.0, ""},
      {"huge", "place_limit_order", {{"symbol", "BTC/USDT"}, {"side", "buy"}, {"amount", 1}, {"price", 1e14}},
       std::nullopt, "is beyond any real order; nothing was sent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    auto client = ask(c.tag, c.tool, c.args);
    const Json request = read_until_request(*client);
    if (!c.estimated) {
      EXPECT_TRUE(request.is_null());
      EXPECT_NE(result_of(c.tag).find(c.refusal), std::string::npos) << result_of(c.tag);
      continue;
    }
    ASSERT_FALSE(request.is_null());
    EXPECT_DOUBLE_EQ(request["estimatedUsd"].get<double>(), *c.estimated);
    call("agent.resumeTradeApproval", {{"approval_id", request["approvalId"]}, {"approved", false}});
    EXPECT_TRUE(read_until_request(*client).is_null());
  }
  for (const auto& l : audit_lines()) EXPECT_NE(l["event"], "spending_counted") << l;
  EXPECT_EQ(sent("/api/v3/order") + sent("/fapi/v1/order") + sent("/dapi/v1/order"), 0);
}

// In hedge mode a reduce-only sell reduces the long: it goes out on LONG
// without reduceOnly (it used to go out on SHORT and open a short), and it is
// refused when there is no long to reduce.
TEST_F(OrderIntentCore, HedgeModeReduceOnlySellGoesOnTheLong) {
  binance.set_hedge_mode(true);
  binance.add_position("usdm", Json{{"symbol", "BTCUSDT"}, {"positionSide", "LONG"}, {"positionAmt", "0.5"},
                                    {"entryPrice", "60000"}, {"markPrice", "61000"}, {"unRealizedProfit", "500"},
                                    {"liquidationPrice", "0"}, {"notional", "30500"}, {"leverage", "10"}});
  start_trading();
  const Json reduce{{"symbol", "BTC/USDT:USDT"}, {"side", "sell"}, {"amount", 0.2}, {"contract_type", "usdm"},
                    {"reduce_only", true}};
  auto client = ask("reduce", "place_perp_market_order", reduce);
  const Json request = read_until_request(*client);
  ASSERT_FALSE(request.is_null());
  EXPECT_EQ(request["positionSide"], "long");
  EXPECT_FALSE(request.contains("leverage")) << "a reduction adds nothing";
  approve(request, *client);
  const auto orders = binance.requests("POST", "/fapi/v1/order");
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(param_of(orders[0], "side"), "SELL");
  EXPECT_EQ(param_of(orders[0], "positionSide"), "LONG");
  EXPECT_EQ(param_of(orders[0], "reduceOnly"), "(none)");
}

// After approval the exchange's answers are read for what they say: an
// accepted order whose answer cannot be read is an unknown outcome naming the
// client order id (it used to count as refused, inviting a second order), and
// a cancel by an id the order book does not know removes a conditional order
// only when it is on the approved symbol.
TEST_F(OrderIntentCore, ExchangeAnswersAreReadForWhatTheySay) {
  start_trading();
  fakes::Fault cut;
  cut.kind = fakes::Fault::Kind::replaced_answer;
  cut.msg = "<html>502 Bad Gateway</html>";
  binance.inject("POST", "/api/v3/order", cut);
  auto buy = ask("cut", "place_limit_order", {{"symbol", "BTC/USDT"}, {"side", "buy"}, {"amount", 0.01}, {"price", 50000}});
  const Json held = read_until_request(*buy);
  ASSERT_FALSE(held.is_null());
  approve(held, *buy);
  EXPECT_EQ(sent("/api/v3/order"), 1);
  std::string client_id;
  for (const auto& l : audit_lines()) {
    if (l["event"] == "order_result") {
      EXPECT_EQ(l["status"], "unknown") << l;
      client_id = l.value("clientOrderId", "");
    }
  }
  ASSERT_FALSE(client_id.empty());
  EXPECT_NE(result_of("cut").find(client_id), std::string::npos) << result_of("cut");

  // ETH's stop-loss is not BTC's to cancel.
  const long long eth_stop = binance.add_algo_order(Json{{"symbol", "ETHUSDT"}});
  auto cancel = ask("algo", "cancel_perp_order",
                    {{"order_id", std::to_string(eth_stop)}, {"symbol", "BTC/USDT:USDT"}, {"contract_type", "usdm"}});
  const Json request = read_until_request(*cancel);
  ASSERT_FALSE(request.is_null());
  EXPECT_EQ(request["orderId"], std::to_string(eth_stop));
  approve(request, *cancel);
  EXPECT_EQ(binance.count("DELETE", "/fapi/v1/algoOrder"), 0);
  EXPECT_NE(result_of("algo").find(R"(\"cancelled\":false)"), std::string::npos) << result_of("algo");
}

}  // namespace
}  // namespace zarno::testing
