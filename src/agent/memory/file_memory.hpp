#pragma once
// The hybrid file memory behind the agent's file tools.
//
// Paths are absolute ("/notes/plan.md"). Paths under "/memories/" and
// "/cache/" live in the process-wide MemoryStore (namespace zarno/fs) and are
// seen by every thread until the process ends; every other path lives in the
// thread's own state and is checkpointed with it.
//
// Every operation answers with the text the model reads; problems are
// answered as texts starting with "Error: " (these tools never throw for a
// bad path or a missing file).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/memory/glob.hpp"
#include "agent/memory/memory_store.hpp"
#include "agent/memory/thread_state.hpp"
#include "common/clock.hpp"

namespace zarno::agent {

// Reading limits of read_file.
inline constexpr std::size_t kDefaultReadLimit = 500;
inline constexpr std::size_t kMaxLineUnits = 2000;  // longer lines are cut when shown

// True for paths kept in the shared store.
bool is_shared_path(std::string_view path);

// Normalises an absolute path (repeated slashes collapsed). Returns the
// "Error: ..." text instead when the path is not absolute or contains "..".
struct NormalisedPath {
  std::string path;
  std::optional<std::string> error;
};
NormalisedPath normalise_path(std::string_view path);

// One numbered row as the file tools show it: the number right-aligned in six
// columns, a tab, then the line cut to `max_units`.
std::string numbered_row(std::size_t number, std::string_view line, std::size_t max_units);

class HybridFileMemory {
 public:
  HybridFileMemory(MemoryStore& shared, ThreadState& state, const Clock& clock)
      : shared_(shared), state_(state), clock_(clock) {}

  // The entries directly inside a directory, one per line: files by path,
  // subdirectories by path with a trailing "/".
  std::string ls(std::string_view dir) const;
  // Numbered lines from `offset` (0-based), at most `limit` of them.
  std::string read(std::string_view path, std::size_t offset = 0, std::size_t limit = kDefaultReadLimit) const;
  // Creates a new file; refuses to replace an existing one.
  std::string write(std::string_view path, std::string content);
  // Replaces `old_text` by `new_text`: it must occur exactly once unless
  // `replace_all` is set.
  std::string edit(std::string_view path, std::string_view old_text, std::string_view new_text, bool replace_all);
  // Paths matching the pattern; a relative pattern is matched against the
  // path below `dir`.
  std::string glob(std::string_view pattern, std::string_view dir = "/") const;
  // Literal text search. `file_glob` filters files (matched against the file
  // name when it has no "/", else against the path below `dir`). Modes:
  // "files_with_matches", "content" (path:line: text) and "count".
  std::string grep(std::string_view text, std::string_view dir = "/", std::optional<std::string> file_glob = {},
                   std::string_view mode = "files_with_matches") const;

  // Direct access, for the framework (eviction) and tests.
  std::optional<FileData> get(const std::string& normalised_path) const;
  void put(const std::string& normalised_path, FileData data);
  // Every file path of both parts, sorted.
  std::vector<std::string> all_paths() const;

 private:
  MemoryStore& shared_;
  ThreadState& state_;
  const Clock& clock_;
};

// Eviction of large tool results: a result longer than this many UTF-16 units
// is saved to the thread's files and the model gets a notice instead.
inline constexpr std::size_t kEvictionThreshold = 80000;
inline constexpr std::size_t kPreviewLineUnits = 1000;
inline constexpr std::size_t kPreviewHeadLines = 5;
inline constexpr std::size_t kPreviewTailLines = 5;

// True for the file tools, whose results are never evicted.
bool is_never_evicted(std::string_view tool_name);

// "/large_tool_results/<id>", with characters other than letters, digits,
// "-", "_" and "." in the id replaced by "_".
std::string large_result_path(std::string_view tool_call_id);

// When the result must be evicted: writes it to the thread's files and
// returns the notice for the model; otherwise none. A result that is a JSON
// object or array is saved indented by two spaces so that it can be read and
// searched line by line.
std::optional<std::string> evict_large_result(std::string_view tool_name, std::string_view tool_call_id,
                                              const std::string& result, ThreadState& state, const Clock& clock);

}  // namespace zarno::agent
