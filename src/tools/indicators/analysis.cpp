/*
 * Feeds a candle series through technical indicators and turns the results into scores, buy or
 * sell labels and JSON. compute_snapshot runs each candle through a fixed set of indicators, then
 * derives score, signal, trend and price levels from the values it stored; snapshot_json formats
 * that Snapshot without running the indicators again. indicator_result is the separate path for
 * one named indicator with an optional period. Both paths share the state and percentage helpers,
 * so a threshold changed there moves both outputs, while raw_score holds its own limits. Candles
 * must run from oldest to newest, since the last one supplies the current close.
 */
#include "tools/indicators/analysis.hpp"

#include <algorithm>
#include <cmath>

#include "common/error.hpp"

namespace zarno::tools::indicators {

namespace {

// Rejects a missing value as well as NaN and infinity. Without the second test a NaN would fail a
// comparison such as `>` and be counted as a bearish vote.
bool usable(const std::optional<double>& v) { return v && std::isfinite(*v); }

// For indicators whose add takes the close alone. Candles are fed in span order, so that latest()
// afterwards refers to the last candle.
template <class Fed>
void feed_closes(Fed& indicator, std::span<const exchange::Candle> candles) {
  for (const auto& c : candles) indicator.add(c.close);
}

// For indicators that need the whole price range of a candle; the arguments go in the order high,
// low, close.
template <class Fed>
void feed_hlc(Fed& indicator, std::span<const exchange::Candle> candles) {
  for (const auto& c : candles) indicator.add(c.high, c.low, c.close);
}

// The tests arrive already evaluated, so each caller has to check usable(v) itself before it
// dereferences v; the check in here comes too late for that. When both tests hold, the high label
// wins.
Json state_json(const std::optional<double>& v, const char* high_label, const char* low_label, bool high_test,
                bool low_test) {
  if (!usable(v)) return "unknown";
  if (high_test) return high_label;
  if (low_test) return low_label;
  return "neutral";
}

// Both limits are inclusive: exactly 100 is overbought and exactly -100 is oversold, matching the
// limits in raw_score.
Json cci_state(const std::optional<double>& v) {
  return state_json(v, "overbought", "oversold", usable(v) && *v >= 100, usable(v) && *v <= -100);
}

// Williams %R runs from -100 to 0, so values close to zero are the overbought end: -10 is
// overbought, -90 oversold.
Json willr_state(const std::optional<double>& v) {
  return state_json(v, "overbought", "oversold", usable(v) && *v >= -20, usable(v) && *v <= -80);
}

// Expects the unscaled value between 0 and 1, not the K and D figures, which are multiplied by 100
// for output.
Json stochrsi_state(const std::optional<double>& v) {
  return state_json(v, "overbought", "oversold", usable(v) && *v >= 0.8, usable(v) && *v <= 0.2);
}

// A close exactly on the SAR counts as bullish, the same tie rule as in raw_score.
Json psar_state(const std::optional<double>& sar, double close) {
  if (!usable(sar)) return "unknown";
  return close >= *sar ? "bullish" : "bearish";
}

// Passes a missing value on as missing, so that it does not show up as zero.
std::optional<double> times(std::optional<double> v, double factor) {
  if (!v) return std::nullopt;
  return *v * factor;
}

// Band width as a percentage of the middle band: 110 and 90 around 100 give 20. A zero middle has
// no such ratio and gives no value.
std::optional<double> bollinger_width(const std::optional<BollingerValue>& b) {
  if (!b || b->middle == 0) return std::nullopt;
  return (b->upper - b->lower) / b->middle * 100;
}

// 0 is the lower band and 100 the upper one. The result is not clamped: with bands at 90 and 110,
// a close of 105 gives 75 and one of 115 gives 125. Bands that coincide, as after a flat stretch
// of prices, would divide by zero and give no value.
std::optional<double> bollinger_position(const std::optional<BollingerValue>& b, double close) {
  if (!b || b->upper == b->lower) return std::nullopt;
  return (close - b->lower) / (b->upper - b->lower) * 100;
}

// Signed distance, positive when the close is above: a close of 210 against a VWAP of 200 gives 5.
std::optional<double> vwap_distance(const std::optional<double>& vwap, double close) {
  if (!vwap || *vwap == 0) return std::nullopt;
  return (close - *vwap) / *vwap * 100;
}

}  // namespace

// ---- score --------------------------------------------------------------------

int raw_score(const Snapshot& s) {
  // Each indicator adds a vote, positive for bullish, and one without a value adds nothing. The
  // trend votes follow the direction, while the oscillators vote against extremes, so an oversold
  // reading adds to the score. A new vote or weight also shifts what the divisor in score_from_raw
  // means for the final scale.
  int raw = 0;
  const double close = s.current_close;
  // Equal averages count as bearish here and in the next line, as they do in trend_direction.
  if (usable(s.ema12) && usable(s.ema26)) raw += *s.ema12 > *s.ema26 ? 1 : -1;
  if (usable(s.ema21) && usable(s.ema50)) raw += *s.ema21 > *s.ema50 ? 1 : -1;
  if (usable(s.rsi14)) {
    const double r = *s.rsi14;
    // The order of the tests makes the bands: below 30 gives 2, 30 up to 45 gives 1, 45 through 55
    // gives 0, above 55 through 70 gives -1, above 70 gives -2.
    raw += r < 30 ? 2 : r < 45 ? 1 : r > 70 ? -2 : r > 55 ? -1 : 0;
  }
  if (s.macd && std::isfinite(s.macd->histogram)) raw += s.macd->histogram >= 0 ? 1 : -1;
  // Direction counts only when the ADX shows a trend of at least 25, the point from which
  // trend_strength says "moderate"; it then weighs double.
  if (s.adx && std::isfinite(s.adx->adx) && std::isfinite(s.adx->pdi) && std::isfinite(s.adx->mdi) &&
      s.adx->adx >= 25) {
    raw += s.adx->pdi > s.adx->mdi ? 2 : -2;
  }
  if (usable(s.cci20)) raw += *s.cci20 <= -100 ? 1 : *s.cci20 >= 100 ? -1 : 0;
  if (usable(s.psar)) raw += close >= *s.psar ? 1 : -1;
  // D can be missing while K is already there. Both lines have to be in the extreme zone for a
  // vote, so K at 15 with D at 25 adds nothing.
  if (s.stochastic && s.stochastic->d) {
    const double k = s.stochastic->k, d = *s.stochastic->d;
    if (k < 20 && d < 20) raw += 1;
    if (k > 80 && d > 80) raw -= 1;
  }
  if (s.stochrsi) raw += s.stochrsi->value <= 0.2 ? 1 : s.stochrsi->value >= 0.8 ? -1 : 0;
  // Two separate tests on purpose of the flat case: when the bands coincide with the close, both
  // hold and the votes cancel out.
  if (s.bollinger) {
    if (close <= s.bollinger->lower) raw += 1;
    if (close >= s.bollinger->upper) raw -= 1;
  }
  if (s.obv) raw += s.obv->delta10 >= 0 ? 1 : -1;
  if (usable(s.vwap)) raw += close >= *s.vwap ? 1 : -1;
  if (usable(s.willr14)) raw += *s.willr14 <= -80 ? 1 : *s.willr14 >= -20 ? -1 : 0;
  return raw;
}

// Scales the votes to a percentage held within -100 and 100. A raw 4 gives 22.22, a "buy"; a raw 3
// gives 16.67 and stays "neutral"; a raw 11 gives 61.11, a "strong_buy".
double score_from_raw(int raw) {
  const double score = std::clamp(static_cast<double>(raw) / 18 * 100, -100.0, 100.0);
  return round_places(score, 2).value_or(0);
}

// The limits are inclusive and the outer ones are tested first; otherwise a score of 70 would
// already stop at "buy".
std::string signal_for_score(double score) {
  if (score >= 60) return "strong_buy";
  if (score >= 20) return "buy";
  if (score <= -60) return "strong_sell";
  if (score <= -20) return "sell";
  return "neutral";
}

// Uses the same pair of averages as the first vote in raw_score, but falls back to "neutral" when
// either is missing.
std::string trend_direction(const Snapshot& s) {
  if (!usable(s.ema12) || !usable(s.ema26)) return "neutral";
  return *s.ema12 > *s.ema26 ? "bullish" : "bearish";
}

// Measures how strong the trend is, not where it points; a missing ADX is "unknown" and not
// "weak".
std::string trend_strength(const Snapshot& s) {
  if (!s.adx || !std::isfinite(s.adx->adx)) return "unknown";
  if (s.adx->adx >= 40) return "strong";
  if (s.adx->adx >= 25) return "moderate";
  return "weak";
}

// ---- snapshot -----------------------------------------------------------------

Snapshot compute_snapshot(std::span<const exchange::Candle> candles) {
  // The front and back candles are read below, which an empty span does not have.
  if (candles.empty()) throw Error("A technical snapshot needs at least one candle");
  Sma sma7(7), sma20(20), sma50(50), sma200(200);
  Ema ema9(9), ema12(12), ema21(21), ema26(26), ema50(50), ema200(200);
  Wma wma20(20);
  Dema dema20(20);
  Rsi rsi14(14);
  Macd macd(12, 26, 9);
  Bollinger bollinger(20, 2);
  Atr atr14(14);
  Adx adx14(14);
  Cci cci20(20);
  Psar psar(0.02, 0.2);
  Stochastic stochastic(14, 3, 3);
  StochRsi stochrsi(14);
  Roc roc12(12);
  Obv obv;
  Vwap vwap;
  WilliamsR willr14(14);

  Snapshot s;
  s.count = candles.size();
  s.from = candles.front().timestamp;
  s.to = candles.back().timestamp;
  s.current_close = candles.back().close;
  // Starting from the first candle rather than from zero keeps the low correct, since positive
  // prices would never go below a zero start.
  s.high = candles.front().high;
  s.low = candles.front().low;
  // One pass feeds every indicator, so all the values read afterwards refer to the same last
  // candle. An indicator added above must also be fed here and have its latest value stored below.
  for (const auto& c : candles) {
    s.high = std::max(s.high, c.high);
    s.low = std::min(s.low, c.low);
    for (auto* i : {&sma7, &sma20, &sma50, &sma200}) i->add(c.close);
    for (auto* i : {&ema9, &ema12, &ema21, &ema26, &ema50, &ema200}) i->add(c.close);
    wma20.add(c.close);
    dema20.add(c.close);
    rsi14.add(c.close);
    macd.add(c.close);
    bollinger.add(c.close);
    atr14.add(c.high, c.low, c.close);
    adx14.add(c.high, c.low, c.close);
    cci20.add(c.high, c.low, c.close);
    psar.add(c.high, c.low);
    stochastic.add(c.high, c.low, c.close);
    stochrsi.add(c.close);
    roc12.add(c.close);
    obv.add(c.close, c.volume);
    vwap.add(c.high, c.low, c.close, c.volume);
    willr14.add(c.high, c.low, c.close);
  }
  s.sma7 = sma7.latest();
  s.sma20 = sma20.latest();
  s.sma50 = sma50.latest();
  s.sma200 = sma200.latest();
  s.ema9 = ema9.latest();
  s.ema12 = ema12.latest();
  s.ema21 = ema21.latest();
  s.ema26 = ema26.latest();
  s.ema50 = ema50.latest();
  s.ema200 = ema200.latest();
  s.wma20 = wma20.latest();
  s.dema20 = dema20.latest();
  s.rsi14 = rsi14.latest();
  s.macd = macd.latest();
  s.bollinger = bollinger.latest();
  s.atr14 = atr14.latest();
  s.adx = adx14.latest();
  s.cci20 = cci20.latest();
  s.psar = psar.latest();
  s.stochastic = stochastic.latest();
  s.stochrsi = stochrsi.latest();
  s.roc12 = roc12.latest();
  s.obv = obv.latest();
  s.vwap = vwap.latest();
  s.willr14 = willr14.latest();

  // These steps read the fields of s, so they have to follow the assignments above, and the signal
  // needs the score first.
  s.score = score_from_raw(raw_score(s));
  s.signal = signal_for_score(s.score);
  s.trend_direction = trend_direction(s);
  s.trend_strength = trend_strength(s);
  s.levels = support_resistance(candles, 120);
  return s;
}

namespace {

// Builds the JSON for one indicator group out of stored values only. The names have to match
// all_groups, which drives the calls from snapshot_json.
Json group_json(const Snapshot& s, std::string_view name) {
  const double close = s.current_close;
  Json g = Json::object();
  // The key is written even when the value is missing, so a group keeps the same keys however
  // short the series is.
  auto put = [&g](const char* key, std::optional<double> v) { g[key] = rounded_json(v); };
  if (name == "sma") {
    put("sma7", s.sma7);
    put("sma20", s.sma20);
    put("sma50", s.sma50);
    put("sma200", s.sma200);
  } else if (name == "ema") {
    put("ema9", s.ema9);
    put("ema12", s.ema12);
    put("ema21", s.ema21);
    put("ema26", s.ema26);
    put("ema50", s.ema50);
    put("ema200", s.ema200);
  } else if (name == "wma") {
    put("wma20", s.wma20);
  } else if (name == "dema") {
    put("dema20", s.dema20);
  } else if (name == "rsi") {
    put("rsi14", s.rsi14);
  } else if (name == "macd") {
    const auto& m = s.macd;
    // Wrapping the member in an optional gives both branches a common type; a plain double and
    // nullopt have none.
    put("macd", m ? std::optional(m->macd) : std::nullopt);
    put("signal", m ? std::optional(m->signal) : std::nullopt);
    put("histogram", m ? std::optional(m->histogram) : std::nullopt);
  } else if (name == "bollinger") {
    const auto& b = s.bollinger;
    put("upper", b ? std::optional(b->upper) : std::nullopt);
    put("middle", b ? std::optional(b->middle) : std::nullopt);
    put("lower", b ? std::optional(b->lower) : std::nullopt);
    put("widthPercent", bollinger_width(b));
    put("pricePositionPercent", bollinger_position(b, close));
  } else if (name == "atr") {
    put("atr14", s.atr14);
  } else if (name == "adx") {
    const auto& a = s.adx;
    put("adx14", a ? std::optional(a->adx) : std::nullopt);
    put("pdi", a ? std::optional(a->pdi) : std::nullopt);
    put("mdi", a ? std::optional(a->mdi) : std::nullopt);
  } else if (name == "cci") {
    put("cci20", s.cci20);
    g["state"] = cci_state(s.cci20);
  } else if (name == "psar") {
    put("value", s.psar);
    g["state"] = psar_state(s.psar, close);
  } else if (name == "stochastic") {
    put("stochK", s.stochastic ? std::optional(s.stochastic->k) : std::nullopt);
    // Here d is itself optional, so it is passed on unwrapped and can be missing while stochK has
    // a value.
    put("stochD", s.stochastic ? s.stochastic->d : std::nullopt);
  } else if (name == "stochrsi") {
    const auto& r = s.stochrsi;
    const std::optional<double> value = r ? std::optional(r->value) : std::nullopt;
    put("value", value);
    // K and D are shown on a scale of 0 to 100, while `value` keeps its 0 to 1 scale for
    // stochrsi_state: a K of 0.85 appears as 85.
    put("stochK", r ? times(r->k, 100) : std::nullopt);
    put("stochD", r ? times(r->d, 100) : std::nullopt);
    g["state"] = stochrsi_state(value);
  } else if (name == "roc") {
    put("roc12", s.roc12);
  } else if (name == "obv") {
    put("value", s.obv ? std::optional(s.obv->value) : std::nullopt);
    put("delta10", s.obv ? std::optional(s.obv->delta10) : std::nullopt);
  } else if (name == "vwap") {
    put("value", s.vwap);
    put("priceDistancePercent", vwap_distance(s.vwap, close));
  } else if (name == "willr") {
    put("willr14", s.willr14);
    g["state"] = willr_state(s.willr14);
  } else {
    throw Error("Unknown indicator: " + std::string(name));
  }
  return g;
}

// A name added here needs a branch in group_json as well, or snapshot_json throws whenever that
// group is selected. The static list is built once, on the first call.
const std::vector<std::string>& all_groups() {
  static const std::vector<std::string> names{"sma", "ema",  "wma",        "dema",     "rsi", "macd",
                                              "bollinger", "atr", "adx", "cci", "psar", "stochastic",
                                              "stochrsi",  "roc", "obv", "vwap", "willr"};
  return names;
}

}  // namespace

// An empty subset selects all groups. Otherwise the subset only filters the list from all_groups,
// so its order and duplicates have no effect and a name not in that list is passed over without an
// error.
Json snapshot_json(const Snapshot& s, const std::vector<std::string>& subset) {
  Json candles = Json::object();
  candles["count"] = s.count;
  candles["from"] = s.from;
  candles["to"] = s.to;
  candles["currentClose"] = rounded_json(s.current_close);
  candles["high"] = rounded_json(s.high);
  candles["low"] = rounded_json(s.low);

  Json analysis = Json::object();
  analysis["trendDirection"] = s.trend_direction;
  analysis["trendStrength"] = s.trend_strength;
  analysis["score"] = s.score;
  analysis["signal"] = s.signal;

  Json levels = Json::object();
  levels["supports"] = levels_json(s.levels.supports);
  levels["resistances"] = levels_json(s.levels.resistances);

  Json groups = Json::object();
  for (const auto& name : all_groups()) {
    if (!subset.empty() && std::find(subset.begin(), subset.end(), name) == subset.end()) continue;
    groups[name] = group_json(s, name);
  }

  Json out = Json::object();
  out["candles"] = std::move(candles);
  out["analysis"] = std::move(analysis);
  out["supportResistance"] = std::move(levels);
  out["indicators"] = std::move(groups);
  return out;
}

// ---- consensus ----------------------------------------------------------------

Consensus consensus_of(const std::vector<std::string>& signals) {
  // The average below divides by the number of signals.
  if (signals.empty()) throw Error("A consensus needs at least one signal");
  Consensus c;
  int total = 0;
  for (const auto& s : signals) {
    if (s == "strong_buy") {
      total += 2;
      ++c.bullish;
    } else if (s == "buy") {
      total += 1;
      ++c.bullish;
    } else if (s == "sell") {
      total -= 1;
      ++c.bearish;
    } else if (s == "strong_sell") {
      total -= 2;
      ++c.bearish;
    } else {
      // Any other text lands here, not just "neutral". It adds nothing to the total but still
      // counts in the divisor, pulling the average towards zero.
      ++c.neutral;
    }
  }
  const double average = static_cast<double>(total) / static_cast<double>(signals.size());
  // Uses the average before rounding. "strong_buy", "buy" and "neutral" total 3, an average of 1,
  // hence "buy"; "strong_buy" with "buy" reaches 1.5, hence "strong_buy".
  c.signal = average >= 1.5    ? "strong_buy"
             : average >= 0.5  ? "buy"
             : average <= -1.5 ? "strong_sell"
             : average <= -0.5 ? "sell"
                               : "neutral";
  c.average = round_places(average, 3).value_or(0);
  return c;
}

Json consensus_json(const Consensus& c) {
  Json out = Json::object();
  out["signal"] = c.signal;
  out["averageSignalScore"] = c.average;
  out["bullishCount"] = c.bullish;
  out["bearishCount"] = c.bearish;
  out["neutralCount"] = c.neutral;
  return out;
}

// ---- one indicator ------------------------------------------------------------

Json indicator_result(std::string_view name, std::optional<int> period, std::span<const exchange::Candle> candles) {
  // Needed for candles.back() below. A series that is merely too short is no error: the value is
  // then missing and a state, where there is one, reads "unknown".
  if (candles.empty()) throw Error("An indicator needs at least one candle");
  const double close = candles.back().close;
  // The default depends on the indicator. The branches for macd, psar, stochastic, obv and vwap do
  // not call this, so a period given for them is ignored.
  auto period_or = [&](int fallback) { return period.value_or(fallback); };
  Json r = Json::object();
  auto put = [&r](const char* key, std::optional<double> v) { r[key] = rounded_json(v); };

  if (name == "sma" || name == "ema" || name == "wma" || name == "dema") {
    const int n = period_or(20);
    std::optional<double> value;
    if (name == "sma") {
      Sma i(n);
      feed_closes(i, candles);
      value = i.latest();
    } else if (name == "ema") {
      Ema i(n);
      feed_closes(i, candles);
      value = i.latest();
    } else if (name == "wma") {
      Wma i(n);
      feed_closes(i, candles);
      value = i.latest();
    } else {
      Dema i(n);
      feed_closes(i, candles);
      value = i.latest();
    }
    // Reports the period really used, which tells the caller the default when none was given.
    r["period"] = n;
    put("value", value);
  } else if (name == "rsi") {
    const int n = period_or(14);
    Rsi i(n);
    feed_closes(i, candles);
    const auto v = i.latest();
    r["period"] = n;
    put("value", v);
    // Strict limits, unlike the other oscillators here: exactly 70 or exactly 30 is still
    // "neutral".
    r["state"] = !usable(v) ? "unknown" : *v > 70 ? "overbought" : *v < 30 ? "oversold" : "neutral";
  } else if (name == "macd") {
    Macd i(12, 26, 9);
    feed_closes(i, candles);
    const auto m = i.latest();
    r["fastPeriod"] = 12;
    r["slowPeriod"] = 26;
    r["signalPeriod"] = 9;
    put("macd", m ? std::optional(m->macd) : std::nullopt);
    put("signal", m ? std::optional(m->signal) : std::nullopt);
    put("histogram", m ? std::optional(m->histogram) : std::nullopt);
    // A histogram of zero counts as bullish, as in raw_score.
    r["state"] = !m || !std::isfinite(m->histogram) ? "unknown" : m->histogram >= 0 ? "bullish" : "bearish";
  } else if (name == "bollinger") {
    const int n = period_or(20);
    Bollinger i(n, 2);
    feed_closes(i, candles);
    const auto b = i.latest();
    r["period"] = n;
    r["stdDev"] = 2;
    put("upper", b ? std::optional(b->upper) : std::nullopt);
    put("middle", b ? std::optional(b->middle) : std::nullopt);
    put("lower", b ? std::optional(b->lower) : std::nullopt);
    // The close of the last candle is used, the same candle the bands end on.
    put("pricePositionPercent", bollinger_position(b, close));
  } else if (name == "atr") {
    const int n = period_or(14);
    Atr i(n);
    feed_hlc(i, candles);
    r["period"] = n;
    put("value", i.latest());
  } else if (name == "adx") {
    const int n = period_or(14);
    Adx i(n);
    feed_hlc(i, candles);
    const auto a = i.latest();
    r["period"] = n;
    put("adx", a ? std::optional(a->adx) : std::nullopt);
    put("pdi", a ? std::optional(a->pdi) : std::nullopt);
    put("mdi", a ? std::optional(a->mdi) : std::nullopt);
  } else if (name == "cci") {
    const int n = period_or(20);
    Cci i(n);
    feed_hlc(i, candles);
    const auto v = i.latest();
    r["period"] = n;
    put("value", v);
    r["state"] = cci_state(v);
  } else if (name == "psar") {
    Psar i(0.02, 0.2);
    // Takes only high and low, so feed_hlc does not fit; the close comes in afterwards, when
    // psar_state compares it with the result.
    for (const auto& c : candles) i.add(c.high, c.low);
    const auto v = i.latest();
    r["accelerationStep"] = 0.02;
    r["accelerationMax"] = 0.2;
    put("value", v);
    r["state"] = psar_state(v, close);
  } else if (name == "stochastic") {
    Stochastic i(14, 3, 3);
    feed_hlc(i, candles);
    const auto s = i.latest();
    r["n"] = 14;
    r["m"] = 3;
    r["p"] = 3;
    put("stochK", s ? std::optional(s->k) : std::nullopt);
    put("stochD", s ? s->d : std::nullopt);
  } else if (name == "stochrsi") {
    const int n = period_or(14);
    StochRsi i(n);
    feed_closes(i, candles);
    const auto s = i.latest();
    // Kept unscaled because stochrsi_state below expects the 0 to 1 range; only K and D are
    // multiplied by 100.
    const std::optional<double> value = s ? std::optional(s->value) : std::nullopt;
    r["period"] = n;
    put("value", value);
    put("stochK", s ? times(s->k, 100) : std::nullopt);
    put("stochD", s ? times(s->d, 100) : std::nullopt);
    r["state"] = stochrsi_state(value);
  } else if (name == "roc") {
    const int n = period_or(12);
    Roc i(n);
    feed_closes(i, candles);
    r["period"] = n;
    put("value", i.latest());
  } else if (name == "obv") {
    Obv i;
    for (const auto& c : candles) i.add(c.close, c.volume);
    const auto o = i.latest();
    put("value", o ? std::optional(o->value) : std::nullopt);
    put("delta10", o ? std::optional(o->delta10) : std::nullopt);
    // The state comes from delta10 and not from the running total, whose level depends on where
    // the series starts. No change counts as accumulation.
    r["state"] = !o || !std::isfinite(o->delta10) ? "unknown" : o->delta10 >= 0 ? "accumulation" : "distribution";
  } else if (name == "vwap") {
    Vwap i;
    // Fed from the first candle given, so the length of the span affects the result.
    for (const auto& c : candles) i.add(c.high, c.low, c.close, c.volume);
    const auto v = i.latest();
    put("value", v);
    put("priceDistancePercent", vwap_distance(v, close));
    r["state"] = !usable(v) ? "unknown" : close >= *v ? "above_vwap" : "below_vwap";
  } else if (name == "willr") {
    const int n = period_or(14);
    WilliamsR i(n);
    feed_hlc(i, candles);
    const auto v = i.latest();
    r["period"] = n;
    put("value", v);
    r["state"] = willr_state(v);
  } else {
    // Unlike the subset of snapshot_json, where an unknown name is passed over, a wrong name fails
    // here.
    throw Error("Unknown indicator: " + std::string(name));
  }
  return r;
}

}  // namespace zarno::tools::indicators
