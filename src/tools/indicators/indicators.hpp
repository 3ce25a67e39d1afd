#pragma once
// Incremental technical indicators. Each is created with its parameters, fed
// one input at a time, oldest first (`add`), and reports its latest value
// (`latest`), or none while it has not seen enough input. No I/O, no clock;
// the only allocations are the look-back windows made when an indicator is
// created.
//
// The variants below are the ones the analysis tools show and score; they
// change the numbers, so they are fixed here:
//   SMA n        mean of the last n closes; from input n.
//   EMA n        multiplier 2/(n+1), seeded with the first close itself (not an
//                SMA) and updated on every close; reported from input n.
//   WMA n        weights 1..n, newest n, over n(n+1)/2; from input n.
//   DEMA n       2*EMA - EMA(EMA), both seeded with the first close, the inner
//                value fed to the outer EMA from the first close; from input 1.
//   RSI n        Wilder: gains and losses of consecutive closes, each averaged
//                by Wilder smoothing; 100 when the average loss is 0; from n+1.
//   MACD 12/26/9 EMA12 - EMA26 (seeded as above); signal = EMA9 of the MACD
//                line seeded with its first value; histogram = MACD - signal;
//                all three from input 26.
//   Bollinger    middle = mean of the last n closes, bands = middle +/- k times
//                the population deviation (divisor n); from input n+1.
//   ATR n        true range (the first candle's is high - low), Wilder-smoothed;
//                from input n.
//   ADX n        +DM/-DM (the first candle gives 0 to both) and the true range
//                Wilder-smoothed; pdi and mdi are fractions (not x100); DX =
//                |pdi-mdi|/(pdi+mdi)*100, 0 when the sum is 0; ADX = Wilder
//                smoothing of DX; everything from input 2n-1.
//   CCI n        (TP - SMA of TP)/(0.015 * mean absolute deviation), TP =
//                (h+l+c)/3; a zero deviation gives no finite value; from n.
//   PSAR         Wilder's parabolic SAR (step, maximum); from input 2.
//   Stochastic   fast %K over n with divisor 1 on a zero range; %K = SMA m of
//                fast %K (from n+m-1), %D = SMA p of %K (from n+m+p-2).
//   StochRSI n   over the last n RSI values (RSI - min)/(max - min) in 0..1;
//                %K = SMA3 of it, %D = SMA3 of %K. A window where RSI does not
//                move gives the value 100 (not 1) and leaves %K and %D as they
//                are: the score and state built on StochRSI rely on that 100.
//                From input 2n (%K two inputs later, %D four).
//   ROC n        (close - close n back)/close n back, a fraction; from n+1.
//   VWAP         cumulative sum(TP*volume)/sum(volume), candles with volume 0
//                skipped; from the first candle with volume.
//   Williams %R  (HH - close)/(HH - LL) * -100 over n; -100 on a zero range.
//   OBV          0 on the first candle, +volume on a higher close, -volume on a
//                lower one; delta10 = OBV now - OBV ten candles back (the first
//                candle's when there are fewer); from input 1.
//
// Wilder smoothing: the first value is the mean of the first n inputs, then
// average += (input - average)/n.
//
// Values are plain doubles and can be non-finite where the definition divides
// by zero (ROC over a zero close, ADX over a flat market): the tools report
// those as null, as they do values that are not available.
#include <cstddef>
#include <optional>
#include <vector>

namespace zarno::tools::indicators {

// The last `capacity` values of a series, oldest to newest.
class Window {
 public:
  explicit Window(std::size_t capacity);
  void push(double value);
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return values_.size(); }
  bool full() const { return size_ == values_.size(); }
  // i = 0 is the oldest value held.
  double at(std::size_t i) const {
    std::size_t j = start_ + i;  // below twice the capacity: no division needed
    if (j >= values_.size()) j -= values_.size();
    return values_[j];
  }
  double newest() const { return at(size_ - 1); }
  double oldest() const { return at(0); }
  // Mean computed around the newest value, so that a window of equal values
  // has exactly that value as its mean.
  double mean() const;
  double min() const;
  double max() const;

 private:
  std::vector<double> values_;
  std::size_t start_ = 0;
  std::size_t size_ = 0;
};

// Wilder's smoothing: the mean of the first n inputs, then avg += (x - avg)/n.
class WilderAverage {
 public:
  explicit WilderAverage(int period);
  void add(double value);
  std::optional<double> latest() const;

 private:
  int period_;
  int seen_ = 0;
  double sum_ = 0;
  double average_ = 0;
};

class Sma {
 public:
  explicit Sma(int period);
  void add(double close);
  std::optional<double> latest() const;

 private:
  Window window_;
};

class Ema {
 public:
  explicit Ema(int period);
  void add(double close);
  std::optional<double> latest() const;
  // The running value from the first input on (what DEMA and MACD build on).
  std::optional<double> running() const;

 private:
  int period_;
  double multiplier_;
  int seen_ = 0;
  double value_ = 0;
};

class Wma {
 public:
  explicit Wma(int period);
  void add(double close);
  std::optional<double> latest() const;

 private:
  Window window_;
};

class Dema {
 public:
  explicit Dema(int period);
  void add(double close);
  std::optional<double> latest() const;

 private:
  Ema inner_;
  Ema outer_;
};

class Rsi {
 public:
  explicit Rsi(int period);
  void add(double close);
  std::optional<double> latest() const;

 private:
  std::optional<double> previous_;
  WilderAverage gains_;
  WilderAverage losses_;
};

struct MacdValue {
  double macd = 0, signal = 0, histogram = 0;
};

class Macd {
 public:
  Macd(int fast = 12, int slow = 26, int signal = 9);
  void add(double close);
  std::optional<MacdValue> latest() const;

 private:
  Ema fast_;
  Ema slow_;
  double signal_multiplier_;
  bool started_ = false;
  MacdValue value_;
};

struct BollingerValue {
  double upper = 0, middle = 0, lower = 0;
};

class Bollinger {
 public:
  Bollinger(int period, double deviations);
  void add(double close);
  std::optional<BollingerValue> latest() const;

 private:
  Window window_;
  double deviations_;
  int seen_ = 0;
};

// The true range of a candle; `previous_close` is none for the first candle.
double true_range(double high, double low, std::optional<double> previous_close);

class Atr {
 public:
  explicit Atr(int period);
  void add(double high, double low, double close);
  std::optional<double> latest() const;

 private:
  std::optional<double> previous_close_;
  WilderAverage average_;
};

struct AdxValue {
  double adx = 0;
  double pdi = 0;  // fraction
  double mdi = 0;  // fraction
};

class Adx {
 public:
  explicit Adx(int period);
  void add(double high, double low, double close);
  std::optional<AdxValue> latest() const;

 private:
  bool first_ = true;
  double previous_high_ = 0, previous_low_ = 0, previous_close_ = 0;
  WilderAverage plus_dm_, minus_dm_, range_, dx_;
  double pdi_ = 0, mdi_ = 0;
};

class Cci {
 public:
  explicit Cci(int period);
  void add(double high, double low, double close);
  std::optional<double> latest() const;

 private:
  Window typical_;
};

class Psar {
 public:
  explicit Psar(double step = 0.02, double maximum = 0.2);
  void add(double high, double low);
  std::optional<double> latest() const;

 private:
  double step_, maximum_;
  int seen_ = 0;
  bool long_ = true;
  double sar_ = 0, extreme_ = 0, factor_ = 0;
  double high1_ = 0, low1_ = 0;  // the previous candle
  double high2_ = 0, low2_ = 0;  // the one before it
};

struct StochasticValue {
  double k = 0;
  std::optional<double> d;
};

class Stochastic {
 public:
  Stochastic(int n = 14, int m = 3, int p = 3);
  void add(double high, double low, double close);
  std::optional<StochasticValue> latest() const;

 private:
  Window highs_, lows_;
  Sma k_, d_;
};

struct StochRsiValue {
  double value = 0;  // 0..1, or 100 for a window where RSI does not move
  std::optional<double> k, d;  // 0..1
};

class StochRsi {
 public:
  explicit StochRsi(int period);
  void add(double close);
  std::optional<StochRsiValue> latest() const;

 private:
  Rsi rsi_;
  Window window_;
  Sma k_, d_;
  std::optional<double> value_;
};

class Roc {
 public:
  explicit Roc(int period);
  void add(double close);
  std::optional<double> latest() const;

 private:
  Window closes_;  // n + 1 closes
};

class Vwap {
 public:
  void add(double high, double low, double close, double volume);
  std::optional<double> latest() const;

 private:
  double price_volume_ = 0;
  double volume_ = 0;
};

class WilliamsR {
 public:
  explicit WilliamsR(int period);
  void add(double high, double low, double close);
  std::optional<double> latest() const;

 private:
  Window highs_, lows_;
  double close_ = 0;
};

struct ObvValue {
  double value = 0;
  double delta10 = 0;
};

class Obv {
 public:
  Obv();
  void add(double close, double volume);
  std::optional<ObvValue> latest() const;

 private:
  std::optional<double> previous_close_;
  double value_ = 0;
  Window history_;  // the last 11 values
};

}  // namespace zarno::tools::indicators
