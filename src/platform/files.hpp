#pragma once
// Files the way the rest of the program needs them from the operating system:
// a file replaced in one step, an exclusive lock file, and a log file opened
// as a descriptor for a child process.
//
// Failures throw FileError, a std::system_error with the system's error code
// and the step that failed, so that each caller can keep its own wording.
#include <string>
#include <vector>
#include <string_view>
#include <system_error>

namespace zarno::platform {

enum class FileStep {
  create,   // creating or opening the file (for a replacement: the temporary file)
  lock,     // taking the lock
  write,    // writing the contents
  flush,    // flushing the contents to the disk
  replace,  // renaming the temporary file over the target
  protect,  // making a folder or file private (creating, listing or changing its mode)
};

class FileError : public std::system_error {
 public:
  // `path` is the file the step worked on (the temporary file for create,
  // write and flush of a replacement, the target for replace).
  FileError(FileStep step, std::string path, int error);
  FileStep step() const noexcept { return step_; }
  const std::string& path() const noexcept { return path_; }
  // The system's text for the error ("Permission denied").
  std::string reason() const;

 private:
  FileStep step_;
  std::string path_;
};

struct ReplaceOptions {
  unsigned mode = 0600;  // permissions of the new file, whatever the umask
  bool flush = false;    // flush the file to the disk before the rename, and the folder after it
};

// Writes `contents` to a new temporary file beside `path` (created
// exclusively, "<path>.tmp-<pid>-<random>") and renames it over `path`, so that
// readers see the old file or the new one, never a part, and a program still
// running from the old file is not disturbed. The temporary file is removed
// when any step fails. The folder must exist.
void replace_file(const std::string& path, std::string_view contents, const ReplaceOptions& options);

// An exclusive advisory lock on a lock file (created owner-only when missing),
// held for the object's lifetime. Construction waits for other holders.
class ExclusiveFileLock {
 public:
  explicit ExclusiveFileLock(const std::string& lock_path);
  ~ExclusiveFileLock();
  ExclusiveFileLock(const ExclusiveFileLock&) = delete;
  ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

 private:
  int fd_ = -1;
};

// A file descriptor closed when its owner goes (not inherited by children
// except through an explicit redirection).
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd();
  OwnedFd(OwnedFd&& other) noexcept;
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;

  int get() const noexcept { return fd_; }
  void reset() noexcept;
  // Gives up ownership: the caller closes the descriptor.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// From now on, files and folders this process creates are its user's only
// (umask 077): the session database with its -wal and -shm files, logs, lock
// files and folders below ~/.zarno come out 0600 and 0700.
void restrict_new_files_to_owner();

// Makes the tree at `dir` private: `dir` (created when missing) and every
// folder below it 0700, every file 0600, wherever the mode was looser.
// Symbolic links are left alone. Returns the paths it tightened; throws
// FileError(chmod) when one cannot be changed.
std::vector<std::string> make_tree_private(const std::string& dir);

// Opens `path` (mode 0644 when created, less the umask) for appending, emptied first when
// `truncate` is set, as a descriptor to hand to a child's output.
OwnedFd open_log_for_append(const std::string& path, bool truncate);

// Opens `path` for appending only, owner-only: created with mode 0600, an
// existing file set to 0600. Never emptied.
OwnedFd open_private_append(const std::string& path);

// Writes all of `data` to `fd` (one write on an append-only descriptor keeps
// a line whole); throws FileError(write) on failure.
void write_all(int fd, std::string_view data, const std::string& path);

}  // namespace zarno::platform
