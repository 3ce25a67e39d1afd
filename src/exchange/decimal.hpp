#pragma once
// Exact decimal text for order parameters. Exchange steps come as decimal
// text ("0.00001000"); values are doubles that users and models wrote in
// decimal. Both are taken as the decimals they stand for (a double as its
// shortest round-trip text), so truncating 0.3 to a step of 0.1 gives "0.3",
// never 0.2 or 0.30000000000000004.
//
// A decimal holds at most 38 significant digits (kMaxDigits) with at most 30
// after the point when parsed; further digits after the point are truncated.
// A value with more whole-number digits than that, and an operation whose
// operands at their common scale (the step's, for the step operations) or
// whose exact result would need more, is refused: parse answers nothing,
// from_double and the operations throw Error "... does not fit in a decimal
// of 38 digits". Nothing ever wraps around.
#include <optional>
#include <string>
#include <string_view>

namespace zarno::exchange {

class Decimal {
 public:
  static constexpr int kMaxDigits = 38;

  Decimal() = default;
  // Parses plain or exponent decimal text; nothing when it is not a number
  // or when it does not fit (1e40, a 40-digit whole number).
  static std::optional<Decimal> parse(std::string_view text);
  // The shortest decimal that reads back as `value`. Throws Error when
  // `value` is not finite or does not fit.
  static Decimal from_double(double value);

  // Exact results; throw Error when the result does not fit.
  Decimal operator*(const Decimal& other) const;
  Decimal operator-(const Decimal& other) const;
  bool is_zero() const { return mantissa_ == 0; }
  bool is_negative() const { return mantissa_ < 0; }
  // Places after the point once trailing zeros are dropped.
  int decimals() const;
  double to_double() const;
  // Plain text, no exponent, no trailing zeros after the point.
  std::string text() const;

  // Whole multiples of `step` toward zero / to the nearest (halves away from
  // zero). Throw Error when the value at the step's scale does not fit.
  Decimal truncate_to(const Decimal& step) const;
  Decimal round_to(const Decimal& step) const;

 private:
  Decimal(__int128 mantissa, int scale) : mantissa_(mantissa), scale_(scale) {}
  void normalize();
  // Normalised, and refused when more than kMaxDigits digits remain;
  // `operation` names what made it for the error.
  static Decimal checked(__int128 mantissa, int scale, const std::string& operation);
  __int128 mantissa_ = 0;  // value = mantissa × 10^-scale, |mantissa| < 10^kMaxDigits
  int scale_ = 0;
};

// The text sent for `value` on a market with that step: truncated (amounts)
// or rounded (prices), with no more decimals than the step has. A step that
// is missing or zero leaves the value as it is. Throw Error as from_double
// and the step operations do.
std::string truncate_to_step(double value, const std::string& step);
std::string round_to_step(double value, const std::string& step);

// `value` on `step` as truncate_to_step (amounts) or round_to_step (prices,
// `round`) give it, for an order on `symbol`. A value that is not finite, or
// that a decimal cannot hold on that step, is refused with Error "<what>
// <value> of <symbol> ..." (the overflow as its cause) before anything is
// sent.
std::string exact_step_text(const std::string& what, double value, const std::string& step, const std::string& symbol,
                            bool round);

// `value` for a message: its plain decimal text when a decimal holds it, its
// shortest text otherwise ("1e+40", "nan", "inf"). Never throws.
std::string number_text(double value);

}  // namespace zarno::exchange
