// The four technical-analysis tools over a scripted exchange directory:
// defaults and arguments passed to the exchange, candle shortfalls, exchange
// failures, the multi-timeframe consensus and the shapes of their answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>

#include "common/error.hpp"
#include "run_async.hpp"
#include "support/candle_series.hpp"
#include "tools/catalogue.hpp"

namespace zarno::tools {
namespace {

using exchange::Candle;

// The arguments of one chart fetch. The defaulted comparison lets a test check the whole list of
// calls, in order, with one expectation.
struct ChartCall {
  std::string symbol, timeframe;
  int limit;
  std::optional<std::string> contract_type;
  bool operator==(const ChartCall&) const = default;
};

// Candles per timeframe, or an error text; every call is recorded.
class ScriptedCharts : public ExchangeDirectory {
 public:
  // Keyed by timeframe alone: the symbol and the limit are recorded but do not change what is
  // returned, so a test can give more or fewer candles than were asked for.
  std::map<std::string, std::vector<Candle>> candles;
  // A timeframe listed here fails even when it has candles as well, because chart looks here
  // first.
  std::map<std::string, std::string> failures;
  std::vector<ChartCall> calls;
  // The number of chart calls now suspended and the highest number seen. Fetches made one after
  // another would leave the maximum at 1.
  int in_flight = 0, most_in_flight = 0;

  std::vector<std::string> list_exchanges() const override { return {"binance"}; }
  std::string active_exchange() const override { return "binance"; }
  boost::asio::awaitable<void> switch_exchange(std::string) override { co_return; }
  boost::asio::awaitable<exchange::Ticker> ticker(std::string) override { co_return exchange::Ticker{}; }
  boost::asio::awaitable<exchange::HealthMap> health() override { co_return exchange::HealthMap{}; }
  boost::asio::awaitable<std::vector<Candle>> chart(std::string symbol, std::string timeframe, int limit,
                                                    std::optional<std::string> contract_type) override {
    // Recorded before the coroutine suspends or throws, so failed fetches count as calls too.
    calls.push_back(ChartCall{symbol, timeframe, limit, contract_type});
    // One turn of the loop in flight, so that fetches made side by side overlap.
    most_in_flight = std::max(most_in_flight, ++in_flight);
    auto executor = co_await boost::asio::this_coro::executor;
    // Posting to the executor puts this coroutine behind the work already queued, which gives
    // another fetch the chance to start before this one goes on.
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    // The count drops before the failure is thrown, otherwise a failed fetch would stay in flight
    // for the rest of the test.
    --in_flight;
    if (auto f = failures.find(timeframe); f != failures.end()) throw Error(f->second);
    // The list is copied out, so one script serves repeated calls. A timeframe without a script
    // gives an empty list, which the tools see as a shortfall and not as an exchange error.
    co_return candles[timeframe];
  }
  // The analysis tools place and list no orders.
  boost::asio::awaitable<exchange::Order> create_order(std::string, std::string, std::string, double,
                                                       std::optional<double>) override {
    // There is no co_await or co_return in these overrides, so they are ordinary functions and the
    // exception leaves the call itself, before there is anything to await.
    throw Error("no orders here");
  }
  boost::asio::awaitable<bool> cancel_order(std::string, std::string) override { throw Error("no orders here"); }
  boost::asio::awaitable<std::vector<std::string>> spot_markets(std::optional<std::string>) override {
    throw Error("no orders here");
  }
  boost::asio::awaitable<std::vector<exchange::Order>> open_orders(std::optional<std::string>) override {
    throw Error("no orders here");
  }
  boost::asio::awaitable<int> cancel_all_orders(std::string) override { throw Error("no orders here"); }
  boost::asio::awaitable<std::vector<exchange::Order>> order_history(std::string, std::optional<int>) override {
    throw Error("no orders here");
  }
};

// A new fixture is built for each test, so the scripted candles, the failures and the recorded
// calls start empty.
class AnalysisTools : public ::testing::Test {
 protected:
  AnalysisTools() {
    ToolServices services;
    // The tools get the same object that the fixture keeps, so a test can script it after the
    // tools were built and read its record after a call.
    services.exchanges = charts;
    tools = get_technical_analysis_tools(services);
  }

  // Runs one tool to its end and parses the text it returns. A tool's failure comes back as JSON
  // with success false and is for the test to check; an unknown name throws, since that is a
  // mistake in the test itself.
  Json call(const std::string& name, const Json& args) {
    auto tool = find_tool(tools, name);
    if (!tool) throw Error("no tool " + name);
    // The context is local, which is enough because run_async hands back the finished result
    // before this function returns.
    ToolContext ctx;
    return Json::parse(testing::run_async(run_tool(*tool, args, ctx)));
  }

  std::shared_ptr<ScriptedCharts> charts = std::make_shared<ScriptedCharts>();
  ToolSet tools;
};

// Lists the member names in the order the object holds them, so that the layout of an answer can
// be compared as well as its values.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

// The first call gives neither timeframe nor limit and must arrive as 1h and 250; a contract type
// left out must arrive as no value. The answers are ignored, as the recorded calls are what
// counts.
TEST_F(AnalysisTools, DefaultsAndArgumentsReachTheExchange) {
  charts->candles["1h"] = zarno::testing::reference_candles(260);
  charts->candles["4h"] = zarno::testing::reference_candles(260);
  call("technical_analysis", {{"symbol", "BTC/USDT"}});
  call("technical_analysis", {{"symbol", "ETH/USDT"}, {"timeframe", "4h"}, {"limit", 80}, {"contractType", "usdm"}});
  call("get_indicator", {{"symbol", "BTC/USD:BTC"}, {"indicator", "rsi"}, {"contractType", "coinm"}});
  call("find_support_resistance", {{"symbol", "BTC/USDT"}, {"limit", 40}});
  const std::vector<ChartCall> expected{
      {"BTC/USDT", "1h", 250, std::nullopt},
      {"ETH/USDT", "4h", 80, "usdm"},
      {"BTC/USD:BTC", "1h", 250, "coinm"},
      {"BTC/USDT", "1h", 40, std::nullopt},
  };
  EXPECT_EQ(charts->calls, expected);
}

TEST_F(AnalysisTools, TooFewCandlesFailWithEachToolsMessage) {
  struct Case {
    std::string tool;
    Json args;
    int candles;
    std::string error;  // empty: success
  };
  // Each tool is tried one candle below its minimum and right at it: 49 and 50, 29 and 30, 39 and
  // 40. The wording differs between the tools, so the full text is compared.
  const std::vector<Case> cases{
      {"technical_analysis", {{"symbol", "X"}}, 49, "Not enough candles for technical analysis. Got 49, need at least 50"},
      {"technical_analysis", {{"symbol", "X"}}, 50, ""},
      {"get_indicator", {{"symbol", "X"}, {"indicator", "sma"}}, 29, "Not enough candles. Got 29, need at least 30"},
      {"get_indicator", {{"symbol", "X"}, {"indicator", "sma"}}, 30, ""},
      {"find_support_resistance", {{"symbol", "X"}}, 39, "Not enough candles to detect levels. Got 39, need at least 40"},
      {"find_support_resistance", {{"symbol", "X"}}, 40, ""},
  };
  for (const auto& c : cases) {
    // Replaces the script of the previous case. No timeframe is passed, so the tools read the
    // default 1h.
    charts->candles["1h"] = zarno::testing::reference_candles(c.candles);
    const Json out = call(c.tool, c.args);
    // An empty error text means that the case expects success, so the two flags must match.
    EXPECT_EQ(out["success"], c.error.empty()) << c.tool << " " << c.candles << ": " << out;
    if (!c.error.empty()) {
      EXPECT_EQ(out["error"], c.error);
    }
  }
}

// The exchange's text contains quotes and braces and must survive the trip through the JSON answer
// unchanged.
TEST_F(AnalysisTools, ExchangeErrorsComeBackAsTheFailureEnvelope) {
  charts->failures["1h"] = "binance {\"code\":-1121,\"msg\":\"Invalid symbol.\"}";
  for (const std::string tool : {"technical_analysis", "get_indicator", "find_support_resistance"}) {
    // The same arguments go to all three tools although the indicator is meant for get_indicator;
    // the failure has to come from the fetch and not from a missing argument.
    const Json out = call(tool, {{"symbol", "NOPE/USDT"}, {"indicator", "rsi"}});
    EXPECT_EQ(out, (Json{{"success", false}, {"tool", tool}, {"error", charts->failures["1h"]}})) << tool;
  }
}

// The subset is requested as vwap, rsi and comes back as rsi, vwap, so the answer keeps its own
// order.
TEST_F(AnalysisTools, SnapshotAnswerHasItsMembersInOrderAndHonoursTheSubset) {
  charts->candles["1h"] = zarno::testing::reference_candles(260);
  const Json out = call("technical_analysis", {{"symbol", "BTC/USDT"}, {"indicators", {"vwap", "rsi"}}});
  // A failed call has no data to look into, so the test stops here and prints the answer.
  ASSERT_EQ(out["success"], true) << out;
  const Json& data = out["data"];
  EXPECT_EQ(keys(data),
            (std::vector<std::string>{"symbol", "timeframe", "candles", "analysis", "supportResistance", "indicators"}));
  EXPECT_EQ(keys(data["indicators"]), (std::vector<std::string>{"rsi", "vwap"}));
  // The reference script's numbers (tests/tools/reference), rounded to 6 places.
  EXPECT_EQ(data["indicators"]["rsi"]["rsi14"], 73.91019);
  EXPECT_EQ(data["indicators"]["vwap"]["value"], 20011.945504);
  // A raw total of 2 gives 2 * 100 / 18 = 11.11, which is too low for a buy. The trend can
  // therefore be bullish while the signal stays neutral.
  EXPECT_EQ(data["analysis"],
            (Json{{"trendDirection", "bullish"}, {"trendStrength", "moderate"}, {"score", 11.11}, {"signal", "neutral"}}));
  EXPECT_LE(data["supportResistance"]["supports"].size(), 5u);
  EXPECT_FALSE(data["supportResistance"]["supports"].empty());
}

// One timeframe has enough candles and the other is one short, so the answer as a whole succeeds
// and carries both an analysis and a failure.
TEST_F(AnalysisTools, MultiTimeframeDropsDuplicatesAndFailsOnlyTheShortItem) {
  charts->candles["1h"] = zarno::testing::reference_candles(260);
  charts->candles["4h"] = zarno::testing::reference_candles(49);
  const Json out = call("technical_analysis_multi_timeframe", {{"symbol", "BTC/USDT"}, {"timeframes", {"1h", "1h", "4h"}}});
  ASSERT_EQ(out["success"], true) << out;
  const Json& data = out["data"];
  EXPECT_EQ(keys(data), (std::vector<std::string>{"symbol", "requestedTimeframes", "analyzedCount", "failedCount",
                                                  "consensus", "timeframes", "failures"}));
  EXPECT_EQ(data["requestedTimeframes"], Json::array({"1h", "4h"}));
  EXPECT_EQ(charts->calls.size(), 2u) << "one fetch per distinct timeframe";
  // Two is reached when the second fetch starts while the first is still suspended in the scripted
  // chart call.
  EXPECT_EQ(charts->most_in_flight, 2) << "the timeframes are fetched side by side";
  EXPECT_EQ(data["analyzedCount"], 1);
  EXPECT_EQ(data["failedCount"], 1);
  // The failed item keeps its timeframe and its own message, which says "for analysis" where the
  // single-timeframe tool says "for technical analysis".
  EXPECT_EQ(data["failures"], Json::array({{{"timeframe", "4h"},
                                            {"success", false},
                                            {"error", "Not enough candles for analysis. Got 49, need at least 50"}}}));
  ASSERT_EQ(data["timeframes"].size(), 1u);
  const Json& item = data["timeframes"][0];
  EXPECT_EQ(keys(item), (std::vector<std::string>{"timeframe", "success", "candles", "analysis", "supportResistance",
                                                  "indicators"}));
  EXPECT_EQ(item["analysis"]["signal"], "neutral");
  // The timeframe that fell short has no vote: the counts add up to 1, the number analysed, and
  // the one neutral signal gives an average of 0.
  EXPECT_EQ(data["consensus"], (Json{{"signal", "neutral"},
                                     {"averageSignalScore", 0},
                                     {"bullishCount", 0},
                                     {"bearishCount", 0},
                                     {"neutralCount", 1}}));
}

TEST_F(AnalysisTools, MultiTimeframeDefaultsFailuresAndAnyExchangeError) {
  // Default timeframes, all short: the whole tool fails naming each.
  for (const char* tf : {"15m", "1h", "4h", "1d"}) charts->candles[tf] = zarno::testing::reference_candles(10);
  // No timeframes are passed, so the error below also fixes the default list and its order: 15m,
  // 1h, 4h, 1d, joined by semicolons.
  Json out = call("technical_analysis_multi_timeframe", {{"symbol", "BTC/USDT"}});
  EXPECT_EQ(out["error"],
            "All timeframe analyses failed. 15m: Not enough candles for analysis. Got 10, need at least 50; 1h: Not "
            "enough candles for analysis. Got 10, need at least 50; 4h: Not enough candles for analysis. Got 10, need "
            "at least 50; 1d: Not enough candles for analysis. Got 10, need at least 50");
  // One exchange error fails everything, even with another timeframe fine.
  charts->candles["1h"] = zarno::testing::reference_candles(260);
  // The ten candles scripted for 4h above are still there, but the failure wins over them. An
  // exchange error is thus treated differently from a shortfall, which would only have marked this
  // one item.
  charts->failures["4h"] = "Request timed out";
  out = call("technical_analysis_multi_timeframe", {{"symbol", "BTC/USDT"}, {"timeframes", {"1h", "4h"}}});
  // The good result for 1h is discarded and the answer is the plain failure envelope, without a
  // list of items.
  EXPECT_EQ(out, (Json{{"success", false}, {"tool", "technical_analysis_multi_timeframe"}, {"error", "Request timed out"}}));
}

TEST_F(AnalysisTools, GetIndicatorShapesAndFixedParameters) {
  charts->candles["1h"] = zarno::testing::reference_candles(260);
  // The arguments leave out the symbol, which the loop adds, and the result is the complete
  // object, so an extra or missing member fails the case too.
  struct Case {
    Json args;
    Json result;
  };
  // Values: the reference script, rounded to 6 places.
  const std::vector<Case> cases{
      {{{"indicator", "macd"}, {"period", 5}},
       {{"fastPeriod", 12},
        {"slowPeriod", 26},
        {"signalPeriod", 9},
        {"macd", 2.825257},
        {"signal", 1.964403},
        {"histogram", 0.860854},
        {"state", "bullish"}}},
      {{{"indicator", "sma"}, {"period", 200}}, {{"period", 200}, {"value", 20014.3223}}},
      {{{"indicator", "wma"}}, {{"period", 20}, {"value", 20034.442333}}},
      {{{"indicator", "ema"}}, {{"period", 20}, {"value", 20033.513784}}},
      {{{"indicator", "dema"}}, {{"period", 20}, {"value", 20036.984786}}},
      {{{"indicator", "atr"}}, {{"period", 14}, {"value", 2.506324}}},
      {{{"indicator", "bollinger"}},
       {{"period", 20},
        {"stdDev", 2},
        {"upper", 20040.45621},
        {"middle", 20032.3665},
        {"lower", 20024.27679},
        {"pricePositionPercent", 96.994885}}},
      {{{"indicator", "vwap"}},
       {{"value", 20011.945504}, {"priceDistancePercent", 0.140039}, {"state", "above_vwap"}}},
      {{{"indicator", "rsi"}}, {{"period", 14}, {"value", 73.91019}, {"state", "overbought"}}},
      {{{"indicator", "roc"}}, {{"period", 12}, {"value", 0.00052}}},
      {{{"indicator", "adx"}}, {{"period", 14}, {"adx", 31.737996}, {"pdi", 0.321816}, {"mdi", 0.081624}}},
      {{{"indicator", "obv"}}, {{"value", 10010}, {"delta10", 4394}, {"state", "accumulation"}}},
      {{{"indicator", "willr"}}, {{"period", 14}, {"value", -7.334385}, {"state", "overbought"}}},
      {{{"indicator", "stochastic"}, {"period", 30}},
       {{"n", 14}, {"m", 3}, {"p", 3}, {"stochK", 92.112555}, {"stochD", 88.884018}}},
      {{{"indicator", "stochrsi"}},
       {{"period", 14}, {"value", 1}, {"stochK", 95.991882}, {"stochD", 88.581116}, {"state", "overbought"}}},
      {{{"indicator", "cci"}}, {{"period", 20}, {"value", 142.326043}, {"state", "overbought"}}},
      {{{"indicator", "psar"}},
       {{"accelerationStep", 0.02}, {"accelerationMax", 0.2}, {"value", 20034.439456}, {"state", "bullish"}}},
  };
  for (const auto& c : cases) {
    // The case is const, so the symbol goes into a copy.
    Json args = c.args;
    args["symbol"] = "BTC/USDT";
    const Json out = call("get_indicator", args);
    ASSERT_EQ(out["success"], true) << out;
    EXPECT_EQ(keys(out["data"]),
              (std::vector<std::string>{"symbol", "timeframe", "indicator", "candles", "result"}));
    EXPECT_EQ(out["data"]["candles"], 260);
    // The values are compared as exact doubles, which works because the tool rounds to the same 6
    // places as the numbers in the table.
    EXPECT_EQ(out["data"]["result"], c.result) << c.args;
  }
}

TEST_F(AnalysisTools, SupportResistanceKeepsLevelsAroundTheLastClose) {
  // Pivot lows at 100, 95 and 112 and pivot highs at 120 and 125, around a
  // last close of 110: the 112 low is no support.
  std::vector<Candle> candles;
  // Appends one candle. The close is 110 throughout, so the last close and with it the current
  // price is 110 wherever the series ends.
  auto add = [&](double high, double low) {
    Candle c;
    c.high = high;
    c.low = low;
    c.close = 110;
    c.volume = 1;
    candles.push_back(c);
  };
  // Ten equal candles in front give the first pivot its neighbours without adding a level, since
  // equal highs and lows are no pivots.
  for (int i = 0; i < 10; ++i) add(115, 105);
  // Each pivot is followed by two plain candles that separate it from the next. In the last group
  // the five highs of 118 are equal and give no pivot high, while the low of 112 is strictly below
  // the 113s around it. It is a true pivot low and is left out purely for lying above the close.
  for (auto [h, l] : std::vector<std::pair<double, double>>{{115, 100}, {115, 105}, {115, 105}, {120, 105},
                                                            {115, 105}, {115, 105}, {115, 95},  {115, 105},
                                                            {115, 105}, {125, 105}, {115, 105}, {115, 105},
                                                            {118, 113}, {118, 113}, {118, 112}, {118, 113},
                                                            {118, 113}}) {
    add(h, l);
  }
  // Twenty more plain candles bring the series to 10 + 17 + 20 = 47, which is above the 40 the
  // tool needs.
  for (int i = 0; i < 20; ++i) add(115, 105);
  charts->candles["1h"] = candles;
  const Json out = call("find_support_resistance", {{"symbol", "BTC/USDT"}, {"lookback", 400}});
  ASSERT_EQ(out["success"], true) << out;
  const Json& data = out["data"];
  EXPECT_EQ(data["lookback"], 47) << "the look-back never passes the candles fetched";
  EXPECT_EQ(data["currentPrice"], 110);
  // Supports run downwards from the price and resistances upwards, the nearest first. The 112
  // level is missing from both lists: a pivot low above the price does not turn into a resistance.
  EXPECT_EQ(data["supports"], Json::parse(R"([{"price":100,"touches":1},{"price":95,"touches":1}])"));
  EXPECT_EQ(data["resistances"], Json::parse(R"([{"price":120,"touches":1},{"price":125,"touches":1}])"));
}

}  // namespace
}  // namespace zarno::tools
