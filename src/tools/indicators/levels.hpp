#pragma once
// Support and resistance from pivots, and the rounding every number of the
// analysis goes through. Pure.
//
// Levels over the last L candles: a candle is a pivot low (high) when its low
// (high) is strictly below (above) those of the two candles before and the
// two after it. Pivot lows, in time order, cluster into supports and pivot
// highs into resistances: a pivot joins the FIRST cluster (in creation order)
// within 0.3 % of the pivot (|cluster - pivot| / pivot <= 0.003), not the
// nearest; the cluster's price is the mean of its members. Clusters by
// touches, most first, ties in creation order, at most 5.
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "common/json.hpp"
#include "exchange/types.hpp"

namespace zarno::tools::indicators {

// value * 10^places rounded to the nearest integer, halves toward +infinity,
// divided back; none when the value is not finite; never -0.
std::optional<double> round_places(double value, int places);
std::optional<double> round_places(std::optional<double> value, int places);
// The rounded value, or null.
Json rounded_json(std::optional<double> value, int places = 6);

struct Level {
  double price = 0;  // rounded to 6 places
  int touches = 0;
};

struct Levels {
  std::vector<Level> supports;     // from pivot lows
  std::vector<Level> resistances;  // from pivot highs
};

// Levels of the last min(lookback, size) candles, most touched first, at most
// 5 each; none with fewer than 7 candles.
Levels support_resistance(std::span<const exchange::Candle> candles, std::size_t lookback);
// The supports strictly below `close`, highest first, and the resistances
// strictly above it, lowest first.
Levels levels_around(const Levels& levels, double close);
Json levels_json(const std::vector<Level>& levels);

}  // namespace zarno::tools::indicators
