#include "common/settings_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "common/error.hpp"

namespace zarno {

namespace {

std::string errno_text() { return std::strerror(errno); }

// Holds an exclusive advisory lock on "<path>.lock" for its lifetime.
class FileLock {
 public:
  explicit FileLock(const std::string& path) {
    std::string lock_path = path + ".lock";
    fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw Error("cannot open settings lock " + lock_path + ": " + errno_text());
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        ::close(fd_);
        throw Error("cannot lock settings file " + path + ": " + errno_text());
      }
    }
  }
  ~FileLock() {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

void write_all(int fd, const std::string& text, const std::string& path) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error("cannot write " + path + ": " + errno_text());
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void replace_file(const std::string& path, const Json& document) {
  std::filesystem::path target(path);
  if (target.has_parent_path()) {
    std::error_code ec;
    if (!std::filesystem::exists(target.parent_path())) {
      std::filesystem::create_directories(target.parent_path(), ec);
      if (ec) throw Error("cannot create " + target.parent_path().string() + ": " + ec.message());
      ::chmod(target.parent_path().c_str(), 0700);
    }
  }
  std::random_device rd;
  std::string temp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(rd());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw Error("cannot create " + temp + ": " + errno_text());
  try {
    ::fchmod(fd, 0600);
    write_all(fd, document.dump(2, ' ', false, Json::error_handler_t::replace), temp);
    if (::fsync(fd) != 0) throw Error("cannot flush " + temp + ": " + errno_text());
  } catch (...) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  ::close(fd);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    std::string why = errno_text();
    ::unlink(temp.c_str());
    throw Error("cannot replace " + path + ": " + why);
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
  Json doc = Json::parse(ss.str(), nullptr, false);
  if (doc.is_discarded()) throw Error("settings file " + path + " is not valid JSON");
  return doc;
}

Json update_settings_file(const std::string& path, const std::function<void(Json&)>& mutate) {
  std::filesystem::path target(path);
  if (target.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
  }
  FileLock lock(path);
  std::optional<Json> current;
  try {
    current = read_settings_file(path);
  } catch (const std::exception& e) {
    throw Error("refusing to overwrite settings file that cannot be parsed", e);
  }
  Json document = current.value_or(Json::object());
  mutate(document);
  replace_file(path, document);
  return document;
}

void write_settings_file(const std::string& path, const Json& document) {
  update_settings_file(path, [&](Json& doc) { doc = document; });
}

}  // namespace zarno
