#pragma once
// One connection to an MCP server, as the session sees it: open it, send
// messages, receive the server's messages as texts, learn when it ended,
// close it. The transports: a local process over its standard input and
// output (stdio_transport.hpp) and a remote server over HTTP
// (http_transport.hpp). All run on the core's event loop.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/logger.hpp"
#include "mcp/config.hpp"

namespace zarno::net {
class HttpClient;
}

namespace zarno::mcp {

using Clock = std::chrono::steady_clock;

struct TransportHandlers {
  std::function<void(std::string_view text)> on_message;  // one message text, as received
  std::function<void(std::string reason)> on_closed;      // the connection ended on its own (once)
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Opens the connection (starts the process, opens the event stream); waits
  // no later than `deadline`. Throws an Error naming the cause.
  virtual boost::asio::awaitable<void> open(TransportHandlers handlers, Clock::time_point deadline) = 0;
  // Sends one message. Messages the server answers with on the same
  // exchange (an HTTP answer) reach on_message before this returns. Throws
  // when the message could not be delivered.
  virtual boost::asio::awaitable<void> send(Json message, std::chrono::milliseconds timeout) = 0;
  // Ends the connection; the server process, if any, is ended too. Never throws.
  virtual boost::asio::awaitable<void> close() = 0;
  // The protocol version agreed on at initialize (HTTP sends it as a header).
  virtual void set_protocol_version(const std::string&) {}
};

// A transport for one configuration entry.
std::unique_ptr<Transport> make_transport(boost::asio::any_io_executor executor, net::HttpClient* http,
                                          const ServerEntry& entry, Logger logger);

}  // namespace zarno::mcp
