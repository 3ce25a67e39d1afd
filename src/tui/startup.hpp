#pragma once
// The front end's entry: command line, settings gates, reaching the core
// service, the interface, and the way down again.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "term/writer.hpp"
#include "tui/assets.hpp"

namespace zarno::tui {

// The error's message and, when it wraps others, a blank line, "Caused by:"
// and one indented line per cause (numbered when there are several).
std::string error_with_causes(const std::exception& e);

// Carries the reason why the launched core process ended while the
// interface runs (or why checking it failed).
using CoreExitChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

// Carries the launched core's start, once: no exception when it accepts
// connections, else why it could not start.
using CoreReadyChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::exception_ptr)>;

// What start-up hands to the interface once the core is launched and the
// terminal is prepared. The interface owns the screen until it returns.
struct InterfaceHandoff {
  std::string core_address;
  bool dev_core = false;
  int in_fd = 0;
  int out_fd = 1;
  term::Screen* screen = nullptr;
  // Receives one message when the launched core ended; the interface then
  // ends with that message as its error, dropping its pending work.
  std::shared_ptr<CoreExitChannel> core_exit;
  // Says when the core accepts connections, or that it never will; the
  // interface draws before that and holds what needs the core. Empty: the
  // core already answers.
  std::shared_ptr<CoreReadyChannel> core_ready;
};

// Runs the interface on the start-up's strand; returns when the user quits,
// throws when the interface ends with an error.
using InterfaceRunner = std::function<boost::asio::awaitable<void>(InterfaceHandoff)>;

// Runs the program with the arguments after its name; `assets` holds the
// core program to launch and `interface` the full-screen interface. Returns
// the exit status.
int run_front_end(const std::vector<std::string>& args, const AssetTable& assets, InterfaceRunner interface);

}  // namespace zarno::tui
