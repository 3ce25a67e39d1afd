/*
 * Converts a thread's state to one JSON document and back. Writing copies the members out as they
 * are, while reading checks their types and reports a mismatch through malformed. Absent top-level
 * members are accepted, so a document without them still loads.
 */
#include "agent/memory/thread_state.hpp"

#include "common/error.hpp"

namespace zarno::agent {

namespace {

// Does not return, so callers can use a value or iterator straight after the check that guards it.
[[noreturn]] void malformed(const std::string& what) {
  throw Error("Malformed thread state: " + what, "TypeError");
}

}  // namespace

Json FileData::to_json() const {
  Json out = Json::object();
  out["content"] = content;
  out["created_at"] = created_at;
  out["modified_at"] = modified_at;
  return out;
}

FileData FileData::from_json(const Json& value) {
  if (!value.is_object()) malformed("a file is not an object");
  FileData f;
  auto content = value.find("content");
  if (content == value.end() || !content->is_string()) malformed("a file has no text content");
  f.content = content->get<std::string>();
  // Each key is paired with the field it fills. An absent time keeps its default of 0, while 1.5
  // or "5" is refused.
  for (auto [key, target] : {std::pair{"created_at", &f.created_at}, std::pair{"modified_at", &f.modified_at}}) {
    auto it = value.find(key);
    if (it == value.end()) continue;
    if (!it->is_number_integer()) malformed(std::string("file member ") + key + " is not an integer");
    *target = it->get<std::int64_t>();
  }
  return f;
}

Json ThreadState::to_json() const {
  Json out = Json::object();
  out["messages"] = messages;
  Json todo_list = Json::array();
  for (const auto& t : todos) todo_list.push_back(Json{{"content", t.content}, {"status", t.status}});
  out["todos"] = std::move(todo_list);
  Json file_map = Json::object();
  for (const auto& [path, f] : files) file_map[path] = f.to_json();
  out["files"] = std::move(file_map);
  return out;
}

ThreadState ThreadState::from_json(const Json& document) {
  if (!document.is_object()) malformed("the document is not an object");
  ThreadState state;
  if (auto it = document.find("messages"); it != document.end()) {
    if (!it->is_array()) malformed("messages is not an array");
    // Only the array itself is checked here; its elements are taken over unchanged.
    state.messages = *it;
  }
  if (auto it = document.find("todos"); it != document.end()) {
    if (!it->is_array()) malformed("todos is not an array");
    for (const auto& t : *it) {
      // The order of the tests matters: the key must be known to exist before operator[] reads it
      // from a const object. The status text is not compared with the known values.
      if (!t.is_object() || !t.contains("content") || !t["content"].is_string() || !t.contains("status") ||
          !t["status"].is_string()) {
        malformed("a todo needs text content and status");
      }
      state.todos.push_back(Todo{t["content"].get<std::string>(), t["status"].get<std::string>()});
    }
  }
  if (auto it = document.find("files"); it != document.end()) {
    if (!it->is_object()) malformed("files is not an object");
    for (const auto& [path, f] : it->items()) state.files[path] = FileData::from_json(f);
  }
  return state;
}

}  // namespace zarno::agent
