#include "exchange/decimal.hpp"

#include <gtest/gtest.h>

namespace zarno::exchange {
namespace {

TEST(DecimalSteps, AmountsTruncateAndPricesRoundToExactText) {
  struct Case {
    double value;
    const char* step;
    const char* truncated;
    const char* rounded;
  };
  const Case cases[] = {
      {0.1 + 0.2, "0.1", "0.3", "0.3"},            // no 0.30000000000000004, and not 0.2
      {0.3, "0.10000000", "0.3", "0.3"},           // exchange steps carry trailing zeros
      {0.123456789, "0.00001000", "0.12345", "0.12346"},
      {0.000001, "0.00001", "0", "0"},
      {60000.005, "0.01", "60000", "60000.01"},   // shortest text of the double is 60000.005
      {1.15, "0.1", "1.1", "1.2"},                // a binary 1.15 is 1.149999..., decimally a half
      {12345.6789, "1", "12345", "12346"},
      {0.5, "0.25", "0.5", "0.5"},
      {0.6, "0.25", "0.5", "0.5"},
      {0.63, "0.25", "0.5", "0.75"},
      {1e-7, "0.00000001", "0.0000001", "0.0000001"},
      {2.5, "", "2.5", "2.5"},                    // no step: the value as written
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.step) + " " + std::to_string(c.value));
    EXPECT_EQ(truncate_to_step(c.value, c.step), c.truncated);
    EXPECT_EQ(round_to_step(c.value, c.step), c.rounded);
  }
}

TEST(DecimalSteps, ProductOfAmountAndPriceIsExact) {
  Decimal quote = Decimal::from_double(0.01) * Decimal::from_double(60000);
  EXPECT_EQ(quote.text(), "600");
  EXPECT_EQ((Decimal::from_double(0.07) * Decimal::from_double(3)).text(), "0.21");  // 0.07 * 3 = 0.21000000000000002
  EXPECT_EQ(Decimal::parse("1.5e-3")->text(), "0.0015");
  EXPECT_FALSE(Decimal::parse("abc"));
}

TEST(DecimalSteps, DifferenceIsExact) {
  const struct {
    double a, b;
    const char* expected;  // the double difference is in the comment
  } cases[] = {
      {0.3, 0.1, "0.2"},        // 0.19999999999999998
      {1, 0.7, "0.3"},          // 0.30000000000000004
      {0.1, 0.3, "-0.2"},
      {12.5, 0.005, "12.495"},
      {0.3, 0.3, "0"},
  };
  for (const auto& c : cases) {
    const Decimal d = Decimal::from_double(c.a) - Decimal::from_double(c.b);
    EXPECT_EQ(d.text(), c.expected) << c.a << " - " << c.b;
    EXPECT_EQ(d.to_double(), std::stod(c.expected));
  }
}

}  // namespace
}  // namespace zarno::exchange
