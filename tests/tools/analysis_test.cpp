// The analysis on the indicators: rounding, the score and signal, the trend
// labels, support and resistance, the consensus and the snapshot's JSON.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "support/candle_series.hpp"
#include "tools/indicators/analysis.hpp"

namespace zarno::tools::indicators {
namespace {

using exchange::Candle;
using zarno::testing::bar;
using zarno::testing::flat;
using zarno::testing::reference_candles;

// ---- rounding -----------------------------------------------------------------

TEST(Rounding, HalvesGoTowardPlusInfinityAndNegativeZeroIsZero) {
  // An empty expected value stands for "no number": NaN and both infinities have no rounded form.
  struct Case {
    double value;
    int places;
    std::optional<double> expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // A tie goes to the larger neighbour whatever the sign: 1.25 lies between 1.2 and 1.3 and gives
  // 1.3, while -1.25 lies between -1.3 and -1.2 and gives -1.2.
  const std::vector<Case> cases{
      {2.5, 0, 3},        {-2.5, 0, -2},  // std::round would give -3
      {1.25, 1, 1.3},     {-1.25, 1, -1.2}, {0.125, 2, 0.13}, {-0.125, 2, -0.12},
      {0.49999999999999994, 0, 0},  // floor(x + 0.5) would give 1
      {123.4567894, 6, 123.456789},   {-0.0000001, 6, 0},  {std::nan(""), 6, std::nullopt},
      {inf, 6, std::nullopt},         {-inf, 2, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = round_places(c.value, c.places);
    EXPECT_EQ(r, c.expected) << c.value << " to " << c.places;
    // The comparison above cannot tell -0.0 from 0.0, since the two are equal as doubles, so the
    // sign bit is tested separately. The case -0.0000001 to 6 places is one that reaches this
    // branch from a negative value.
    if (r && *r == 0) {
      EXPECT_FALSE(std::signbit(*r)) << c.value << " rounds to -0";
    }
  }
}

// ---- score, signal, trend -----------------------------------------------------

TEST(Score, RawPointsMapToScoreAndSignal) {
  // The expected scores equal raw * 100 / 18 to two places: 4 gives 22.22 and 11 gives 61.11. The
  // rows at 3 and 4 and at -3 and -4 sit on the two sides of the border between neutral and buy or
  // sell.
  struct Case {
    int raw;
    double score;
    const char* signal;
  };
  for (const auto& c : std::vector<Case>{{11, 61.11, "strong_buy"},
                                         {4, 22.22, "buy"},
                                         {15, 83.33, "strong_buy"},
                                         {3, 16.67, "neutral"},
                                         {0, 0, "neutral"},
                                         {-3, -16.67, "neutral"},
                                         {-4, -22.22, "sell"},
                                         {-11, -61.11, "strong_sell"},
                                         {-15, -83.33, "strong_sell"}}) {
    EXPECT_EQ(score_from_raw(c.raw), c.score) << c.raw;
    // The signal is derived from the expected score, not from the computed one, so an error in the
    // scoring does not also show up as a wrong signal.
    EXPECT_EQ(signal_for_score(c.score), c.signal) << c.raw;
  }
}

// A rule whose inputs are missing or not finite must add 0, so each case fills in just the fields
// of the rule under test and the total is that rule's share.
TEST(Score, EachRuleAddsItsPointsOnlyWithItsInputs) {
  struct Case {
    std::string name;
    // Changes a fresh snapshot in place; fields it leaves alone keep their unset state.
    std::function<void(Snapshot&)> set;
    int raw;
  };
  // Borders are the point of these rows. Equality counts as bullish for the close against SAR and
  // VWAP and for a zero MACD histogram, but as bearish for EMA12 against EMA26. RSI gives 1 point
  // at 30 and 70 and 2 beyond 70. On flat bands the close touches both the lower and the upper
  // band, so +1 and -1 cancel to 0.
  const std::vector<Case> cases{
      {"nothing available", [](Snapshot&) {}, 0},
      {"EMAs and RSI 25 bullish",
       [](Snapshot& s) {
         s.ema12 = 11, s.ema26 = 10, s.ema21 = 11, s.ema50 = 10, s.rsi14 = 25;
       },
       4},
      {"EMA12 equal to EMA26 counts as below", [](Snapshot& s) { s.ema12 = 10, s.ema26 = 10; }, -1},
      {"RSI exactly 30", [](Snapshot& s) { s.rsi14 = 30; }, 1},
      {"RSI 55 is neutral", [](Snapshot& s) { s.rsi14 = 55; }, 0},
      {"RSI 45 is neutral", [](Snapshot& s) { s.rsi14 = 45; }, 0},
      {"RSI exactly 70", [](Snapshot& s) { s.rsi14 = 70; }, -1},
      {"RSI above 70", [](Snapshot& s) { s.rsi14 = 70.01; }, -2},
      {"MACD histogram 0", [](Snapshot& s) { s.macd = MacdValue{1, 1, 0}; }, 1},
      {"ADX just under 25 adds nothing", [](Snapshot& s) { s.adx = AdxValue{24.99, 0.4, 0.1}; }, 0},
      {"ADX 25 with pdi above", [](Snapshot& s) { s.adx = AdxValue{25, 0.4, 0.1}; }, 2},
      {"ADX 40 with mdi above", [](Snapshot& s) { s.adx = AdxValue{40, 0.1, 0.4}; }, -2},
      {"CCI -100", [](Snapshot& s) { s.cci20 = -100; }, 1},
      {"CCI not finite", [](Snapshot& s) { s.cci20 = std::nan(""); }, 0},
      {"close on the SAR", [](Snapshot& s) { s.current_close = 10, s.psar = 10; }, 1},
      {"Stochastic both below 20", [](Snapshot& s) { s.stochastic = StochasticValue{10, 19}; }, 1},
      {"Stochastic %K only", [](Snapshot& s) { s.stochastic = StochasticValue{10, std::nullopt}; }, 0},
      {"Stochastic both above 80", [](Snapshot& s) { s.stochastic = StochasticValue{81, 90}; }, -1},
      {"StochRSI 100 of a flat window", [](Snapshot& s) { s.stochrsi = StochRsiValue{100, {}, {}}; }, -1},
      {"StochRSI 0.2", [](Snapshot& s) { s.stochrsi = StochRsiValue{0.2, {}, {}}; }, 1},
      {"flat bands make both Bollinger tests", [](Snapshot& s) {
         s.current_close = 5;
         s.bollinger = BollingerValue{5, 5, 5};
       }, 0},
      {"close under the lower band", [](Snapshot& s) {
         s.current_close = 3;
         s.bollinger = BollingerValue{6, 5, 4};
       }, 1},
      {"OBV delta10 negative", [](Snapshot& s) { s.obv = ObvValue{10, -1}; }, -1},
      {"close on the VWAP", [](Snapshot& s) { s.current_close = 7, s.vwap = 7; }, 1},
      {"Williams %R -20", [](Snapshot& s) { s.willr14 = -20; }, -1},
      {"Williams %R -80", [](Snapshot& s) { s.willr14 = -80; }, 1},
  };
  for (const auto& c : cases) {
    Snapshot s;
    // The close is set before the case runs, so that a case can replace it. On its own it scores
    // nothing, as the first row shows, because the levels it would be compared with are unset.
    s.current_close = 100;
    c.set(s);
    EXPECT_EQ(raw_score(s), c.raw) << c.name;
  }
}

// One snapshot is carried through the steps: the direction needs both EMAs and the strength needs
// the ADX, and until they are set the labels are neutral and unknown. With ema26 at 2, moving
// ema12 from 1 to 3 turns the direction.
TEST(Score, TrendLabels) {
  Snapshot s;
  EXPECT_EQ(trend_direction(s), "neutral");
  EXPECT_EQ(trend_strength(s), "unknown");
  s.ema12 = 1, s.ema26 = 2;
  EXPECT_EQ(trend_direction(s), "bearish");
  s.ema12 = 3;
  EXPECT_EQ(trend_direction(s), "bullish");
  for (auto [adx, label] : std::vector<std::pair<double, const char*>>{
           {24.9, "weak"}, {25, "moderate"}, {39.9, "moderate"}, {40, "strong"}}) {
    // Both directional values are 0, so the label can depend on the ADX alone; 25 and 40 already
    // belong to the higher label.
    s.adx = AdxValue{adx, 0, 0};
    EXPECT_EQ(trend_strength(s), label) << adx;
  }
}

// ---- support and resistance ---------------------------------------------------

// Candles whose lows are 110 except at every third candle from the third on,
// where they take the given pivot lows (two 110 candles on each side); highs
// all 120, so no pivot highs.
std::vector<Candle> with_pivot_lows(const std::vector<double>& pivots) {
  // The two 110 candles after a pivot also serve as the two before the next one, so n pivots make
  // 2 + 3n candles: 5 for one and 8 for two. Pivots must stay below 110 to count.
  std::vector<Candle> out{bar(120, 110, 115), bar(120, 110, 115)};
  for (double p : pivots) {
    out.push_back(bar(120, p, 115));
    out.push_back(bar(120, 110, 115));
    out.push_back(bar(120, 110, 115));
  }
  return out;
}

// A pivot joins the first cluster in creation order that lies within 0.3 %, and the level's price
// is the mean of its members. Levels are then ordered by touches and cut to five.
TEST(SupportResistance, PivotsClusterIntoTheFirstLevelWithinAThreeTenthPercent) {
  struct Case {
    std::string name;
    std::vector<double> pivots;
    std::vector<std::pair<double, int>> supports;
  };
  // In the second row 100.28 is 0.28 % away from 100.0, so it joins there and the mean becomes
  // 100.14, while 100.5 was too far off and had opened its own level. In the last row 95.1 joins
  // 95, which gives 95.05 two touches and the first place; of the five single levels left, 94 was
  // created last and is cut.
  const std::vector<Case> cases{
      {"within 0.3 % merge into their mean", {100.0, 100.2}, {{100.1, 2}}},
      // 100.28 is nearer to 100.5, but the first cluster (100.0) takes it.
      {"the first cluster wins over the nearest", {100.0, 100.5, 100.28}, {{100.14, 2}, {100.5, 1}}},
      {"ties keep creation order", {105.0, 101.0, 103.0}, {{105, 1}, {101, 1}, {103, 1}}},
      {"most touched first, at most five",
       {90, 91, 92, 93, 94, 95, 95.1},
       {{95.05, 2}, {90, 1}, {91, 1}, {92, 1}, {93, 1}}},
  };
  for (const auto& c : cases) {
    const auto candles = with_pivot_lows(c.pivots);
    const Levels levels = support_resistance(candles, 400);
    // Kept as an ordered list, since the order of the levels is part of what the cases check.
    std::vector<std::pair<double, int>> got;
    for (const auto& l : levels.supports) got.emplace_back(l.price, l.touches);
    EXPECT_EQ(got, c.supports) << c.name;
    // The highs are all equal, and a pivot needs a strict difference from its neighbours.
    EXPECT_TRUE(levels.resistances.empty()) << c.name;
  }
}

TEST(SupportResistance, PivotsNeedTwoStrictlyHigherNeighboursOnEachSide) {
  // A low equal to a neighbour's is no pivot; the first two and last two
  // candles never are; fewer than 7 candles give nothing.
  std::vector<Candle> candles{bar(120, 90, 100), bar(120, 110, 100), bar(120, 100, 100), bar(120, 100, 100),
                              bar(120, 110, 100), bar(120, 110, 100), bar(120, 95, 100), bar(120, 110, 100),
                              bar(120, 110, 100), bar(130, 110, 100), bar(120, 80, 100)};
  // By index, the low of 90 at 0 and the low of 80 at 10 are too close to the ends, and the twin
  // lows of 100 at 2 and 3 rule each other out. The 95 at 6 is left as the one support.
  const Levels levels = support_resistance(candles, 400);
  ASSERT_EQ(levels.supports.size(), 1u);
  EXPECT_EQ(levels.supports[0].price, 95);
  ASSERT_EQ(levels.resistances.size(), 0u) << "the 130 high has only one candle after it";
  EXPECT_TRUE(support_resistance(with_pivot_lows({100}), 400).supports.empty()) << "5 candles";
  // The look-back keeps the newest candles: with 7 of these 8 the 100 low has
  // only one candle before it.
  const auto two = with_pivot_lows({100, 105});
  // In the full series 100 is at index 2 and 105 at index 5. A look-back of 7 drops index 0, which
  // moves 100 to position 1, while 105 still has two candles on each side.
  std::vector<double> prices;
  for (const auto& l : support_resistance(two, 7).supports) prices.push_back(l.price);
  EXPECT_EQ(prices, (std::vector<double>{105}));
  prices.clear();
  for (const auto& l : support_resistance(two, 8).supports) prices.push_back(l.price);
  EXPECT_EQ(prices, (std::vector<double>{100, 105}));
}

TEST(SupportResistance, LevelsAroundThePriceAreNearestFirst) {
  Levels all;
  // The lists are not sorted by price, and 90 has the most touches yet must come last, so distance
  // replaces touches as the order. A level equal to the price of 100 stands in both lists and must
  // vanish from both.
  all.supports = {{90, 3}, {99, 2}, {100, 2}, {95, 1}};
  all.resistances = {{120, 2}, {100, 1}, {101, 1}, {110, 1}};
  const Levels near = levels_around(all, 100);
  std::vector<double> supports, resistances;
  for (const auto& l : near.supports) supports.push_back(l.price);
  for (const auto& l : near.resistances) resistances.push_back(l.price);
  EXPECT_EQ(supports, (std::vector<double>{99, 95, 90}));
  EXPECT_EQ(resistances, (std::vector<double>{101, 110, 120}));
}

// ---- consensus ----------------------------------------------------------------

TEST(Consensus, AverageOfSignalValues) {
  // The signals count from 2 for strong_buy down to -2 for strong_sell, and the average is rounded
  // to three places: buy, neutral, neutral gives 1/3, so 0.333.
  struct Case {
    std::vector<std::string> signals;
    std::string signal;
    double average;
    int bullish, bearish, neutral;
  };
  // The rows fix the borders: an average of 0.5 is already a buy and 0.333 is not, and 1.5 is
  // strong while 1 and -1.333 are not. Strong signals are counted together with the plain ones of
  // the same side.
  const std::vector<Case> cases{
      {{"buy"}, "buy", 1, 1, 0, 0},
      {{"strong_buy", "buy"}, "strong_buy", 1.5, 2, 0, 0},
      {{"buy", "neutral"}, "buy", 0.5, 1, 0, 1},
      {{"buy", "neutral", "neutral"}, "neutral", 0.333, 1, 0, 2},
      {{"buy", "neutral", "sell"}, "neutral", 0, 1, 1, 1},
      {{"sell", "neutral"}, "sell", -0.5, 0, 1, 1},
      {{"strong_sell", "sell", "neutral"}, "sell", -1, 0, 2, 1},
      {{"strong_sell", "sell"}, "strong_sell", -1.5, 0, 2, 0},
      {{"sell", "sell", "strong_sell"}, "sell", -1.333, 0, 3, 0},
  };
  for (const auto& c : cases) {
    const Consensus got = consensus_of(c.signals);
    EXPECT_EQ(got.signal, c.signal) << ::testing::PrintToString(c.signals);
    EXPECT_EQ(got.average, c.average) << ::testing::PrintToString(c.signals);
    EXPECT_EQ(std::tie(got.bullish, got.bearish, got.neutral), std::tie(c.bullish, c.bearish, c.neutral));
  }
}

// ---- JSON shapes --------------------------------------------------------------

TEST(SnapshotJson, AFlatMarketReadsAsItsDefinitionsSay) {
  const Json j = snapshot_json(compute_snapshot(flat(60, 100.1)), {});
  const Json& g = j["indicators"];
  EXPECT_EQ(g["bollinger"]["widthPercent"], 0);
  // The position inside the bands is a share of their width, which is 0 here, so there is no
  // number to give.
  EXPECT_EQ(g["bollinger"]["pricePositionPercent"], nullptr);
  EXPECT_EQ(g["willr"]["willr14"], -100);
  EXPECT_EQ(g["willr"]["state"], "oversold");
  EXPECT_EQ(g["stochastic"]["stochK"], 0);
  EXPECT_EQ(g["cci"]["cci20"], nullptr);
  EXPECT_EQ(g["cci"]["state"], "unknown");
  // A flat window reports 100, although an ordinary value lies between 0 and 1. It still has to
  // read as overbought.
  EXPECT_EQ(g["stochrsi"]["value"], 100);
  EXPECT_EQ(g["stochrsi"]["stochK"], nullptr);
  EXPECT_EQ(g["stochrsi"]["state"], "overbought");
  EXPECT_EQ(g["adx"]["adx14"], nullptr);
  EXPECT_EQ(g["psar"]["state"], "bullish");
  EXPECT_EQ(g["vwap"]["priceDistancePercent"], 0);
  EXPECT_EQ(j["analysis"]["trendStrength"], "unknown");
}

TEST(SnapshotJson, LongPeriodsAreNullWithFewCandlesAndSubsetsKeepTheFixedOrder) {
  const auto candles = reference_candles(120);
  // The subset is asked for in another order than the one expected back, so the result shows that
  // the order of the request has no effect.
  const Json j = snapshot_json(compute_snapshot(candles), {"willr", "sma", "ema", "dema"});
  std::vector<std::string> keys;
  for (auto& [k, v] : j["indicators"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"sma", "ema", "dema", "willr"}));
  // With 120 candles an average over 200 cannot be formed. The member stays in the answer as null,
  // next to sma50, which has enough data.
  EXPECT_EQ(j["indicators"]["sma"]["sma200"], nullptr);
  EXPECT_EQ(j["indicators"]["ema"]["ema200"], nullptr);
  EXPECT_TRUE(j["indicators"]["dema"]["dema20"].is_number());
  EXPECT_TRUE(j["indicators"]["sma"]["sma50"].is_number());
  const Json& c = j["candles"];
  EXPECT_EQ(c["count"], 120);
  EXPECT_EQ(c["from"], candles.front().timestamp);
  EXPECT_EQ(c["to"], candles.back().timestamp);
  EXPECT_EQ(c["currentClose"], candles.back().close);
}

}  // namespace
}  // namespace zarno::tools::indicators
