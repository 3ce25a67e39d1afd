#pragma once
// The checks every intent's numbers pass before anything is valued, counted
// or sent: finite, above zero, and within what any real order can be.
#include <string>

#include "tools/order_intent.hpp"

namespace zarno::tools {

// The largest amount or price an intent takes (1e15): far beyond any real
// order, well inside what the exchange layer's decimals hold.
inline constexpr double kMaxOrderNumber = 1e15;

// "buy" or "sell"; throws Error otherwise.
Side parse_side(const std::string& text);

// `value` when it is finite, above 0 and at most kMaxOrderNumber; otherwise
// throws Error "<what> must be a finite number above 0 and at most 1e15, not <value>".
double checked_number(double value, const std::string& what);
inline double checked_amount(double value) { return checked_number(value, "amount"); }
inline double checked_price(double value, const std::string& what) { return checked_number(value, what); }
inline double checked_value(double value, const std::string& what) { return checked_number(value, what); }

}  // namespace zarno::tools
