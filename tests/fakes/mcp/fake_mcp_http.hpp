#pragma once
// A fake remote MCP server on 127.0.0.1 speaking both HTTP transports.
//
//   POST /mcp      Streamable HTTP. The initialize answer carries the
//                  `Mcp-Session-Id` "session-42"; a later request without it
//                  is refused with 400. Answers are JSON, or (with
//                  `answer_in_sse`) an event stream that first sends a log
//                  notification and a ping request, then the answer.
//   DELETE /mcp    ends the session.
//   GET /sse       the older transport's event stream: an `endpoint` event
//                  naming /messages?sessionId=s1, then every answer.
//   POST /messages takes a message for that stream (202).
//
// Tools: echo {message} ("Echo: <message>"), hang (never answers), broken
// (a JSON content type over text that is not JSON; Streamable HTTP only).
// `tools/list` answers two pages. Every request is recorded.
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"

namespace httplib {
class Server;
}

namespace zarno::fakes {

struct McpHttpRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class FakeMcpHttp {
 public:
  explicit FakeMcpHttp(bool answer_in_sse = false);
  ~FakeMcpHttp();
  FakeMcpHttp(const FakeMcpHttp&) = delete;
  FakeMcpHttp& operator=(const FakeMcpHttp&) = delete;

  std::string url(const std::string& path) const;
  std::vector<McpHttpRequest> requests() const;

 private:
  // The answer to one message, or null for a notification, an answer or a hang.
  Json answer(const Json& message);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  bool answer_in_sse_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<McpHttpRequest> requests_;
  std::deque<std::string> stream_outbox_;  // messages for the GET /sse stream
  bool stopping_ = false;
};

}  // namespace zarno::fakes
