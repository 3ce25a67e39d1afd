// Baseline program for the start-up benchmark: listens on ZARNO_RPC_PORT and echoes lines.
#include <cstdlib>
#include <iostream>

#include "echo_server.hpp"

int main() {
  const char* port = std::getenv("ZARNO_RPC_PORT");
  boost::asio::io_context io(1);
  zarno::bench::start_echo_server(io, static_cast<std::uint16_t>(port ? std::atoi(port) : 0));
  std::cout << "listening" << std::endl;
  io.run();
}
