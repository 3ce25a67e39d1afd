/*
 * Pins down decimal arithmetic for order amounts and prices: doubles are taken at their shortest
 * decimal text, then multiplied, subtracted or fitted to an exchange step without binary rounding
 * errors. The first group of tests compares results as exact text, since a comparison of doubles
 * could hide a stray last digit. The second group walks along the limit of 38 digits from both
 * sides: text that does not fit parses to nothing, while conversions and operations that do not
 * fit throw an Error whose wording is checked.
 */
#include "exchange/decimal.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "common/error.hpp"

namespace zarno::exchange {
namespace {

// Each value is fitted to its step both ways. With 0.63 and a step of 0.25 there are 2.52 steps:
// cutting leaves 2, which is 0.5, and rounding gives 3, which is 0.75. The step need not be a
// power of ten, an exact half rounds up, and trailing zeros are dropped from the result.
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

// Also covers parsing: exponent notation is accepted, and text that is no number gives an empty
// optional instead of an exception.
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
    // Converting back must give the double nearest to the expected text, the same one std::stod
    // finds.
    EXPECT_EQ(d.to_double(), std::stod(c.expected));
  }
}

// This is 10^38 - 1, so adding one to it is enough to pass the limit.
const std::string k38Nines = "99999999999999999999999999999999999999";

// The two ends behave differently: a number that is too large is refused, while one that is too
// small is cut to 0. The last case has 37 places; 30 are kept, and the thirtieth is a 0 that the
// text then drops, leaving 29.
TEST(DecimalLimits, TextThatDoesNotFitIsNotANumber) {
  const struct {
    std::string text;
    std::optional<std::string> parsed;
  } cases[] = {
      {"1e40", std::nullopt},
      {"1e38", std::nullopt},
      {"1e400", std::nullopt},  // the exponent alone would overflow
      {"1234567890123456789012345678901234567890", std::nullopt},  // 40 digits
      {"1" + std::string(38, '0'), std::nullopt},                 // 10^38: one digit too many
      {k38Nines, k38Nines},                                        // the largest whole number that fits
      {"-" + k38Nines, "-" + k38Nines},
      {"9.999999999999999e37", "99999999999999990000000000000000000000"},
      {"-12.5", "-12.5"},
      {"0e400", "0"},       // zero fits whatever its exponent
      {"1e-400", "0"},      // places beyond 30 are cut, as before
      {"0.1234567890123456789012345678901234567", "0.12345678901234567890123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<Decimal> d = Decimal::parse(c.text);
    // This has to be fatal, because the next line reads the expected text whenever a value was
    // parsed.
    ASSERT_EQ(d.has_value(), c.parsed.has_value());
    if (d) EXPECT_EQ(d->text(), *c.parsed);
  }
}

// Returns the bare message, without the "Error: " prefix that what() carries elsewhere. If nothing
// is thrown, the fixed text makes the comparison fail readably. Exceptions of other types pass
// through and fail the test.
std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.message();
  }
  return "no failure";
}

// What counts is the digits needed at the finer scale, not the size alone. 1e34 has 35 digits and
// a step of 0.00001 adds 5 places, which makes 40 and is refused; 1e32 needs 33 + 5 = 38 and still
// fits, as checked at the end.
TEST(DecimalLimits, ValuesAndResultsThatDoNotFitAreRefused) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Decimal big = *Decimal::parse(k38Nines);
  const struct {
    const char* name;
    std::function<void()> make;
    std::string refusal;
  } cases[] = {
      {"1e40", [] { Decimal::from_double(1e40); }, "1e+40 does not fit in a decimal of 38 digits"},
      {"1e38", [] { Decimal::from_double(1e38); }, "1e+38 does not fit in a decimal of 38 digits"},
      {"NaN", [&] { Decimal::from_double(nan); }, "A decimal needs a finite number, got nan"},
      {"-inf", [&] { Decimal::from_double(-inf); }, "A decimal needs a finite number, got -inf"},
      {"1e20 x 1e20", [] { Decimal::from_double(1e20) * Decimal::from_double(1e20); },
       "100000000000000000000 × 100000000000000000000 does not fit in a decimal of 38 digits"},
      {"1e18 at a step of 24 places", [] { Decimal::from_double(1e18).truncate_to(*Decimal::parse("1e-24")); },
       "1000000000000000000 at the step 0.000000000000000000000001 does not fit in a decimal of 38 digits"},
      {"rounded up past the limit", [&] { big.round_to(*Decimal::parse("10")); },
       k38Nines + " at the step 10 does not fit in a decimal of 38 digits"},
      {"difference past the limit", [&] { big - *Decimal::parse("-1"); },
       k38Nines + " - -1 does not fit in a decimal of 38 digits"},
      {"an amount step text", [] { truncate_to_step(1e34, "0.00001"); },
       "10000000000000000000000000000000000 at the step 0.00001 does not fit in a decimal of 38 digits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure(c.make), c.refusal);
  }
  // The largest double below the limit, and results right at its edge, still fit.
  EXPECT_EQ(Decimal::from_double(std::nextafter(1e38, 0.0)).text(), "99999999999999980000000000000000000000");
  // Cutting 38 nines to tens stays within the limit, whereas rounding them, as in the table above,
  // would carry to 10^38.
  EXPECT_EQ(big.truncate_to(*Decimal::parse("10")).text(), "99999999999999999999999999999999999990");
  EXPECT_EQ((big - *Decimal::parse("1")).text(), "99999999999999999999999999999999999998");
  // 10^37 is written with 38 digits, so this product only just fits.
  EXPECT_EQ((Decimal::from_double(1e19) * Decimal::from_double(1e18)).text(), "1" + std::string(37, '0'));
  EXPECT_EQ(truncate_to_step(1e32, "0.00001"), "1" + std::string(32, '0'));
}

// number_text serves the refusal messages, so it has to cope with values that no Decimal can hold.
TEST(DecimalLimits, MessagesShowAnyNumber) {
  EXPECT_EQ(number_text(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(number_text(60000), "60000");
  EXPECT_EQ(number_text(1e40), "1e+40");
  EXPECT_EQ(number_text(1e-40), "1e-40") << "not the 0 a decimal would cut it to";
  EXPECT_EQ(number_text(std::numeric_limits<double>::quiet_NaN()), "nan");
}

}  // namespace
}  // namespace zarno::exchange
