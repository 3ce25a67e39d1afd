#pragma once
// The analysis built on the indicators: the snapshot of one timeframe (every
// indicator with the periods the tools show, the score, the signal, the trend
// labels, support and resistance), the consensus of several timeframes, one
// indicator with a chosen period, and the JSON shapes of all of them. Pure:
// candles in, values out.
//
// Rules:
//   score    raw points of the rules in raw_score(), divided by 18 (not by the
//            15 the rules can reach: the score never passes +/-83.33), times
//            100, clamped to -100..100, rounded to 2 places.
//   signal   >= 60 strong_buy, >= 20 buy, <= -60 strong_sell, <= -20 sell,
//            else neutral.
//   trend    bullish when EMA12 > EMA26, else bearish, neutral without both;
//            strength from ADX14: >= 40 strong, >= 25 moderate, else weak,
//            unknown without it.
//   levels   support and resistance of the last 120 candles (levels.hpp).
//   numbers  indicator values and prices rounded to 6 places (halves toward
//            +infinity), -0 written as 0; a value not available or not finite
//            is null.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "exchange/types.hpp"
#include "tools/indicators/indicators.hpp"
#include "tools/indicators/levels.hpp"

namespace zarno::tools::indicators {

struct Snapshot {
  std::size_t count = 0;
  std::int64_t from = 0, to = 0;
  double current_close = 0, high = 0, low = 0;

  std::optional<double> sma7, sma20, sma50, sma200;
  std::optional<double> ema9, ema12, ema21, ema26, ema50, ema200;
  std::optional<double> wma20, dema20, rsi14;
  std::optional<MacdValue> macd;
  std::optional<BollingerValue> bollinger;
  std::optional<double> atr14;
  std::optional<AdxValue> adx;
  std::optional<double> cci20, psar;
  std::optional<StochasticValue> stochastic;
  std::optional<StochRsiValue> stochrsi;
  std::optional<double> roc12;
  std::optional<ObvValue> obv;
  std::optional<double> vwap, willr14;

  std::string trend_direction, trend_strength, signal;
  double score = 0;
  Levels levels;
};

// Every indicator over all candles (oldest first; at least one), the score,
// signal, trend and the levels of the last 120 candles.
Snapshot compute_snapshot(std::span<const exchange::Candle> candles);

// The points of the score rules; a rule whose inputs are missing (or not
// finite) adds nothing.
int raw_score(const Snapshot& s);
double score_from_raw(int raw);
std::string signal_for_score(double score);
std::string trend_direction(const Snapshot& s);
std::string trend_strength(const Snapshot& s);

// {"candles", "analysis", "supportResistance", "indicators"}; the indicator
// groups named in `subset` in their fixed order, all of them when it is empty.
Json snapshot_json(const Snapshot& s, const std::vector<std::string>& subset);

struct Consensus {
  std::string signal;
  double average = 0;  // rounded to 3 places
  int bullish = 0, bearish = 0, neutral = 0;
};

// The consensus of the signals of the timeframes analysed (at least one).
Consensus consensus_of(const std::vector<std::string>& signals);
Json consensus_json(const Consensus& c);

// get_indicator's `result` for one indicator name over the candles; `period`
// is ignored by the indicators with fixed parameters. Throws for an unknown
// name.
Json indicator_result(std::string_view name, std::optional<int> period, std::span<const exchange::Candle> candles);

}  // namespace zarno::tools::indicators
