/*
 * Thin wrappers over process, user and environment calls, plus a hex generator fed by the kernel's
 * random source. Lookups of the host name and home directory fall back to fixed values instead of
 * failing.
 */
#include "platform/process_info.hpp"

#include <malloc.h>
#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace zarno::platform {

long current_pid() { return static_cast<long>(::getpid()); }

std::string host_name() {
  char buf[256] = {0};
  // The last byte stays zero, so buf is terminated even if a long name is cut off.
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
  // A variable set to an empty string still yields a value; only an unset one gives nullopt.
  if (!v) return std::nullopt;
  return std::string(v);
}

void set_env(const char* name, const std::string& value, bool overwrite) {
  ::setenv(name, value.c_str(), overwrite ? 1 : 0);
}

void unset_env(const char* name) { ::unsetenv(name); }

std::string random_hex(std::size_t count) {
  std::vector<unsigned char> bytes(count);
  std::size_t filled = 0;
  while (filled < count) {
    // getrandom may deliver fewer bytes than asked for, so each call continues at filled.
    ssize_t n = ::getrandom(bytes.data() + filled, count - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(n);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(count * 2);
  for (unsigned char b : bytes) {
    // High half first: the byte 0xa7 gives "a7", so count bytes become 2 * count characters.
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0f]);
  }
  return text;
}

void release_free_heap() noexcept { malloc_trim(0); }

}  // namespace zarno::platform
