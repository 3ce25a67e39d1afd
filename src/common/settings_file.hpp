#pragma once
// The one way to read and write ~/.zarno/settings.json.
//
// Writers in both programs (the front end and the core service) go through
// update_settings_file: it takes an advisory lock on "<path>.lock", re-reads
// the file under the lock so that concurrent writers never undo each other's
// changes, applies the caller's change, writes a temporary file with
// owner-only permissions (0600) beside the target and renames it over the
// target. A file that exists but cannot be read or parsed is never
// overwritten: the update is refused with an error. Temporary files that a
// writer killed mid-write left beside the target are removed under the lock.
#include <functional>
#include <optional>
#include <string>

#include "common/json.hpp"

namespace zarno {

// nullopt when the file does not exist; throws Error when it exists but
// cannot be read or parsed.
std::optional<Json> read_settings_file(const std::string& path);

// Applies `mutate` to the current document (an empty object when the file
// is missing) and writes the result, pretty-printed with 2-space indent and
// no trailing newline, in
// the document's member order. Creates the parent directory (0700) when
// missing. Returns the written document.
Json update_settings_file(const std::string& path, const std::function<void(Json&)>& mutate);

// Writes `document` as the whole file (same lock and refusal rules).
void write_settings_file(const std::string& path, const Json& document);

}  // namespace zarno
