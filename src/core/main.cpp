// zarno-core: the core service. Loads its configuration, opens the log,
// listens for the JSON-RPC protocol on loopback and serves until SIGINT.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <iostream>
#include <optional>

#include "common/dotenv.hpp"
#include "common/error.hpp"
#include "common/logger.hpp"
#include "core/core_config.hpp"
#include "core/core_services.hpp"
#include "platform/child_process.hpp"
#include "platform/files.hpp"
#include "platform/process_info.hpp"
#include "server/banner.hpp"
#include "server/rpc_methods.hpp"
#include "server/tcp_server.hpp"

namespace asio = boost::asio;
using namespace zarno;

namespace {

void open_log(const core::CoreConfig& config) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(config.log_path).parent_path(), ec);
  try {
    set_root_logger(Logger::open({config.log_path, config.log_level, config.log_console}));
  } catch (const std::exception& e) {
    // Logging is not essential to serving; go on with console-only records.
    std::cerr << "Log file unavailable: " << describe_with_causes(e) << std::endl;
    set_root_logger(Logger::open({"", config.log_level, config.log_console}));
  }
}

}  // namespace

int main() {
  // Everything the core writes below ~/.zarno (database, its -wal and -shm,
  // logs, lock files) is its user's only.
  platform::restrict_new_files_to_owner();
  load_dotenv_file(".env");
  core::CoreConfig config = core::read_core_config();
  // Taken first, before anything could start a child that would inherit it.
  platform::OwnedFd ready_pipe = config.ready_fd ? platform::adopt_readiness_pipe(*config.ready_fd) : platform::OwnedFd();
  std::vector<std::string> tightened;
  std::string private_failure;
  try {
    tightened = platform::make_tree_private(config.data_dir);
  } catch (const std::exception& e) {
    private_failure = describe_with_causes(e);
  }
  open_log(config);
  if (!tightened.empty())
    root_logger().warn("Tightened loose file modes to owner-only", Json{{"paths", tightened}});
  if (!private_failure.empty()) {
    std::cerr << "Cannot make " << config.data_dir << " private: " << private_failure << std::endl;
    root_logger().error("Cannot make the data folder private", Json{{"error", private_failure}});
  }
  root_logger().info("Core service starting", Json{{"host", config.rpc_host},
                                                   {"port", config.rpc_port},
                                                   {"access_token_required", config.rpc_token.has_value()}});

  asio::io_context io(1);
  // A setting the services cannot start with (an invalid BINANCE_PAPER_BALANCES)
  // ends the process with its reason rather than serving without it.
  std::optional<core::CoreServices> built;
  try {
    built = core::build_core_services(io, config);
  } catch (const std::exception& e) {
    std::cerr << "Core service cannot start: " << describe_with_causes(e) << std::endl;
    root_logger().error("Core service cannot start", Json{{"error", failure_text(e)}});
    return 1;
  }
  core::CoreServices& services = *built;

  rpc::RpcEngine engine(server::build_method_table(*services.runtime, *services.portfolio));
  server::ListenerLimits limits;
  limits.access_token = config.rpc_token;
  limits.partial_line_timeout = config.rpc_line_timeout;
  limits.write_stall_timeout = config.rpc_write_timeout;
  // glibc keeps freed memory in its arenas; after a long transcript went
  // through, most of it would otherwise stay resident.
  limits.after_large_connection = [] { platform::release_free_heap(); };
  server::TcpServer listener(io, engine, limits);
  bool listening = false;
  try {
    listener.listen(config.rpc_host, config.rpc_port);
    listening = true;
  } catch (const std::exception& e) {
    std::cerr << "TCP server error: " << error_message(e) << std::endl;
    root_logger().error("TCP server error", Json{{"error", failure_text(e)}});
  }
  // The banner announces a listening server; after a failure the process
  // stays up without serving and says nothing more.
  if (listening) std::cout << server::start_banner(config.rpc_host, config.rpc_port) << std::flush;
  // The launcher waits for this line (or the pipe's end) instead of polling
  // the port; after a failure the pipe just closes.
  if (listening)
    platform::announce_ready(std::move(ready_pipe));
  else
    ready_pipe.reset();

  asio::signal_set interrupt(io, SIGINT);
  interrupt.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          listener.stop_accepting();
          try {
            co_await services.runtime->close();
          } catch (const std::exception& e) {
            root_logger().error("Agent shutdown failed", Json{{"error", failure_text(e)}});
          }
          services.portfolio->close();
          root_logger().info("Core service stopped");
          io.stop();
        },
        asio::detached);
  });

  io.run();
  std::cout << std::flush;
  return 0;
}
