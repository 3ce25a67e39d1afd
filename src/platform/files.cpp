/*
 * Wraps POSIX file calls and throws FileError with the step, the path and the errno value.
 * replace_file sends its contents through write_all into a temporary file, then renames that over
 * the target; the append openers instead hand back an OwnedFd on the file itself.
 * ExclusiveFileLock and OwnedFd tie a descriptor to an object's lifetime.
 * restrict_new_files_to_owner covers files created later, while make_tree_private tightens those
 * that already exist.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

namespace zarno::platform {

// The base class is initialised before the members, so it still sees the full path before path_
// takes it by move.
FileError::FileError(FileStep step, std::string path, int error)
    : std::system_error(error, std::generic_category(), path), step_(step), path_(std::move(path)) {}

std::string FileError::reason() const { return std::strerror(code().value()); }

void write_all(int fd, std::string_view text, const std::string& path) {
  const char* p = text.data();
  std::size_t left = text.size();
  // write may accept only part of the text: if it takes 4 of 10 bytes, p moves on by 4 and the
  // next round offers the other 6. Empty text makes no call.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError(FileStep::write, path, errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void replace_file(const std::string& path, std::string_view contents, const ReplaceOptions& options) {
  std::random_device rd;
  // The temporary name shares the target's folder, and so its file system, because rename cannot
  // cross file systems.
  const std::string temp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(rd());
  const auto mode = static_cast<mode_t>(options.mode);
  // O_EXCL makes an existing file or link of that name an error instead of something to write
  // through.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) throw FileError(FileStep::create, temp, errno);
  try {
    // The umask may have taken bits away at creation.
    ::fchmod(fd, mode);
    write_all(fd, contents, temp);
    // Flushing comes before the rename, so that after a power loss the target's name does not lead
    // to contents that never reached the disk.
    if (options.flush && ::fsync(fd) != 0) throw FileError(FileStep::flush, temp, errno);
  } catch (...) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  ::close(fd);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // Kept before unlink, which may overwrite errno.
    const int err = errno;
    ::unlink(temp.c_str());
    throw FileError(FileStep::replace, path, err);
  }
  // The new contents are already in place here, so a throw from this block means that their
  // durability is unconfirmed, not that the old file remains. A bare name such as "notes.txt" has
  // no parent path and uses ".".
  if (options.flush) {
    // The rename itself lasts only once the folder's entry is on the disk.
    const std::string folder = std::filesystem::path(path).parent_path().empty()
                                   ? std::string(".")
                                   : std::filesystem::path(path).parent_path().string();
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) throw FileError(FileStep::flush, folder, errno);
    const int synced = ::fsync(dir);
    const int err = errno;
    ::close(dir);
    if (synced != 0) throw FileError(FileStep::flush, folder, err);
  }
}

ExclusiveFileLock::ExclusiveFileLock(const std::string& lock_path) {
  fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw FileError(FileStep::create, lock_path, errno);
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      // The destructor does not run when a constructor throws, so the descriptor is closed by
      // hand, with errno saved first.
      const int err = errno;
      ::close(fd_);
      throw FileError(FileStep::lock, lock_path, err);
    }
  }
}

ExclusiveFileLock::~ExclusiveFileLock() {
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

OwnedFd::~OwnedFd() { reset(); }

// Leaving -1 behind makes sure that only the new owner closes the descriptor.
OwnedFd::OwnedFd(OwnedFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  // Without this check a self-move would close the descriptor and then lose it.
  if (this != &other) {
    reset();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void OwnedFd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

OwnedFd open_log_for_append(const std::string& path, bool truncate) {
  const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) throw FileError(FileStep::create, path, errno);
  return OwnedFd(fd);
}

OwnedFd open_private_append(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw FileError(FileStep::create, path, errno);
  // Ownership is taken before fchmod, so a throw below closes the descriptor.
  OwnedFd owned(fd);
  if (::fchmod(fd, 0600) != 0) throw FileError(FileStep::create, path, errno);
  return owned;
}

void restrict_new_files_to_owner() { ::umask(077); }

std::vector<std::string> make_tree_private(const std::string& dir) {
  namespace fs = std::filesystem;
  std::vector<std::string> tightened;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw FileError(FileStep::protect, dir, ec.value());
  auto tighten = [&](const fs::path& path, bool folder) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;  // gone meanwhile
    // chmod follows links and would change the target, possibly outside the tree.
    if (S_ISLNK(st.st_mode)) return;
    const mode_t wanted = folder ? 0700 : 0600;
    // A file at 0644 has 0044 in common with 0177, so it is changed to 0644 & 0600 = 0600. One at
    // 0400 has nothing in common and stays as it is; the mask only takes bits away.
    const mode_t loose = folder ? 077 : 0177;  // 0600 files need no execute bit either
    if ((st.st_mode & loose) == 0) return;
    if (::chmod(path.c_str(), st.st_mode & 07777 & wanted) != 0)
      throw FileError(FileStep::protect, path.string(), errno);
    tightened.push_back(path.string());
  };
  // The iterator below does not yield dir itself.
  tighten(dir, true);
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // symlink_status describes the link and not its target, so links match neither branch, nor do
    // sockets and pipes.
    const auto type = it->symlink_status(ec).type();
    if (ec) break;
    if (type == fs::file_type::directory) tighten(it->path(), true);
    else if (type == fs::file_type::regular) tighten(it->path(), false);
  }
  if (ec) throw FileError(FileStep::protect, dir, ec.value());
  return tightened;
}

}  // namespace zarno::platform
