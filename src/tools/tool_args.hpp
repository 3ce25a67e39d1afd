#pragma once
// Reading a tool's validated arguments: a member that is missing or null is
// absent; a present one has the schema's type (the schema checked it first).
#include <optional>
#include <string>

#include "common/json.hpp"

namespace zarno::tools {

inline std::string text_arg(const Json& args, const char* key) { return args.at(key).get<std::string>(); }

template <class T>
std::optional<T> optional_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::nullopt;
  return it->get<T>();
}

inline std::optional<std::string> optional_text_arg(const Json& args, const char* key) {
  return optional_arg<std::string>(args, key);
}
inline std::optional<double> optional_number_arg(const Json& args, const char* key) {
  return optional_arg<double>(args, key);
}
inline std::optional<int> optional_int_arg(const Json& args, const char* key) { return optional_arg<int>(args, key); }

}  // namespace zarno::tools
