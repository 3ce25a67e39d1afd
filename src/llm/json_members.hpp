#pragma once
// Reading members of the providers' JSON in place, for the per-token paths.
#include "common/json.hpp"

namespace zarno::llm {

// The member `key` of `o` itself (no copy), or an empty object when `o` is
// not an object or has no such member.
inline const Json& member_or_empty(const Json& o, const char* key) {
  static const Json kEmpty = Json::object();
  if (!o.is_object()) return kEmpty;
  auto it = o.find(key);
  return it != o.end() ? *it : kEmpty;
}

}  // namespace zarno::llm
