#pragma once
// The TCP side of the core service: the listener, one reader per connection
// that splits lines and serves them, the streaming writer (for any method the
// table marks as streaming) and an ordered writer per connection. It knows no
// method names.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "server/rpc_engine.hpp"

namespace zarno::server {

class Connection;

class TcpServer {
 public:
  TcpServer(boost::asio::io_context& io, rpc::RpcEngine& engine);
  ~TcpServer();

  // Binds and starts accepting. Throws on failure (for example a port in use).
  void listen(const std::string& host, std::uint16_t port);
  // The bound port (useful when listening on port 0).
  std::uint16_t port() const;
  // Stops accepting new connections; open connections go on.
  void stop_accepting();

 private:
  boost::asio::awaitable<void> accept_loop();

  boost::asio::io_context& io_;
  rpc::RpcEngine& engine_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace zarno::server
