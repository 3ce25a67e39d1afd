// The indicators: values of a whole snapshot on a fixed series against
// independently computed numbers, first-available inputs, degenerate series
// and the conventions that change the numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "support/candle_series.hpp"
#include "tools/indicators/analysis.hpp"
#include "tools/indicators/indicators.hpp"

namespace zarno::tools::indicators {
namespace {

using exchange::Candle;
using zarno::testing::bar;
using zarno::testing::flat;
using zarno::testing::reference_candles;

// ---- values on the reference series -------------------------------------------

// Expected values from tests/tools/reference/indicator_reference.py (written
// from the published definitions, series-at-once, sharing no code with the
// indicators), for the 260 candles of support/candle_series.hpp.
TEST(IndicatorValues, EverySnapshotIndicatorMatchesTheIndependentReference) {
  // 260 candles outrun the longest period used here, 200, so the long averages have left their
  // warm-up before they are compared.
  const auto candles = reference_candles(260);
  const Snapshot s = compute_snapshot(candles);
  // The assertion ends the test before an empty optional can be dereferenced below. Order matters
  // inside it: a parent such as s.stochastic stands before its own member d, and && stops at the
  // first missing one. SMA 7 to 50 and the shorter EMAs are not listed, since their periods fill
  // earlier than those of sma200 and ema200, which are.
  ASSERT_TRUE(s.sma200 && s.ema200 && s.macd && s.bollinger && s.adx && s.stochastic && s.stochastic->d &&
              s.stochrsi && s.stochrsi->k && s.stochrsi->d && s.obv && s.vwap && s.cci20 && s.psar && s.roc12 &&
              s.willr14 && s.atr14 && s.rsi14 && s.wma20 && s.dema20);
  // Both tables are matched by position, not by name, so a new indicator has to be added at the
  // same place in each of them.
  const std::vector<std::pair<std::string, double>> actual{
      {"sma7", *s.sma7},
      {"sma20", *s.sma20},
      {"sma50", *s.sma50},
      {"sma200", *s.sma200},
      {"ema9", *s.ema9},
      {"ema12", *s.ema12},
      {"ema21", *s.ema21},
      {"ema26", *s.ema26},
      {"ema50", *s.ema50},
      {"ema200", *s.ema200},
      {"wma20", *s.wma20},
      {"dema20", *s.dema20},
      {"rsi14", *s.rsi14},
      {"macd", s.macd->macd},
      {"macd_signal", s.macd->signal},
      {"macd_histogram", s.macd->histogram},
      {"bollinger_upper", s.bollinger->upper},
      {"bollinger_middle", s.bollinger->middle},
      {"bollinger_lower", s.bollinger->lower},
      {"atr14", *s.atr14},
      {"adx14", s.adx->adx},
      {"pdi", s.adx->pdi},
      {"mdi", s.adx->mdi},
      {"cci20", *s.cci20},
      {"psar", *s.psar},
      {"stoch_k", s.stochastic->k},
      {"stoch_d", *s.stochastic->d},
      {"stochrsi", s.stochrsi->value},
      {"stochrsi_k", *s.stochrsi->k},
      {"stochrsi_d", *s.stochrsi->d},
      {"roc12", *s.roc12},
      {"obv", s.obv->value},
      {"obv_delta10", s.obv->delta10},
      {"vwap", *s.vwap},
      {"willr14", *s.willr14},
  };
  const std::vector<std::pair<std::string, double>> expected{
      {"sma7", 20037.104285714282},
      {"sma20", 20032.366500000004},
      {"sma50", 20029.771399999994},
      {"sma200", 20014.3223},
      {"ema9", 20036.397664849785},
      {"ema12", 20035.40025655784},
      {"ema21", 20033.336165482808},
      {"ema26", 20032.574999474044},
      {"ema50", 20030.119273071043},
      {"ema200", 20018.642046689194},
      {"wma20", 20034.442333333332},
      {"dema20", 20036.9847863682},
      {"rsi14", 73.91019014744526},
      {"macd", 2.8252570837976236},
      {"macd_signal", 1.9644029919250023},
      {"macd_histogram", 0.8608540918726213},
      {"bollinger_upper", 20040.456210192588},
      {"bollinger_middle", 20032.366500000004},
      {"bollinger_lower", 20024.27678980742},
      {"atr14", 2.5063238564333963},
      {"adx14", 31.73799634998115},
      {"pdi", 0.32181592473363485},
      {"mdi", 0.08162424384642274},
      {"cci20", 142.32604348600916},
      {"psar", 20034.439456212276},
      {"stoch_k", 92.11255542649526},
      {"stoch_d", 88.88401779048807},
      {"stochrsi", 1.0},
      {"stochrsi_k", 0.9599188212718399},
      {"stochrsi_d", 0.8858111623434907},
      {"roc12", 0.0005197318363458735},
      {"obv", 10010.0},
      {"obv_delta10", 4394.0},
      {"vwap", 20011.945503709205},
      {"willr14", -7.33438485804629},
  };
  // Fatal on purpose: the loop indexes both vectors with one counter, and a shorter actual would
  // be read past its end.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Catches rows that slipped against each other, which would otherwise show up as a puzzling
    // numeric difference.
    ASSERT_EQ(actual[i].first, expected[i].first);
    // The tolerance is relative, because the values span many magnitudes: about 2e-5 for an SMA
    // near 20000, but about 5e-13 for the ROC near 0.0005. An expected value of 0 would give a
    // tolerance of 0 and so demand an exact match.
    const double tolerance = 1e-9 * std::fabs(expected[i].second);
    EXPECT_NEAR(actual[i].second, expected[i].second, tolerance) << expected[i].first;
  }
  // The same script's score: raw 2 (EMA +2, RSI 73.9 -2, MACD +1, ADX 31.7
  // with pdi > mdi +2, CCI -1, SAR +1, Stochastic -1, StochRSI -1, OBV +1,
  // VWAP +1, Williams %R -1).
  EXPECT_EQ(raw_score(s), 2);
  // Compared exactly, so the score has to be the double nearest to 11.11; a percentage left with
  // its further decimals would fail here.
  EXPECT_EQ(s.score, 11.11);
  EXPECT_EQ(s.signal, "neutral");
  EXPECT_EQ(s.trend_direction, "bullish");
  EXPECT_EQ(s.trend_strength, "moderate");
}

// ---- first available input ----------------------------------------------------

struct Probe {
  // Appears in the failure messages, the one way to tell which probe of the loop went wrong.
  std::string name;
  // Feeds one candle and says whether the indicator then has a value.
  std::function<bool(const Candle&)> feed;
  int first;  // 1-based input at which the value first appears
};

// Turns an indicator fed with high, low and close into the single-argument form that Probe stores.
// The indicator sits behind a shared pointer because std::function needs a copyable callable, and
// its copies must go on feeding the same indicator.
template <class I, class Has>
std::function<bool(const Candle&)> hlc(std::shared_ptr<I> i, Has has) {
  // The lambda is const, yet add may change the indicator, since only the captured pointer is
  // const and not what it points to.
  return [i, has](const Candle& c) {
    i->add(c.high, c.low, c.close);
    return has(*i);
  };
}

// The counterpart of hlc for indicators that take the close alone; the has callback decides what
// counts as a value, so a part such as %D can be probed apart from its parent.
template <class I, class Has>
std::function<bool(const Candle&)> closes(std::shared_ptr<I> i, Has has) {
  return [i, has](const Candle& c) {
    i->add(c.close);
    return has(*i);
  };
}

// The usual has callback. Being generic, it fits each indicator whose latest() returns an
// optional, whatever type that optional holds.
auto present = [](const auto& i) { return i.latest().has_value(); };

// Builds new indicators on each call, since a probe keeps its state and is good for one run over
// one series. The inputs follow from the periods: ROC 12 needs 12 + 1 closes, ADX 14 needs 2 * 14
// - 1 = 27, Stochastic %K needs 14 + 2 = 16 and %D two more. StochRSI needs 14 RSI values, the
// first at input 15, hence 28, then 30 and 32 for its two smoothings. DEMA has a value from the
// first close, while EMA 20 waits for 20, and Bollinger 20 appears one input after its period, at
// 21.
std::vector<Probe> probes() {
  return {
      {"SMA 20", closes(std::make_shared<Sma>(20), present), 20},
      {"SMA 7", closes(std::make_shared<Sma>(7), present), 7},
      {"EMA 20", closes(std::make_shared<Ema>(20), present), 20},
      {"WMA 20", closes(std::make_shared<Wma>(20), present), 20},
      {"DEMA 20", closes(std::make_shared<Dema>(20), present), 1},
      {"RSI 14", closes(std::make_shared<Rsi>(14), present), 15},
      {"MACD 12/26/9", closes(std::make_shared<Macd>(12, 26, 9), present), 26},
      {"Bollinger 20", closes(std::make_shared<Bollinger>(20, 2), present), 21},
      {"ATR 14", hlc(std::make_shared<Atr>(14), present), 14},
      {"ADX 14", hlc(std::make_shared<Adx>(14), present), 27},
      {"CCI 20", hlc(std::make_shared<Cci>(20), present), 20},
      {"Williams %R 14", hlc(std::make_shared<WilliamsR>(14), present), 14},
      {"Stochastic %K", hlc(std::make_shared<Stochastic>(14, 3, 3), present), 16},
      {"Stochastic %D", hlc(std::make_shared<Stochastic>(14, 3, 3),
                            [](const Stochastic& s) { return s.latest() && s.latest()->d; }),
       18},
      {"StochRSI 14", closes(std::make_shared<StochRsi>(14), present), 28},
      {"StochRSI %K", closes(std::make_shared<StochRsi>(14), [](const StochRsi& s) { return s.latest() && s.latest()->k; }),
       30},
      {"StochRSI %D", closes(std::make_shared<StochRsi>(14), [](const StochRsi& s) { return s.latest() && s.latest()->d; }),
       32},
      {"ROC 12", closes(std::make_shared<Roc>(12), present), 13},
      {"PSAR", [i = std::make_shared<Psar>()](const Candle& c) {
                 // PSAR takes no close, so neither hlc nor closes fits and the probe brings its
                 // own lambda.
                 i->add(c.high, c.low);
                 return i->latest().has_value();
               },
       2},
      {"OBV", [i = std::make_shared<Obv>()](const Candle& c) {
                i->add(c.close, c.volume);
                return i->latest().has_value();
              },
       1},
      // The reference series has volume 0 at candle index 5 only among the
      // first ones: VWAP appears at the first candle with volume.
      {"VWAP", [i = std::make_shared<Vwap>()](const Candle& c) {
                 // Needs the volume besides the three prices, which hlc does not pass on.
                 i->add(c.high, c.low, c.close, c.volume);
                 return i->latest().has_value();
               },
       1},
  };
}

// Feeds each probe candle by candle and checks two things: the input at which the value first
// appears, and that it is still there at each later input.
TEST(IndicatorAvailability, EachIndicatorAppearsAtItsInputAndStays) {
  // 60 candles leave 28 inputs after the latest expected appearance, 32, in which a value could
  // still get lost.
  const auto candles = reference_candles(60);
  for (auto& p : probes()) {
    // 0 stands for not seen yet, which works because inputs are counted from 1. An indicator that
    // stays empty therefore fails the comparison after the loop with 0.
    int first = 0;
    for (int i = 0; i < static_cast<int>(candles.size()); ++i) {
      const bool has = p.feed(candles[static_cast<std::size_t>(i)]);
      if (has && first == 0) first = i + 1;
      // Also runs for the input that has just set first, where it holds trivially; the check
      // matters from the next input on.
      if (first != 0) {
        EXPECT_TRUE(has) << p.name << " lost its value at input " << i + 1;
      }
    }
    EXPECT_EQ(first, p.first) << p.name;
  }
}

TEST(IndicatorAvailability, VwapWaitsForTheFirstCandleWithVolume) {
  Vwap vwap;
  vwap.add(12, 8, 10, 0);
  vwap.add(14, 10, 12, 0);
  // The volume summed so far is 0, so there is nothing to divide by and the value has to be absent
  // rather than NaN.
  EXPECT_FALSE(vwap.latest());
  vwap.add(30, 0, 30, 2);  // typical price 20
  ASSERT_TRUE(vwap.latest());
  EXPECT_DOUBLE_EQ(*vwap.latest(), 20);
  vwap.add(100, 100, 100, 0);  // skipped
  // The average is weighted by volume: (20 * 2 + 50 * 2) / (2 + 2) = 35. A plain mean that counted
  // the candle at 100 would give (20 + 100 + 50) / 3, about 56.7.
  vwap.add(50, 50, 50, 2);
  EXPECT_DOUBLE_EQ(*vwap.latest(), 35);
}

// ---- degenerate series --------------------------------------------------------

struct FlatCase {
  std::string name;
  std::optional<double> value;  // none: not available or not finite
  // Empty when the case expects no finite value; presence is compared before the numbers are.
  std::optional<double> expected;
};

// Folds NaN and infinity into an empty optional, so that a case expecting none accepts both a
// missing value and a 0/0 result. Cases that expect a number do not need it: EXPECT_NEAR fails on
// NaN anyway.
std::optional<double> finite(std::optional<double> v) {
  if (v && !std::isfinite(*v)) return std::nullopt;
  return v;
}

// With no movement at all, many formulas divide zero by zero. The table pins what comes out of
// each: a fixed number such as 100 for the RSI or -100 for Williams %R, or nothing finite for ADX
// and CCI.
TEST(IndicatorDegenerate, AFlatSeriesGivesTheDefinedValues) {
  // 60 candles are more than the 32 StochRSI %D needs on a moving series, so its %K is missing
  // below because of the flat window and not for want of input. 100.1 has no exact binary form, so
  // running sums may round.
  const auto candles = flat(60, 100.1);
  const Snapshot s = compute_snapshot(candles);
  // Members of an optional group are read through a conditional, so a missing group turns into an
  // empty value and a named failure instead of a dereferenced empty optional.
  const std::vector<FlatCase> cases{
      {"SMA 20", s.sma20, 100.1},
      {"EMA 26", s.ema26, 100.1},
      {"WMA 20", s.wma20, 100.1},
      {"DEMA 20", s.dema20, 100.1},
      {"RSI 14 (no losses)", s.rsi14, 100},
      {"MACD", s.macd ? std::optional(s.macd->macd) : std::nullopt, 0},
      {"MACD histogram", s.macd ? std::optional(s.macd->histogram) : std::nullopt, 0},
      {"Bollinger upper", s.bollinger ? std::optional(s.bollinger->upper) : std::nullopt, 100.1},
      {"Bollinger lower", s.bollinger ? std::optional(s.bollinger->lower) : std::nullopt, 100.1},
      {"ATR 14", s.atr14, 0},
      {"ADX 14 (0/0 ranges)", finite(s.adx ? std::optional(s.adx->adx) : std::nullopt), std::nullopt},
      {"CCI 20 (zero mean deviation)", finite(s.cci20), std::nullopt},
      {"PSAR", s.psar, 100.1},
      {"Stochastic %K (range 0, divisor 1)", s.stochastic ? std::optional(s.stochastic->k) : std::nullopt, 0},
      {"Stochastic %D", s.stochastic ? s.stochastic->d : std::nullopt, 0},
      {"StochRSI (flat RSI window)", s.stochrsi ? std::optional(s.stochrsi->value) : std::nullopt, 100},
      {"StochRSI %K (never fed)", s.stochrsi ? s.stochrsi->k : std::nullopt, std::nullopt},
      {"ROC 12", s.roc12, 0},
      {"VWAP", s.vwap, 100.1},
      {"Williams %R (zero range)", s.willr14, -100},
      {"OBV", s.obv ? std::optional(s.obv->value) : std::nullopt, 0},
      {"OBV delta10", s.obv ? std::optional(s.obv->delta10) : std::nullopt, 0},
  };
  for (const auto& c : cases) {
    // Fatal, because the comparison below dereferences both sides. It ends the whole test, so the
    // cases after a mismatch are not reported in that run.
    ASSERT_EQ(c.value.has_value(), c.expected.has_value()) << c.name;
    if (c.value) {
      // The small tolerance absorbs the rounding of averages over 100.1; the zeros and hundreds
      // are held to it as well.
      EXPECT_NEAR(*c.value, *c.expected, 1e-12) << c.name;
    }
  }
}

TEST(IndicatorDegenerate, ZeroRangesAfterAMoveAndZeroVolumes) {
  // 20 rising candles, then 16 equal ones at 50: the last three 14-candle
  // windows have no range.
  std::vector<Candle> candles;
  // Closes run from 30 to 49 and each candle spans one unit to either side, so the last rising
  // candle has its high at 50 and its low at 48.
  for (int i = 0; i < 20; ++i) candles.push_back(bar(30 + i + 1, 30 + i - 1, 30 + i, 0));
  // 16 is the period 14 plus 2: the windows ending at the last three candles then hold flat
  // candles alone. %K averages three raw values, so with one flat candle fewer a rising candle
  // would still be part of the result.
  for (int i = 0; i < 16; ++i) candles.push_back(bar(50, 50, 50, 0));
  WilliamsR willr(14);
  Stochastic stochastic(14, 3, 3);
  Vwap vwap;
  Obv obv;
  for (const auto& c : candles) {
    willr.add(c.high, c.low, c.close);
    stochastic.add(c.high, c.low, c.close);
    vwap.add(c.high, c.low, c.close, c.volume);
    obv.add(c.close, c.volume);
  }
  // Compares the optional itself with a number, which is true only if a value is present and
  // equal, so no separate presence check is needed.
  EXPECT_EQ(willr.latest(), -100.0);
  EXPECT_EQ(stochastic.latest()->k, 0.0);  // (close - low) / 1 over three flat windows
  EXPECT_FALSE(vwap.latest()) << "all volumes 0";
  // Unlike VWAP, OBV has a value without any volume: the rising closes each add 0.
  EXPECT_EQ(obv.latest()->value, 0.0);
}

TEST(IndicatorDegenerate, FewerCandlesThanThePeriodGiveNothing) {
  // One candle short of what each indicator below needs, so that an off-by-one in the warm-up
  // shows.
  const auto candles = reference_candles(13);
  Sma sma(14);
  Ema ema(14);
  Wma wma(14);
  // RSI works on changes between closes: 13 closes make 12 changes, one short of the period. ROC
  // 13 likewise looks 13 closes back and needs one more close to do so.
  Rsi rsi(13);  // needs 14 closes
  Atr atr(14);
  Cci cci(14);
  WilliamsR willr(14);
  Roc roc(13);  // needs 14 closes
  for (const auto& c : candles) {
    sma.add(c.close);
    ema.add(c.close);
    wma.add(c.close);
    rsi.add(c.close);
    atr.add(c.high, c.low, c.close);
    cci.add(c.high, c.low, c.close);
    willr.add(c.high, c.low, c.close);
    roc.add(c.close);
  }
  EXPECT_FALSE(sma.latest());
  EXPECT_FALSE(ema.latest());
  EXPECT_FALSE(wma.latest());
  EXPECT_FALSE(rsi.latest());
  EXPECT_FALSE(atr.latest());
  EXPECT_FALSE(cci.latest());
  EXPECT_FALSE(willr.latest());
  EXPECT_FALSE(roc.latest());
  Obv empty;
  EXPECT_FALSE(empty.latest()) << "no candles: no OBV";
}

// The change is divided by the earlier close, here (5 - 0) / 0. A value is present but infinite,
// so whoever reads a ROC has to test for finiteness and not for presence alone.
TEST(IndicatorDegenerate, RocOverAZeroCloseIsNotFinite) {
  Roc roc(1);
  roc.add(0);
  roc.add(5);
  ASSERT_TRUE(roc.latest());
  EXPECT_FALSE(std::isfinite(*roc.latest()));
}

// ---- conventions that change the numbers --------------------------------------

TEST(IndicatorConventions, SmallHandCheckedCases) {
  {
    // ROC is a fraction: 5 % over 12 candles is 0.05.
    Roc roc(12);
    // Twelve closes fill the look-back; the thirteenth, 105, is compared with the first: (105 -
    // 100) / 100.
    for (int i = 0; i < 12; ++i) roc.add(100);
    roc.add(105);
    EXPECT_DOUBLE_EQ(*roc.latest(), 0.05);
  }
  {
    // EMA 3 seeded with the first close: 10, then 20*0.5+10*0.5 = 15, then
    // 30*0.5+15*0.5 = 22.5 (an SMA seed would give 20).
    Ema ema(3);
    // The factor for period 3 is 2 / (3 + 1) = 0.5.
    for (double c : {10.0, 20.0, 30.0}) ema.add(c);
    EXPECT_DOUBLE_EQ(*ema.latest(), 22.5);
  }
  {
    // DEMA 3: inner 10, 15, 22.5; outer 10, 12.5, 17.5; 2*22.5 - 17.5.
    Dema dema(3);
    // The outer average runs over the inner one's values, not over the closes: 15 * 0.5 + 10 * 0.5
    // = 12.5, then 22.5 * 0.5 + 12.5 * 0.5 = 17.5.
    for (double c : {10.0, 20.0, 30.0}) dema.add(c);
    EXPECT_DOUBLE_EQ(*dema.latest(), 27.5);
  }
  {
    // WMA 3 of 1, 2, 6: (1 + 4 + 18) / 6.
    Wma wma(3);
    // The newest close weighs most: 1 * 1 + 2 * 2 + 6 * 3 = 23, over the weight sum 1 + 2 + 3.
    for (double c : {1.0, 2.0, 6.0}) wma.add(c);
    EXPECT_DOUBLE_EQ(*wma.latest(), 23.0 / 6);
  }
  {
    // RSI 2 with Wilder smoothing: changes +2, -1, +3: gains 1, then
    // (1 + (3-1)/2) = 2; losses 0.5, then 0.5 + (0-0.5)/2 = 0.25; RS 8.
    Rsi rsi(2);
    // Four closes make three changes: two seed the averages and the third goes through the
    // smoothing step. With RS = 2 / 0.25 = 8, the RSI is 100 - 100 / (1 + 8).
    for (double c : {10.0, 12.0, 11.0, 14.0}) rsi.add(c);
    EXPECT_DOUBLE_EQ(*rsi.latest(), 100 - 100 / 9.0);
  }
  {
    // Bollinger 2, k 1 with the population deviation, over the last 2 of 3
    // closes (4, 8): middle 6, deviation 2.
    Bollinger b(2, 1);
    // The first close, 100, supplies the extra input Bollinger waits for and must have left the
    // window by the end. A sample deviation would be about 2.83 and put the upper band at 8.83
    // instead of 8.
    for (double c : {100.0, 4.0, 8.0}) b.add(c);
    EXPECT_DOUBLE_EQ(b.latest()->upper, 8);
    EXPECT_DOUBLE_EQ(b.latest()->lower, 4);
  }
  {
    // Williams %R 2: highest 10, lowest 0, close 7.5.
    WilliamsR w(2);
    // The high comes from the first candle and the low from the second, so both must be in the
    // window: -100 * (10 - 7.5) / (10 - 0) = -25.
    w.add(10, 5, 6);
    w.add(8, 0, 7.5);
    EXPECT_DOUBLE_EQ(*w.latest(), -25);
  }
  {
    // OBV: +5, -3, =, +2; delta10 over fewer than 11 candles is from the first (0).
    Obv obv;
    // The first candle's volume 9 has no earlier close to compare with and does not count; the
    // equal close ignores its 7. That leaves 5 - 3 + 2 = 4.
    for (auto [c, v] : std::vector<std::pair<double, double>>{{10, 9}, {11, 5}, {10, 3}, {10, 7}, {12, 2}})
      obv.add(c, v);
    EXPECT_EQ(obv.latest()->value, 4);
    EXPECT_EQ(obv.latest()->delta10, 4);
    // Ten more rising closes of volume 1 lift the total to 14. The value ten candles back is now
    // the 4 from above, so delta10 is 14 - 4 = 10.
    for (int i = 0; i < 10; ++i) obv.add(13 + i, 1);
    EXPECT_EQ(obv.latest()->value, 14);
    EXPECT_EQ(obv.latest()->delta10, 10);
  }
}

TEST(IndicatorConventions, AdxDirectionalLinesAreFractions) {
  Adx adx(14);
  // Each candle moves up by 2 and spans 2, with the previous close 3 below its high. The upward
  // movement is 2 and the true range 3, so pdi settles near 2/3, inside the bounds checked below.
  for (int i = 0; i < 40; ++i) adx.add(100 + 2 * i + 1, 100 + 2 * i - 1, 100 + 2 * i);
  ASSERT_TRUE(adx.latest());
  EXPECT_GT(adx.latest()->pdi, 0.5);
  EXPECT_LT(adx.latest()->pdi, 1.0) << "a fraction, not x100";
  // The lows keep rising, so there is no downward movement and the line is exactly 0, without
  // rounding.
  EXPECT_EQ(adx.latest()->mdi, 0.0);
  // Unlike its two lines, the ADX itself is on a scale to 100: with mdi at 0, the difference of
  // the lines equals their sum.
  EXPECT_DOUBLE_EQ(adx.latest()->adx, 100);
}

// One candle sequence walks through start, clamping, acceleration and reversal. Each step builds
// on the state left by the one before, so changing a candle changes the expectations that follow
// it.
TEST(IndicatorConventions, PsarStartsOnTheFirstCandleAndReverses) {
  Psar sar;
  sar.add(10, 8);  // midpoint 9
  sar.add(12, 9);  // midpoint 10.5 >= 9: long, SAR at the first low
  EXPECT_EQ(sar.latest(), 8.0);
  sar.add(13, 11);  // 8 + 0.02 * (12 - 8) = 8.08, kept at or below the first low 8
  EXPECT_EQ(sar.latest(), 8.0);
  sar.add(14, 12);  // the new high 13 raised the factor: 8 + 0.04 * (13 - 8)
  // Tolerant of rounding because this value is calculated; the exact checks around it see a low or
  // a high taken over as it was.
  EXPECT_DOUBLE_EQ(*sar.latest(), 8.2);
  sar.add(9, 5);  // 8.2 + 0.06 * (14 - 8.2) = 8.548 is above the low 5: short, SAR at the extreme 14
  // The extreme 14 is the high of the candle before, not the 9 of the candle that caused the
  // reversal.
  EXPECT_EQ(sar.latest(), 14.0);
}

}  // namespace
}  // namespace zarno::tools::indicators
