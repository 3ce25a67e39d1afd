#pragma once
// Exact decimal text for order parameters. Exchange steps come as decimal
// text ("0.00001000"); values are doubles that users and models wrote in
// decimal. Both are taken as the decimals they stand for (a double as its
// shortest round-trip text), so truncating 0.3 to a step of 0.1 gives "0.3",
// never 0.2 or 0.30000000000000004.
#include <optional>
#include <string>
#include <string_view>

namespace zarno::exchange {

class Decimal {
 public:
  Decimal() = default;
  // Parses plain or exponent decimal text; nothing when it is not a number.
  static std::optional<Decimal> parse(std::string_view text);
  // The shortest decimal that reads back as `value` (finite values only).
  static Decimal from_double(double value);

  Decimal operator*(const Decimal& other) const;
  Decimal operator-(const Decimal& other) const;
  bool is_zero() const { return mantissa_ == 0; }
  bool is_negative() const { return mantissa_ < 0; }
  // Places after the point once trailing zeros are dropped.
  int decimals() const;
  double to_double() const;
  // Plain text, no exponent, no trailing zeros after the point.
  std::string text() const;

  // Whole multiples of `step` toward zero / to the nearest (halves away from zero).
  Decimal truncate_to(const Decimal& step) const;
  Decimal round_to(const Decimal& step) const;

 private:
  Decimal(__int128 mantissa, int scale) : mantissa_(mantissa), scale_(scale) {}
  void normalize();
  __int128 mantissa_ = 0;  // value = mantissa × 10^-scale
  int scale_ = 0;
};

// The text sent for `value` on a market with that step: truncated (amounts)
// or rounded (prices), with no more decimals than the step has. A step that
// is missing or zero leaves the value as it is.
std::string truncate_to_step(double value, const std::string& step);
std::string round_to_step(double value, const std::string& step);

}  // namespace zarno::exchange
