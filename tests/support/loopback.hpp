#pragma once
// Plain sockets on 127.0.0.1 for scripted test servers.
#include <atomic>

namespace zarno::testing {

// A listening socket on 127.0.0.1:`port` (0: any free port); -1 when the port
// cannot be taken.
int listen_on_loopback(int port = 0, int backlog = 16);
// The port a socket is bound to.
int bound_port(int fd);
// Waits until `fd` is readable (true) or `stop` is set (false), looking at
// `stop` every 20 ms.
bool wait_readable(int fd, const std::atomic<bool>& stop);

}  // namespace zarno::testing
