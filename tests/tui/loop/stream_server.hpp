#pragma once
// A scripted line server on 127.0.0.1 for the chat stream consumer and the
// interface loop's tasks: every connection's first line is recorded and
// answered with the scripted chunks, written one after another. A chunk
// "<hold>" waits until release() is called; after the script the server
// closes the connection (or, with keep_open, waits for the peer to close).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.hpp"

namespace zarno::tui::loop::testing {

inline const std::string kHold = "<hold>";

class StreamServer {
 public:
  // Script: the chunks to write for (connection number from 1, request line).
  using Script = std::function<std::vector<std::string>(int connection, const std::string& request)>;

  explicit StreamServer(Script script, bool keep_open = false) : script_(std::move(script)), keep_open_(keep_open) {
    fd_ = zarno::testing::listen_on_loopback();
    port_ = zarno::testing::bound_port(fd_);
    thread_ = std::thread([this] { serve(); });
  }
  ~StreamServer() {
    stop_ = true;
    release();
    thread_.join();
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  // The peer closed a connection that the server kept open (false when it
  // did not within 10 s).
  bool wait_peer_closed() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(10), [this] { return peer_closed_ || stop_; });
    return peer_closed_;
  }

 private:
  bool wait_readable(int fd) { return zarno::testing::wait_readable(fd, stop_); }
  void serve() {
    for (int connection = 1; wait_readable(fd_); ++connection) {
      int c = ::accept(fd_, nullptr, nullptr);
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::string buffer;
      while (buffer.find('\n') == std::string::npos && wait_readable(c)) {
        char chunk[4096];
        ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      std::string line = buffer.substr(0, buffer.find('\n'));
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(line);
      }
      for (const auto& piece : script_(connection, line)) {
        if (piece == kHold) {
          std::unique_lock lock(mutex_);
          cv_.wait(lock, [this] { return released_; });
          released_ = false;
          continue;
        }
        ::send(c, piece.data(), piece.size(), MSG_NOSIGNAL);
      }
      if (keep_open_) {
        char byte;
        while (wait_readable(c) && ::recv(c, &byte, 1, 0) > 0) {
        }
        std::lock_guard lock(mutex_);
        peer_closed_ = true;
        cv_.notify_all();
      }
      ::close(c);
    }
  }

  Script script_;
  bool keep_open_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  bool peer_closed_ = false;
  std::vector<std::string> requests_;
};

}  // namespace zarno::tui::loop::testing
