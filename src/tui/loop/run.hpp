#pragma once
// The interface loop as it runs: the event source (ticks, terminal input,
// resize and termination signals), the four bounded channels, drawing, and
// the way out.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <variant>

#include "term/input.hpp"
#include "term/writer.hpp"
#include "tui/app/app.hpp"
#include "tui/loop/input_line.hpp"
#include "tui/loop/key_dispatch.hpp"
#include "tui/loop/status_poller.hpp"
#include "tui/startup.hpp"
#include "tui/view/view_state.hpp"

namespace zarno::tui::loop {

inline constexpr unsigned kEventRate = 60;          // ticks per second
inline constexpr unsigned kAnimationTickBatch = 6;  // ticks per tick event while the screen animates
inline constexpr unsigned kIdleTickBatch = 15;      // ticks per tick event while nothing animates
inline constexpr std::size_t kEventCapacity = 256;  // terminal events and ticks
inline constexpr std::size_t kStreamCapacity = 64;
inline constexpr std::size_t kActionCapacity = 16;

// The tick period for a rate (integer division; above 1000 it is 0). A rate
// of 0 is refused.
std::chrono::milliseconds tick_period(unsigned rate);

// What one drain of the status channel did: whether any update was applied
// (the screen is then redrawn) and whether one said the core is connected.
struct StatusDrained {
  bool applied = false;
  bool connected = false;
};

// Features that plug into the loop; the defaults are the main screen's.
struct InterfaceHooks {
  // Draws one frame (the frame is the screen's size), keeping what it needs
  // between frames in the view state.
  std::function<void(term::Buffer&, const App&, view::ViewState&)> draw;
  // Where to show the terminal cursor after a frame; nothing hides it.
  std::function<std::optional<term::CursorCell>(const App&, const view::ViewState&)> cursor;
  std::function<KeyOutcome(App&, const view::ViewState&, const term::KeyEvent&)> key_handler = handle_key;
  // The mouse (may be empty: clicks do nothing); its commands go where a
  // key's go. `run_interface` sets `handle_mouse` with the system clipboard.
  std::function<KeyOutcome(App&, const view::ViewState&, const term::MouseEvent&)> mouse_handler;
  // Applies the status updates waiting on the status channel, on each tick
  // (may be empty).
  std::function<StatusDrained(App&)> drain_status;
  // Called once the core answers (may be empty): `run_interface` starts the
  // status poller here.
  std::function<void()> core_up;
  // Where failed and timed-out saves are reported.
  std::ostream* errors = nullptr;
};

InterfaceHooks main_screen_hooks();

// Applies every update waiting on the status channel, in order, without
// waiting for more.
StatusDrained drain_status_channel(StatusChannel& channel, App& app);

// Runs the interface until the user quits (returns) or it ends with an
// error: a failed draw, the core process's end, leaving after the core could
// not start (its start error).
boost::asio::awaitable<void> run_app(InterfaceHandoff handoff, App& app, InterfaceHooks hooks);

// The whole interface as start-up runs it: the application model with the
// stored preferences, the first session data, then the loop.
boost::asio::awaitable<void> run_interface(InterfaceHandoff handoff);

}  // namespace zarno::tui::loop
