/*
 * Finds the home directory and the running executable, and starts the desktop's folder opener as a
 * child process. The lookups return nullopt when they find nothing.
 */
#include "platform/paths.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

extern char** environ;

namespace zarno::platform {

std::optional<std::string> find_home_directory() {
  // An empty HOME counts as unset and falls through to the password database.
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::string(pw->pw_dir);
  return std::nullopt;
}

std::optional<std::string> executable_path() {
  std::vector<char> buf(4096);
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

bool open_folder(const std::string& path) {
#ifdef __APPLE__
  const char* helper = "open";
#else
  const char* helper = "xdg-open";
#endif
  std::string program = helper;
  std::string arg = path;
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawnp(&pid, helper, nullptr, nullptr, argv, environ) != 0) return false;
  // Reap the helper when it ends, without making the caller wait.
  std::thread([pid] {
    // pid is captured by value because this detached thread outlives the call; without waitpid the
    // ended helper would stay a zombie.
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace zarno::platform
