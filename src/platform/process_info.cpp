#include "platform/process_info.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace zarno::platform {

long current_pid() { return static_cast<long>(::getpid()); }

std::string host_name() {
  char buf[256] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return buf;
}

std::string home_directory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::optional<std::string> get_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

void set_env(const char* name, const std::string& value, bool overwrite) {
  ::setenv(name, value.c_str(), overwrite ? 1 : 0);
}

void unset_env(const char* name) { ::unsetenv(name); }

}  // namespace zarno::platform
