/*
 * Gives the agent a small file system of text held in two places: paths under /memories/ and
 * /cache/ live in the shared store, all others in the thread's own state. The public operations
 * first normalise their path, then go through get(), put() or all_paths(), which hide where a file
 * lives. Failures come back as text for the model to read. Tool results that are too long are also
 * saved as files of the thread, with a preview returned in their place, so that they can be read
 * in parts.
 */
#include "agent/memory/file_memory.hpp"

#include <cstdio>
#include <set>

#include "agent/memory/literal_find.hpp"
#include "agent/memory/text_units.hpp"

namespace zarno::agent {

namespace {

constexpr std::size_t kMaxGrepRows = 1000;

// substr cuts the prefix length down to what `s` has, so a shorter `s` simply compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A normalised directory path with its trailing "/".
std::string as_directory(const std::string& path) { return path.back() == '/' ? path : path + "/"; }

// Reading back() needs a path that is not empty; normalise_path gives at least "/" whenever it
// sets no error.
std::optional<std::string> file_path_error(const NormalisedPath& p, std::string_view original) {
  if (p.error) return p.error;
  if (p.path.back() == '/') return "Error: '" + std::string(original) + "' is a directory, not a file";
  return std::nullopt;
}

std::string basename_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

// The trailing slash is part of the test: "/memories" itself, or "/memories2/a", belongs to the
// thread.
bool is_shared_path(std::string_view path) { return starts_with(path, "/memories/") || starts_with(path, "/cache/"); }

// Drops repeated slashes and "." segments and refuses ".." instead of resolving it, so one file
// has one key: "/a//./b/" becomes "/a/b/". A path with no segments left becomes "/".
NormalisedPath normalise_path(std::string_view path) {
  NormalisedPath out;
  if (path.empty() || path[0] != '/') {
    out.error = "Error: Path must be absolute (start with '/'): " + std::string(path);
    return out;
  }
  std::string result;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    // After a trailing slash `i` equals the size; find then returns npos, the segment is empty and
    // the loop ends.
    const auto end = path.find('/', i);
    const std::string_view segment = path.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (segment == "..") {
      out.error = "Error: Path must not contain '..': " + std::string(path);
      return out;
    }
    if (!segment.empty() && segment != ".") {
      result += '/';
      result += segment;
    }
    if (end == std::string_view::npos) break;
    i = end;
  }
  if (result.empty()) {
    out.path = "/";
  } else {
    out.path = result;
    // The trailing slash is kept because file_path_error tells a directory from a file by it.
    if (path.back() == '/') out.path += '/';
  }
  return out;
}

std::string numbered_row(std::size_t number, std::string_view line, std::size_t max_units) {
  char prefix[32];
  // Right-aligns the number in six columns before a tab. The largest 64-bit number has 20 digits,
  // which fits the buffer with the tab and the end mark.
  std::snprintf(prefix, sizeof prefix, "%6zu\t", number);
  return prefix + std::string(utf16_prefix(line, max_units));
}

std::optional<FileData> HybridFileMemory::get(const std::string& path) const {
  if (is_shared_path(path)) {
    auto value = shared_.get(file_namespace(), path);
    if (!value) return std::nullopt;
    return FileData::from_json(*value);
  }
  auto it = state_.files.find(path);
  if (it == state_.files.end()) return std::nullopt;
  return it->second;
}

void HybridFileMemory::put(const std::string& path, FileData data) {
  if (is_shared_path(path)) {
    shared_.put(file_namespace(), path, data.to_json());
  } else {
    state_.files[path] = std::move(data);
  }
}

// The set puts both sources into one sorted order without duplicates, which gives ls, glob and
// grep a stable output.
std::vector<std::string> HybridFileMemory::all_paths() const {
  std::set<std::string> paths;
  for (const auto& [path, f] : state_.files) paths.insert(path);
  for (auto& key : shared_.keys(file_namespace())) paths.insert(std::move(key));
  return {paths.begin(), paths.end()};
}

std::string HybridFileMemory::ls(std::string_view dir) const {
  const auto p = normalise_path(dir);
  if (p.error) return *p.error;
  const std::string prefix = as_directory(p.path);
  std::set<std::string> entries;
  for (const auto& path : all_paths()) {
    if (!starts_with(path, prefix)) continue;
    const std::string rest = path.substr(prefix.size());
    const auto slash = rest.find('/');
    // Shows one level only. Under "/a/", the path "/a/b/c.txt" leaves "b/c.txt" and is entered as
    // "/a/b/"; the set folds further files below b into that one entry.
    entries.insert(slash == std::string::npos ? path : prefix + rest.substr(0, slash + 1));
  }
  if (entries.empty()) return "No files found in " + prefix;
  std::string out;
  for (const auto& e : entries) {
    if (!out.empty()) out += '\n';
    out += e;
  }
  return out;
}

std::string HybridFileMemory::read(std::string_view path, std::size_t offset, std::size_t limit) const {
  const auto p = normalise_path(path);
  if (auto error = file_path_error(p, path)) return *error;
  const auto file = get(p.path);
  if (!file) return "Error: File '" + p.path + "' not found";
  if (file->content.empty()) return "System reminder: File exists but has empty contents";
  const auto lines = split_lines(file->content);
  if (offset >= lines.size()) {
    return "Error: Line offset " + std::to_string(offset) + " exceeds file length (" + std::to_string(lines.size()) +
           " lines)";
  }
  // Compares with the lines that remain, so a huge limit cannot overflow offset + limit; the check
  // above keeps the subtraction from going below 0. With 250 lines, offset 0 and limit 100 end at
  // 100, and the note says 150 more lines from offset=100.
  const std::size_t end = limit >= lines.size() - offset ? lines.size() : offset + limit;
  std::string out;
  for (std::size_t i = offset; i < end; ++i) {
    if (i > offset) out += '\n';
    // Rows are numbered from 1 while offsets count from 0, so offset=100 starts at row 101.
    out += numbered_row(i + 1, lines[i], kMaxLineUnits);
  }
  if (end < lines.size()) {
    out += "\n... " + std::to_string(lines.size() - end) + " more lines; continue with offset=" + std::to_string(end);
  }
  return out;
}

std::string HybridFileMemory::write(std::string_view path, std::string content) {
  const auto p = normalise_path(path);
  if (auto error = file_path_error(p, path)) return *error;
  // Creates only: an existing file, shared or of the thread, is left as it is.
  if (get(p.path)) return "Error: File '" + p.path + "' already exists. Read it and change it with edit_file instead.";
  FileData f;
  f.content = std::move(content);
  f.created_at = f.modified_at = clock_.now_ms();
  put(p.path, std::move(f));
  return "Created file " + p.path;
}

std::string HybridFileMemory::edit(std::string_view path, std::string_view old_text, std::string_view new_text,
                                   bool replace_all) {
  const auto p = normalise_path(path);
  if (auto error = file_path_error(p, path)) return *error;
  auto file = get(p.path);
  if (!file) return "Error: File '" + p.path + "' not found";
  // An empty text would keep the replacement loop below at the same position for ever.
  if (old_text.empty()) return "Error: old_string must not be empty";
  const LiteralFinder finder(old_text);
  const std::size_t count = finder.count(file->content);
  if (count == 0) return "Error: String not found in file '" + p.path + "': " + std::string(old_text);
  if (count > 1 && !replace_all) {
    return "Error: String occurs " + std::to_string(count) + " times in file '" + p.path +
           "'. Include more surrounding text to make it unique, or set replace_all to true.";
  }
  std::string updated;
  std::size_t from = 0;
  // Searches the old content while building a new string, so inserted text is not searched again:
  // replacing "a" by "aa" in "aba" gives "aabaa".
  for (auto pos = finder.find(file->content); pos != std::string::npos;
       pos = finder.find(file->content, pos + old_text.size())) {
    updated.append(file->content, from, pos - from);
    updated += new_text;
    from = pos + old_text.size();
  }
  updated.append(file->content, from, std::string::npos);
  file->content = std::move(updated);
  file->modified_at = clock_.now_ms();
  // get() returned a copy, so the change takes effect only with this put. The creation time goes
  // back unchanged.
  put(p.path, std::move(*file));
  return "Replaced " + std::to_string(count) + (count == 1 ? " occurrence" : " occurrences") + " in " + p.path;
}

std::string HybridFileMemory::glob(std::string_view pattern, std::string_view dir) const {
  const auto p = normalise_path(dir);
  if (p.error) return *p.error;
  if (pattern.empty()) return "Error: pattern must not be empty";
  auto compiled = GlobMatcher::compile(pattern);
  if (auto* refusal = std::get_if<GlobRefusal>(&compiled)) return refusal->message;
  const GlobMatcher& matcher = std::get<GlobMatcher>(compiled);
  const std::string prefix = as_directory(p.path);
  const bool absolute = pattern.front() == '/';
  std::string out;
  for (const auto& path : all_paths()) {
    if (!starts_with(path, prefix)) continue;
    // A pattern starting with "/" is matched against the whole path, any other against the part
    // below the directory: for "/notes/x/a.md" under "/notes" that is "x/a.md". The directory
    // filters in both cases.
    const std::string_view subject = absolute ? std::string_view(path) : std::string_view(path).substr(prefix.size());
    if (!matcher.matches(subject)) continue;
    if (!out.empty()) out += '\n';
    out += path;
  }
  if (out.empty()) return "No files found matching '" + std::string(pattern) + "'";
  return out;
}

std::string HybridFileMemory::grep(std::string_view text, std::string_view dir, std::optional<std::string> file_glob,
                                   std::string_view mode) const {
  const auto p = normalise_path(dir);
  if (p.error) return *p.error;
  if (text.empty()) return "Error: pattern must not be empty";
  std::optional<GlobMatcher> file_matcher;
  if (file_glob && !file_glob->empty()) {
    auto compiled = GlobMatcher::compile(*file_glob);
    if (auto* refusal = std::get_if<GlobRefusal>(&compiled)) return refusal->message;
    file_matcher = std::move(std::get<GlobMatcher>(compiled));
  }
  const LiteralFinder finder(text);
  const std::string prefix = as_directory(p.path);
  std::string out;
  std::size_t rows = 0;
  bool cut = false;
  auto add_row = [&](const std::string& row) {
    if (!out.empty()) out += '\n';
    out += row;
    ++rows;
  };
  for (const auto& path : all_paths()) {
    if (!starts_with(path, prefix)) continue;
    if (file_matcher) {
      // A file pattern without a slash looks at the file's name alone, at any depth; one with a
      // slash looks at the path below the directory.
      const bool by_name = file_glob->find('/') == std::string::npos;
      const std::string subject = by_name ? basename_of(path) : path.substr(prefix.size());
      if (!file_matcher->matches(subject)) continue;
    }
    const auto file = get(path);
    if (!file) continue;
    const auto lines = split_lines(file->content);
    std::size_t matches = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (finder.find(lines[i]) == std::string_view::npos) continue;
      // Counts matching lines, not occurrences: a line with the text twice adds 1.
      ++matches;
      if (mode == "content") {
        // Tested before a row is added, so the cut note appears only when a further match exists;
        // exactly 1000 matching lines give no note. The break leaves this file, and the test of
        // `cut` below ends the search.
        if (rows >= kMaxGrepRows) {
          cut = true;
          break;
        }
        add_row(path + ":" + std::to_string(i + 1) + ": " + std::string(utf16_prefix(lines[i], kMaxLineUnits)));
      }
    }
    if (matches == 0) continue;
    if (mode == "count") {
      add_row(path + ": " + std::to_string(matches));
    } else if (mode != "content") {
      // Any mode other than "content" and "count" lists the paths of the matching files.
      add_row(path);
    }
    if (cut) break;
  }
  if (out.empty()) return "No matches found for '" + std::string(text) + "'";
  if (cut) out += "\n... output cut at " + std::to_string(kMaxGrepRows) + " matching lines";
  return out;
}

// Were read_file's output evicted too, reading a saved result could produce yet another saved file
// instead of its text.
bool is_never_evicted(std::string_view tool_name) {
  return tool_name == "ls" || tool_name == "glob" || tool_name == "grep" || tool_name == "read_file" ||
         tool_name == "edit_file" || tool_name == "write_file";
}

std::string large_result_path(std::string_view tool_call_id) {
  std::string id;
  for (char c : tool_call_id) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.';
    // Replacing "/" keeps the id a single path segment: "call/1" becomes "call_1". Ids that differ
    // only in replaced characters share one path, and the later result overwrites the earlier.
    id += keep ? c : '_';
  }
  // "." and ".." would be dropped or refused by normalise_path, so they become "result." and
  // "result..", and an empty id becomes "result".
  if (id.empty() || id == "." || id == "..") id = "result" + id;
  return "/large_tool_results/" + id;
}

std::optional<std::string> evict_large_result(std::string_view tool_name, std::string_view tool_call_id,
                                              const std::string& result, ThreadState& state, const Clock& clock) {
  if (is_never_evicted(tool_name)) return std::nullopt;
  const std::size_t length = utf16_length(result);
  if (length <= kEvictionThreshold) return std::nullopt;

  std::string stored = result;
  const auto first = result.find_first_not_of(" \t\r\n");
  // JSON is laid out again with indentation, because it often comes as one long line and read_file
  // pages by lines. Text that does not parse is stored unchanged, and invalid UTF-8 is replaced on
  // output instead of throwing.
  if (first != std::string::npos && (result[first] == '{' || result[first] == '[')) {
    const Json parsed = Json::parse(result, nullptr, false);
    if (!parsed.is_discarded()) stored = parsed.dump(2, ' ', false, Json::error_handler_t::replace);
  }

  const std::string path = large_result_path(tool_call_id);
  FileData file;
  file.content = stored;
  file.created_at = file.modified_at = clock.now_ms();
  state.files[path] = std::move(file);

  const auto lines = split_lines(stored);
  std::string preview;
  auto add = [&](std::string row) {
    if (!preview.empty()) preview += '\n';
    preview += row;
  };
  // A text this short is shown whole; taking head and tail from it would repeat lines.
  if (lines.size() <= kPreviewHeadLines + kPreviewTailLines) {
    for (std::size_t i = 0; i < lines.size(); ++i) add(numbered_row(i + 1, lines[i], kPreviewLineUnits));
  } else {
    for (std::size_t i = 0; i < kPreviewHeadLines; ++i) add(numbered_row(i + 1, lines[i], kPreviewLineUnits));
    const std::size_t omitted = lines.size() - kPreviewHeadLines - kPreviewTailLines;
    add("... [" + std::to_string(omitted) + " lines left out] ...");
    for (std::size_t i = lines.size() - kPreviewTailLines; i < lines.size(); ++i) {
      // Rows keep their line numbers in the saved file, so a row's number minus 1 is the offset to
      // read from.
      add(numbered_row(i + 1, lines[i], kPreviewLineUnits));
    }
  }

  // The character count is that of the result as it came, in UTF-16 units, while the line count is
  // that of the stored text, after any new layout.
  return "This result was too large to return directly (" + std::to_string(length) +
         " characters), so it was saved to " + path +
         ".\nRead it in parts with read_file, giving offset (the first line to read, counting from 0) and limit (the "
         "number of lines), for example offset=0 and limit=100. Use grep to search it.\n\nPreview of the first " +
         std::to_string(kPreviewHeadLines) + " and last " + std::to_string(kPreviewTailLines) + " lines (" +
         std::to_string(lines.size()) + " lines in all):\n" + preview;
}

}  // namespace zarno::agent
