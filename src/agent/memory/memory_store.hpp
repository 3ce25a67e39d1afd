#pragma once
// The in-memory key-value store shared by every conversation thread of the
// process: values are JSON, grouped by namespace (a path of names such as
// {"zarno", "fs"}). It lives as long as the process; nothing is written to
// disk. Used from the core's single event-loop thread only.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace zarno::agent {

using Namespace = std::vector<std::string>;

class MemoryStore {
 public:
  void put(const Namespace& ns, const std::string& key, Json value);
  std::optional<Json> get(const Namespace& ns, const std::string& key) const;
  bool remove(const Namespace& ns, const std::string& key);
  // Keys of the namespace in ascending order.
  std::vector<std::string> keys(const Namespace& ns) const;

 private:
  std::map<Namespace, std::map<std::string, Json>> data_;
};

// Where the hybrid file memory keeps its shared files.
inline const Namespace& file_namespace() {
  static const Namespace ns{"zarno", "fs"};
  return ns;
}

}  // namespace zarno::agent
