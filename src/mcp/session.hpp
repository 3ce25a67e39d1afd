#pragma once
// One MCP server's session: the start-up handshake, the tool list, tool
// calls. Requests are matched to answers by id; the server's own requests
// are answered (ping) or refused (anything else, "Method not found"), its
// notifications logged, and stray or broken messages logged and dropped, so
// that nothing but the answer with our id completes a request.
//
// Every step has a time-out: the connection with `initialize` together,
// the whole tool list, each call. A request that runs out of time fails with
// kind "TimeoutError" (fault timeout); the server is told with
// `notifications/cancelled`. When the connection ends (the process exits,
// the stream closes) every waiting request fails at once with kind
// "ConnectionError" naming the cause, and so does every later one. An error
// answer fails with kind "McpError".
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/cancel.hpp"
#include "common/logger.hpp"
#include "mcp/protocol.hpp"
#include "mcp/transport.hpp"

namespace zarno::mcp {

struct Timeouts {
  std::chrono::milliseconds connect{30000};  // open and initialize
  std::chrono::milliseconds list{30000};     // every page of tools/list together
  std::chrono::milliseconds call{120000};    // one tools/call
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(boost::asio::any_io_executor executor, std::string server, std::unique_ptr<Transport> transport,
          Logger logger, Timeouts timeouts);
  ~Session();

  const std::string& server() const { return server_; }
  bool closed() const { return closed_; }

  // Opens the transport and performs the handshake; returns what the server
  // said about itself.
  boost::asio::awaitable<ServerInfo> initialize();
  // Every tool, following the cursor from page to page.
  boost::asio::awaitable<std::vector<ToolInfo>> list_tools();
  // Calls one tool; `cancel` (may be null) stops waiting for it.
  boost::asio::awaitable<CallOutcome> call_tool(std::string name, Json arguments, CancelSignalPtr cancel);
  // Ends the session and its transport. Idempotent; never throws.
  boost::asio::awaitable<void> close();

 private:
  struct Pending {
    explicit Pending(boost::asio::any_io_executor ex) : wake(ex) {}
    boost::asio::steady_timer wake;
    bool done = false;
    Json result;
    std::exception_ptr error;
  };

  boost::asio::awaitable<Json> request(std::string method, Json params, std::chrono::milliseconds timeout,
                                       CancelSignalPtr cancel);
  void send_detached(Json message, std::string what);
  void complete(std::int64_t id, Json result, std::exception_ptr error);
  void on_message(std::string_view text);
  void on_closed(std::string reason);
  void fail_all(const std::exception_ptr& error);
  std::exception_ptr closed_error() const;

  boost::asio::any_io_executor executor_;
  std::string server_;
  std::shared_ptr<Transport> transport_;
  Logger logger_;
  Timeouts timeouts_;
  std::int64_t next_id_ = 0;
  std::map<std::int64_t, std::shared_ptr<Pending>> pending_;
  bool opened_ = false;
  bool closed_ = false;
  std::string closed_reason_;
};

}  // namespace zarno::mcp
