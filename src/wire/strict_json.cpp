#include "wire/strict_json.hpp"

#include <set>

namespace zarno::wire {

Json parse_strict(std::string_view text) {
  struct Frame {
    std::set<std::string> seen;
    std::vector<std::string> duplicates;
  };
  std::vector<Frame> frames;
  auto callback = [&frames](int /*depth*/, Json::parse_event_t event, Json& parsed) -> bool {
    switch (event) {
      case Json::parse_event_t::object_start:
        frames.emplace_back();
        break;
      case Json::parse_event_t::key: {
        if (frames.empty()) break;
        const std::string& name = parsed.get_ref<const std::string&>();
        if (!frames.back().seen.insert(name).second) frames.back().duplicates.push_back(name);
        break;
      }
      case Json::parse_event_t::object_end:
        if (!frames.empty()) {
          if (!frames.back().duplicates.empty() && parsed.is_object()) {
            parsed[kDuplicatesKey] = frames.back().duplicates;
          }
          frames.pop_back();
        }
        break;
      default:
        break;
    }
    return true;
  };
  return Json::parse(text.begin(), text.end(), callback);
}

std::vector<std::string> duplicate_members(const Json& object) {
  std::vector<std::string> out;
  if (!object.is_object()) return out;
  auto it = object.find(kDuplicatesKey);
  if (it == object.end() || !it->is_array()) return out;
  for (const auto& n : *it)
    if (n.is_string()) out.push_back(n.get<std::string>());
  return out;
}

}  // namespace zarno::wire
