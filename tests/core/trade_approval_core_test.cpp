// Held trades through a running zarno-core on real sockets: the fake model
// API asks the trading sub-agent for a spot market buy, the fake Binance
// records what reaches the exchange, and decisions come over connections of
// their own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "core/core_fixture.hpp"

namespace zarno::testing {
namespace {

using namespace std::chrono_literals;
using fakes::Reply;

const char* const kOrderPath = "/api/v3/order";
const char* const kCancelled = "Trade cancelled by user";

class HeldTrade : public CoreAgent {
 protected:
  void start_trading(std::map<std::string, std::string> extra = {}) {
    env = extra;
    env["BINANCE_API_KEY"] = fakes::FakeBinance::kApiKey;
    env["BINANCE_SECRET"] = fakes::FakeBinance::kSecret;
    start_with_binance(extra);
  }

  // The model's side of one purchase: the main agent delegates, the trading
  // sub-agent places a market buy of 0.01 BTC, reports, the main agent answers.
  void script_purchase(const std::string& tag, const Json& order = {{"symbol", "BTC/USDT"}, {"side", "buy"}, {"amount", 0.01}}) {
    models.enqueue(kMessages, anthropic_tool_call("toolu_task_" + tag, "task",
                                                  {{"description", "Buy 0.01 BTC"}, {"subagent_type", "trading"}}));
    models.enqueue(kMessages, anthropic_tool_call("toolu_order_" + tag, "place_market_order", order));
    models.enqueue(kMessages, fakes::anthropic_text_stream({"Order handled."}, 50, 5));
    models.enqueue(kMessages, fakes::anthropic_text_stream({"Done: " + tag}, 80, 5));
  }

  std::unique_ptr<LineClient> begin_chat(const std::string& message, const std::string& thread) {
    auto client = std::make_unique<LineClient>("127.0.0.1", port);
    Json request{{"jsonrpc", "2.0"},
                 {"id", 7},
                 {"method", "agent.chatStream"},
                 {"params", {{"message", message}, {"history", Json::array()}, {"threadId", thread}}}};
    client->send(request.dump() + "\n");
    return client;
  }

  // Reads stream events into `out` until a trade approval request (returned)
  // or the end of the stream (null).
  Json read_until_request(LineClient& client, StreamResult& out) {
    while (auto line = client.read_line(10000ms)) {
      Json j = Json::parse(*line);
      if (j.contains("result") && j["result"].value("stream", false)) {
        out.events.push_back(j["result"]["event"]);
        if (out.events.back()["type"] == "trade_approval_request") return out.events.back()["request"];
        continue;
      }
      out.end = j;
      break;
    }
    return nullptr;
  }

  void read_to_end(LineClient& client, StreamResult& out) {
    EXPECT_TRUE(read_until_request(client, out).is_null()) << "a second request arrived";
  }

  Json decide(const std::string& id, bool approved) {
    return call("agent.resumeTradeApproval", {{"approval_id", id}, {"approved", approved}});
  }

  int orders() const { return binance.count("POST", kOrderPath); }

  std::string audit_path() const { return home + "/.zarno/logs/orders.jsonl"; }
  std::vector<Json> audit_lines() const {
    std::vector<Json> out;
    std::ifstream in(audit_path());
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  // The audit lines of one approval id, as "event decision".
  std::vector<std::string> audit_of(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& l : audit_lines()) {
      if (l.value("approvalId", "") == id) out.push_back(l["event"].get<std::string>() + " " + l.value("decision", ""));
    }
    return out;
  }

  // The sub-agent's request that followed its order call: it carries the
  // call's result.
  std::string request_after_order(const std::string& tag) const {
    for (const auto& req : models.requests_to(kMessages)) {
      if (req.body.find("toolu_order_" + tag) != std::string::npos && req.body.find("tool_result") != std::string::npos)
        return req.body;
    }
    return "";
  }

  std::map<std::string, std::string> env;
};

// Types and tool names of a stream, in order ("tool_start task", ...).
std::vector<std::string> outline(const StreamResult& r) {
  std::vector<std::string> out;
  for (const auto& e : r.events) {
    const std::string type = e["type"];
    if (type == "tool_start" || type == "tool_end") out.push_back(type + " " + e["toolName"].get<std::string>());
    if (type == "trade_approval_request") out.push_back(type);
  }
  return out;
}

TEST_F(HeldTrade, ApprovedOnceRejectedNeverAndBothAuditedAcrossARestart) {
  start_trading();
  title_reply();
  script_purchase("a");
  auto client = begin_chat("Buy 0.01 BTC", "trade");
  StreamResult first;
  const Json request = read_until_request(*client, first);
  ASSERT_FALSE(request.is_null()) << first.end;
  EXPECT_EQ(request["toolName"], "place_market_order");
  EXPECT_EQ(request["symbol"], "BTC/USDT");
  EXPECT_EQ(request["side"], "buy");
  EXPECT_EQ(request["amount"], 0.01);
  EXPECT_EQ(request["contractType"], "spot");
  EXPECT_EQ(request["estimatedUsd"], 600);  // 0.01 x the last price at the exchange
  EXPECT_EQ(orders(), 0) << "an order reached the exchange before the decision";

  const std::string id = request["approvalId"];
  EXPECT_EQ(decide(id, true)["result"], (Json{{"success", true}, {"approval_id", id}, {"approved", true}}));
  read_to_end(*client, first);
  EXPECT_EQ(first.end["result"]["done"], true) << first.end;
  EXPECT_EQ(outline(first), (std::vector<std::string>{"tool_start task", "tool_start place_market_order",
                                                      "trade_approval_request", "tool_end place_market_order",
                                                      "tool_end task"}));
  // The same id again answers success and sends nothing more.
  EXPECT_EQ(decide(id, true)["result"]["success"], true);
  EXPECT_EQ(call("agent.status")["result"]["connected"], true);
  EXPECT_EQ(orders(), 1);
  const auto sent = binance.requests("POST", kOrderPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].params.at("side"), "BUY");

  // A second purchase, rejected: the model reads the cancellation, the exchange nothing.
  script_purchase("b");
  auto second_client = begin_chat("Buy again", "trade");
  StreamResult second;
  const Json again = read_until_request(*second_client, second);
  ASSERT_FALSE(again.is_null()) << second.end;
  const std::string rejected_id = again["approvalId"];
  EXPECT_NE(rejected_id, id);
  decide(rejected_id, false);
  read_to_end(*second_client, second);
  EXPECT_EQ(second.end["result"]["done"], true) << second.end;
  EXPECT_NE(request_after_order("b").find(kCancelled), std::string::npos) << "the model never read the cancellation";
  EXPECT_EQ(orders(), 1);

  // Both decisions are on the audit log after a restart, which empties only the agent log.
  stop();
  start(env);
  EXPECT_EQ(audit_of(id), (std::vector<std::string>{"approval_requested ", "approval_decided approved"}));
  EXPECT_EQ(audit_of(rejected_id), (std::vector<std::string>{"approval_requested ", "approval_decided rejected"}));
  bool order_sent = false;
  for (const auto& l : audit_lines()) order_sent |= l["event"] == "order_sent" && l["symbol"] == "BTC/USDT";
  EXPECT_TRUE(order_sent);
  struct stat st {};
  ASSERT_EQ(::stat(audit_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(HeldTrade, DisconnectWhilePendingWithdrawsTheRequestAndALateApprovalSendsNothing) {
  start_trading();
  title_reply();
  script_purchase("gone");
  std::string id;
  {
    auto client = begin_chat("Buy 0.01 BTC", "gone");
    StreamResult r;
    const Json request = read_until_request(*client, r);
    ASSERT_FALSE(request.is_null()) << r.end;
    id = request["approvalId"];
    client->close();
  }
  // The core notices the closed connection and withdraws the request.
  std::vector<std::string> decided;
  for (int i = 0; i < 250; ++i) {
    decided = audit_of(id);
    if (decided.size() == 2) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(decided, (std::vector<std::string>{"approval_requested ", "approval_decided auto_rejected"}));
  EXPECT_EQ(decide(id, true)["result"]["success"], true);
  EXPECT_EQ(call("agent.status")["result"]["connected"], true) << "the core stopped serving";
  EXPECT_EQ(orders(), 0);
}

TEST_F(HeldTrade, SwitchedOffTheOrderRunsAtOnceWithoutARequest) {
  start_trading({{"TRADE_APPROVAL_ENABLED", "false"}});
  title_reply();
  script_purchase("free");
  StreamResult r = chat("Buy 0.01 BTC", "free");
  EXPECT_EQ(r.end["result"]["done"], true) << r.end;
  EXPECT_TRUE(r.of_type("trade_approval_request").empty());
  EXPECT_EQ(orders(), 1);
}

TEST_F(HeldTrade, BatchFormTurnIsRefusedTheTradeAndEnds) {
  start_trading();
  title_reply();
  script_purchase("batch");
  LineClient client("127.0.0.1", port);
  Json batch = Json::array({Json{{"jsonrpc", "2.0"},
                                 {"id", 1},
                                 {"method", "agent.chatStream"},
                                 {"params", {{"message", "Buy 0.01 BTC"}}}}});
  client.send(batch.dump() + "\n");
  auto line = client.read_line(10000ms);
  ASSERT_TRUE(line) << "the batch never answered";
  const Json answer = Json::parse(*line);
  ASSERT_TRUE(answer.is_array()) << answer;
  EXPECT_EQ(answer[0]["result"]["final_response"], "Done: batch") << answer;
  EXPECT_NE(request_after_order("batch").find(kCancelled), std::string::npos);
  EXPECT_EQ(orders(), 0);
  bool auto_rejected = false;
  for (const auto& l : audit_lines()) {
    auto_rejected |= l["event"] == "approval_decided" && l["decision"] == "auto_rejected" &&
                     l["reason"] == "no client can answer the request";
  }
  EXPECT_TRUE(auto_rejected);
}

// Spending limits through the running core: $1000 per order, $1500 a day,
// BTC at $60000. Refused orders reach neither the exchange nor the dialog,
// and the model reads the refusal as the tool's result.
TEST_F(HeldTrade, SpendingLimitsRefuseBeforeTheDialogAndTheExchange) {
  binance.set_spot_ticker("ETHBTC", 0.05, 1e6);
  start_trading({{"ZARNO_MAX_ORDER_USD", "1000"}, {"ZARNO_MAX_DAILY_USD", "1500"}});
  title_reply();
  struct Step {
    std::string tag;
    Json order;
    std::string refusal;  // empty: shown and approved
  };
  const std::vector<Step> steps{
      // 0.02 BTC = $1200 on its own is above the per-order limit.
      {"big", {{"symbol", "BTC/USDT"}, {"side", "buy"}, {"amount", 0.02}},
       "Order of $1200 exceeds the limit of $1000 per order"},
      // Priced in bitcoin, not in dollars: nothing to check the limit with.
      {"ethbtc", {{"symbol", "ETH/BTC"}, {"side", "buy"}, {"amount", 1}},
       "cannot check the spending limit: no price for ETH/BTC"},
      {"one", {{"symbol", "BTC/USDT"}, {"side", "buy"}, {"amount", 0.01}}, ""},  // $600
      {"two", {{"symbol", "BTC/USDT"}, {"side", "buy"}, {"amount", 0.01}}, ""},  // $1200 used
      {"three", {{"symbol", "BTC/USDT"}, {"side", "buy"}, {"amount", 0.01}},
       "Order of $600 exceeds the daily limit of $1500 ($1200 used today)"},
  };
  int approved = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.tag);
    script_purchase(step.tag, step.order);
    auto client = begin_chat("Buy", "limits");
    StreamResult r;
    const Json request = read_until_request(*client, r);
    if (step.refusal.empty()) {
      ASSERT_FALSE(request.is_null()) << r.end;
      decide(request["approvalId"], true);
      read_to_end(*client, r);
      ++approved;
    } else {
      EXPECT_TRUE(request.is_null()) << "the refused order reached the dialog";
      const std::string seen = request_after_order(step.tag);
      EXPECT_NE(seen.find(step.refusal), std::string::npos) << seen;
    }
    EXPECT_EQ(r.end["result"]["done"], true) << r.end;
    EXPECT_EQ(orders(), approved);
  }
  std::vector<std::string> refusals;
  std::vector<double> counted;
  for (const auto& l : audit_lines()) {
    if (l["event"] == "spending_refused") refusals.push_back(l["reason"]);
    if (l["event"] == "spending_counted") counted.push_back(l["notionalUsd"]);
  }
  EXPECT_EQ(refusals, (std::vector<std::string>{steps[0].refusal, steps[1].refusal, steps[4].refusal}));
  EXPECT_EQ(counted, (std::vector<double>{600, 600}));

  // The day's use survives a restart: it is read back from the audit log.
  stop();
  start(env);
  wait_for_markets();
  title_reply();
  script_purchase("after", steps[4].order);
  StreamResult after = chat("Buy", "limits-2");
  EXPECT_TRUE(after.of_type("trade_approval_request").empty());
  EXPECT_NE(request_after_order("after").find("($1200 used today)"), std::string::npos) << request_after_order("after");
  EXPECT_EQ(orders(), 2);
}

TEST_F(HeldTrade, SpendingLimitHoldsWithApprovalsSwitchedOff) {
  start_trading({{"TRADE_APPROVAL_ENABLED", "false"}, {"ZARNO_MAX_ORDER_USD", "500"}});
  title_reply();
  script_purchase("free");
  StreamResult r = chat("Buy 0.01 BTC", "free");
  EXPECT_EQ(r.end["result"]["done"], true) << r.end;
  EXPECT_TRUE(r.of_type("trade_approval_request").empty());
  EXPECT_NE(request_after_order("free").find("Order of $600 exceeds the limit of $500 per order"), std::string::npos);
  EXPECT_EQ(orders(), 0);
}

// Paper trading as a new user has it: no Binance keys at all. Market data
// comes from the fake's public endpoints, the purchase fills in the
// simulated account and no signed request reaches the exchange.
TEST_F(HeldTrade, PaperTradingWithoutKeysFillsTheSimulatedAccount) {
  binance.set_spot_ticker("BTCUSDT", 60000, 1e9, 1.5, 20000);
  env = {{"BINANCE_PAPER", "true"}, {"BINANCE_PAPER_BALANCES", R"({"USDT":10000})"}};
  start(env);
  wait_for_markets();
  title_reply();
  script_purchase("paper", {{"symbol", "BTC/USDT"}, {"side", "buy"}, {"amount", 0.001}});
  auto client = begin_chat("buy 0.001 BTC at market", "paper");
  StreamResult r;
  const Json request = read_until_request(*client, r);
  ASSERT_FALSE(request.is_null()) << r.end;
  EXPECT_EQ(request["exchange"], "binance-paper");
  EXPECT_EQ(request["estimatedUsd"], 60);
  decide(request["approvalId"], true);
  read_to_end(*client, r);
  EXPECT_EQ(r.end["result"]["done"], true) << r.end;
  // The tool result travels as JSON text inside the model request.
  EXPECT_NE(request_after_order("paper").find(R"(\"success\":true)"), std::string::npos) << request_after_order("paper");

  // 0.001 BTC at 60000 costs 60 USDT; the 0.1% fee leaves 0.000999 BTC.
  auto holdings = [&] {
    std::map<std::string, double> out;
    const Json spot = call("portfolio.getSpot", Json::array())["result"];
    for (const auto& a : spot["assets"]) out[a["symbol"]] = a["amount"];
    return out;
  };
  std::map<std::string, double> after = holdings();
  ASSERT_EQ(after.size(), 2u) << call("portfolio.getSpot", Json::array());
  // The front end learns from the spot portfolio that the account is simulated.
  EXPECT_EQ(call("portfolio.getSpot", Json::array())["result"]["paperTrading"], Json::array({"binance"}));
  EXPECT_NEAR(after["USDT"], 9940, 1e-9);
  EXPECT_NEAR(after["BTC"], 0.000999, 1e-12);

  for (const auto& req : binance.requests()) {
    EXPECT_FALSE(req.params.count("signature")) << req.method << " " << req.path << " was signed";
    EXPECT_TRUE(req.api_key.empty()) << req.method << " " << req.path << " carried a key";
  }
  EXPECT_EQ(orders(), 0);
  bool paper_line = false;
  for (const auto& l : audit_lines()) {
    if (l["event"] == "order_sent") paper_line = l.value("paper", false) && l["exchange"] == "binance-paper";
  }
  EXPECT_TRUE(paper_line) << "the audit log does not mark the paper order";

  // The simulated account is kept in the session database across a restart.
  stop();
  start(env);
  wait_for_markets();
  after = holdings();
  EXPECT_NEAR(after["USDT"], 9940, 1e-9);
  EXPECT_NEAR(after["BTC"], 0.000999, 1e-12);
}

}  // namespace
}  // namespace zarno::testing
