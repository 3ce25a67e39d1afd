#pragma once
// The TCP side of the core service: the listener, one reader per connection
// that splits lines and serves them, the streaming writer (for any method the
// table marks as streaming) and an ordered writer per connection. It knows no
// method names.
//
// What one peer may hold is bounded (ListenerLimits): the number of open
// connections, the output queued for a peer that does not read (reading its
// requests pauses above a mark; a peer that takes nothing for a while is
// closed), an unfinished line left waiting, and, when an access token is set,
// everything before the authenticating first line.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "server/rpc_engine.hpp"

namespace zarno::server {

class Connection;

struct ListenerLimits {
  // When set, the first line of every connection must be the notification
  // {"jsonrpc":"2.0","method":"rpc.authenticate","params":{"token":"..."}}
  // with this token; any other first line closes the connection unanswered.
  std::optional<std::string> access_token;
  // Connections open at once; one more is closed as soon as it is accepted.
  std::size_t max_connections = 64;
  // Output waiting for a peer above which its requests are no longer read.
  std::size_t max_queued_output = 4u * 1024u * 1024u;
  // A peer that takes none of its waiting output for this long is closed.
  std::chrono::milliseconds write_stall_timeout{30000};
  // A connection that holds an unfinished line for this long is closed.
  std::chrono::milliseconds partial_line_timeout{30000};
  // Pause after a failed accept (for example when descriptors run out).
  std::chrono::milliseconds accept_backoff{100};
  // Called once a connection that read and wrote at least
  // `large_connection_bytes` in all has ended and everything it held is
  // freed (a long transcript saved or loaded, a long answer streamed): the
  // core hands the allocator's free memory back to the system there.
  std::size_t large_connection_bytes = 256u * 1024u;
  std::function<void()> after_large_connection;
};

// Longest line accepted before a connection has authenticated.
inline constexpr std::size_t kMaxUnauthenticatedLineBytes = 4096;

// Compares two texts in time that depends only on their lengths.
bool equal_in_constant_time(std::string_view a, std::string_view b);

class TcpServer {
 public:
  TcpServer(boost::asio::io_context& io, rpc::RpcEngine& engine, ListenerLimits limits = {});
  ~TcpServer();

  // Binds and starts accepting. Throws on failure (for example a port in use).
  void listen(const std::string& host, std::uint16_t port);
  // The bound port (useful when listening on port 0).
  std::uint16_t port() const;
  // Stops accepting new connections; open connections go on.
  void stop_accepting();
  // Connections open now.
  std::size_t open_connections() const { return *open_; }

 private:
  boost::asio::awaitable<void> accept_loop();

  boost::asio::io_context& io_;
  rpc::RpcEngine& engine_;
  ListenerLimits limits_;
  std::shared_ptr<std::size_t> open_ = std::make_shared<std::size_t>(0);
  boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace zarno::server
