#pragma once
// A blocking loopback TCP client for tests: send bytes, read lines with a
// time limit, detect the peer closing.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zarno::testing {

class LineClient {
 public:
  LineClient(const std::string& host, int port);
  ~LineClient();
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  void send(std::string_view bytes);
  // Next line without its LF, or nothing when none arrives in time or the
  // connection closed.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::milliseconds(3000));
  // True when the peer closes within the limit (pending lines are discarded).
  bool wait_closed(std::chrono::milliseconds limit = std::chrono::milliseconds(3000));
  // Sends `unit` over and over without reading anything, until the peer has
  // taken no byte for `stall`, closes, or `cap` bytes went out; returns the
  // bytes sent.
  std::size_t flood(std::string_view unit, std::chrono::milliseconds stall, std::size_t cap);
  // Ends the sending side (half-close).
  void shutdown_write();
  void close();

 private:
  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
};

// Connects with retries until the port accepts (or the limit passes).
bool wait_for_port(const std::string& host, int port, std::chrono::milliseconds limit);

}  // namespace zarno::testing
