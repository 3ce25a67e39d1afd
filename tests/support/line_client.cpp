/*
 * Wraps one TCP socket whose received bytes collect in buffer_ until read_line cuts them at line
 * feeds. read_line and wait_closed share that buffer and eof_, so bytes received by one are still
 * there for the other. Each turns its limit into a single deadline for the whole call, however
 * many chunks arrive.
 */
#include "support/line_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

namespace zarno::testing {

namespace {
// The host must be a numeric IPv4 address, because inet_pton does no name lookup.
int connect_to(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // Without TCP_NODELAY, small writes could be held back to be merged with later ones.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}
}  // namespace

LineClient::LineClient(const std::string& host, int port) : fd_(connect_to(host, port)) {
  if (fd_ < 0) throw std::runtime_error("cannot connect to " + host + ":" + std::to_string(port));
}

LineClient::~LineClient() { close(); }

void LineClient::close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting to -1 lets the destructor run after an explicit close without closing a reused
  // descriptor.
  fd_ = -1;
}

void LineClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// The cap is checked before each send, so the total can pass it by up to one unit less a byte.
std::size_t LineClient::flood(std::string_view unit, std::chrono::milliseconds stall, std::size_t cap) {
  std::size_t sent = 0, offset = 0;
  while (sent < cap) {
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(stall.count())) <= 0) break;  // stalled
    if (p.revents & (POLLERR | POLLHUP)) break;
    // MSG_DONTWAIT keeps a full socket from blocking here, which would defeat the stall limit.
    ssize_t n = ::send(fd_, unit.data() + offset, unit.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
      break;  // closed by the peer
    }
    sent += static_cast<std::size_t>(n);
    // Resumes inside the unit after a partial send: if 7 of 10 bytes went out, the next send
    // starts at 7 and the offset then wraps to 0.
    offset = (offset + static_cast<std::size_t>(n)) % unit.size();
  }
  return sent;
}

void LineClient::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

std::optional<std::string> LineClient::read_line(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The buffer is searched before eof_ and the deadline, so lines already received are returned
    // even after the peer closed or with a zero limit.
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (eof_) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      // A receive error counts as a close too. An unfinished last line stays in buffer_ and is not
      // returned.
      eof_ = true;
      continue;
    }
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

// Bytes that arrive while waiting are kept in buffer_, where read_line can still find them.
bool LineClient::wait_closed(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!eof_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) eof_ = true;
    else buffer_.append(buf, static_cast<size_t>(n));
  }
  return true;
}

bool wait_for_port(const std::string& host, int port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each successful probe is a real connection that the server sees open and close.
    int fd = connect_to(host, port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace zarno::testing
