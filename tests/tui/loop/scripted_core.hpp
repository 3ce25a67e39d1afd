#pragma once
// A scripted core on 127.0.0.1 for the status poller: it keeps each
// connection open, answers every request line in turn from the script
// (a result, or an error answer with the script's message), records the
// calls and moves a shared test clock on by a fixed time per call, so that
// the poller's elapsed times are known without sleeping.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "support/loopback.hpp"

namespace zarno::tui::loop::testing {

struct CoreCall {
  std::string method;
  Json params;
};

struct CoreAnswer {
  std::optional<Json> result;
  std::string error;  // the message of an error answer when there is no result
};

class ScriptedCore {
 public:
  using Script = std::function<CoreAnswer(const CoreCall&)>;

  // `clock_ms` is moved on by `call_ms` for every call answered.
  ScriptedCore(Script script, std::atomic<std::int64_t>& clock_ms, std::int64_t call_ms, int port = 0)
      : script_(std::move(script)), clock_ms_(clock_ms), call_ms_(call_ms) {
    fd_ = zarno::testing::listen_on_loopback(port);
    port_ = zarno::testing::bound_port(fd_);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedCore() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<CoreCall> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> methods() {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.method);
    return out;
  }
  int connections() const { return connections_; }

 private:
  void serve() {
    while (zarno::testing::wait_readable(fd_, stop_)) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++connections_;
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::string buffer;
      while (zarno::testing::wait_readable(c, stop_)) {
        char chunk[4096];
        ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
          const std::string line = buffer.substr(0, nl);
          buffer.erase(0, nl + 1);
          answer(c, line);
        }
      }
      ::close(c);
    }
  }

  void answer(int c, const std::string& line) {
    Json request = Json::parse(line);
    CoreCall call{request.at("method").get<std::string>(), request.value("params", Json())};
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
    }
    CoreAnswer a = script_(call);
    clock_ms_ += call_ms_;
    Json reply = Json::object();
    reply["jsonrpc"] = "2.0";
    reply["id"] = request.at("id");
    if (a.result) {
      reply["result"] = *a.result;
    } else {
      Json error = Json::object();
      error["code"] = -32000;
      error["message"] = a.error;
      reply["error"] = error;
    }
    const std::string text = reply.dump() + "\n";
    ::send(c, text.data(), text.size(), MSG_NOSIGNAL);
  }

  Script script_;
  std::atomic<std::int64_t>& clock_ms_;
  std::int64_t call_ms_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<CoreCall> calls_;
};

}  // namespace zarno::tui::loop::testing
