/*
 * Finds support and resistance prices in recent candles and provides the rounding used for
 * reported numbers. Local lows and highs are collected as pivots, nearby pivots are merged into
 * clusters, and the five most touched clusters on each side become levels. A separate step then
 * narrows those levels to the ones on the proper side of a given close, and another turns them
 * into JSON.
 */
#include "tools/indicators/levels.hpp"

#include <algorithm>
#include <cmath>

namespace zarno::tools::indicators {

namespace {

double power_of_ten(int places) {
  double out = 1;
  for (int i = 0; i < places; ++i) out *= 10;
  return out;
}

// Keeps the sum rather than the mean, so adding a pivot is exact bookkeeping; price() needs at
// least one touch.
struct Cluster {
  double sum = 0;
  int touches = 0;
  double price() const { return sum / touches; }
};

// Each pivot joins the first cluster within 0.3% of it, and the cluster's mean then shifts, so
// pivot order matters. 100 and 100.2 merge into 100.1 with two touches; 100.5 is 0.398% away from
// that and starts a new cluster.
std::vector<Level> cluster_levels(const std::vector<double>& pivots) {
  std::vector<Cluster> clusters;
  clusters.reserve(pivots.size());
  for (double level : pivots) {
    auto it = std::find_if(clusters.begin(), clusters.end(),
                           [&](const Cluster& c) { return std::fabs(c.price() - level) / level <= 0.003; });
    if (it == clusters.end()) {
      clusters.push_back(Cluster{level, 1});
    } else {
      it->sum += level;
      ++it->touches;
    }
  }
  // Stable, so clusters with equal touches stay in the order their first pivot appeared, which
  // also settles which ones make the top five.
  std::stable_sort(clusters.begin(), clusters.end(),
                   [](const Cluster& a, const Cluster& b) { return a.touches > b.touches; });
  std::vector<Level> out;
  out.reserve(std::min<std::size_t>(clusters.size(), 5));
  for (std::size_t i = 0; i < clusters.size() && i < 5; ++i) {
    out.push_back(Level{round_places(clusters[i].price(), 6).value_or(0), clusters[i].touches});
  }
  return out;
}

}  // namespace

// ---- numbers ------------------------------------------------------------------

std::optional<double> round_places(double value, int places) {
  if (!std::isfinite(value)) return std::nullopt;
  const double scale = power_of_ten(places);
  const double scaled = value * scale;
  // A large finite value can overflow when scaled, so the product is checked as well as the input.
  if (!std::isfinite(scaled)) return std::nullopt;
  // Floor plus the half test rounds halves upwards for both signs: at 0 places 2.5 becomes 3 and
  // -2.5 becomes -2.
  double whole = std::floor(scaled);
  // scaled - floor(scaled) is exact, so halves are recognised exactly.
  if (scaled - whole >= 0.5) whole += 1;
  const double out = whole / scale;
  return out + 0.0;  // -0 + 0 is +0
}

std::optional<double> round_places(std::optional<double> value, int places) {
  if (!value) return std::nullopt;
  return round_places(*value, places);
}

Json rounded_json(std::optional<double> value, int places) {
  auto r = round_places(value, places);
  if (!r) return nullptr;
  return *r;
}

// ---- levels -------------------------------------------------------------------

Levels support_resistance(std::span<const exchange::Candle> candles, std::size_t lookback) {
  // A lookback longer than the series uses all of it, and the subtraction below cannot go under
  // zero.
  const std::size_t length = std::min(lookback, candles.size());
  const auto recent = candles.subspan(candles.size() - length);
  Levels out;
  if (recent.size() < 7) return out;
  // A pivot needs two candles on each side, so at most one candle in three is one.
  std::vector<double> lows, highs;
  lows.reserve(recent.size() / 3 + 1);
  highs.reserve(recent.size() / 3 + 1);
  for (std::size_t i = 2; i + 2 < recent.size(); ++i) {
    const auto& c = recent[i];
    bool low = true, high = true;
    for (std::size_t j : {i - 2, i - 1, i + 1, i + 2}) {
      // The comparison is strict, so two equal lows within two candles of each other cancel out
      // and neither is a pivot.
      low = low && c.low < recent[j].low;
      high = high && c.high > recent[j].high;
    }
    if (low) lows.push_back(c.low);
    if (high) highs.push_back(c.high);
  }
  out.supports = cluster_levels(lows);
  out.resistances = cluster_levels(highs);
  return out;
}

// Reorders from most touched to nearest first: with a close of 100, supports 95, 99 and 101 become
// 99, 95. A level equal to the close is dropped on either side.
Levels levels_around(const Levels& levels, double close) {
  Levels out;
  for (const auto& l : levels.supports)
    if (l.price < close) out.supports.push_back(l);
  for (const auto& l : levels.resistances)
    if (l.price > close) out.resistances.push_back(l);
  std::stable_sort(out.supports.begin(), out.supports.end(),
                   [](const Level& a, const Level& b) { return a.price > b.price; });
  std::stable_sort(out.resistances.begin(), out.resistances.end(),
                   [](const Level& a, const Level& b) { return a.price < b.price; });
  if (out.supports.size() > 5) out.supports.resize(5);
  if (out.resistances.size() > 5) out.resistances.resize(5);
  return out;
}

Json levels_json(const std::vector<Level>& levels) {
  Json out = Json::array();
  for (const auto& l : levels) {
    Json row = Json::object();
    row["price"] = l.price;
    row["touches"] = l.touches;
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace zarno::tools::indicators
