/*
 * Exact decimal arithmetic on a 128-bit integer mantissa and a count of places after the point.
 * Doubles enter through their shortest text, which parse splits into these two numbers. Operations
 * bring both sides to one scale where needed, compute with overflow checks and finish in checked,
 * which strips trailing zeros and enforces the digit limit. The step functions at the end build on
 * this to turn a double into order text. Unreadable text gives no value from parse, while a result
 * that does not fit throws.
 */
#include "exchange/decimal.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/error.hpp"

namespace zarno::exchange {

namespace {

constexpr int kMaxScale = 30;  // places kept after the point when parsing

// 10^n for 0 <= n <= 38 (10^38 still fits in an __int128).
constexpr __int128 pow10(int n) {
  __int128 r = 1;
  for (int i = 0; i < n; ++i) r *= 10;
  return r;
}

constexpr __int128 kLimit = pow10(Decimal::kMaxDigits);  // every mantissa stays below this

__int128 magnitude(__int128 v) { return v < 0 ? -v : v; }

// v × 10^places, or false when that needs more than kMaxDigits digits.
bool scale_up(__int128& v, int places) {
  // On failure `v` may be left partly scaled, so a caller must give up on it. The multiplication
  // check guards the 128-bit range, the final comparison the smaller digit limit.
  for (int i = 0; i < places; ++i)
    if (__builtin_mul_overflow(v, static_cast<__int128>(10), &v)) return false;
  return magnitude(v) < kLimit;
}

Error does_not_fit(const std::string& what) {
  return Error(what + " does not fit in a decimal of " + std::to_string(Decimal::kMaxDigits) + " digits");
}

// The shortest text that reads back as the same double, so 0.1 gives "0.1" and not its binary
// expansion. It may be in exponent form, such as "1e-07".
std::string shortest_text(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, static_cast<std::size_t>(end - buf));
}

}  // namespace

void Decimal::normalize() {
  // Gives each value one form: 1500 at scale 3 becomes 15 at scale 1. Zeros of a whole number
  // stay, because the loop stops at scale 0.
  while (scale_ > 0 && mantissa_ % 10 == 0) {
    mantissa_ /= 10;
    --scale_;
  }
  if (mantissa_ == 0) scale_ = 0;
}

Decimal Decimal::checked(__int128 mantissa, int scale, const std::string& operation) {
  Decimal d(mantissa, scale);
  // Normalizing comes before the limit check, so trailing zeros after the point do not make a
  // value too long.
  d.normalize();
  if (magnitude(d.mantissa_) >= kLimit) throw does_not_fit(operation);
  return d;
}

std::optional<Decimal> Decimal::parse(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  std::size_t i = 0;
  if (text[0] == '-' || text[0] == '+') {
    negative = text[0] == '-';
    i = 1;
  }
  // Below this a digit more still fits: at most kMaxDigits digits are kept.
  const __int128 room = pow10(kMaxDigits - 1);
  __int128 m = 0;
  long long places = 0;   // digits kept after the point
  long long dropped = 0;  // whole-number digits beyond what is kept
  int exponent = 0;
  bool digits = false, point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      digits = true;
      if (m >= room) {  // precision is bounded: later digits after the point are truncated
        // A dropped whole-number digit still counts towards the size: it lowers the scale below,
        // and the number is refused unless a negative exponent makes up for it.
        if (!point) ++dropped;
        continue;
      }
      m = m * 10 + (c - '0');
      if (point) ++places;
    } else if (c == '.' && !point) {
      point = true;
    } else if (c == 'e' || c == 'E') {
      auto sv = text.substr(i + 1);
      // from_chars accepts a minus sign but no plus, so the plus is removed first. The exponent
      // must fill the rest of the text.
      if (!sv.empty() && sv[0] == '+') sv.remove_prefix(1);
      auto [p, ec] = std::from_chars(sv.data(), sv.data() + sv.size(), exponent);
      if (ec != std::errc() || p != sv.data() + sv.size()) return std::nullopt;
      break;
    } else {
      return std::nullopt;
    }
  }
  if (!digits) return std::nullopt;
  if (m == 0) return Decimal();  // zero, whatever its exponent
  // "1.25e-3" has mantissa 125, two places and exponent -3, so scale 5: 0.00125. "1.2e3" gives 1 -
  // 3 = -2, and the mantissa 12 is scaled up to 1200.
  long long scale = places - exponent - dropped;
  if (scale < 0) {
    // Whole-number digits: the value must still fit once they are written out.
    if (-scale > kMaxDigits || !scale_up(m, static_cast<int>(-scale)) || m >= kLimit) return std::nullopt;
    scale = 0;
  }
  if (scale > kMaxScale) {
    const long long cut = scale - kMaxScale;
    // Places beyond kMaxScale are cut, not rounded, so 1e-40 becomes 0. The test on `cut` keeps
    // pow10 within its range.
    m = cut > kMaxDigits ? 0 : m / pow10(static_cast<int>(cut));
    scale = kMaxScale;
  }
  Decimal d(negative ? -m : m, static_cast<int>(scale));
  d.normalize();
  return d;
}

Decimal Decimal::from_double(double value) {
  // Infinity and NaN have no decimal form and are refused before parsing. A finite value too small
  // for the kept places becomes zero without an error.
  if (!std::isfinite(value)) throw Error("A decimal needs a finite number, got " + number_text(value));
  const std::string text = shortest_text(value);
  std::optional<Decimal> d = parse(text);
  if (!d) throw does_not_fit(text);
  return *d;
}

Decimal Decimal::operator*(const Decimal& o) const {
  const std::string operation = text() + " × " + o.text();
  // Mantissas multiply and scales add: 0.5 × 0.25 is 5 × 25 = 125 at scale 3, or 0.125. The raw
  // product must fit in 128 bits before its trailing zeros are removed.
  __int128 m = 0;
  if (__builtin_mul_overflow(mantissa_, o.mantissa_, &m)) throw does_not_fit(operation);
  return checked(m, scale_ + o.scale_, operation);
}

Decimal Decimal::operator-(const Decimal& o) const {
  // Both sides at the larger scale, then the exact difference.
  const std::string operation = text() + " - " + o.text();
  const int scale = std::max(scale_, o.scale_);
  __int128 a = mantissa_, b = o.mantissa_, d = 0;
  if (!scale_up(a, scale - scale_) || !scale_up(b, scale - o.scale_) || __builtin_sub_overflow(a, b, &d))
    throw does_not_fit(operation);
  return checked(d, scale, operation);
}

int Decimal::decimals() const { return scale_; }

double Decimal::to_double() const {
  double out = 0;
  // Going through the text gives the nearest double in one rounding; dividing a converted mantissa
  // by a power of ten could round more than once.
  std::string t = text();
  std::from_chars(t.data(), t.data() + t.size(), out);
  return out;
}

std::string Decimal::text() const {
  __int128 m = magnitude(mantissa_);
  std::string digits;
  // The loop runs at least once, so zero gives "0".
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  } while (m > 0);
  if (scale_ > 0) {
    // Pads so that a digit stands before the point: 5 at scale 3 becomes "0005", then "0.005".
    if (static_cast<int>(digits.size()) <= scale_) digits.insert(0, static_cast<std::size_t>(scale_ - digits.size() + 1), '0');
    digits.insert(digits.size() - static_cast<std::size_t>(scale_), ".");
  }
  return mantissa_ < 0 ? "-" + digits : digits;
}

Decimal Decimal::truncate_to(const Decimal& step) const {
  if (step.mantissa_ <= 0) return *this;
  const std::string operation = text() + " at the step " + step.text();
  const int s = std::max(scale_, step.scale_);
  __int128 v = mantissa_, st = step.mantissa_;
  if (!scale_up(v, s - scale_) || !scale_up(st, s - step.scale_)) throw does_not_fit(operation);
  // Integer division drops the part below one step, towards zero: 1.239 at step 0.01 is 1239 / 10
  // = 123, times 10 = 1230 at scale 3, or 1.23. A truncated amount therefore never grows in size.
  return checked((v / st) * st, s, operation);
}

Decimal Decimal::round_to(const Decimal& step) const {
  if (step.mantissa_ <= 0) return *this;
  const std::string operation = text() + " at the step " + step.text();
  const int s = std::max(scale_, step.scale_);
  __int128 v = mantissa_, st = step.mantissa_, shifted = 0, out = 0;
  if (!scale_up(v, s - scale_) || !scale_up(st, s - step.scale_)) throw does_not_fit(operation);
  // Halves away from zero.
  if (v < 0 ? __builtin_sub_overflow(v, st / 2, &shifted) : __builtin_add_overflow(v, st / 2, &shifted))
    throw does_not_fit(operation);
  // The value has been moved half a step away from zero, so the division now rounds: 1.235 at step
  // 0.01 is 1235 + 5 = 1240, giving 1.24. An odd step has no exact half, so the integer half is
  // enough.
  if (__builtin_mul_overflow(shifted / st, st, &out)) throw does_not_fit(operation);
  return checked(out, s, operation);
}

namespace {
std::string to_step(double value, const std::string& step, bool round) {
  Decimal v = Decimal::from_double(value);
  auto s = Decimal::parse(step);
  // Without a readable, positive step the value goes out as its own decimal text, neither
  // truncated nor rounded.
  if (!s || s->is_zero() || s->is_negative()) return v.text();
  return (round ? v.round_to(*s) : v.truncate_to(*s)).text();
}
}  // namespace

std::string truncate_to_step(double value, const std::string& step) { return to_step(value, step, false); }
std::string round_to_step(double value, const std::string& step) { return to_step(value, step, true); }

std::string exact_step_text(const std::string& what, double value, const std::string& step, const std::string& symbol,
                            bool round) {
  // Checked before the try block, since from_double would throw for such a value too and the
  // handler would wrongly report it as too large.
  if (!std::isfinite(value)) throw Error(what + " of " + symbol + " must be a finite number, got " + number_text(value));
  try {
    return round ? round_to_step(value, step) : truncate_to_step(value, step);
  } catch (const Error& e) {
    throw Error(what + " " + number_text(value) + " of " + symbol + " is too large to be sent as an exact decimal", e);
  }
}

// Used inside error messages, so it relies on parse, which returns nothing where from_double would
// throw. 1e-07 becomes "0.0000001", while 1e+300 does not fit and keeps its exponent form.
std::string number_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  const std::string shortest = shortest_text(value);
  // The plain text only when it reads back as the same value (a tiny value
  // parses to 0 once its places are cut).
  if (std::optional<Decimal> d = Decimal::parse(shortest); d && d->to_double() == value) return d->text();
  return shortest;
}

}  // namespace zarno::exchange
