// The technical-analysis tools through a running zarno-core: the research
// sub-agent calls them, the candles come from the fake Binance's klines
// (spot, USD-M and COIN-M), and the snapshot, score and signal come back in
// the tool's result.
#include <gtest/gtest.h>

#include <charconv>

#include "core/core_fixture.hpp"
#include "support/candle_series.hpp"

namespace zarno::testing {
namespace {

std::string decimal(double value) {
  // The shortest form of any double fits well within 64 bytes, so the error code is not checked.
  // to_chars writes no terminator, hence the string is built from the end pointer.
  char buffer[64];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;  // shortest text that reads back the same
  return std::string(buffer, end);
}

// The reference candles as the exchange's kline rows.
std::vector<Json> kline_rows(int count) {
  std::vector<Json> rows;
  for (const auto& c : reference_candles(count)) {
    // Prices and volume are strings and times are numbers, as in Binance's kline arrays. The
    // closing time is one millisecond short of an hour after the opening.
    rows.push_back(Json::array({c.timestamp, decimal(c.open), decimal(c.high), decimal(c.low), decimal(c.close),
                                decimal(c.volume), c.timestamp + 3599999, "0", 100, "0", "0", "0"}));
  }
  return rows;
}

// Runs each tool through a delegated chat turn and compares its envelope with reference values.
// Candles are registered per market, symbol and interval, so a test must register those its tool
// call will ask for.
class CoreTechnicalAnalysis : public CoreAgent {
 protected:
  // One turn in which the research sub-agent calls `tool` with `args`; the
  // tool's result envelope.
  Json research_call(const std::string& thread, const std::string& tool, const Json& args) {
    title_reply();
    // The four replies are consumed in this order: delegation, tool call, sub-agent report, final
    // answer. The tool call must stay second, since it is the sub-agent that has to receive it.
    models.enqueue(kMessages, anthropic_tool_call("toolu_main", "task",
                                                  {{"description", "Analyse BTC"}, {"subagent_type", "research"}}));
    models.enqueue(kMessages, anthropic_tool_call("toolu_ta", tool, args));
    models.enqueue(kMessages, fakes::anthropic_text_stream({"Analysis done"}, 50, 5));
    models.enqueue(kMessages, fakes::anthropic_text_stream({"BTC looks neutral."}, 300, 6));
    const StreamResult r = chat("What do the indicators say about BTC?", thread);
    EXPECT_EQ(r.end["result"]["done"], true) << r.end;
    for (const auto& e : r.of_type("tool_end")) {
      // The name check is needed because the delegating task call is a tool run as well. The
      // result is JSON text and needs its own parse.
      if (e["toolName"] == tool) return Json::parse(e["result"].get<std::string>());
    }
    ADD_FAILURE() << "no tool_end for " << tool << ": " << Json(r.events).dump();
    return nullptr;
  }
};

// The values: tests/tools/reference/indicator_reference.py on the same 260
// candles, rounded to 6 places (score: raw 2 of 18).
TEST_F(CoreTechnicalAnalysis, SpotSnapshotWithScoreAndSignal) {
  binance.set_klines("spot", "BTCUSDT", "4h", kline_rows(260));
  start();
  wait_for_markets();
  const Json out = research_call("ta-spot", "technical_analysis",
                                 {{"symbol", "BTC/USDT"}, {"timeframe", "4h"}, {"limit", 260}});
  ASSERT_EQ(out["success"], true) << out;
  const Json& data = out["data"];
  EXPECT_EQ(data["symbol"], "BTC/USDT");
  EXPECT_EQ(data["timeframe"], "4h");
  EXPECT_EQ(data["candles"]["count"], 260);
  // The score is the raw sum as a percentage of its maximum: 2 / 18 x 100 = 11.11 after rounding
  // to two places. A bullish trend can therefore still come with a neutral signal.
  EXPECT_EQ(data["analysis"],
            (Json{{"trendDirection", "bullish"}, {"trendStrength", "moderate"}, {"score", 11.11}, {"signal", "neutral"}}));
  const Json& ind = data["indicators"];
  // Exact comparison works because the tool's values are rounded to 6 places like the reference; a
  // change in rounding breaks these lines even if the formulas stay the same.
  EXPECT_EQ(ind["sma"]["sma200"], 20014.3223);
  EXPECT_EQ(ind["ema"]["ema200"], 20018.642047);
  EXPECT_EQ(ind["rsi"]["rsi14"], 73.91019);
  EXPECT_EQ(ind["macd"]["histogram"], 0.860854);
  EXPECT_EQ(ind["adx"], (Json{{"adx14", 31.737996}, {"pdi", 0.321816}, {"mdi", 0.081624}}));
  EXPECT_EQ(ind["obv"], (Json{{"value", 10010}, {"delta10", 4394}}));
  EXPECT_EQ(ind["stochrsi"]["state"], "overbought");
  EXPECT_EQ(ind.size(), 17u) << "every group without a subset";

  const auto calls = binance.requests("GET", "/api/v3/klines");
  // All 260 candles must come from one request. ASSERT guards the calls[0] reads below.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].params.at("interval"), "4h");
  EXPECT_EQ(calls[0].params.at("limit"), "260");
}

TEST_F(CoreTechnicalAnalysis, FuturesMultiTimeframeConsensusWithOneShortTimeframe) {
  binance.set_klines("usdm", "BTCUSDT", "1h", kline_rows(260));
  // 30 candles are below the minimum of 50, so the daily timeframe fails while the hourly one
  // succeeds.
  binance.set_klines("usdm", "BTCUSDT", "1d", kline_rows(30));
  binance.set_klines("coinm", "BTCUSD_PERP", "1h", kline_rows(260));
  start();
  wait_for_markets();
  const Json out = research_call("ta-multi", "technical_analysis_multi_timeframe",
                                 {{"symbol", "BTC/USDT:USDT"},
                                  {"timeframes", {"1h", "1d", "1h"}},
                                  {"limit", 260},
                                  {"indicators", {"rsi"}},
                                  {"contractType", "usdm"}});
  ASSERT_EQ(out["success"], true) << out;
  const Json& data = out["data"];
  // The repeated 1h is dropped and the order of first appearance kept.
  EXPECT_EQ(data["requestedTimeframes"], Json::array({"1h", "1d"}));
  EXPECT_EQ(data["analyzedCount"], 1);
  EXPECT_EQ(data["failedCount"], 1);
  EXPECT_EQ(data["consensus"]["signal"], "neutral");
  // Same score as the full snapshot on these candles, though only rsi was requested: the subset
  // narrows the indicators returned, not those behind the score.
  EXPECT_EQ(data["timeframes"][0]["analysis"]["score"], 11.11);
  EXPECT_EQ(data["timeframes"][0]["indicators"], (Json{{"rsi", {{"rsi14", 73.91019}}}}));
  EXPECT_EQ(data["failures"][0]["error"], "Not enough candles for analysis. Got 30, need at least 50");
  // One request for 1h and one for 1d; a third would mean the duplicate was fetched. The short
  // timeframe still costs a request, as its candle count is known only afterwards.
  EXPECT_EQ(binance.count("GET", "/fapi/v1/klines"), 2);

  // The settlement suffix and contract type lead to the COIN-M endpoint, where the symbol is
  // BTCUSD_PERP. No timeframe is passed; the candles registered for this market are hourly.
  const Json coinm = research_call("ta-coinm", "get_indicator",
                                   {{"symbol", "BTC/USD:BTC"}, {"indicator", "roc"}, {"limit", 260},
                                    {"contractType", "coinm"}});
  ASSERT_EQ(coinm["success"], true) << coinm;
  // The period of 12 is the tool's own default, since the call names none.
  EXPECT_EQ(coinm["data"]["result"], (Json{{"period", 12}, {"value", 0.00052}}));
  EXPECT_EQ(binance.count("GET", "/dapi/v1/klines"), 1);
}

}  // namespace
}  // namespace zarno::testing
