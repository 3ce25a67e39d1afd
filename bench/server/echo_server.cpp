/*
 * Echoes lines on loopback with coroutines on the caller's io_context. start_echo_server opens the
 * listening socket and spawns the accept loop, which spawns one echo coroutine per connection,
 * each owning its socket and buffer. Nothing is accepted or echoed until the caller runs the
 * io_context.
 */
#include "echo_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>

namespace zarno::bench {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
asio::awaitable<void> echo(tcp::socket socket) {
  socket.set_option(tcp::no_delay(true));
  std::string buffer;
  try {
    for (;;) {
      // n ends just after the newline, but a read may bring in more: with "a\nbc" buffered, n is 2
      // and the erase leaves "bc" for the next round.
      std::size_t n = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), '\n', asio::use_awaitable);
      co_await asio::async_write(socket, asio::buffer(buffer.data(), n), asio::use_awaitable);
      buffer.erase(0, n);
    }
  } catch (const std::exception&) {
  }
}

asio::awaitable<void> accept(std::shared_ptr<tcp::acceptor> acceptor) {
  for (;;) {
    tcp::socket socket = co_await acceptor->async_accept(asio::use_awaitable);
    asio::co_spawn(acceptor->get_executor(), echo(std::move(socket)), asio::detached);
  }
}
}  // namespace

std::uint16_t start_echo_server(asio::io_context& io, std::uint16_t port) {
  // The accept coroutine holds a copy of this pointer, which keeps the acceptor alive after the
  // function returns.
  auto acceptor = std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::co_spawn(io, accept(acceptor), asio::detached);
  return acceptor->local_endpoint().port();
}

}  // namespace zarno::bench
