#pragma once
// Readers of a held tool call's arguments, shared by the order valuation and
// the spending limits: a member of the wrong type reads as absent.
#include <optional>
#include <string>

#include "common/json.hpp"

namespace zarno::agent::call_args {

inline std::optional<std::string> text(const Json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

inline std::optional<double> number(const Json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// The quote asset of "BASE/QUOTE" or "BASE/QUOTE:SETTLE"; empty without one.
inline std::string quote_of(const std::string& symbol) {
  const auto slash = symbol.find('/');
  if (slash == std::string::npos) return "";
  const auto colon = symbol.find(':', slash);
  return symbol.substr(slash + 1, colon == std::string::npos ? std::string::npos : colon - slash - 1);
}

}  // namespace zarno::agent::call_args
