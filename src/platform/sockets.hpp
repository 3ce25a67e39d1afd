#pragma once
// Questions about the local network that need the operating system directly.
#include <cstdint>
#include <string>

namespace zarno::platform {

// Whether a TCP listener could be opened on `host` (an IPv4 address) and
// `port` right now; the probe socket is closed again at once.
bool can_listen_on(const std::string& host, std::uint16_t port);

// A new socket of the given address family, type and protocol that child
// processes do not inherit; -1 when the system refuses.
int open_socket(int family, int type, int protocol);

// Closes a descriptor; 0 on success, -1 otherwise.
int close_descriptor(int fd);

}  // namespace zarno::platform
