#pragma once
// A conversation thread's own state: its messages, its plan (todo list) and
// the files written under paths outside the shared prefixes. The checkpoint
// store saves it as one JSON document after every step of a run; the next
// run of the thread takes its todos and files again and starts its messages
// from its own input (they are the current run's messages only).
//
// Document form:
//   {"messages":[...],
//    "todos":[{"content":"...","status":"pending"|"in_progress"|"completed"}],
//    "files":{"/path":{"content":"...","created_at":<ms>,"modified_at":<ms>}}}
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace zarno::agent {

struct FileData {
  std::string content;
  std::int64_t created_at = 0;   // ms since the Unix epoch
  std::int64_t modified_at = 0;  // ms since the Unix epoch

  Json to_json() const;
  // Throws Error (kind "TypeError") when the value is not a file record.
  static FileData from_json(const Json& value);
};

struct Todo {
  std::string content;
  std::string status;  // "pending", "in_progress" or "completed"
};

struct ThreadState {
  // The conversation in the chat-model layer's message form, oldest first.
  Json messages = Json::array();
  std::vector<Todo> todos;
  std::map<std::string, FileData> files;  // by absolute path

  Json to_json() const;
  // Missing members take their empty value; members of the wrong type throw
  // Error (kind "TypeError") naming the member.
  static ThreadState from_json(const Json& document);
};

}  // namespace zarno::agent
