#pragma once
// A minimal Asio line-echo server: the baseline the core's round trips and
// start-up are compared with.
#include <boost/asio/io_context.hpp>
#include <cstdint>

namespace zarno::bench {

// Starts accepting on 127.0.0.1:port (0: any free port); returns the port.
std::uint16_t start_echo_server(boost::asio::io_context& io, std::uint16_t port);

}  // namespace zarno::bench
