/*
 * Parses side words, matched exactly in lower case, and bounds order numbers; a rejected input is
 * quoted in the Error.
 */
#include "tools/intent_checks.hpp"

#include <cmath>
#include <sstream>

#include "common/error.hpp"

namespace zarno::tools {

Side parse_side(const std::string& text) {
  if (text == "buy") return Side::buy;
  if (text == "sell") return Side::sell;
  throw Error("Side must be 'buy' or 'sell', not '" + text + "'");
}

double checked_number(double value, const std::string& what) {
  // NaN and infinity fail the first test; 1e15 itself passes.
  if (std::isfinite(value) && value > 0 && value <= kMaxOrderNumber) return value;
  std::ostringstream shown;
  shown << value;
  throw Error(what + " must be a finite number above 0 and at most 1e15, not " + shown.str());
}

}  // namespace zarno::tools
