#pragma once
// The MCP client: one session per configured server, connected side by side.
//
// connect() starts every server, performs the handshake and lists its tools;
// a server that fails any of it (cannot start, cannot be reached, answers
// badly, runs out of time) is logged with the reason and left out. Calls go
// to the session of the named server. close() ends every session and every
// server process.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/cancel.hpp"
#include "common/logger.hpp"
#include "mcp/config.hpp"
#include "mcp/protocol.hpp"
#include "mcp/session.hpp"

namespace zarno::net {
class HttpClient;
}

namespace zarno::mcp {

struct ClientOptions {
  Timeouts timeouts;
  net::HttpClient* http = nullptr;  // needed for remote servers; must outlive the client
  Logger logger;
};

struct ServerTools {
  std::string server;
  std::vector<ToolInfo> tools;
};

class Client {
 public:
  Client(boost::asio::any_io_executor executor, ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The servers that connected, with their tools, in entry order.
  boost::asio::awaitable<std::vector<ServerTools>> connect(std::vector<ServerEntry> entries);
  // Calls a tool of a connected server. Throws an Error for a server that is
  // not connected, a transport failure, a time-out or an error answer.
  boost::asio::awaitable<CallOutcome> call(std::string server, std::string tool, Json arguments,
                                           CancelSignalPtr cancel);
  boost::asio::awaitable<void> close();

 private:
  boost::asio::any_io_executor executor_;
  ClientOptions options_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  bool closed_ = false;
};

}  // namespace zarno::mcp
