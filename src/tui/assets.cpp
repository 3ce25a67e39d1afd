/*
 * Finds an embedded file by binary search, first turning the backslashes in a copy of the asked
 * name into forward slashes.
 */
#include "tui/assets.hpp"

#include <algorithm>

namespace zarno::tui {

const Asset* AssetTable::find(std::string_view name) const {
  std::string key(name);
  std::replace(key.begin(), key.end(), '\\', '/');
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const Asset& a, const std::string& k) { return a.name < std::string_view(k); });
  // lower_bound yields the first name not below the key, so equality is still checked.
  if (it == entries_.end() || it->name != key) return nullptr;
  return &*it;
}

}  // namespace zarno::tui
