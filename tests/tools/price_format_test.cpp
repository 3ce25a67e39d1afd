// The price display format of get_ticker and the chart summary.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tools/market_tools.hpp"

namespace zarno::tools {
namespace {

TEST(PriceDisplay, FormatsByMagnitude) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    const char* expected;
  } cases[] = {
      // Not a price, and zero of either sign.
      {std::nan(""), "N/A"},
      {inf, "N/A"},
      {-inf, "N/A"},
      {0.0, "0"},
      {-0.0, "0"},
      // Grouped, at most two fraction digits, trailing zeros dropped.
      {60123.45, "60,123.45"},
      {60000, "60,000"},
      {1000, "1,000"},
      {1000.5, "1,000.5"},
      {1234567.891, "1,234,567.89"},
      {1e15, "1,000,000,000,000,000"},
      {123456.7, "123,456.7"},
      // Four fraction digits.
      {2.5, "2.5000"},
      {1, "1.0000"},
      {999.5, "999.5000"},
      // Eight fraction digits.
      {0.00012345, "0.00012345"},
      {0.0001, "0.00010000"},
      {0.5, "0.50000000"},
      // Scientific with four fraction digits and a bare exponent.
      {0.00005, "5.0000e-5"},
      {0.0000123456, "1.2346e-5"},
      {0.000099999, "9.9999e-5"},
      {1e-10, "1.0000e-10"},
      {5e-324, "4.9407e-324"},
      // Negative values keep their sign in every branch.
      {-60123.45, "-60,123.45"},
      {-2.5, "-2.5000"},
      {-0.5, "-0.50000000"},
      {-0.00005, "-5.0000e-5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(format_display_price(c.value), c.expected);
  }
}

// The branch is chosen by the unrounded value; rounding may then carry into
// the next power of ten. Exact halves round away from zero.
TEST(PriceDisplay, RoundsAtTheBoundaries) {
  const struct {
    double value;
    const char* expected;
  } cases[] = {
      {999.99999, "1000.0000"},    // below 1000: four digits, carried up
      {1999.999, "2,000"},         // grouped branch carried to a whole number
      {0.999999999, "1.00000000"}, // below 1: eight digits, carried up
      {0.99999999, "0.99999999"},
      {0.0000999999, "1.0000e-4"}, // mantissa carried into the exponent
      {2.03125, "2.0313"},         // an exact half in binary rounds up
      {-2.03125, "-2.0313"},
      {1000.125, "1,000.13"},
      {60123.449, "60,123.45"},
      {60123.444, "60,123.44"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(format_display_price(c.value), c.expected);
  }
}

exchange::Candle candle(std::int64_t t, double open, double high, double low, double close, double volume) {
  exchange::Candle c;
  c.timestamp = t;
  c.open = open;
  c.high = high;
  c.low = low;
  c.close = close;
  c.volume = volume;
  return c;
}

TEST(ChartSummary, FromTheFirstAndLastCandle) {
  const Json three = chart_summary({candle(1000, 100, 110, 95, 105, 10), candle(2000, 105, 120, 101, 118, 20),
                                    candle(3000, 118, 119, 90, 80, 60)});
  EXPECT_EQ(three, Json::parse(R"({"periodStart":1000,"periodEnd":3000,"open":100.0,"close":80.0,"change":-20.0,
      "changePercent":-20.0,"highest":120.0,"lowest":90.0,"avgVolume":30.0})"));

  const Json one = chart_summary({candle(5000, 4, 6, 3, 5, 7)});
  EXPECT_EQ(one, Json::parse(R"({"periodStart":5000,"periodEnd":5000,"open":4.0,"close":5.0,"change":1.0,
      "changePercent":25.0,"highest":6.0,"lowest":3.0,"avgVolume":7.0})"));
}

TEST(ChartSummary, ChangePercentIsNullWhenTheOpenIsZero) {
  for (double close : {0.0, 2.0}) {
    const Json s = chart_summary({candle(1, 0, 3, 0, close, 1)});
    EXPECT_TRUE(s.contains("changePercent"));
    EXPECT_TRUE(s["changePercent"].is_null()) << s.dump();
    EXPECT_EQ(s["change"], close);
  }
}

}  // namespace
}  // namespace zarno::tools
