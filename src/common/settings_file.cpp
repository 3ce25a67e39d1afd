/*
 * Reads and rewrites a JSON settings file so that concurrent writers do not lose each other's
 * changes. An update takes a lock, clears leftovers, reads the current document, lets the caller
 * change it and replaces the whole file, all before the lock is released. A full write takes the
 * same path, while reading alone takes no lock.
 */
#include "common/settings_file.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/error.hpp"
#include "common/logger.hpp"
#include "platform/files.hpp"

namespace zarno {

namespace {

void replace_file(const std::string& path, const Json& document) {
  std::filesystem::path target(path);
  if (target.has_parent_path()) {
    std::error_code ec;
    if (!std::filesystem::exists(target.parent_path())) {
      std::filesystem::create_directories(target.parent_path(), ec);
      if (ec) throw Error("cannot create " + target.parent_path().string() + ": " + ec.message());
      std::filesystem::permissions(target.parent_path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::replace, ec);
    }
  }
  // The file may hold keys, so the new one is readable and writable by its owner alone.
  platform::ReplaceOptions options;
  options.mode = 0600;
  options.flush = true;
  try {
    platform::replace_file(path, document.dump(2, ' ', false, Json::error_handler_t::replace), options);
  } catch (const platform::FileError& e) {
    switch (e.step()) {
      case platform::FileStep::create: throw Error("cannot create " + e.path() + ": " + e.reason());
      case platform::FileStep::write: throw Error("cannot write " + e.path() + ": " + e.reason());
      case platform::FileStep::flush: throw Error("cannot flush " + e.path() + ": " + e.reason());
      default: throw Error("cannot replace " + path + ": " + e.reason());
    }
  }
}

// Holds the exclusive lock on "<path>.lock" for its lifetime.
platform::ExclusiveFileLock lock_settings(const std::string& path) {
  // The lock has its own file because the settings file is swapped by a rename: a lock on it would
  // stay with the old one.
  const std::string lock_path = path + ".lock";
  try {
    return platform::ExclusiveFileLock(lock_path);
  } catch (const platform::FileError& e) {
    if (e.step() == platform::FileStep::lock) throw Error("cannot lock settings file " + path + ": " + e.reason());
    throw Error("cannot open settings lock " + lock_path + ": " + e.reason());
  }
}

// Removes the temporary files a writer killed between creating one and its
// rename left beside the target ("<name>.tmp-<pid>-<random>", owner-only but
// holding keys). Only called under the settings lock, which every writer
// takes, so none of them is still being written. One that cannot be removed
// is logged and tried again at the next write: the update itself goes on.
void remove_stale_temporaries(const std::string& path) {
  const std::filesystem::path target(path);
  const std::string prefix = target.filename().string() + ".tmp-";
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  std::error_code ec;
  // A folder that cannot be opened gives an empty loop, so cleaning is skipped and the update goes
  // on.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.path().filename().string().rfind(prefix, 0) != 0) continue;
    std::error_code remove_ec;
    std::filesystem::remove(entry.path(), remove_ec);
    if (remove_ec)
      root_logger().child_module("settings").warn(
          "Cannot remove a leftover settings temporary file",
          Json{{"path", entry.path().string()}, {"error", remove_ec.message()}});
  }
}

}  // namespace

std::optional<Json> read_settings_file(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("cannot read settings file " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw Error("cannot read settings file " + path);
  // Parsing without exceptions marks bad input as discarded. An empty file is bad input too,
  // unlike a missing one.
  Json doc = Json::parse(ss.str(), nullptr, false);
  if (doc.is_discarded()) throw Error("settings file " + path + " is not valid JSON");
  return doc;
}

Json update_settings_file(const std::string& path, const std::function<void(Json&)>& mutate) {
  std::filesystem::path target(path);
  // The lock file lies beside the target, so the folder has to exist before the lock is taken.
  if (target.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
  }
  const platform::ExclusiveFileLock lock = lock_settings(path);
  remove_stale_temporaries(path);
  std::optional<Json> current;
  try {
    // Read under the lock, so the change starts from the last writer's result.
    current = read_settings_file(path);
  } catch (const std::exception& e) {
    // Stopping here leaves a damaged file as it is, rather than replacing it with a fresh
    // document.
    throw Error("refusing to overwrite settings file that cannot be parsed", e);
  }
  Json document = current.value_or(Json::object());
  // If the callback throws, the settings file is still unchanged and the lock is released on the
  // way out.
  mutate(document);
  replace_file(path, document);
  return document;
}

// The old content is read before it is dropped, so a damaged file blocks this call as well.
void write_settings_file(const std::string& path, const Json& document) {
  update_settings_file(path, [&](Json& doc) { doc = document; });
}

}  // namespace zarno
