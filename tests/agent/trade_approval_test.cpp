// The trade-approval gate: the request a held call shows, the switch, the
// order valuation rules, and the gate itself around a fake trading tool
// (approve, reject, decide twice, the turn ending while it waits, no one to
// answer).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <sstream>
#include <variant>

#include "agent/approval/approval_request.hpp"
#include "agent/approval/order_valuation.hpp"
#include "agent/approval/spending_limits.hpp"
#include "agent/approval/trade_approval_gate.hpp"
#include "agent/run_context.hpp"
#include "agent/tool_executor.hpp"
#include "common/error.hpp"
#include "support/async_run.hpp"
#include "support/child_process.hpp"
#include "tools/catalogue.hpp"

namespace zarno::agent {
namespace {

namespace asio = boost::asio;
using namespace tools::schema;

const char* const kMarketRisk = "Market order \xE2\x80\x94 executed at current market price with possible slippage";
const char* const kCancelAllRisk = "This will cancel ALL open orders for the symbol";
const char* const kCloseRisk = "This will close the entire position at market price";

// ---- request building -------------------------------------------------------

struct FixedParts {
  std::string tool;
  std::string exchange;
  std::optional<std::string> contract_type;
  std::string order_type;  // "by limit_price": market without it, limit with it
  std::string side;
  std::vector<std::string> risks;
};

TEST(ApprovalRequest, FixedPartsOfEveryGatedTool) {
  const std::string by = "by limit_price";
  const std::vector<FixedParts> table{
      {"place_market_order", "binance", "spot", "market", "buy", {kMarketRisk}},
      {"place_limit_order", "binance", "spot", "limit", "buy", {}},
      {"cancel_order", "binance", std::nullopt, by, "sell", {}},
      {"cancel_all_orders", "binance", std::nullopt, by, "sell", {kCancelAllRisk}},
      {"swap_by_mint", "jupiter", std::nullopt, by, "buy", {}},
      {"place_perp_market_order", "binance-futures", "perpetual", "market", "buy", {kMarketRisk}},
      {"place_perp_limit_order", "binance-futures", "perpetual", "limit", "buy", {}},
      {"cancel_perp_order", "binance-futures", "perpetual", by, "sell", {}},
      {"cancel_all_perp_orders", "binance-futures", "perpetual", by, "sell", {kCancelAllRisk}},
      {"close_perp_position", "binance-futures", "perpetual", by, "sell", {kCloseRisk}},
      {"reduce_perp_position", "binance-futures", "perpetual", by, "sell", {}},
      {"add_stop_loss_to_position", "binance", std::nullopt, by, "sell", {}},
      {"add_take_profit_to_position", "binance", std::nullopt, by, "sell", {}},
  };
  std::vector<std::string> names;
  for (const auto& row : table) {
    names.push_back(row.tool);
    SCOPED_TRACE(row.tool);
    const Json bare{{"symbol", "BTC/USDT"}};
    const Json priced{{"symbol", "BTC/USDT"}, {"limit_price", 61000}};
    for (const Json& args : {bare, priced}) {
      const wire::TradeApprovalRequest r = build_approval_request(row.tool, args, "id-1");
      EXPECT_EQ(r.approval_id, "id-1");
      EXPECT_EQ(r.tool_name, row.tool);
      EXPECT_EQ(r.exchange, row.exchange);
      EXPECT_EQ(r.contract_type, row.contract_type);
      EXPECT_EQ(r.side, row.side);
      EXPECT_EQ(r.symbol, "BTC/USDT");
      EXPECT_EQ(r.risks, row.risks);
      const std::string expected_type =
          row.order_type != by ? row.order_type : args.contains("limit_price") ? "limit" : "market";
      EXPECT_EQ(r.order_type, expected_type);
      EXPECT_EQ(r.price, args.contains("limit_price") ? std::optional<double>(61000) : std::nullopt);
    }
  }
  EXPECT_EQ(names, tools::trade_approval_tool_names());
}

TEST(ApprovalRequest, MembersTakenFromTheArguments) {
  struct Case {
    std::string what;
    std::string tool;
    Json args;
    std::function<void(const wire::TradeApprovalRequest&)> check;
  };
  const std::vector<Case> cases{
      {"leverage 20 on a perpetual market order: both risks, in order", "place_perp_market_order",
       Json{{"symbol", "BTC/USDT:USDT"}, {"side", "sell"}, {"amount", 0.5}, {"leverage", 20}},
       [](const auto& r) {
         EXPECT_EQ(r.risks, (std::vector<std::string>{kMarketRisk, "High leverage: 20x"}));
         EXPECT_EQ(r.exchange, "binance-futures");
         EXPECT_EQ(r.contract_type, "perpetual");
         EXPECT_EQ(r.side, "sell");
         EXPECT_EQ(r.amount, 0.5);
         EXPECT_EQ(r.leverage, 20);
       }},
      {"leverage 10 is not high", "place_perp_limit_order", Json{{"symbol", "X"}, {"leverage", 10}},
       [](const auto& r) { EXPECT_EQ(r.risks, std::vector<std::string>{}); }},
      {"fractional leverage in shortest form", "place_perp_limit_order", Json{{"symbol", "X"}, {"leverage", 12.5}},
       [](const auto& r) { EXPECT_EQ(r.risks, std::vector<std::string>{"High leverage: 12.5x"}); }},
      {"swap without amount", "swap_by_mint", Json{{"inputMintOrSymbol", "SOL"}, {"outputMintOrSymbol", "USDC"}},
       [](const auto& r) {
         EXPECT_EQ(r.symbol, "SOL/USDC");
         EXPECT_EQ(r.amount, 0);
         EXPECT_EQ(r.side, "buy");
         EXPECT_EQ(r.order_type, "market");
         EXPECT_EQ(r.contract_type, std::nullopt);
         EXPECT_EQ(r.exchange, "jupiter");
       }},
      {"only one mint: symbol unknown", "swap_by_mint", Json{{"inputMintOrSymbol", "SOL"}},
       [](const auto& r) { EXPECT_EQ(r.symbol, "unknown"); }},
      {"a symbol that is not text: unknown", "cancel_order", Json{{"symbol", 5}},
       [](const auto& r) { EXPECT_EQ(r.symbol, "unknown"); }},
      {"quantity when there is no amount", "reduce_perp_position", Json{{"quantity", 3}},
       [](const auto& r) { EXPECT_EQ(r.amount, 3); }},
      {"amount wins over quantity", "reduce_perp_position", Json{{"amount", 2}, {"quantity", 3}},
       [](const auto& r) { EXPECT_EQ(r.amount, 2); }},
      {"a side other than buy or sell falls back to the name's", "close_perp_position", Json{{"side", "long"}},
       [](const auto& r) { EXPECT_EQ(r.side, "sell"); }},
      {"price wins over limit_price", "place_limit_order", Json{{"price", 100}, {"limit_price", 90}},
       [](const auto& r) { EXPECT_EQ(r.price, 100); }},
      {"limit_price 0 or empty text gives a market order", "cancel_order", Json{{"limit_price", 0}},
       [](const auto& r) { EXPECT_EQ(r.order_type, "market"); }},
      {"limit_price empty text", "cancel_order", Json{{"limit_price", ""}},
       [](const auto& r) {
         EXPECT_EQ(r.order_type, "market");
         EXPECT_EQ(r.price, std::nullopt);
       }},
      {"limit_price as text still makes a limit order", "cancel_order", Json{{"limit_price", "100"}},
       [](const auto& r) {
         EXPECT_EQ(r.order_type, "limit");
         EXPECT_EQ(r.price, std::nullopt);
       }},
      {"estimatedUsd from the arguments", "place_market_order", Json{{"estimatedUsd", 250}},
       [](const auto& r) { EXPECT_EQ(r.estimated_usd, 250); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.check(build_approval_request(c.tool, c.args, "id"));
  }
}

TEST(ApprovalRequest, FilledFactsYieldToTheArgumentsAndRaiseTheLeverageRisk) {
  const OrderFacts filled{600, 20};
  const auto from_facts = build_approval_request("place_perp_market_order", Json{{"symbol", "BTC/USDT:USDT"}}, "a", filled);
  EXPECT_EQ(from_facts.estimated_usd, 600);
  EXPECT_EQ(from_facts.leverage, 20);
  EXPECT_EQ(from_facts.risks, (std::vector<std::string>{kMarketRisk, "High leverage: 20x"}));

  const auto from_args = build_approval_request("place_perp_market_order",
                                                Json{{"estimatedUsd", 5}, {"leverage", 3}}, "a", filled);
  EXPECT_EQ(from_args.estimated_usd, 5);
  EXPECT_EQ(from_args.leverage, 3);
  EXPECT_EQ(from_args.risks, std::vector<std::string>{kMarketRisk});
}

TEST(ApprovalRequest, OnlyExactlyFalseSwitchesTheGateOff) {
  const std::vector<std::pair<std::optional<std::string>, bool>> table{
      {std::nullopt, true}, {"false", false}, {"False", true}, {"FALSE", true},
      {"0", true},          {"", true},       {" false", true}, {"true", true}};
  for (const auto& [value, on] : table) {
    EXPECT_EQ(trade_approval_enabled(value), on) << value.value_or("(absent)");
  }
}

TEST(ApprovalRequest, ShortestDecimalForm) {
  const std::vector<std::pair<double, std::string>> table{
      {20, "20"}, {12.5, "12.5"}, {125, "125"}, {0.1, "0.1"}, {10.25, "10.25"}, {1e22, "1e+22"}};
  for (const auto& [value, text] : table) EXPECT_EQ(shortest_decimal(value), text);
}

TEST(ApprovalRequest, CancellationResultIsTheFailureEnvelope) {
  EXPECT_EQ(trade_cancelled_result("cancel_order"),
            R"({"success":false,"tool":"cancel_order","error":"Trade cancelled by user"})");
}

// ---- order valuation -----------------------------------------------------------

// Market facts from the test: prices by symbol; a symbol without one fails.
class FakeValuation final : public OrderValuation {
 public:
  asio::awaitable<double> spot_last_price(std::string symbol) override {
    asked.push_back("last " + symbol);
    co_return lookup(symbol);
  }
  asio::awaitable<double> mark_price(std::string symbol, std::string contract_type) override {
    asked.push_back("mark " + symbol + " " + contract_type);
    co_return lookup(symbol);
  }
  asio::awaitable<double> current_leverage(std::string symbol, std::string contract_type) override {
    asked.push_back("leverage " + symbol + " " + contract_type);
    auto it = leverage.find(symbol);
    if (it == leverage.end()) throw Error("no leverage for " + symbol);
    co_return it->second;
  }
  double lookup(const std::string& symbol) const {
    auto it = prices.find(symbol);
    if (it == prices.end()) throw Error("no price for " + symbol);
    return it->second;
  }
  std::map<std::string, double> prices{{"BTC/USDT", 60000}, {"BTC/USDT:USDT", 59000}, {"ETH/BTC", 0.05},
                                       {"BTC/USD:BTC", 58000}};
  std::map<std::string, double> leverage{{"BTC/USDT:USDT", 20}, {"BTC/USD:BTC", 5}};
  std::vector<std::string> asked;
};

TEST(OrderValuationRules, WhatIsFilledAndWhatIsLeftOut) {
  struct Case {
    std::string what;
    std::string tool;
    Json args;
    OrderFacts expected;
    std::vector<std::string> asked;
  };
  const std::vector<Case> cases{
      {"spot market order: amount x last", "place_market_order",
       Json{{"symbol", "BTC/USDT"}, {"side", "buy"}, {"amount", 0.01}}, OrderFacts{600, std::nullopt},
       {"last BTC/USDT"}},
      {"spot limit order: amount x limit price, nothing asked", "place_limit_order",
       Json{{"symbol", "BTC/USDT"}, {"amount", 0.5}, {"price", 50000}}, OrderFacts{25000, std::nullopt}, {}},
      {"quote not in dollars: left out", "place_market_order", Json{{"symbol", "ETH/BTC"}, {"amount", 2}},
       OrderFacts{}, {}},
      {"USD-M market order: amount x mark, and the leverage", "place_perp_market_order",
       Json{{"symbol", "BTC/USDT:USDT"}, {"amount", 0.1}, {"contract_type", "usdm"}}, OrderFacts{5900, 20},
       {"mark BTC/USDT:USDT usdm", "leverage BTC/USDT:USDT usdm"}},
      {"COIN-M amounts are contracts: only the leverage", "place_perp_market_order",
       Json{{"symbol", "BTC/USD:BTC"}, {"amount", 3}, {"contract_type", "coinm"}}, OrderFacts{std::nullopt, 5},
       {"leverage BTC/USD:BTC coinm"}},
      {"reducing a USD-M position: dollar size, no leverage", "reduce_perp_position",
       Json{{"symbol", "BTC/USDT:USDT"}, {"amount", 1}, {"contract_type", "usdm"}}, OrderFacts{59000, std::nullopt},
       {"mark BTC/USDT:USDT usdm"}},
      {"arguments that give both: nothing asked", "place_perp_limit_order",
       Json{{"symbol", "BTC/USDT:USDT"}, {"amount", 1}, {"price", 1}, {"contract_type", "usdm"},
            {"estimatedUsd", 7}, {"leverage", 2}},
       OrderFacts{}, {}},
      {"a cancellation has no size", "cancel_order", Json{{"symbol", "BTC/USDT"}, {"order_id", "1"}}, OrderFacts{},
       {}},
      {"failed lookups leave their members out", "place_perp_market_order",
       Json{{"symbol", "DOGE/USDT:USDT"}, {"amount", 1}, {"contract_type", "usdm"}}, OrderFacts{},
       {"mark DOGE/USDT:USDT usdm", "leverage DOGE/USDT:USDT usdm"}},
  };
  asio::io_context io;
  const std::string dir = testing::make_temp_dir();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeValuation valuation;
    Logger logger = Logger::open({dir + "/valuation.log", LogLevel::debug, false});
    const OrderFacts facts = testing::run_task(io, value_order(valuation, c.tool, c.args, logger));
    EXPECT_EQ(facts.estimated_usd, c.expected.estimated_usd);
    EXPECT_EQ(facts.leverage, c.expected.leverage);
    EXPECT_EQ(valuation.asked, c.asked);
  }
  // The last case's two failures are on the log with their reasons.
  const std::string log = testing::read_file(dir + "/valuation.log");
  EXPECT_NE(log.find("Trade approval valuation failed"), std::string::npos);
  EXPECT_NE(log.find("no price for DOGE/USDT:USDT"), std::string::npos);
  EXPECT_NE(log.find("no leverage for DOGE/USDT:USDT"), std::string::npos);
}

// ---- the gate ------------------------------------------------------------------

class RecordingAudit final : public exchange::OrderAudit {
 public:
  bool record(std::string_view event, Json fields) override {
    Json line{{"event", std::string(event)}};
    line.update(fields);
    lines.push_back(std::move(line));
    return true;
  }
  // As the file gives them back: earlier lines first, then the ones recorded
  // here, stamped with the gate's clock time (2023-11-14T22:13:20.000Z).
  std::vector<Json> read_lines() const override {
    std::vector<Json> out = earlier;
    for (Json line : this->lines) {
      line["time"] = "2023-11-14T22:13:20.000Z";
      out.push_back(std::move(line));
    }
    return out;
  }
  std::vector<Json> lines;
  std::vector<Json> earlier;
};

// A trading tool that answers with the arguments it was called with.
struct InnerTool {
  tools::ToolPtr tool;
  std::vector<Json> calls;
};

std::shared_ptr<InnerTool> inner_tool(const std::string& name) {
  auto inner = std::make_shared<InnerTool>();
  inner->tool = tools::make_tool(
      name, "Places an order",
      object({field("symbol", string("Pair")), field("amount", number("Amount")), optional_field("side", string("Side"))}),
      [raw = inner.get()](const Json& args, tools::ToolContext&) -> asio::awaitable<std::string> {
        raw->calls.push_back(args);
        co_return R"({"success":true,"tool":"placed"})";
      });
  return inner;
}

class GateTest : public ::testing::Test {
 protected:
  GateTest() {
    inner = inner_tool("place_market_order");
    cancel = std::make_shared<CancelSignal>();
    ctx.cancel = cancel;
    ctx.stream_event = [this](const wire::StreamEvent& e) { events.push_back(wire::encode(e)); };
  }

  std::shared_ptr<TradeApprovalGate> make_gate(bool enabled = true, SpendingLimits limits = {}, bool paper = false) {
    TradeApprovalGateOptions o;
    o.enabled = enabled;
    o.limits = limits;
    o.paper = paper;
    o.audit = audit;
    o.valuation = valuation;
    o.new_id = [this] { return "approval-" + std::to_string(++ids); };
    o.logger = Logger::open({dir + "/gate.log", LogLevel::debug, false});
    o.clock = std::make_shared<ManualClock>(1'700'000'000'000);
    return TradeApprovalGate::create(std::move(o));
  }

  // Starts the held call; it runs until it waits for a decision (or ends).
  void start(const tools::Tool& held, Json args = Json{{"symbol", "BTC/USDT"}, {"amount", 0.01}}) {
    asio::co_spawn(io, tools::run_tool(held, std::move(args), ctx), [this](std::exception_ptr e, std::string r) {
      failure = e;
      result = std::move(r);
      finished = true;
    });
    io.restart();
    io.poll();
  }
  void settle() {
    io.restart();
    io.poll();
  }

  std::vector<Json> log_records(const std::string& message) {
    std::vector<Json> out;
    std::istringstream lines(testing::read_file(dir + "/gate.log"));
    for (std::string line; std::getline(lines, line);) {
      Json j = Json::parse(line);
      if (j.value("msg", "") == message) out.push_back(j);
    }
    return out;
  }

  std::string dir = testing::make_temp_dir();
  asio::io_context io;
  std::shared_ptr<InnerTool> inner;
  std::shared_ptr<RecordingAudit> audit = std::make_shared<RecordingAudit>();
  std::shared_ptr<FakeValuation> valuation = std::make_shared<FakeValuation>();
  CancelSignalPtr cancel;
  RunContext ctx;
  std::vector<Json> events;
  int ids = 0;
  bool finished = false;
  std::exception_ptr failure;
  std::string result;
};

TEST_F(GateTest, WrapsOnlyToolsThatRequireApprovalAndKeepsTheirOrderAndDeclaration) {
  auto other = inner_tool("get_ticker");
  auto gate = make_gate();
  const tools::ToolSet wrapped = gate->wrap_tools({other->tool, inner->tool});
  ASSERT_EQ(wrapped.size(), 2u);
  EXPECT_EQ(wrapped[0], other->tool);
  EXPECT_NE(wrapped[1], inner->tool);
  EXPECT_EQ(wrapped[1]->name, "place_market_order");
  EXPECT_EQ(wrapped[1]->description, inner->tool->description);
  EXPECT_EQ(wrapped[1]->function_declaration(), inner->tool->function_declaration());
  EXPECT_TRUE(wrapped[1]->requires_approval);
  EXPECT_FALSE(other->tool->requires_approval);

  auto off = make_gate(false);
  const tools::ToolSet unwrapped = off->wrap_tools({other->tool, inner->tool});
  EXPECT_EQ(unwrapped, (tools::ToolSet{other->tool, inner->tool}));
  EXPECT_EQ(log_records("Trade approval disabled via settings \xE2\x80\x94 HITL bypass active").size(), 1u);
}

TEST_F(GateTest, ApprovedCallRunsTheInnerToolOnceWithTheSameArguments) {
  auto gate = make_gate();
  const tools::ToolSet wrapped = gate->wrap_tools({inner->tool});
  start(*wrapped[0]);

  // Held: the request is out, the exchange untouched.
  ASSERT_FALSE(finished);
  EXPECT_TRUE(inner->calls.empty());
  ASSERT_EQ(events.size(), 1u);
  const Json request = events[0]["request"];
  EXPECT_EQ(events[0]["type"], "trade_approval_request");
  EXPECT_EQ(request["approvalId"], "approval-1");
  EXPECT_EQ(request["estimatedUsd"], 600);  // 0.01 x the last price 60000
  EXPECT_EQ(request["risks"], Json::array({kMarketRisk}));
  ASSERT_TRUE(gate->pending("approval-1"));

  EXPECT_TRUE(gate->resolve("approval-1", true));
  EXPECT_FALSE(gate->pending("approval-1"));
  settle();
  ASSERT_TRUE(finished);
  EXPECT_FALSE(failure);
  EXPECT_EQ(result, R"({"success":true,"tool":"placed"})");
  EXPECT_EQ(inner->calls, (std::vector<Json>{Json{{"symbol", "BTC/USDT"}, {"amount", 0.01}}}));

  const auto requested = log_records("Trade approval requested \xE2\x80\x94 pausing tool execution");
  ASSERT_EQ(requested.size(), 1u);
  EXPECT_EQ(requested[0]["approvalId"], "approval-1");
  EXPECT_EQ(requested[0]["toolName"], "place_market_order");
  EXPECT_EQ(requested[0]["symbol"], "BTC/USDT");
  const auto resolved = log_records("Trade approval resolved");
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0]["approved"], true);
  EXPECT_EQ(resolved[0]["toolName"], "place_market_order");
  EXPECT_EQ(log_records("Trade approved by user \xE2\x80\x94 executing").size(), 1u);

  ASSERT_EQ(audit->lines.size(), 2u);
  EXPECT_EQ(audit->lines[0]["event"], "approval_requested");
  EXPECT_EQ(audit->lines[0]["request"], request);
  EXPECT_EQ(audit->lines[1], (Json{{"event", "approval_decided"},
                                   {"approvalId", "approval-1"},
                                   {"tool", "place_market_order"},
                                   {"decision", "approved"}}));
}

TEST_F(GateTest, RejectedCallAnswersTheCancellationWithoutCallingTheInnerTool) {
  auto gate = make_gate();
  const tools::ToolSet wrapped = gate->wrap_tools({inner->tool});
  start(*wrapped[0]);
  EXPECT_TRUE(gate->resolve("approval-1", false));
  settle();
  ASSERT_TRUE(finished);
  EXPECT_EQ(result, R"({"success":false,"tool":"place_market_order","error":"Trade cancelled by user"})");
  EXPECT_TRUE(inner->calls.empty());
  EXPECT_EQ(log_records("Trade rejected by user").size(), 1u);
  ASSERT_EQ(audit->lines.size(), 2u);
  EXPECT_EQ(audit->lines[1]["decision"], "rejected");
}

TEST_F(GateTest, SecondDecisionForTheSameIdChangesNothing) {
  auto gate = make_gate();
  const tools::ToolSet wrapped = gate->wrap_tools({inner->tool});
  start(*wrapped[0]);
  EXPECT_TRUE(gate->resolve("approval-1", true));
  EXPECT_FALSE(gate->resolve("approval-1", false));
  EXPECT_FALSE(gate->resolve("never-issued", true));
  settle();
  ASSERT_TRUE(finished);
  EXPECT_EQ(inner->calls.size(), 1u);
  EXPECT_EQ(result, R"({"success":true,"tool":"placed"})");
  const auto missing = log_records("Trade approval not found (may have expired or already resolved)");
  ASSERT_EQ(missing.size(), 2u);
  EXPECT_EQ(missing[0]["approvalId"], "approval-1");
  EXPECT_EQ(missing[1]["approvalId"], "never-issued");
  EXPECT_EQ(audit->lines.size(), 2u);  // one request, one decision
}

TEST_F(GateTest, TurnEndingWhilePendingWithdrawsTheRequest) {
  auto gate = make_gate();
  const tools::ToolSet wrapped = gate->wrap_tools({inner->tool});
  start(*wrapped[0]);
  ASSERT_FALSE(finished);
  cancel->cancel();
  settle();
  ASSERT_TRUE(finished);
  EXPECT_FALSE(failure);
  EXPECT_EQ(result, R"({"success":false,"tool":"place_market_order","error":"Trade cancelled by user"})");
  EXPECT_FALSE(gate->pending("approval-1"));

  // A decision arriving afterwards finds nothing and runs nothing.
  EXPECT_FALSE(gate->resolve("approval-1", true));
  settle();
  EXPECT_TRUE(inner->calls.empty());
  ASSERT_EQ(audit->lines.size(), 2u);
  EXPECT_EQ(audit->lines[1], (Json{{"event", "approval_decided"},
                                   {"approvalId", "approval-1"},
                                   {"tool", "place_market_order"},
                                   {"decision", "auto_rejected"},
                                   {"reason", "the turn ended before a decision"}}));
}

TEST_F(GateTest, CallWhereNoOneCanAnswerIsRefusedAtOnce) {
  struct Case {
    std::string what;
    bool with_stream;
    bool cancelled;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"no stream for the request", false, false, "no client can answer the request"},
      {"the turn already ended", true, true, "the turn ended before a decision"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    inner->calls.clear();
    audit->lines.clear();
    events.clear();
    finished = false;
    cancel = std::make_shared<CancelSignal>();
    if (c.cancelled) cancel->cancel();
    ctx.cancel = cancel;
    ctx.stream_event = nullptr;
    if (c.with_stream) ctx.stream_event = [this](const wire::StreamEvent& e) { events.push_back(wire::encode(e)); };
    auto gate = make_gate();
    const tools::ToolSet wrapped = gate->wrap_tools({inner->tool});
    start(*wrapped[0]);
    ASSERT_TRUE(finished);
    EXPECT_EQ(result, R"({"success":false,"tool":"place_market_order","error":"Trade cancelled by user"})");
    EXPECT_TRUE(inner->calls.empty());
    EXPECT_TRUE(events.empty());
    ASSERT_EQ(audit->lines.size(), 2u);
    EXPECT_EQ(audit->lines[0]["event"], "approval_requested");
    EXPECT_EQ(audit->lines[1]["decision"], "auto_rejected");
    EXPECT_EQ(audit->lines[1]["reason"], c.reason);
    // Without a stream the request is logged as going nowhere, whole.
    const auto nowhere = log_records("Trade approval event emitted but no active stream to receive it");
    ASSERT_EQ(nowhere.size(), c.with_stream ? 0u : 1u);
    if (!c.with_stream) { EXPECT_EQ(nowhere[0]["event"]["request"], audit->lines[0]["request"]); }
  }
}

TEST_F(GateTest, PendingRequestsAreDecidedIndependently) {
  auto second = inner_tool("cancel_order");
  auto gate = make_gate();
  const tools::ToolSet wrapped = gate->wrap_tools({inner->tool, second->tool});
  start(*wrapped[0]);
  bool second_finished = false;
  std::string second_result;
  asio::co_spawn(io, tools::run_tool(*wrapped[1], Json{{"symbol", "ETH/USDT"}, {"amount", 1}}, ctx),
                 [&](std::exception_ptr, std::string r) {
                   second_result = std::move(r);
                   second_finished = true;
                 });
  settle();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["request"]["approvalId"], "approval-2");
  EXPECT_TRUE(gate->resolve("approval-2", false));
  settle();
  EXPECT_TRUE(second_finished);
  EXPECT_FALSE(finished);
  EXPECT_TRUE(gate->resolve("approval-1", true));
  settle();
  EXPECT_TRUE(finished);
  EXPECT_EQ(inner->calls.size(), 1u);
  EXPECT_TRUE(second->calls.empty());
  EXPECT_EQ(second_result, R"({"success":false,"tool":"cancel_order","error":"Trade cancelled by user"})");
}

// A call of the same model answer that fails ends the batch: the held trade
// beside it is withdrawn instead of waiting for a decision that could still
// place an order, and the batch reports that failure.
TEST_F(GateTest, FailingSiblingCallWithdrawsTheHeldTrade) {
  auto gate = make_gate();
  tools::ToolSet set = gate->wrap_tools({inner->tool});
  set.push_back(tools::make_tool("exploding", "fails after a moment", object({}),
                                 [](const Json&, tools::ToolContext&) -> asio::awaitable<std::string> {
                                   auto executor = co_await asio::this_coro::executor;
                                   asio::steady_timer later(executor, std::chrono::milliseconds(1));
                                   co_await later.async_wait(asio::use_awaitable);
                                   throw Error("exchange exploded");
                                 }));
  std::vector<ToolCallRequest> calls{{"c1", "place_market_order", Json{{"symbol", "BTC/USDT"}, {"amount", 0.01}}},
                                     {"c2", "exploding", Json::object()}};
  std::string failure;
  bool ended = false;
  asio::co_spawn(io, run_tool_calls(calls, set, ctx, nullptr),
                 [&](std::exception_ptr e, std::vector<ToolCallResult>) {
                   failure = e ? failure_text(e) : "";
                   ended = true;
                 });
  io.restart();
  io.run_for(std::chrono::seconds(10));  // a batch still waiting for the decision stops here and fails below
  ASSERT_TRUE(ended) << "the batch waited for the held trade's decision";
  EXPECT_NE(failure.find("exchange exploded"), std::string::npos) << failure;
  ASSERT_EQ(events.size(), 1u) << "the request went out before the failure";
  EXPECT_FALSE(gate->pending("approval-1"));
  EXPECT_FALSE(gate->resolve("approval-1", true));
  settle();
  EXPECT_TRUE(inner->calls.empty());
  ASSERT_EQ(audit->lines.size(), 2u);
  EXPECT_EQ(audit->lines[1]["decision"], "auto_rejected");
}

// ---- spending limits --------------------------------------------------------------

TEST(SpendingLimits, RefusalTextsAndBoundaries) {
  struct Case {
    SpendingLimits limits;
    double notional;
    double used;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> table{
      {{500.0, std::nullopt}, 600, 0, "Order of $600 exceeds the limit of $500 per order"},
      {{500.0, std::nullopt}, 500, 0, std::nullopt},  // at the limit passes
      {{500.0, std::nullopt}, 500.004, 0, std::nullopt},  // within a cent of it too
      {{std::nullopt, 1000.0}, 300, 750.5, "Order of $300 exceeds the daily limit of $1000 ($750.50 used today)"},
      {{std::nullopt, 1000.0}, 249.5, 750.5, std::nullopt},  // 1000.00 exactly
      // Both broken: the per-order text wins.
      {{100.0, 150.0}, 120.25, 100, "Order of $120.25 exceeds the limit of $100 per order"},
      {{200.0, 150.0}, 120.25, 100, "Order of $120.25 exceeds the daily limit of $150 ($100 used today)"},
      {{}, 1e9, 1e9, std::nullopt},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.notional);
    EXPECT_EQ(spending_refusal(c.limits, c.notional, c.used), c.refusal);
  }
  EXPECT_EQ(dollars(0.126), "0.13");
  EXPECT_EQ(dollars(1234.5), "1234.50");
}

TEST(SpendingLimits, SettingsTextsAndTheirRefusals) {
  EXPECT_EQ(spending_limits_from(std::nullopt, std::nullopt), SpendingLimits{});
  EXPECT_FALSE(spending_limits_from(std::string("  "), std::string("")).any());
  EXPECT_EQ(spending_limits_from(std::string("250"), std::string(" 1000.5 ")), (SpendingLimits{250.0, 1000.5}));
  for (const std::string bad : {"abc", "0", "-5", "12usd", "nan"}) {
    SCOPED_TRACE(bad);
    try {
      spending_limits_from(std::nullopt, bad);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "ZARNO_MAX_DAILY_USD must be a number above 0, not '" + bad + "'");
    }
  }
}

TEST(SpendingLimits, WhatCountsAndItsNotional) {
  struct Case {
    std::string tool;
    Json args;
    bool counts;
    std::variant<double, std::string> notional;  // dollars, or the refusal
  };
  const std::string no_price = "cannot check the spending limit: no price for ";
  const std::vector<Case> table{
      {"place_market_order", {{"symbol", "BTC/USDT"}, {"side", "buy"}, {"amount", 0.01}}, true, 600.0},
      // The call's own estimate is ignored: the market price decides.
      {"place_market_order", {{"symbol", "BTC/USDT"}, {"side", "buy"}, {"amount", 0.01}, {"estimatedUsd", 1}}, true, 600.0},
      {"place_limit_order", {{"symbol", "BTC/USDT"}, {"side", "buy"}, {"amount", 0.5}, {"price", 50000}}, true, 25000.0},
      {"place_market_order", {{"symbol", "BTC/USDT"}, {"side", "sell"}, {"amount", 1}}, false, 0.0},
      {"place_perp_market_order", {{"symbol", "BTC/USDT:USDT"}, {"side", "sell"}, {"amount", 0.1}, {"contract_type", "usdm"}},
       true, 5900.0},  // a short opens exposure too: 0.1 x the mark 59000
      {"place_perp_limit_order",
       {{"symbol", "BTC/USDT:USDT"}, {"side", "buy"}, {"amount", 0.1}, {"price", 58000}, {"contract_type", "usdm"}}, true,
       5800.0},
      {"place_perp_market_order",
       {{"symbol", "BTC/USDT:USDT"}, {"side", "buy"}, {"amount", 1}, {"contract_type", "usdm"}, {"reduce_only", true}}, false,
       0.0},
      {"place_perp_market_order", {{"symbol", "BTC/USD:BTC"}, {"side", "buy"}, {"amount", 3}, {"contract_type", "coinm"}},
       true, no_price + "BTC/USD:BTC"},
      {"place_market_order", {{"symbol", "ETH/BTC"}, {"side", "buy"}, {"amount", 1}}, true, no_price + "ETH/BTC"},
      {"place_market_order", {{"symbol", "DOGE/USDT"}, {"side", "buy"}, {"amount", 1}}, true, no_price + "DOGE/USDT"},
      {"swap_by_mint", {{"inputMintOrSymbol", "USDC"}, {"outputMintOrSymbol", "SOL"}, {"amount", 5}}, true,
       no_price + "USDC/SOL"},
      {"close_perp_position", {{"symbol", "BTC/USDT:USDT"}, {"contract_type", "usdm"}}, false, 0.0},
      {"cancel_all_orders", {{"symbol", "BTC/USDT"}}, false, 0.0},
  };
  FakeValuation valuation;
  for (const auto& c : table) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    EXPECT_EQ(counts_toward_spending(c.tool, c.args), c.counts);
    if (!c.counts) continue;
    std::variant<double, std::string> got;
    try {
      asio::io_context io;
      got = testing::run_task(io, order_notional(valuation, c.tool, c.args));
    } catch (const Error& e) {
      got = e.message();
      if (c.args.value("symbol", "") == "DOGE/USDT") {
        ASSERT_EQ(e.causes().size(), 1u);  // the failed lookup
      }
    }
    EXPECT_EQ(got, c.notional);
  }
}

TEST_F(GateTest, OrderAboveALimitNeverReachesTheUserAndIsAudited) {
  auto gate = make_gate(true, SpendingLimits{500.0, std::nullopt});
  const tools::ToolSet wrapped = gate->wrap_tools({inner->tool});
  start(*wrapped[0], Json{{"symbol", "BTC/USDT"}, {"side", "buy"}, {"amount", 0.01}});
  ASSERT_TRUE(finished);
  EXPECT_EQ(result,
            R"({"success":false,"tool":"place_market_order","error":"Order of $600 exceeds the limit of $500 per order"})");
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(inner->calls.empty());
  EXPECT_EQ(audit->lines, (std::vector<Json>{{{"event", "spending_refused"},
                                              {"tool", "place_market_order"},
                                              {"symbol", "BTC/USDT"},
                                              {"reason", "Order of $600 exceeds the limit of $500 per order"},
                                              {"notionalUsd", 600}}}));
  EXPECT_EQ(log_records("Order refused by the spending limit").size(), 1u);

  // A sell is not spending: it is held as before.
  finished = false;
  start(*wrapped[0], Json{{"symbol", "BTC/USDT"}, {"side", "sell"}, {"amount", 1}});
  EXPECT_FALSE(finished);
  EXPECT_EQ(events.size(), 1u);
}

TEST_F(GateTest, DailyLimitCountsTodaysApprovedOrdersAndChecksAgainAtApproval) {
  // Yesterday's use is over; today's earlier order left 700 of 1500.
  audit->earlier = {
      {{"time", "2023-11-13T23:59:59.999Z"}, {"event", "spending_counted"}, {"notionalUsd", 5000}},
      {{"time", "2023-11-14T00:00:00.000Z"}, {"event", "spending_counted"}, {"notionalUsd", 800}},
      {{"time", "2023-11-14T01:00:00.000Z"}, {"event", "spending_refused"}, {"notionalUsd", 9000}},
  };
  auto gate = make_gate(true, SpendingLimits{std::nullopt, 1500.0});
  const tools::ToolSet wrapped = gate->wrap_tools({inner->tool});
  const Json buy{{"symbol", "BTC/USDT"}, {"side", "buy"}, {"amount", 0.01}};  // $600

  // Two requests of $600 each pass the check while neither is approved.
  start(*wrapped[0], buy);
  bool second_finished = false;
  std::string second_result;
  asio::co_spawn(io, tools::run_tool(*wrapped[0], buy, ctx), [&](std::exception_ptr, std::string r) {
    second_result = std::move(r);
    second_finished = true;
  });
  settle();
  ASSERT_EQ(events.size(), 2u);

  // The first approved counts; the second no longer fits once approved.
  EXPECT_TRUE(gate->resolve("approval-1", true));
  settle();
  EXPECT_EQ(result, R"({"success":true,"tool":"placed"})");
  EXPECT_TRUE(gate->resolve("approval-2", true));
  settle();
  ASSERT_TRUE(second_finished);
  EXPECT_EQ(second_result, R"x({"success":false,"tool":"place_market_order","error":"Order of $600 exceeds the daily )x"
                           R"x(limit of $1500 ($1400 used today)"})x");
  EXPECT_EQ(inner->calls.size(), 1u);
  std::vector<std::string> outline;
  for (const auto& l : audit->lines) outline.push_back(l["event"].get<std::string>() + " " + l.value("approvalId", ""));
  EXPECT_EQ(outline, (std::vector<std::string>{"approval_requested approval-1", "approval_requested approval-2",
                                               "approval_decided approval-1", "spending_counted approval-1",
                                               "approval_decided approval-2", "spending_refused "}));
  EXPECT_EQ(audit->lines[3]["notionalUsd"], 600);

  // The third order is refused before anyone is asked.
  events.clear();
  finished = false;
  start(*wrapped[0], buy);
  ASSERT_TRUE(finished);
  EXPECT_TRUE(events.empty());
  EXPECT_NE(result.find("($1400 used today)"), std::string::npos) << result;
}

TEST_F(GateTest, LimitsHoldWithApprovalsOffAndWithoutAPrice) {
  auto gate = make_gate(false, SpendingLimits{1000.0, std::nullopt});
  const tools::ToolSet wrapped = gate->wrap_tools({inner->tool});
  ASSERT_NE(wrapped[0], inner->tool);

  start(*wrapped[0], Json{{"symbol", "BTC/USDT"}, {"side", "buy"}, {"amount", 0.01}});
  ASSERT_TRUE(finished);
  EXPECT_EQ(result, R"({"success":true,"tool":"placed"})");
  EXPECT_TRUE(events.empty());

  finished = false;
  start(*wrapped[0], Json{{"symbol", "DOGE/USDT"}, {"side", "buy"}, {"amount", 10}});
  ASSERT_TRUE(finished);
  EXPECT_EQ(result, R"({"success":false,"tool":"place_market_order","error":"cannot check the spending limit: )"
                    R"(no price for DOGE/USDT"})");
  EXPECT_EQ(inner->calls.size(), 1u);
  ASSERT_EQ(audit->lines.size(), 2u);
  EXPECT_EQ(audit->lines[0], (Json{{"event", "spending_counted"},
                                   {"tool", "place_market_order"},
                                   {"symbol", "BTC/USDT"},
                                   {"notionalUsd", 600}}));
  EXPECT_EQ(audit->lines[1]["event"], "spending_refused");
  EXPECT_FALSE(audit->lines[1].contains("notionalUsd"));
}

TEST_F(GateTest, PaperTradingNamesTheSimulatedExchangeInTheRequest) {
  auto perp = inner_tool("place_perp_market_order");
  auto swap = inner_tool("swap_by_mint");
  auto gate = make_gate(true, {}, true);
  const tools::ToolSet wrapped = gate->wrap_tools({inner->tool, perp->tool, swap->tool});
  for (const auto& tool : wrapped) start(*tool);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["request"]["exchange"], "binance-paper");
  EXPECT_EQ(events[1]["request"]["exchange"], "binance-futures-paper");
  EXPECT_EQ(events[2]["request"]["exchange"], "jupiter");
}

}  // namespace
}  // namespace zarno::agent
