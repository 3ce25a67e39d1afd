// The trade-approval gate: the request a held call's intent shows, the
// switch, the valuation of intents, and the gate itself around a fake held
// tool (approve, reject, decide twice, the turn ending while it waits, no one
// to answer, limits, an unavailable order log).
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

// The three escapes are the UTF-8 bytes of an em dash. A hex escape takes in every hex digit that
// follows it, so the space after the last one matters: an e placed right behind it would become
// part of the escape. The tests compare these texts byte for byte with the risks in a request.
const char* const kMarketRisk = "Market order \xE2\x80\x94 executed at current market price with possible slippage";
const char* const kCancelAllRisk = "This will cancel ALL open orders for the symbol";
const char* const kCloseRisk = "This will close the entire position at market price";

// ---- request building -------------------------------------------------------

using tools::AmountUnit;
using tools::IntentKind;
using tools::OrderIntent;
using tools::Side;
using tools::Venue;

// Sets the three identifying fields and leaves the rest at their defaults. Tests lean on that: an
// intent made here has no side until one is assigned, and the request test uses the absent side to
// decide that no side may be shown.
OrderIntent intent_of(Venue venue, IntentKind kind, std::string symbol) {
  OrderIntent i;
  i.venue = venue;
  i.kind = kind;
  i.symbol = std::move(symbol);
  return i;
}

// What the dialog shows comes from the intent alone: the real side of a
// close, no side for cancels and settings, the order a cancel cancels, the
// real venue of a protective order, an external call's arguments whole.
TEST(ApprovalRequest, MadeFromTheIntentAlone) {
  // One row of the table. The expected object may leave members out, since the loop below looks up
  // just the keys named here, so a row can stay silent about risks or amounts that are not its
  // point.
  struct Case {
    std::string what;
    OrderIntent intent;
    Json expected;  // the members that matter
  };
  // Takes the intent by value, changes that copy and returns it, so a row can be built inside the
  // initializer of a const table without a named variable for each intent.
  auto with = [](OrderIntent i, auto&& change) {
    change(i);
    return i;
  };
  const std::vector<Case> cases{
      {"spot market buy", with(intent_of(Venue::spot, IntentKind::market, "BTC/USDT"), [](OrderIntent& i) {
         // Amount and quote amount are both set, and the request is expected to show the base
         // amount 0.01 rather than the 600.
         i.side = Side::buy;
         i.amount = 0.01;
         i.unit = AmountUnit::base;
         i.quote_amount = 600;
       }),
       Json{{"exchange", "binance"}, {"side", "buy"}, {"amount", 0.01}, {"orderType", "market"},
            {"contractType", "spot"}, {"risks", Json::array({kMarketRisk})}}},
      {"close of a short is a buy", with(intent_of(Venue::usdm, IntentKind::close, "BTC/USDT:USDT"), [](OrderIntent& i) {
         // Getting out of a short means buying back, so the side is buy while the position side
         // stays short. The dialog has to show both, or the user would read the order as a new
         // long.
         i.side = Side::buy;
         i.amount = 0.2;
         i.unit = AmountUnit::contracts;
         i.position_side = "short";
       }),
       Json{{"exchange", "binance-futures"}, {"side", "buy"}, {"orderType", "close"}, {"contractType", "perpetual"},
            {"positionSide", "short"}, {"risks", Json::array({kCloseRisk})}}},
      {"a cancel shows the order, no side", with(intent_of(Venue::coinm, IntentKind::cancel, "BTC/USD:BTC"),
                                                 [](OrderIntent& i) { i.order_id = "8812"; }),
       Json{{"exchange", "binance-futures"}, {"orderId", "8812"}, {"orderType", "cancel"}, {"contractType", "perpetual"},
            {"amount", 0}, {"risks", Json::array()}}},
      {"cancel all", intent_of(Venue::spot, IntentKind::cancel_all, "BTC/USDT"),
       Json{{"orderType", "cancel_all"}, {"risks", Json::array({kCancelAllRisk})}}},
      {"a USD-M stop-loss with a limit", with(intent_of(Venue::usdm, IntentKind::stop_loss, "BTC/USDT:USDT"),
                                              [](OrderIntent& i) {
                                                // Having a limit price next to the trigger is what
                                                // turns the shown order type into stop_limit. Both
                                                // prices must reach the request, 55000 as the
                                                // trigger and 54900 as the limit.
                                                i.side = Side::sell;
                                                i.trigger_price = 55000;
                                                i.price = 54900;
                                              }),
       Json{{"exchange", "binance-futures"}, {"side", "sell"}, {"orderType", "stop_limit"}, {"triggerPrice", 55000},
            {"price", 54900}}},
      {"leverage above 10 is a risk", with(intent_of(Venue::usdm, IntentKind::market, "BTC/USDT:USDT"),
                                           [](OrderIntent& i) {
                                             // Leverage 20 is above 10, so a second risk follows
                                             // the market-order one. Risks are compared as an
                                             // array, which makes their order part of what is
                                             // checked.
                                             i.side = Side::sell;
                                             i.leverage = 20;
                                           }),
       Json{{"leverage", 20}, {"risks", Json::array({kMarketRisk, "High leverage: 20x"})}}},
      {"a leverage change is held and says what it changes",
       with(intent_of(Venue::usdm, IntentKind::set_leverage, "BTC/USDT:USDT"),
            [](OrderIntent& i) { i.new_leverage = 125; }),
       Json{{"orderType", "set_leverage"}, {"leverage", 125},
            {"risks", Json::array({"High leverage: 125x", "Sets the leverage of BTC/USDT:USDT to 125x: an open "
                                                          "position and its orders take it at once"})}}},
      {"a swap names both tokens", with(intent_of(Venue::jupiter, IntentKind::swap, "SOL/USDC"), [](OrderIntent& i) {
         // The pair is already in the symbol. The intent has no side, so this row also checks that
         // a swap without one shows none.
         i.input_token = "SOL";
         i.output_token = "USDC";
         i.amount = 2;
         i.unit = AmountUnit::base;
       }),
       Json{{"exchange", "jupiter"}, {"symbol", "SOL/USDC"}, {"orderType", "swap"}, {"amount", 2}}},
      {"an external call shows its server, tool and arguments",
       with(intent_of(Venue::external, IntentKind::external_call, ""),
            [](OrderIntent& i) {
              // The intent's symbol is empty: the request puts the server where the exchange goes
              // and the tool's name where the symbol goes. The arguments arrive as one JSON string
              // with ticker before qty, so the keys must keep the order they were inserted in;
              // sorted keys would give a different text.
              i.server = "broker";
              i.external_tool = "buy_stock";
              i.arguments = Json{{"ticker", "ACME"}, {"qty", 10}};
            }),
       Json{{"exchange", "broker"}, {"symbol", "buy_stock"}, {"arguments", R"({"ticker":"ACME","qty":10})"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Json request = wire::encode(build_approval_request(c.intent, "tool_x", "id-1", std::nullopt));
    // A key absent from the request reads as null here, so it shows up as a mismatch labelled with
    // its name instead of an exception that would end the whole table.
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(request.value(key, Json()), value) << key;
    // The member has to be absent, not null or empty. This covers the cancels, the leverage
    // change, the swap and the external call, whose intents leave the side unset.
    if (!c.intent.side) {
      EXPECT_FALSE(request.contains("side"));
    }
    EXPECT_EQ(request["toolName"], "tool_x");
  }
  // The dollar value is what the gate worked out, never a member of the call.
  const auto valued = build_approval_request(cases[0].intent, "place_market_order", "id", 600.0);
  // The value is passed in as the fourth argument, and the rows above pass nullopt for it. The
  // builder does no pricing of its own; the gate does that before it calls.
  EXPECT_EQ(valued.estimated_usd, 600.0);
}

TEST(ApprovalRequest, OnlyExactlyFalseSwitchesTheGateOff) {
  // The comparison is exact in case and spacing, and an absent setting counts as on. A mistyped
  // value such as False or a leading space therefore leaves approvals in force, so a typing error
  // cannot let orders through unasked.
  const std::vector<std::pair<std::optional<std::string>, bool>> table{
      {std::nullopt, true}, {"false", false}, {"False", true}, {"FALSE", true},
      {"0", true},          {"", true},       {" false", true}, {"true", true}};
  for (const auto& [value, on] : table) {
    EXPECT_EQ(trade_approval_enabled(value), on) << value.value_or("(absent)");
  }
}

TEST(ApprovalRequest, ShortestDecimalForm) {
  // The text has the fewest digits that read back as the same double: 20 has no trailing .0, 0.1
  // does not spell out its binary error, and 1e22 takes the exponent form because that is shorter
  // than 23 digits. Refusal and risk texts would look odd with fixed decimals.
  const std::vector<std::pair<double, std::string>> table{
      {20, "20"}, {12.5, "12.5"}, {125, "125"}, {0.1, "0.1"}, {10.25, "10.25"}, {1e22, "1e+22"}};
  for (const auto& [value, text] : table) EXPECT_EQ(shortest_decimal(value), text);
}

TEST(ApprovalRequest, CancellationResultIsTheFailureEnvelope) {
  // The member order is part of the text. The gate tests below expect this same envelope with
  // their own tool name, both for a user's no and for a turn that ended first.
  EXPECT_EQ(trade_cancelled_result("cancel_order"),
            R"({"success":false,"tool":"cancel_order","error":"Trade cancelled by user"})");
}

// ---- order valuation -----------------------------------------------------------

// Market facts from the test: prices by symbol; a symbol without one fails.
class FakeValuation final : public OrderValuation {
 public:
  // The question is noted before the lookup, so a price that cannot be found still leaves its
  // entry in asked. Nothing is awaited, which lets a gate test reach the held state in a single
  // poll.
  asio::awaitable<double> spot_last_price(std::string symbol) override {
    asked.push_back("last " + symbol);
    co_return lookup(symbol);
  }
  asio::awaitable<double> mark_price(std::string symbol, std::string contract_type) override {
    asked.push_back("mark " + symbol + " " + contract_type);
    co_return lookup(symbol);
  }
  // Contract sizes share the price map under a key with the prefix size, so one map serves the
  // four questions without a contract's size being mistaken for a price of the same symbol.
  asio::awaitable<double> contract_size_usd(std::string symbol) override {
    asked.push_back("size " + symbol);
    co_return lookup("size " + symbol);
  }
  asio::awaitable<double> token_usd_price(std::string token) override {
    asked.push_back("token " + token);
    co_return lookup(token);
  }
  // Throws instead of returning zero, because a zero price would make an order look free and slip
  // under any limit. The message is checked word for word in the valuation table and again in the
  // refusal for an order that cannot be priced.
  double lookup(const std::string& symbol) const {
    auto it = prices.find(symbol);
    if (it == prices.end()) throw Error("no price for " + symbol);
    return it->second;
  }
  // Spot and perpetual prices of the same coin differ, 60000 and 59000, so a valuation that asks
  // the wrong source gives a visibly wrong number. ETH/BTC does have an entry: its row must fail
  // because of the quote currency, not for want of a price.
  std::map<std::string, double> prices{{"BTC/USDT", 60000},   {"BTC/USDT:USDT", 59000}, {"ETH/BTC", 0.05},
                                       {"size BTC/USD:BTC", 100}, {"SOL", 150},          {"HUGE/USDT", 1e30}};
  std::vector<std::string> asked;
};

// Adds side, amount and the unit that goes with the venue: base coins on spot and jupiter,
// contracts on the others. The unit matters to the value, since 3 COIN-M contracts of 100 dollars
// each are 300 dollars whatever the coin costs.
OrderIntent order(Venue venue, IntentKind kind, std::string symbol, Side side, double amount) {
  OrderIntent i = intent_of(venue, kind, std::move(symbol));
  i.side = side;
  i.amount = amount;
  i.unit = venue == Venue::spot || venue == Venue::jupiter ? AmountUnit::base : AmountUnit::contracts;
  return i;
}

TEST(OrderValuationRules, EveryKindOfIntent) {
  // The variant keeps success and failure apart: a number never equals a message, so a row that
  // expects a failure cannot pass on a value. The asked list also fixes which market facts are
  // fetched, and that none are fetched when the intent already settles the value.
  struct Case {
    std::string what;
    OrderIntent intent;
    std::variant<double, std::string> value;  // dollars, or the failure
    std::vector<std::string> asked;
  };
  auto priced = [](OrderIntent i, double price) {
    i.price = price;
    return i;
  };
  // Amount times the last price would be 0.01 x 60000 = 600. The quote amount of 612.5 differs on
  // purpose, so the row shows which of the two is used.
  OrderIntent quote_buy = order(Venue::spot, IntentKind::market, "BTC/USDT", Side::buy, 0.01);
  quote_buy.quote_amount = 612.5;  // fixed when the request was made
  OrderIntent swap = order(Venue::jupiter, IntentKind::swap, "SOL/USDC", Side::buy, 2);
  swap.input_token = "SOL";
  // A stop without a limit price is valued at its trigger, 0.5 x 50000 = 25000, although the mark
  // is 59000. The order fills near the trigger, so today's price says little about it.
  OrderIntent stop = order(Venue::usdm, IntentKind::stop_loss, "BTC/USDT:USDT", Side::sell, 0.5);
  stop.trigger_price = 50000;
  // A buy limit is a ceiling, so 0.1 x 58000 = 5800 needs no market price. A USD-M sell limit is a
  // floor and may fill higher, so the mark is asked and the larger price wins: limit 1000 against
  // mark 59000 gives 59000, limit 70000 gives 70000. Otherwise a very low sell limit would hide
  // the size of a short from the spending check.
  const std::vector<Case> cases{
      {"a quote-amount buy is its quote amount, nothing asked", quote_buy, 612.5, {}},
      {"spot limit: amount x limit", priced(order(Venue::spot, IntentKind::limit, "BTC/USDT", Side::buy, 0.5), 50000),
       25000.0, {}},
      {"spot market sell: amount x last", order(Venue::spot, IntentKind::market, "BTC/USDT", Side::sell, 1), 60000.0,
       {"last BTC/USDT"}},
      {"USD-M market: amount x mark", order(Venue::usdm, IntentKind::market, "BTC/USDT:USDT", Side::sell, 0.1), 5900.0,
       {"mark BTC/USDT:USDT usdm"}},
      {"USD-M limit buy: the limit bounds the fill",
       priced(order(Venue::usdm, IntentKind::limit, "BTC/USDT:USDT", Side::buy, 0.1), 58000), 5800.0, {}},
      {"USD-M limit sell below the market fills at the mark",
       priced(order(Venue::usdm, IntentKind::limit, "BTC/USDT:USDT", Side::sell, 1), 1000), 59000.0,
       {"mark BTC/USDT:USDT usdm"}},
      {"USD-M limit sell above the market: the limit",
       priced(order(Venue::usdm, IntentKind::limit, "BTC/USDT:USDT", Side::sell, 1), 70000), 70000.0,
       {"mark BTC/USDT:USDT usdm"}},
      {"a stop is worth its trigger", stop, 25000.0, {}},
      {"COIN-M: contracts x contract size", order(Venue::coinm, IntentKind::market, "BTC/USD:BTC", Side::buy, 3), 300.0,
       {"size BTC/USD:BTC"}},
      {"a swap: amount x the input token's price", swap, 300.0, {"token SOL"}},
      {"a pair not quoted in dollars has no value",
       order(Venue::spot, IntentKind::market, "ETH/BTC", Side::buy, 1), "no price for ETH/BTC", {}},
      {"a failed lookup", order(Venue::spot, IntentKind::market, "DOGE/USDT", Side::sell, 1), "no price for DOGE/USDT",
       {"last DOGE/USDT"}},
      {"a cancel has no value", intent_of(Venue::spot, IntentKind::cancel, "BTC/USDT"), "no price for BTC/USDT", {}},
      {"beyond any real order", order(Venue::spot, IntentKind::market, "HUGE/USDT", Side::sell, 1e3),
       "Order value of $1e+33 is beyond any real order; nothing was sent", {"last HUGE/USDT"}},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Made anew for each row, so asked starts empty and holds this row's questions alone.
    FakeValuation valuation;
    std::variant<double, std::string> got;
    try {
      // Runs the coroutine to its end on the shared context. A thrown Error lands in the string
      // half of the variant; an exception of another type is not turned into a value and fails the
      // test.
      got = testing::run_task(io, intent_value_usd(valuation, c.intent));
    } catch (const Error& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.value);
    EXPECT_EQ(valuation.asked, c.asked);
  }
}

// ---- the gate ------------------------------------------------------------------

class RecordingAudit final : public exchange::OrderAudit {
 public:
  bool record(std::string_view event, Json fields) override {
    // A failed write leaves no line behind and reports false, as a full disk would. Tests flip the
    // flag midway to make the log go away between a request and its approval.
    if (unwritable) return false;
    Json line{{"event", std::string(event)}};
    line.update(fields);
    lines.push_back(std::move(line));
    return true;
  }
  bool available() const override { return !unwritable; }
  bool unwritable = false;
  // As the file gives them back: earlier lines first, then the ones recorded
  // here, stamped with the gate's clock time (2023-11-14T22:13:20.000Z).
  std::vector<Json> read_lines() const override {
    // The lines recorded during the test are returned too, so an order counted earlier in the test
    // is part of the day's use for the next one. The time goes onto a copy: the stored lines stay
    // without it, and tests can compare them as whole objects.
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

// A held tool whose intent is a market order of the arguments' symbol,
// amount and side (a USD-M perpetual for a symbol with ":", a swap for venue
// "jupiter"; a buy or a perpetual adds exposure); "refuse" makes the intent
// fail. It records the arguments and the intent it is asked to carry out.
struct InnerTool {
  tools::ToolPtr tool;
  std::vector<Json> calls;
  std::vector<Json> executed;
};

// Keeps the two halves of a held tool apart: the intent half works out what would happen and
// records nothing, the execute half records the call. A test can thus tell an order that was
// merely described from one that was carried out.
std::shared_ptr<InnerTool> inner_tool(const std::string& name) {
  auto inner = std::make_shared<InnerTool>();
  tools::HeldAction action;
  action.intent = [](const Json& args, tools::ToolContext&) -> asio::awaitable<OrderIntent> {
    // Thrown before an intent exists, so the gate has nothing to show or to value and must answer
    // with this text.
    if (args.contains("refuse")) throw Error(args["refuse"].get<std::string>());
    if (args.value("venue", "") == "external") {
      OrderIntent call = intent_of(Venue::external, IntentKind::external_call, "");
      call.server = "binance-bridge";  // a server's own name, whatever it looks like
      call.external_tool = "bridge";
      call.arguments = args;
      co_return call;
    }
    const std::string symbol = args.value("symbol", "");
    const bool perp = symbol.find(':') != std::string::npos;
    // A colon in the symbol decides first, ahead of the venue argument. BTC/USDT:USDT gives usdm,
    // SOL/USDC with venue jupiter gives a swap, and BTC/USDT gives spot.
    const Venue venue = perp ? Venue::usdm : args.value("venue", "") == "jupiter" ? Venue::jupiter : Venue::spot;
    OrderIntent i = order(venue, venue == Venue::jupiter ? IntentKind::swap : IntentKind::market, symbol,
                          args.value("side", "buy") == "sell" ? Side::sell : Side::buy, args.value("amount", 0.0));
    // The part before the slash is the token handed over: SOL/USDC gives SOL, which the valuation
    // looks up by that name. A symbol without a slash is taken whole.
    if (venue == Venue::jupiter) i.input_token = symbol.substr(0, symbol.find('/'));
    // This flag separates orders that use up a spending limit from those that do not. A perpetual
    // sell can open a short, so it counts; a spot sell gives up coins already owned, so it does
    // not. The side can be read without a check because order() has set it.
    i.adds_exposure = perp || *i.side == Side::buy;
    co_return i;
  };
  // The closure holds a plain pointer because inner owns the tool and the tool owns this closure;
  // a shared pointer would close a cycle and neither would be freed. The coroutine reads the
  // pointer through the closure, so the tool must stay alive while a call runs.
  action.execute = [raw = inner.get()](const OrderIntent& intent, const Json& args,
                                       tools::ToolContext&) -> asio::awaitable<std::string> {
    raw->calls.push_back(args);
    // Stored as JSON so that it can be compared directly with the intent the gate wrote to the
    // audit.
    raw->executed.push_back(tools::to_json(intent));
    co_return R"({"success":true,"tool":"placed"})";
  };
  inner->tool = tools::make_held_tool(
      name, "Places an order",
      object({field("symbol", string("Pair")), field("amount", number("Amount")), optional_field("side", string("Side")),
              optional_field("venue", string("Venue")), optional_field("refuse", string("Refusal"))}),
      std::move(action));
  return inner;
}

// Holds one audit, one valuation, one id counter and one result slot for the whole test, shared by
// the gates it makes. The usual course is make_gate, wrap_tools, start up to the held state, then
// resolve or cancel, then settle before looking at the result.
class GateTest : public ::testing::Test {
 protected:
  GateTest() {
    inner = inner_tool("place_market_order");
    cancel = std::make_shared<CancelSignal>();
    ctx.cancel = cancel;
    // Events are encoded as they arrive, so tests see the JSON a client would get. An empty events
    // list means the user was never asked.
    ctx.stream_event = [this](const wire::StreamEvent& e) { events.push_back(wire::encode(e)); };
  }

  std::shared_ptr<TradeApprovalGate> make_gate(bool enabled = true, SpendingLimits limits = {}, bool paper = false) {
    TradeApprovalGateOptions o;
    o.enabled = enabled;
    o.limits = limits;
    o.paper = paper;
    o.audit = audit;
    o.valuation = valuation;
    // The counter belongs to the fixture, so numbering runs on across gates: the first request of
    // a test is approval-1 and a second gate does not start over.
    o.new_id = [this] { return "approval-" + std::to_string(++ids); };
    o.logger = Logger::open({dir + "/gate.log", LogLevel::debug, false});
    // This is the same moment that read_lines stamps on recorded lines. The two must be changed
    // together, or orders counted during a test would fall on another day and drop out of the
    // daily use.
    o.clock = std::make_shared<ManualClock>(1'700'000'000'000);
    return TradeApprovalGate::create(std::move(o));
  }

  // Starts the held call; it runs until it waits for a decision (or ends).
  void start(const tools::Tool& held, Json args = Json{{"symbol", "BTC/USDT"}, {"amount", 0.01}}) {
    // An exception is kept in failure instead of leaving poll, so tests can tell a refusal, which
    // is an ordinary result text, from a call that threw. The fixture has one slot: a test that
    // starts a second call after a finished one has to set finished back to false first.
    asio::co_spawn(io, tools::run_tool(held, std::move(args), ctx), [this](std::exception_ptr e, std::string r) {
      failure = e;
      result = std::move(r);
      finished = true;
    });
    // Once the context has run out of work it counts as stopped, and a later poll would return
    // without running anything; restart lifts that. poll runs what is ready and does not block, so
    // start returns while the call is still waiting for a decision.
    io.restart();
    io.poll();
  }
  // Belongs after each resolve or cancel and before the checks of the outcome, so that the waiting
  // call gets its turn to run on.
  void settle() {
    io.restart();
    io.poll();
  }

  std::vector<Json> log_records(const std::string& message) {
    std::vector<Json> out;
    std::istringstream lines(testing::read_file(dir + "/gate.log"));
    for (std::string line; std::getline(lines, line);) {
      // Each line of the log must be a complete JSON object, since a line that does not parse
      // throws and fails the test. The message has to match in full, em dash included.
      Json j = Json::parse(line);
      if (j.value("msg", "") == message) out.push_back(j);
    }
    return out;
  }

  // A new fixture is built for each test, so each has its own directory and its count of log
  // records starts at zero.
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

TEST_F(GateTest, WrapsOnlyHeldToolsAndKeepsTheirOrderAndDeclaration) {
  auto other = std::make_shared<InnerTool>();
  other->tool = tools::make_tool("get_ticker", "Reads a ticker", object({}),
                                 [](const Json&, tools::ToolContext&) -> asio::awaitable<std::string> { co_return "{}"; });
  auto gate = make_gate();
  const tools::ToolSet wrapped = gate->wrap_tools({other->tool, inner->tool});
  ASSERT_EQ(wrapped.size(), 2u);
  // Compares pointers: a tool that is not held comes back as the very same object, while a held
  // one is replaced by a wrapper in the same position.
  EXPECT_EQ(wrapped[0], other->tool);
  EXPECT_NE(wrapped[1], inner->tool);
  EXPECT_EQ(wrapped[1]->name, "place_market_order");
  EXPECT_EQ(wrapped[1]->description, inner->tool->description);
  // The model must not notice the wrapping. A changed name, description or declaration would alter
  // what it is offered and how it calls the tool.
  EXPECT_EQ(wrapped[1]->function_declaration(), inner->tool->function_declaration());
  EXPECT_TRUE(wrapped[1]->held);
  EXPECT_FALSE(other->tool->held);

  // Off, a held tool still passes the checks every order passes (its value
  // within bounds), without a request.
  auto off = make_gate(false);
  const tools::ToolSet unwrapped = off->wrap_tools({other->tool, inner->tool});
  EXPECT_EQ(unwrapped[0], other->tool);
  EXPECT_EQ(unwrapped[1]->function_declaration(), inner->tool->function_declaration());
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
  // The request is gone as soon as it is decided, before the waiting call has run on. That is why
  // a second decision in between finds nothing.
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

  // With no limits set an approved order leaves two lines, the request and the decision; the
  // spending_counted line appears in the tests that set a limit.
  ASSERT_EQ(audit->lines.size(), 2u);
  EXPECT_EQ(audit->lines[0]["event"], "approval_requested");
  // The log holds the same request the client received, so it can later be shown what the user
  // agreed to.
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
  // The first decision has been taken but the call has not yet been polled, which is the moment
  // when a late rejection could still overturn it. It must be refused, just like an id that was
  // never issued, and neither attempt may add an audit line.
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
  // The call is suspended on the decision at this point, and ending the turn has to wake it. The
  // model then gets the ordinary cancellation text instead of an exception, while the audit
  // records auto_rejected with a reason, so the log tells it apart from a user's no.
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
    // The rows share the fixture, so what the previous one left behind is emptied first. The
    // signal is replaced as well, so that the state of one row's turn does not carry over into the
    // next.
    inner->calls.clear();
    audit->lines.clear();
    events.clear();
    finished = false;
    cancel = std::make_shared<CancelSignal>();
    // Cancelled before the call starts, so the gate has to look at the signal's present state;
    // waiting for a change would hang here.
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
    // Both lines are written although nobody saw the request, so the log still tells which order
    // was attempted and why it went no further.
    ASSERT_EQ(audit->lines.size(), 2u);
    EXPECT_EQ(audit->lines[0]["event"], "approval_requested");
    EXPECT_EQ(audit->lines[1]["decision"], "auto_rejected");
    EXPECT_EQ(audit->lines[1]["reason"], c.reason);
    // Without a stream the request is logged as going nowhere, whole.
    const auto nowhere = log_records("Trade approval event emitted but no active stream to receive it");
    // Relies on make_gate starting gate.log afresh: the first row leaves one such record in the
    // same file and the second row expects none.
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
  // Uses its own result variables because start writes to the fixture's single slot, which the
  // first call still needs. ETH/USDT has no price in the fake valuation, yet the request goes out:
  // without a limit, an order that cannot be priced is still held and shown.
  asio::co_spawn(io, tools::run_tool(*wrapped[1], Json{{"symbol", "ETH/USDT"}, {"amount", 1}}, ctx),
                 [&](std::exception_ptr, std::string r) {
                   second_result = std::move(r);
                   second_finished = true;
                 });
  settle();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["request"]["approvalId"], "approval-2");
  // Decided in the opposite order of asking, so a gate that kept its requests in a queue, or kept
  // just the latest one, would wake the wrong call.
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
                                   // The short delay lets the held call send its request before
                                   // this one fails. Failing at once could end the batch before
                                   // there was anything to withdraw.
                                   asio::steady_timer later(executor, std::chrono::milliseconds(1));
                                   co_await later.async_wait(asio::use_awaitable);
                                   throw Error("exchange exploded");
                                 }));
  std::vector<ToolCallRequest> calls{{"c1", "place_market_order", Json{{"symbol", "BTC/USDT"}, {"amount", 0.01}}},
                                     {"c2", "exploding", Json::object()}};
  // Hides the fixture's failure on purpose: this batch reports through its own callback and yields
  // text, not an exception pointer.
  std::string failure;
  bool ended = false;
  asio::co_spawn(io, run_tool_calls(calls, set, ctx, nullptr),
                 [&](std::exception_ptr e, std::vector<ToolCallResult>) {
                   failure = e ? failure_text(e) : "";
                   ended = true;
                 });
  io.restart();
  // The timer needs real time to pass, so polling once would not do. The bound turns a batch that
  // never ends into a failed check instead of a hung test run.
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
  // Limits are written per order first, then per day. An absent refusal means the order may go
  // ahead.
  struct Case {
    SpendingLimits limits;
    double notional;
    double used;
    std::optional<std::string> refusal;
  };
  // The daily check adds the order to what was used: 750.5 + 249.5 = 1000 just fits, while 750.5 +
  // 300 = 1050.5 does not. Reaching a limit is allowed, and 500.004 passes as well, so that
  // rounding in amount times price does not refuse an order that reads as exactly the limit.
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
  // Amounts with cents get two rounded decimals, while the refusal texts above show whole amounts
  // without any, such as $600.
  EXPECT_EQ(dollars(0.126), "0.13");
  EXPECT_EQ(dollars(1234.5), "1234.50");
}

TEST(SpendingLimits, SettingsTextsAndTheirRefusals) {
  EXPECT_EQ(spending_limits_from(std::nullopt, std::nullopt), SpendingLimits{});
  // Blank text counts as no limit, the same as an absent setting, so a setting left empty does not
  // stop the program.
  EXPECT_FALSE(spending_limits_from(std::string("  "), std::string("")).any());
  EXPECT_EQ(spending_limits_from(std::string("250"), std::string(" 1000.5 ")), (SpendingLimits{250.0, 1000.5}));
  // The number must be the whole text, so 12usd is refused instead of being read as 12. Zero,
  // negatives and nan are refused because they would block each order or, with nan, make each
  // comparison false and so switch the limit off unnoticed.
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

TEST_F(GateTest, OrderAboveALimitNeverReachesTheUserAndIsAudited) {
  auto gate = make_gate(true, SpendingLimits{500.0, std::nullopt});
  const tools::ToolSet wrapped = gate->wrap_tools({inner->tool});
  start(*wrapped[0], Json{{"symbol", "BTC/USDT"}, {"side", "buy"}, {"amount", 0.01}});
  ASSERT_TRUE(finished);
  EXPECT_EQ(result,
            R"({"success":false,"tool":"place_market_order","error":"Order of $600 exceeds the limit of $500 per order"})");
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(inner->calls.empty());
  ASSERT_EQ(audit->lines.size(), 1u);
  // The intent has many members, so one is checked and the whole is taken out; the rest can then
  // be compared exactly, which also shows that no approvalId is present, as no request was made.
  Json refused = audit->lines[0];
  EXPECT_EQ(refused["intent"]["kind"], "market");
  refused.erase("intent");
  EXPECT_EQ(refused, (Json{{"event", "spending_refused"},
                           {"tool", "place_market_order"},
                           {"symbol", "BTC/USDT"},
                           {"reason", "Order of $600 exceeds the limit of $500 per order"},
                           {"notionalUsd", 600}}));
  EXPECT_EQ(log_records("Order refused by the spending limit").size(), 1u);

  // A sell is not spending: it is held as before.
  finished = false;
  // Worth 1 x 60000 = 60000 dollars, far above the limit of 500, so it can pass here only because
  // a spot sell adds no exposure.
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
  // The text contains a closing parenthesis followed by a quote, which would end a plain raw
  // string early, hence the delimiter x.
  EXPECT_EQ(second_result, R"x({"success":false,"tool":"place_market_order","error":"Order of $600 exceeds the daily )x"
                           R"x(limit of $1500 ($1400 used today)"})x");
  EXPECT_EQ(inner->calls.size(), 1u);
  std::vector<std::string> outline;
  // A line without an approvalId, here the refusal, ends in a bare space, and the expected list
  // below has to carry that space too.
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
  // Even with approvals off the tool is wrapped, because the limits are enforced in the wrapper.
  ASSERT_NE(wrapped[0], inner->tool);

  start(*wrapped[0], Json{{"symbol", "BTC/USDT"}, {"side", "buy"}, {"amount", 0.01}});
  ASSERT_TRUE(finished);
  EXPECT_EQ(result, R"({"success":true,"tool":"placed"})");
  EXPECT_TRUE(events.empty());

  finished = false;
  // With a limit set, an order that cannot be priced is refused, since it cannot be shown to fit.
  // This is the opposite of the case without limits, where such an order is still shown to the
  // user.
  start(*wrapped[0], Json{{"symbol", "DOGE/USDT"}, {"side", "buy"}, {"amount", 10}});
  ASSERT_TRUE(finished);
  EXPECT_EQ(result, R"({"success":false,"tool":"place_market_order","error":"cannot check the spending limit: )"
                    R"(no price for DOGE/USDT"})");
  EXPECT_EQ(inner->calls.size(), 1u);
  ASSERT_EQ(audit->lines.size(), 2u);
  Json counted = audit->lines[0];
  counted.erase("intent");
  // There is no approvalId because no request was made; the order is counted all the same, or
  // switching approvals off would empty the daily limit of meaning.
  EXPECT_EQ(counted, (Json{{"event", "spending_counted"},
                           {"tool", "place_market_order"},
                           {"symbol", "BTC/USDT"},
                           {"notionalUsd", 600}}));
  EXPECT_EQ(audit->lines[1]["event"], "spending_refused");
  EXPECT_FALSE(audit->lines[1].contains("notionalUsd"));
}

TEST_F(GateTest, PaperTradingNamesTheSimulatedExchangeInTheRequest) {
  auto gate = make_gate(true, {}, true);
  const tools::ToolSet wrapped = gate->wrap_tools({inner->tool});
  // The four calls are all left waiting, so finished needs no reset and each start adds one event.
  start(*wrapped[0]);
  start(*wrapped[0], Json{{"symbol", "BTC/USDT:USDT"}, {"amount", 0.1}});
  start(*wrapped[0], Json{{"symbol", "SOL/USDC"}, {"amount", 2}, {"venue", "jupiter"}});
  // The server's name begins like the exchange's, yet it must come back unchanged: the paper
  // suffix depends on the venue, not on how a name looks. The swap shows no suffix either.
  start(*wrapped[0], Json{{"symbol", ""}, {"amount", 0}, {"venue", "external"}});
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0]["request"]["exchange"], "binance-paper");
  EXPECT_EQ(events[1]["request"]["exchange"], "binance-futures-paper");
  EXPECT_EQ(events[2]["request"]["exchange"], "jupiter");
  EXPECT_EQ(events[3]["request"]["exchange"], "binance-bridge");
}

// The approved intent is what runs: the tool is asked to carry out exactly
// the intent the request was made from, and a call whose intent cannot be
// made never reaches the user.
TEST_F(GateTest, ApprovedIntentIsWhatRunsAndARefusedIntentIsNeverShown) {
  auto gate = make_gate();
  const tools::ToolSet wrapped = gate->wrap_tools({inner->tool});
  start(*wrapped[0], Json{{"symbol", "BTC/USDT:USDT"}, {"side", "sell"}, {"amount", 0.1}});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(gate->resolve("approval-1", true));
  settle();
  ASSERT_EQ(inner->executed.size(), 1u);
  // Compares what was carried out with what was logged when the user was asked. If the gate built
  // the intent a second time after approval, the two could differ and the user would have agreed
  // to something else.
  EXPECT_EQ(inner->executed[0], audit->lines[0]["intent"]);
  EXPECT_EQ(inner->executed[0]["venue"], "usdm");
  EXPECT_EQ(events[0]["request"]["side"], "sell");

  events.clear();
  finished = false;
  start(*wrapped[0], Json{{"symbol", "BTC/USDT"}, {"amount", 1}, {"refuse", "BTC/USDT:USDT is a perpetual market"}});
  ASSERT_TRUE(finished);
  // The tool's own refusal text becomes the error in the usual envelope, so the model can read why
  // and correct its call.
  EXPECT_EQ(result, R"({"success":false,"tool":"place_market_order","error":"BTC/USDT:USDT is a perpetual market"})");
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(inner->executed.size(), 1u);
}

// An order valued beyond any real one is refused whatever the limits, before
// anything is counted, shown or sent.
TEST_F(GateTest, ValueBeyondAnyRealOrderIsRefusedWithoutLimits) {
  // 1e18 x 1e3 = 1e21 dollars. The order is a sell, which no spending limit would count, so the
  // refusal can come only from the bound on the value itself, with approvals on and off alike.
  valuation->prices["HUGE/USDT"] = 1e18;
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    auto gate = make_gate(enabled);
    const tools::ToolSet wrapped = gate->wrap_tools({inner->tool});
    finished = false;
    start(*wrapped[0], Json{{"symbol", "HUGE/USDT"}, {"side", "sell"}, {"amount", 1e3}});
    ASSERT_TRUE(finished);
    EXPECT_NE(result.find("is beyond any real order; nothing was sent"), std::string::npos) << result;
  }
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(inner->calls.empty());
  for (const auto& line : audit->lines) EXPECT_NE(line["event"], "spending_counted");
}

// With the order log unavailable the day's use cannot be known: with a limit
// set, an order that counts is refused; one that does not count, or any
// order without limits, is held as before.
TEST_F(GateTest, UnavailableOrderLogRefusesWhatALimitMustCount) {
  audit->unwritable = true;
  auto limited = make_gate(true, SpendingLimits{std::nullopt, 1000.0});
  tools::ToolSet wrapped = limited->wrap_tools({inner->tool});
  // Worth 0.001 x 60000 = 60 dollars, well under 1000, so the amount is not the reason for the
  // refusal. The day's use is read from the log, and an unknown use may not be treated as zero.
  start(*wrapped[0], Json{{"symbol", "BTC/USDT"}, {"side", "buy"}, {"amount", 0.001}});
  ASSERT_TRUE(finished);
  EXPECT_EQ(result, std::string(R"({"success":false,"tool":"place_market_order","error":")") + kOrderLogUnavailable +
                        R"("})");
  EXPECT_TRUE(events.empty());

  finished = false;
  start(*wrapped[0], Json{{"symbol", "BTC/USDT"}, {"side", "sell"}, {"amount", 1}});
  EXPECT_FALSE(finished);
  EXPECT_EQ(events.size(), 1u);

  auto unlimited = make_gate();
  wrapped = unlimited->wrap_tools({inner->tool});
  finished = false;
  start(*wrapped[0], Json{{"symbol", "BTC/USDT"}, {"side", "buy"}, {"amount", 0.001}});
  EXPECT_FALSE(finished);
  // The earlier sell and this buy. Both requests went out although their audit lines could not be
  // written, so a lost log by itself does not stop an order that no limit has to count.
  EXPECT_EQ(events.size(), 2u);
  EXPECT_TRUE(inner->calls.empty());
}

// A count that cannot be written is an order that does not go ahead: the
// log went away between the request and the approval.
TEST_F(GateTest, OrderWhoseCountCannotBeWrittenIsNotSent) {
  // 600 dollars is far below both limits, so the failed write is the one thing that can stop this
  // order. It must stop it: an order sent without being counted would leave room for another
  // beyond the daily limit.
  auto gate = make_gate(true, SpendingLimits{5000.0, 10000.0});
  const tools::ToolSet wrapped = gate->wrap_tools({inner->tool});
  start(*wrapped[0], Json{{"symbol", "BTC/USDT"}, {"side", "buy"}, {"amount", 0.01}});
  ASSERT_EQ(events.size(), 1u);
  // Set after the request went out, so the check made before asking has already passed and the
  // approval step has to find the failure for itself.
  audit->unwritable = true;
  EXPECT_TRUE(gate->resolve("approval-1", true));
  settle();
  ASSERT_TRUE(finished);
  EXPECT_NE(result.find(kOrderLogUnavailable), std::string::npos) << result;
  EXPECT_TRUE(inner->calls.empty());
}

// The per-order limit is checked again at approval with a fresh price: a
// market that moved while the user read can push an order over it.
TEST_F(GateTest, ApprovalChecksThePerOrderLimitAgainWithAFreshPrice) {
  auto gate = make_gate(true, SpendingLimits{700.0, std::nullopt});
  const tools::ToolSet wrapped = gate->wrap_tools({inner->tool});
  start(*wrapped[0], Json{{"symbol", "BTC/USDT:USDT"}, {"side", "buy"}, {"amount", 0.01}});  // $590
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["request"]["estimatedUsd"], 590);
  // The gate shares this object, so the next lookup sees the new price. 0.01 x 59000 = 590 was
  // within 700 when shown, and 0.01 x 75000 = 750 is not; reusing the value in the request would
  // let the order through.
  valuation->prices["BTC/USDT:USDT"] = 75000;  // now $750
  EXPECT_TRUE(gate->resolve("approval-1", true));
  settle();
  ASSERT_TRUE(finished);
  EXPECT_EQ(result, R"({"success":false,"tool":"place_market_order","error":"Order of $750 exceeds the limit of $700 per order"})");
  EXPECT_TRUE(inner->calls.empty());
  // The refusal has to come before the count, or an order that was never sent would use up part of
  // the day's limit.
  for (const auto& line : audit->lines) EXPECT_NE(line["event"], "spending_counted");
}

}  // namespace
}  // namespace zarno::agent
