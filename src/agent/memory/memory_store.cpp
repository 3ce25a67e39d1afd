/*
 * Keeps JSON values in ordered maps, by namespace and then by key. put creates a missing
 * namespace, while the lookups use find and create nothing.
 */
#include "agent/memory/memory_store.hpp"

namespace zarno::agent {

void MemoryStore::put(const Namespace& ns, const std::string& key, Json value) { data_[ns][key] = std::move(value); }

std::optional<Json> MemoryStore::get(const Namespace& ns, const std::string& key) const {
  auto n = data_.find(ns);
  if (n == data_.end()) return std::nullopt;
  auto it = n->second.find(key);
  if (it == n->second.end()) return std::nullopt;
  // Returns a copy, so later changes to the store do not reach it.
  return it->second;
}

bool MemoryStore::remove(const Namespace& ns, const std::string& key) {
  auto n = data_.find(ns);
  // The namespace entry stays, even when empty.
  return n != data_.end() && n->second.erase(key) > 0;
}

std::vector<std::string> MemoryStore::keys(const Namespace& ns) const {
  std::vector<std::string> out;
  auto n = data_.find(ns);
  if (n == data_.end()) return out;
  for (const auto& [k, v] : n->second) out.push_back(k);
  return out;
}

}  // namespace zarno::agent
