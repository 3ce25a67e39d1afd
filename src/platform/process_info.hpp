#pragma once
// Facts about the running process and user, from the operating system.
#include <cstddef>
#include <optional>
#include <string>

namespace zarno::platform {

long current_pid();
std::string host_name();
// The user's home directory: $HOME, else the password database.
std::string home_directory();

// Environment access (one place, so tests and callers agree on "unset").
std::optional<std::string> get_env(const char* name);
void set_env(const char* name, const std::string& value, bool overwrite);
void unset_env(const char* name);

// `count` bytes from the operating system's random source, as lower-case hex.
// Throws std::system_error when the source fails.
std::string random_hex(std::size_t count);

// Hands the memory the allocator keeps free (after a large request, for
// example) back to the operating system. Takes time in proportion to the
// heap: call it after large pieces of work, not per small one.
void release_free_heap() noexcept;

}  // namespace zarno::platform
