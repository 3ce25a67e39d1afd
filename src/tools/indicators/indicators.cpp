/*
 * Computes technical indicators incrementally: each add() folds one input into state of fixed
 * size, and latest() reads the result without changing it. Two building blocks carry much of the
 * work, a ring buffer for indicators that look back over the last n values and Wilder smoothing
 * for those that need only a running average. Composite indicators feed one stage into the next,
 * and a later stage gets input only once the earlier one has a value, so their warm-up lengths add
 * up. Inputs must arrive oldest first, because differences and smoothing depend on the input
 * before.
 */
#include "tools/indicators/indicators.hpp"

#include <algorithm>
#include <cmath>

#include "common/error.hpp"

namespace zarno::tools::indicators {

namespace {

// The check comes before the cast because a negative int would become a huge size_t and so a huge
// window. Constructors call it in their initialisers, so a bad period throws before the buffer is
// allocated.
std::size_t checked_period(int period) {
  if (period < 1) throw Error("An indicator period must be at least 1, got " + std::to_string(period));
  return static_cast<std::size_t>(period);
}

}  // namespace

// ---- Window -------------------------------------------------------------------

Window::Window(std::size_t capacity) : values_(capacity) {
  if (capacity == 0) throw Error("An indicator window needs room for one value");
}

// Once full, the new value overwrites the oldest slot and start_ moves to the next oldest. With
// capacity 3, pushing 1, 2, 3, 4 leaves 4, 2, 3 in memory and start_ at 1, so at(0) is 2 and
// newest() wraps round to 4.
void Window::push(double value) {
  if (size_ < values_.size()) {
    values_[size_] = value;  // start_ stays 0 until the window is full
    ++size_;
    return;
  }
  values_[start_] = value;
  if (++start_ == values_.size()) start_ = 0;
}

// Needs at least one value. The sum is rebuilt on each call, so no rounding error builds up as
// values leave: 10, 11, 12 gives differences -2, -1, 0 and 12 - 3/3 = 11.
double Window::mean() const {
  const double reference = newest();
  double sum = 0;
  for (std::size_t i = 0; i < size_; ++i) sum += at(i) - reference;
  return reference + sum / static_cast<double>(size_);
}

// A full scan of a window that must hold at least one value; the indicators here call it only once
// the window is full.
double Window::min() const {
  double out = at(0);
  for (std::size_t i = 1; i < size_; ++i) out = std::min(out, at(i));
  return out;
}

double Window::max() const {
  double out = at(0);
  for (std::size_t i = 1; i < size_; ++i) out = std::max(out, at(i));
  return out;
}

// ---- Wilder smoothing ---------------------------------------------------------

WilderAverage::WilderAverage(int period) : period_(static_cast<int>(checked_period(period))) {}

// Period 3 with inputs 3, 6, 9 gives the mean 6; a following 12 moves it by (12 - 6) / 3 to 8.
// sum_ is no longer used after the seed.
void WilderAverage::add(double value) {
  ++seen_;
  if (seen_ < period_) {
    sum_ += value;
  } else if (seen_ == period_) {
    sum_ += value;
    average_ = sum_ / period_;
  } else {
    average_ += (value - average_) / period_;
  }
}

std::optional<double> WilderAverage::latest() const {
  if (seen_ < period_) return std::nullopt;
  return average_;
}

// ---- moving averages ----------------------------------------------------------

Sma::Sma(int period) : window_(checked_period(period)) {}

void Sma::add(double close) { window_.push(close); }

std::optional<double> Sma::latest() const {
  if (!window_.full()) return std::nullopt;
  return window_.mean();
}

Ema::Ema(int period)
    : period_(static_cast<int>(checked_period(period))), multiplier_(2.0 / (period + 1.0)) {}

// With period 3 the multiplier is 0.5, so closes 10 and 14 give 10 and then 12.
void Ema::add(double close) {
  // value += k * (close - value): a constant series keeps its value exactly.
  value_ = seen_ == 0 ? close : value_ + multiplier_ * (close - value_);
  ++seen_;
}

// Holds back the same value that running() already returns, until the weight of the first close
// has had `period` inputs to fade.
std::optional<double> Ema::latest() const {
  if (seen_ < period_) return std::nullopt;
  return value_;
}

std::optional<double> Ema::running() const {
  if (seen_ == 0) return std::nullopt;
  return value_;
}

Wma::Wma(int period) : window_(checked_period(period)) {}

void Wma::add(double close) { window_.push(close); }

// at(0) is the oldest, so weights rise towards the newest close: 10, 20, 30 gives (10 + 40 + 90) /
// 6 = 23.33.
std::optional<double> Wma::latest() const {
  if (!window_.full()) return std::nullopt;
  const std::size_t n = window_.size();
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += window_.at(i) * static_cast<double>(i + 1);
  return sum / (static_cast<double>(n) * static_cast<double>(n + 1) / 2);
}

Dema::Dema(int period) : inner_(period), outer_(period) {}

void Dema::add(double close) {
  inner_.add(close);
  // running() has a value from the first add on, so this dereference always finds one.
  outer_.add(*inner_.running());
}

std::optional<double> Dema::latest() const {
  auto inner = inner_.running();
  if (!inner) return std::nullopt;
  return 2 * *inner - *outer_.running();
}

// ---- momentum -----------------------------------------------------------------

Rsi::Rsi(int period) : gains_(period), losses_(period) {}

// The first close only sets previous_, so n changes take n + 1 closes. Each change feeds both
// averages, one of them with 0, which keeps their counts equal: 10 to 12 adds a gain of 2 and a
// loss of 0.
void Rsi::add(double close) {
  if (previous_) {
    const double change = close - *previous_;
    gains_.add(change > 0 ? change : 0);
    losses_.add(change < 0 ? -change : 0);
  }
  previous_ = close;
}

std::optional<double> Rsi::latest() const {
  auto gain = gains_.latest();
  auto loss = losses_.latest();
  if (!gain || !loss) return std::nullopt;
  // Avoids dividing by zero, and makes a series that never moves read 100 too. Otherwise an
  // average gain of 2 and loss of 1 gives 100 - 100 / 3 = 66.67.
  if (*loss == 0) return 100.0;
  return 100 - 100 / (1 + *gain / *loss);
}

Macd::Macd(int fast, int slow, int signal)
    : fast_(fast), slow_(slow), signal_multiplier_(2.0 / (static_cast<double>(checked_period(signal)) + 1)) {}

void Macd::add(double close) {
  fast_.add(close);
  slow_.add(close);
  // The fast average is read through running() and the slow one through latest(), so the slow
  // period alone decides when the MACD line starts.
  auto fast = fast_.running();
  auto slow = slow_.latest();
  if (!slow) return;
  const double macd = *fast - *slow;
  // The first MACD value seeds the signal, so the first histogram is 0. The signal must be updated
  // before the histogram, which subtracts the new one.
  value_.signal = started_ ? value_.signal + signal_multiplier_ * (macd - value_.signal) : macd;
  started_ = true;
  value_.macd = macd;
  value_.histogram = macd - value_.signal;
}

std::optional<MacdValue> Macd::latest() const {
  if (!started_) return std::nullopt;
  return value_;
}

// ---- volatility ---------------------------------------------------------------

Bollinger::Bollinger(int period, double deviations) : window_(checked_period(period)), deviations_(deviations) {}

void Bollinger::add(double close) {
  window_.push(close);
  ++seen_;
}

std::optional<BollingerValue> Bollinger::latest() const {
  // A full window is not enough: one more close is required, so period 20 first reports on close
  // 21. That is why seen_ is counted apart from the window's size.
  if (seen_ <= static_cast<int>(window_.capacity())) return std::nullopt;
  const double middle = window_.mean();
  double squares = 0;
  for (std::size_t i = 0; i < window_.size(); ++i) {
    const double d = window_.at(i) - middle;
    squares += d * d;
  }
  // A window of 2 and 4 has mean 3 and deviation 1, so two deviations put the bands at 5 and 1.
  const double deviation = std::sqrt(squares / static_cast<double>(window_.size()));
  return BollingerValue{middle + deviations_ * deviation, middle, middle - deviations_ * deviation};
}

// The previous close brings in gaps between candles: high 12, low 11 after a close of 9 gives 3,
// not 1.
double true_range(double high, double low, std::optional<double> previous_close) {
  if (!previous_close) return high - low;
  return std::max({high - low, std::fabs(high - *previous_close), std::fabs(low - *previous_close)});
}

Atr::Atr(int period) : average_(period) {}

void Atr::add(double high, double low, double close) {
  // Must run before previous_close_ is replaced, or the range would be measured against the
  // candle's own close.
  average_.add(true_range(high, low, previous_close_));
  previous_close_ = close;
}

std::optional<double> Atr::latest() const { return average_.latest(); }

// ---- trend --------------------------------------------------------------------

Adx::Adx(int period) : plus_dm_(period), minus_dm_(period), range_(period), dx_(period) {}

void Adx::add(double high, double low, double close) {
  double plus = 0, minus = 0, range = high - low;
  if (!first_) {
    const double up = high - previous_high_;
    const double down = previous_low_ - low;
    // Only the larger move counts, though an exact tie counts on both sides. After a candle of 10
    // / 8, one of 12 / 7 has up 2 and down 1, giving plus 2 and minus 0.
    plus = up >= 0 && up >= down ? up : 0;
    minus = down >= 0 && down >= up ? down : 0;
    range = true_range(high, low, previous_close_);
  }
  first_ = false;
  previous_high_ = high;
  previous_low_ = low;
  previous_close_ = close;
  plus_dm_.add(plus);
  minus_dm_.add(minus);
  range_.add(range);
  // The three averages share a period and are fed together, so a value here means the other two
  // have one. DX starts at input n and needs n values itself, hence 2n - 1: candle 27 for period
  // 14.
  auto atr = range_.latest();
  if (!atr) return;
  pdi_ = *plus_dm_.latest() / *atr;
  mdi_ = *minus_dm_.latest() / *atr;
  const double sum = pdi_ + mdi_;
  dx_.add(sum == 0 ? 0 : std::fabs(pdi_ - mdi_) / sum * 100);
}

std::optional<AdxValue> Adx::latest() const {
  auto adx = dx_.latest();
  if (!adx) return std::nullopt;
  return AdxValue{*adx, pdi_, mdi_};
}

Cci::Cci(int period) : typical_(checked_period(period)) {}

void Cci::add(double high, double low, double close) { typical_.push((high + low + close) / 3); }

std::optional<double> Cci::latest() const {
  if (!typical_.full()) return std::nullopt;
  const double mean = typical_.mean();
  double deviation = 0;
  for (std::size_t i = 0; i < typical_.size(); ++i) deviation += std::fabs(typical_.at(i) - mean);
  // Typical prices 1, 2, 3 have mean 2 and mean deviation 0.667, so the result is 1 / (0.015 *
  // 0.667) = 100.
  deviation /= static_cast<double>(typical_.size());
  // A zero deviation divides 0 by 0: no finite value, by definition.
  return (typical_.newest() - mean) / (0.015 * deviation);
}

// Wilder's parabolic SAR. The second candle decides the first direction (long
// when its midpoint is not below the first's); the SAR starts at the first
// candle's low (long) or high (short), with the extreme point the highest
// high (long) or lowest low (short) of the two candles and the factor at one
// step. From the third candle on: SAR += factor * (extreme - SAR), kept at or
// below the lows (long) or at or above the highs (short) of the two previous
// candles. A candle crossing that SAR reverses the trend: the SAR becomes the
// old extreme point, the extreme point the candle's low (new short) or high
// (new long), the factor one step. Otherwise a new extreme raises the factor
// by one step, up to the maximum.
Psar::Psar(double step, double maximum) : step_(step), maximum_(maximum) {}

void Psar::add(double high, double low) {
  ++seen_;
  if (seen_ == 1) {
    high1_ = high;
    low1_ = low;
    return;
  }
  if (seen_ == 2) {
    long_ = (high + low) / 2 >= (high1_ + low1_) / 2;
    sar_ = long_ ? low1_ : high1_;
    extreme_ = long_ ? std::max(high, high1_) : std::min(low, low1_);
    factor_ = step_;
  } else if (long_) {
    // From SAR 100, extreme 110 and factor 0.02 the next SAR is 100.2, before the limit set by the
    // two previous lows.
    double sar = sar_ + factor_ * (extreme_ - sar_);
    sar = std::min({sar, low1_, low2_});
    if (low < sar) {
      long_ = false;
      // The old extreme must be copied before the next line overwrites it.
      sar_ = extreme_;
      extreme_ = low;
      factor_ = step_;
    } else {
      sar_ = sar;
      if (high > extreme_) {
        extreme_ = high;
        factor_ = std::min(factor_ + step_, maximum_);
      }
    }
  } else {
    double sar = sar_ + factor_ * (extreme_ - sar_);
    sar = std::max({sar, high1_, high2_});
    if (high > sar) {
      long_ = true;
      sar_ = extreme_;
      extreme_ = high;
      factor_ = step_;
    } else {
      sar_ = sar;
      if (low < extreme_) {
        extreme_ = low;
        factor_ = std::min(factor_ + step_, maximum_);
      }
    }
  }
  // Shifted last, since the branches above need the two previous candles; the older pair is filled
  // first, before high1_ and low1_ change.
  high2_ = high1_;
  low2_ = low1_;
  high1_ = high;
  low1_ = low;
}

std::optional<double> Psar::latest() const {
  if (seen_ < 2) return std::nullopt;
  return sar_;
}

// ---- oscillators --------------------------------------------------------------

Stochastic::Stochastic(int n, int m, int p)
    : highs_(checked_period(n)), lows_(checked_period(n)), k_(m), d_(p) {}

void Stochastic::add(double high, double low, double close) {
  highs_.push(high);
  lows_.push(low);
  if (!highs_.full()) return;
  const double lowest = lows_.min();
  double range = highs_.max() - lowest;
  // With divisor 1, a flat window whose close equals its lowest low reads 0. Normally a low of 10,
  // high of 20 and close of 18 gives 80.
  if (range == 0) range = 1;
  k_.add((close - lowest) / range * 100);
  if (auto k = k_.latest()) d_.add(*k);
}

std::optional<StochasticValue> Stochastic::latest() const {
  auto k = k_.latest();
  // %K is reported as soon as it exists; %D stays empty until it has its own p values.
  if (!k) return std::nullopt;
  return StochasticValue{*k, d_.latest()};
}

StochRsi::StochRsi(int period) : rsi_(period), window_(checked_period(period)), k_(3), d_(3) {}

void StochRsi::add(double close) {
  rsi_.add(close);
  auto rsi = rsi_.latest();
  if (!rsi) return;
  window_.push(*rsi);
  if (!window_.full()) return;
  const double lowest = window_.min();
  const double highest = window_.max();
  if (highest == lowest) {
    // A flat RSI window reads 100 on the 0..1 scale, as the analysis expects;
    // the smoothed lines skip it.
    value_ = 100.0;
    return;
  }
  // RSI values from 30 to 70 with the newest at 60 give 0.75.
  value_ = (*rsi - lowest) / (highest - lowest);
  k_.add(*value_);
  if (auto k = k_.latest()) d_.add(*k);
}

std::optional<StochRsiValue> StochRsi::latest() const {
  if (!value_) return std::nullopt;
  // After a flat window, k and d still date from the last window that moved, while the value is
  // current.
  return StochRsiValue{*value_, k_.latest(), d_.latest()};
}

// One slot more than the period, so that oldest() is the close exactly n inputs back; 100 then 110
// gives 0.1.
Roc::Roc(int period) : closes_(checked_period(period) + 1) {}

void Roc::add(double close) { closes_.push(close); }

std::optional<double> Roc::latest() const {
  if (!closes_.full()) return std::nullopt;
  return (closes_.newest() - closes_.oldest()) / closes_.oldest();
}

WilliamsR::WilliamsR(int period) : highs_(checked_period(period)), lows_(checked_period(period)) {}

void WilliamsR::add(double high, double low, double close) {
  highs_.push(high);
  lows_.push(low);
  close_ = close;
}

std::optional<double> WilliamsR::latest() const {
  // Both windows are pushed together, so checking one covers the other. High 20, low 10 and close
  // 18 give -20.
  if (!highs_.full()) return std::nullopt;
  const double highest = highs_.max();
  const double range = highest - lows_.min();
  if (range == 0) return -100.0;
  return (highest - close_) / range * -100;
}

// ---- volume -------------------------------------------------------------------

void Vwap::add(double high, double low, double close, double volume) {
  // Zero volume adds nothing to either sum, and returning early keeps a non-finite price times 0
  // from turning the total into NaN.
  if (volume == 0) return;
  price_volume_ += (high + low + close) / 3 * volume;
  volume_ += volume;
}

std::optional<double> Vwap::latest() const {
  if (volume_ == 0) return std::nullopt;
  return price_volume_ / volume_;
}

// Eleven values are the current one and the ten before it, so oldest() is ten candles back once
// the window is full.
Obv::Obv() : history_(11) {}

// An equal close leaves the total alone but is still recorded, so history_ keeps one entry per
// candle. Closes 10, 12, 11 with volumes 5, 7, 3 give 0, 7, 4.
void Obv::add(double close, double volume) {
  if (previous_close_) {
    if (close > *previous_close_) value_ += volume;
    if (close < *previous_close_) value_ -= volume;
  }
  previous_close_ = close;
  history_.push(value_);
}

std::optional<ObvValue> Obv::latest() const {
  if (history_.size() == 0) return std::nullopt;
  return ObvValue{value_, value_ - history_.oldest()};
}

}  // namespace zarno::tools::indicators
