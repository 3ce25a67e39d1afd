#include "tui/startup.hpp"
#include "tui/app/version.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <iostream>
#include <thread>
#include <variant>

#include "common/error.hpp"
#include "platform/process_info.hpp"
#include "platform/terminal.hpp"
#include "term/input.hpp"
#include "term/writer.hpp"
#include "tui/core_process.hpp"
#include "tui/doctor.hpp"
#include "tui/held_stderr.hpp"
#include "tui/rpc_client.hpp"
#include "tui/settings.hpp"
#include "tui/wizard.hpp"

namespace zarno::tui {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::tcp;

namespace {

constexpr auto kDevCoreWait = 15s;
constexpr auto kDevCoreRetry = 200ms;
constexpr auto kReadinessWait = 20s;
// The launched core says "ready" on a pipe; polling the port is the way
// when it cannot (the pipe ended without the line). Attempts then come close
// together: the core usually accepts within a few tens of milliseconds, and
// the first frame waits for it. After the first second a slow start is no
// longer worth polling for so often.
constexpr auto kReadinessFastRetry = 2ms;
constexpr auto kReadinessFastPeriod = 1s;
constexpr auto kReadinessRetry = 10ms;
constexpr auto kChildWatchPeriod = 500ms;
constexpr const char* kDevCoreCommand = "`build/src/core/zarno-core`";

// Checks the launched child every 500 ms and tells the interface when it has
// ended (or when the check itself failed). Stops when the timer is cancelled.
class ChildWatch {
 public:
  ChildWatch(asio::any_io_executor ex, CoreProcess& core, std::shared_ptr<CoreExitChannel> events)
      : timer_(ex), core_(core), events_(std::move(events)) {
    arm();
  }
  ~ChildWatch() { timer_.cancel(); }

 private:
  void arm() {
    timer_.expires_after(kChildWatchPeriod);
    timer_.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;  // cancelled: the watch object may be gone
      std::optional<std::string> ended;
      try {
        if (auto status = core_.has_exited()) ended = "core process exited early: " + status->describe();
      } catch (const std::exception& e) {
        ended = e.what();
      }
      if (ended) {
        events_->try_send(boost::system::error_code{}, *ended);
      } else {
        arm();
      }
    });
  }

  asio::steady_timer timer_;
  CoreProcess& core_;
  std::shared_ptr<CoreExitChannel> events_;
};

// ------------------------------------------------------------ reaching the core

asio::awaitable<bool> try_connect(const std::string& address) {
  tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  co_await socket.async_connect(parse_address(address), asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// The developer's core listens on 9100, or on ZARNO_DEV_CORE_PORT when that
// holds a port number (anything else keeps 9100).
std::uint16_t dev_core_port() {
  auto value = platform::get_env("ZARNO_DEV_CORE_PORT");
  if (!value || value->empty() || value->size() > 5) return kBasePort;
  unsigned port = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return kBasePort;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  return port >= 1 && port <= 65535 ? static_cast<std::uint16_t>(port) : kBasePort;
}

asio::awaitable<void> wait_for_dev_core(const std::string& address) {
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (std::chrono::steady_clock::now() - start >= kDevCoreWait)
      throw Error("dev core not running at " + address + "; start it first with " + kDevCoreCommand);
    if (co_await try_connect(address)) {
      std::cout << "[zarno] connected to dev core at " << address << "\n" << std::flush;
      co_return;
    }
    co_await sleep_for(kDevCoreRetry);
  }
}

// True when "ready" came on the pipe within `limit`; false when the pipe
// ended first (the core closed it or ended) or the time ran out.
asio::awaitable<bool> announced_ready(platform::OwnedFd pipe_end, std::chrono::steady_clock::duration limit) {
  auto ex = co_await asio::this_coro::executor;
  auto pipe = std::make_shared<asio::posix::stream_descriptor>(ex, pipe_end.release());
  asio::steady_timer deadline(ex, limit);
  deadline.async_wait([pipe](const boost::system::error_code& ec) {
    if (ec) return;
    boost::system::error_code ignored;
    pipe->cancel(ignored);
  });
  char line[16];
  boost::system::error_code ec;
  const std::size_t n = co_await pipe->async_read_some(asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
  deadline.cancel();
  co_return !ec && n > 0;
}

// Returns once the core accepts connections; throws when it does not within
// kReadinessWait, or as soon as `throw_if_exited` finds that it ended.
asio::awaitable<void> wait_until_ready(const std::string& address, platform::OwnedFd ready_pipe,
                                       const std::function<void()>& throw_if_exited) {
  auto start = std::chrono::steady_clock::now();
  if (ready_pipe.get() >= 0 && co_await announced_ready(std::move(ready_pipe), kReadinessWait)) co_return;
  // Without the line (a core that closed the pipe is usually on its way
  // out) the port is polled, and the child checked at every attempt.
  for (;;) {
    throw_if_exited();
    if (std::chrono::steady_clock::now() - start >= kReadinessWait)
      throw Error("embedded core did not start in time",
                  Error("core service did not become ready on " + address + " within " +
                        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kReadinessWait).count()) +
                        "s"));
    if (co_await try_connect(address)) co_return;
    const bool early = std::chrono::steady_clock::now() - start < kReadinessFastPeriod;
    co_await sleep_for(early ? kReadinessFastRetry : kReadinessRetry);
  }
}

// The core could not start and the interface showed why: after the
// terminal is restored it is said again, without waiting for a key.
struct StartFailureShown {
  std::exception_ptr error;
};

// Waits until something cancels it.
asio::awaitable<void> idle() {
  asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
  co_await forever.async_wait(asio::use_awaitable);
}

// Beside the interface: waits for the launched core to accept connections
// and tells the interface (`ready`), then watches the child until the
// interface ends. A core that cannot start is told on `ready` as well, and
// kept in `failure`.
asio::awaitable<void> await_core(std::string address, platform::OwnedFd ready_pipe, CoreProcess& core,
                                 std::function<void()> throw_if_exited, std::shared_ptr<CoreReadyChannel> ready,
                                 std::shared_ptr<CoreExitChannel> exits, std::exception_ptr& failure) {
  auto ex = co_await asio::this_coro::executor;
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  try {
    co_await wait_until_ready(address, std::move(ready_pipe), throw_if_exited);
    throw_if_exited();
  } catch (...) {
    // Cancelled because the interface ended first: nothing to tell.
    if (cancellation.cancelled() != asio::cancellation_type::none) throw;
    failure = std::current_exception();
  }
  ready->try_send(boost::system::error_code{}, failure);
  // The interface ends (and cancels this) when the user has read why.
  std::optional<ChildWatch> watch;
  if (!failure) watch.emplace(ex, core, std::move(exits));
  co_await idle();
}

// The interface, with its error kept in `error` rather than thrown.
asio::awaitable<void> run_interface_kept(InterfaceRunner& interface, InterfaceHandoff handoff,
                                         std::exception_ptr& error) {
  try {
    co_await interface(std::move(handoff));
  } catch (...) {
    error = std::current_exception();
  }
}

void report(const char* prefix, const std::exception_ptr& error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::cerr << prefix << error_with_causes(e) << "\n" << std::flush;
  }
}

// Steps from choosing the port to the end of the interface. Throws for the
// fatal failures before the interface runs; returns normally afterwards.
asio::awaitable<void> interactive(LaunchConfig config, const AssetTable& assets, InterfaceRunner interface) {
  const bool dev = platform::get_env("ZARNO_DEV_CORE") == std::optional<std::string>("1");
  const std::uint16_t port = dev ? dev_core_port() : find_free_port(kCoreHost, kBasePort);
  const std::string address = std::string(kCoreHost) + ":" + std::to_string(port);

  CoreProcess core;
  try {
    if (dev) {
      co_await wait_for_dev_core(address);
    } else {
      core = launch_core(config, kCoreHost, port, assets, std::cout);
      set_core_access_token(core.access_token());
    }
  } catch (const std::exception& e) {
    throw Error("failed to start embedded core service", e);
  }

  const auto throw_if_exited = [&core] {
    if (!core.has_child()) return;
    std::optional<platform::ExitStatus> status;
    try {
      status = core.has_exited();
    } catch (const std::exception& e) {
      throw Error(e.what());
    }
    if (status) throw Error("core process exited early: " + status->describe());
  };
  // The interface comes up while the core starts: its first frame does not
  // wait for it.
  std::optional<platform::TerminalSession> terminal;
  std::optional<term::Screen> screen;
  try {
    terminal.emplace(platform::kStandardInput, platform::kStandardOutput);
    auto size = platform::terminal_size(platform::kStandardOutput);
    screen.emplace(platform::kStandardOutput, size.columns, size.rows);
  } catch (const std::exception& e) {
    if (terminal) terminal->restore();
    try {
      core.shutdown(std::cout);
    } catch (const std::exception& stop) {
      std::cerr << "Core shutdown error: " << error_with_causes(stop) << "\n" << std::flush;
    }
    throw Error(e.what());
  }

  // From here until the terminal is restored, standard error goes to the log
  // file and is written out afterwards, never into the drawn screen.
  std::optional<HeldStandardError> held_errors;
  held_errors.emplace(config.logs_dir.empty() ? std::string() : config.logs_dir + "/zarno.log");

  std::exception_ptr loop_error;
  std::exception_ptr start_failure;
  {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    InterfaceHandoff handoff;
    handoff.core_address = address;
    handoff.dev_core = dev;
    handoff.in_fd = platform::kStandardInput;
    handoff.out_fd = platform::kStandardOutput;
    handoff.screen = &*screen;
    handoff.core_exit = std::make_shared<CoreExitChannel>(ex, 1);
    if (core.has_child()) {
      handoff.core_ready = std::make_shared<CoreReadyChannel>(ex, 1);
      auto ready = handoff.core_ready;
      auto exits = handoff.core_exit;
      // The interface's end cancels the wait (or the watch) beside it.
      co_await (run_interface_kept(interface, std::move(handoff), loop_error) ||
                await_core(address, core.take_ready_pipe(), core, throw_if_exited, ready, exits, start_failure));
    } else {
      co_await run_interface_kept(interface, std::move(handoff), loop_error);
    }
  }

  std::exception_ptr restore_error;
  if (auto failure = terminal->restore()) restore_error = std::make_exception_ptr(Error(*failure));
  held_errors.reset();
  std::exception_ptr stop_error;
  try {
    core.shutdown(std::cout);
  } catch (const std::system_error& e) {
    stop_error = std::make_exception_ptr(Error(e.code().message()));
  } catch (...) {
    stop_error = std::current_exception();
  }
  if (start_failure && loop_error == start_failure) loop_error = nullptr;
  report("Error: ", loop_error);
  report("Terminal restore error: ", restore_error);
  report("Core shutdown error: ", stop_error);
  if (start_failure) throw StartFailureShown{start_failure};
}

int fatal(const std::exception& e) {
  std::string text = error_with_causes(e);
  std::cerr << "[zarno] Fatal error: " << text << "\n" << "\nPress Enter to exit...\n" << std::flush;
  std::string line;
  std::getline(std::cin, line);
  std::cerr << "Error: " << text << "\n" << std::flush;
  return 1;
}

int interactive_mode(const AssetTable& assets, InterfaceRunner interface) {
  try {
    check_provider();
  } catch (const std::exception& e) {
    std::cerr << "❌ Config error: " << error_message(e) << "\n" << "Run 'zarno --doctor' for details\n" << std::flush;
    return 1;
  }
  LaunchConfig config;
  try {
    config = run_wizard(platform::kStandardInput, std::cout, std::cerr);
  } catch (const std::exception& e) {
    return fatal(e);
  }

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) workers.emplace_back([&io] { io.run(); });
  auto done = asio::co_spawn(asio::make_strand(io), interactive(std::move(config), assets, std::move(interface)),
                             asio::use_future);
  std::exception_ptr failure;
  bool start_failure_shown = false;
  try {
    done.get();
  } catch (const StartFailureShown& shown) {
    failure = shown.error;
    start_failure_shown = true;
  } catch (...) {
    failure = std::current_exception();
  }
  work.reset();
  io.stop();
  for (auto& t : workers) t.join();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      if (!start_failure_shown) return fatal(e);
      // The interface showed it and the user has left: no second wait.
      std::cerr << "[zarno] Fatal error: " << error_with_causes(e) << "\n" << std::flush;
      return 1;
    }
  }
  return 0;
}

}  // namespace

std::string error_with_causes(const std::exception& e) {
  std::string out = error_message(e);
  const auto* z = dynamic_cast<const Error*>(&e);
  if (!z || z->causes().empty()) return out;
  out += "\n\nCaused by:";
  const auto& causes = z->causes();
  for (std::size_t i = 0; i < causes.size(); ++i) {
    out += "\n    ";
    if (causes.size() > 1) out += std::to_string(i) + ": ";
    out += causes[i];
  }
  return out;
}

int run_front_end(const std::vector<std::string>& args, const AssetTable& assets, InterfaceRunner interface) {
  // What a newcomer types first prints and ends: it never starts the wizard.
  for (const auto& a : args) {
    if (a == "--help" || a == "-h") {
      std::cout << "Usage: zarno [--doctor | --help | --version]\n"
                   "  (no option)     start the interface (a first run asks for the settings it needs)\n"
                   "  -d, --doctor    check the settings and the data folder, then exit\n"
                   "  -h, --help      print this help, then exit\n"
                   "  -V, --version   print the version, then exit\n"
                   "Settings: ~/.zarno/settings.json (ZARNO_CONFIG_PATH names another file).\n";
      return 0;
    }
    if (a == "--version" || a == "-V") {
      std::cout << "zarno " << kVersion << "\n";
      return 0;
    }
  }
  for (const auto& a : args) {
    if (a == "--doctor" || a == "-d") {
      try {
        return run_doctor(std::cout) ? 1 : 0;
      } catch (const std::exception& e) {
        return fatal(e);
      }
    }
  }
  return interactive_mode(assets, std::move(interface));
}

}  // namespace zarno::tui
