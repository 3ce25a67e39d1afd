#pragma once
// A fixed candle series for the indicator tests and benchmark: integer
// arithmetic on a linear congruential generator, prices in cents divided by
// 100, so that tests/tools/reference/indicator_reference.py builds exactly
// the same doubles. Hourly candles from 1700000000000; every 37th candle
// (index 5, 42, ...) has volume 0; the drift turns every 60 candles.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "exchange/types.hpp"

namespace zarno::testing {

// A candle opening at its close, for series built by hand.
inline exchange::Candle bar(double high, double low, double close, double volume = 10) {
  exchange::Candle c;
  c.open = close;
  c.high = high;
  c.low = low;
  c.close = close;
  c.volume = volume;
  return c;
}

// `count` candles that never move from `price`.
inline std::vector<exchange::Candle> flat(int count, double price = 100) {
  std::vector<exchange::Candle> out;
  for (int i = 0; i < count; ++i) out.push_back(bar(price, price, price));
  return out;
}

inline std::vector<exchange::Candle> reference_candles(int count = 260) {
  std::uint64_t state = 20261213;
  auto next = [&state] {
    state = (state * 1103515245ULL + 12345ULL) % (1ULL << 31);
    return static_cast<std::int64_t>(state);
  };
  std::vector<exchange::Candle> out;
  std::int64_t close = 2'000'000;
  for (int i = 0; i < count; ++i) {
    const std::int64_t drift = (i / 60) % 2 == 0 ? 30 : -35;
    const std::int64_t open = close;
    const std::int64_t c = open + next() % 401 - 200 + drift;
    const std::int64_t high = std::max(open, c) + next() % 150;
    const std::int64_t low = std::min(open, c) - next() % 150;
    std::int64_t volume = next() % 1000;
    if (i % 37 == 5) volume = 0;
    exchange::Candle candle;
    candle.timestamp = 1'700'000'000'000LL + static_cast<std::int64_t>(i) * 3'600'000LL;
    candle.open = static_cast<double>(open) / 100.0;
    candle.high = static_cast<double>(high) / 100.0;
    candle.low = static_cast<double>(low) / 100.0;
    candle.close = static_cast<double>(c) / 100.0;
    candle.volume = static_cast<double>(volume);
    out.push_back(candle);
    close = c;
  }
  return out;
}

}  // namespace zarno::testing
