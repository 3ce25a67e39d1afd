#include "exchange/decimal.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

namespace zarno::exchange {

namespace {
constexpr int kMaxScale = 30;

__int128 pow10(int n) {
  __int128 r = 1;
  for (int i = 0; i < n; ++i) r *= 10;
  return r;
}
}  // namespace

void Decimal::normalize() {
  while (scale_ > 0 && mantissa_ % 10 == 0) {
    mantissa_ /= 10;
    --scale_;
  }
  if (mantissa_ == 0) scale_ = 0;
}

std::optional<Decimal> Decimal::parse(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  std::size_t i = 0;
  if (text[0] == '-' || text[0] == '+') {
    negative = text[0] == '-';
    i = 1;
  }
  __int128 m = 0;
  int scale = 0;
  bool digits = false, point = false;
  int dropped = 0;  // integer digits beyond what fits
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      digits = true;
      if (m > pow10(36)) {  // keep precision bounded
        if (!point) ++dropped;
        continue;
      }
      m = m * 10 + (c - '0');
      if (point) ++scale;
    } else if (c == '.' && !point) {
      point = true;
    } else if (c == 'e' || c == 'E') {
      int exp = 0;
      auto sv = text.substr(i + 1);
      if (!sv.empty() && sv[0] == '+') sv.remove_prefix(1);
      auto [p, ec] = std::from_chars(sv.data(), sv.data() + sv.size(), exp);
      if (ec != std::errc() || p != sv.data() + sv.size()) return std::nullopt;
      scale -= exp;
      break;
    } else {
      return std::nullopt;
    }
  }
  if (!digits) return std::nullopt;
  scale -= dropped;
  while (scale < 0) {
    m *= 10;
    ++scale;
  }
  while (scale > kMaxScale) {
    m /= 10;
    --scale;
  }
  Decimal d(negative ? -m : m, scale);
  d.normalize();
  return d;
}

Decimal Decimal::from_double(double value) {
  if (!std::isfinite(value)) throw std::invalid_argument("not a finite number");
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return *parse(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

Decimal Decimal::operator*(const Decimal& o) const {
  Decimal d(mantissa_ * o.mantissa_, scale_ + o.scale_);
  d.normalize();
  return d;
}

Decimal Decimal::operator-(const Decimal& o) const {
  // Both sides at the larger scale, then the exact difference.
  const int scale = std::max(scale_, o.scale_);
  __int128 a = mantissa_, b = o.mantissa_;
  for (int i = scale_; i < scale; ++i) a *= 10;
  for (int i = o.scale_; i < scale; ++i) b *= 10;
  Decimal d(a - b, scale);
  d.normalize();
  return d;
}

int Decimal::decimals() const { return scale_; }

double Decimal::to_double() const {
  double out = 0;
  std::string t = text();
  std::from_chars(t.data(), t.data() + t.size(), out);
  return out;
}

std::string Decimal::text() const {
  __int128 m = mantissa_ < 0 ? -mantissa_ : mantissa_;
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  } while (m > 0);
  if (scale_ > 0) {
    if (static_cast<int>(digits.size()) <= scale_) digits.insert(0, static_cast<std::size_t>(scale_ - digits.size() + 1), '0');
    digits.insert(digits.size() - static_cast<std::size_t>(scale_), ".");
  }
  return mantissa_ < 0 ? "-" + digits : digits;
}

Decimal Decimal::truncate_to(const Decimal& step) const {
  if (step.mantissa_ <= 0) return *this;
  int s = std::max(scale_, step.scale_);
  __int128 v = mantissa_ * pow10(s - scale_);
  __int128 st = step.mantissa_ * pow10(s - step.scale_);
  Decimal d((v / st) * st, s);
  d.normalize();
  return d;
}

Decimal Decimal::round_to(const Decimal& step) const {
  if (step.mantissa_ <= 0) return *this;
  int s = std::max(scale_, step.scale_);
  __int128 v = mantissa_ * pow10(s - scale_);
  __int128 st = step.mantissa_ * pow10(s - step.scale_);
  __int128 q = (v < 0 ? v - st / 2 : v + st / 2) / st;  // halves away from zero
  Decimal d(q * st, s);
  d.normalize();
  return d;
}

namespace {
std::string to_step(double value, const std::string& step, bool round) {
  Decimal v = Decimal::from_double(value);
  auto s = Decimal::parse(step);
  if (!s || s->is_zero() || s->is_negative()) return v.text();
  return (round ? v.round_to(*s) : v.truncate_to(*s)).text();
}
}  // namespace

std::string truncate_to_step(double value, const std::string& step) { return to_step(value, step, false); }
std::string round_to_step(double value, const std::string& step) { return to_step(value, step, true); }

}  // namespace zarno::exchange
