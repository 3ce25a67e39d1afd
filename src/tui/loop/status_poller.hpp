#pragma once
// The status poller: a task of its own that asks the core, cycle after
// cycle, for the agent's status, the spot portfolio, the perpetual positions
// and the watchlist tickers, and reports every answer, loading flag, error
// and a few activity-log lines on the status channel. It never touches
// `App`; the interface loop drains the channel on its ticks.
//
// One cycle: the status when `status` has passed since the last status query
// (the first cycle always asks it first); the spot portfolio (a failure
// pauses `retry` and starts the next cycle: no perps, no watchlist); the
// perps (a failure makes the cycle fail); the watchlist (a failure is not
// reported and leaves the cycle as it was); then the rest of `poll` (or of
// `retry` after a failure) measured from the cycle's start. The first
// success of spot and perps, and the first after a failure, are logged with
// their elapsed time; every failure is.
//
// The symbols asked for are the watchlist as the interface holds it
// (`SharedWatchlist`), so an edit whose save to the settings file failed is
// still polled. The connection indicator follows the transport: any call
// that fails because the core cannot be reached turns it off at once, and
// the next call that succeeds turns it back on; a failed status query turns
// it off whatever the cause.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/app/poller_update.hpp"
#include "tui/app/transcript.hpp"
#include "tui/rpc_client.hpp"

namespace zarno::tui::loop {

inline constexpr std::size_t kStatusCapacity = 16;
using StatusChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, PollerUpdate)>;

// One interval setting: its variable, default and bounds.
struct IntervalRule {
  const char* variable;
  std::chrono::milliseconds fallback, lowest, highest;
};
inline constexpr IntervalRule kPollRule{"ZARNO_TUI_RPC_POLL_MS", std::chrono::milliseconds(10000),
                                        std::chrono::milliseconds(5000), std::chrono::milliseconds(60000)};
inline constexpr IntervalRule kRetryRule{"ZARNO_TUI_RPC_RETRY_MS", std::chrono::milliseconds(1500),
                                         std::chrono::milliseconds(500), std::chrono::milliseconds(10000)};
inline constexpr IntervalRule kStatusRule{"ZARNO_TUI_RPC_STATUS_MS", std::chrono::milliseconds(5000),
                                          std::chrono::milliseconds(1000), std::chrono::milliseconds(60000)};

// An unsigned decimal with an optional leading "+" and nothing else, clamped
// to the bounds; unset, empty or anything else (blanks, "-", units, a value
// beyond 64 bits) gives the default.
std::chrono::milliseconds parse_interval(std::optional<std::string_view> value, const IntervalRule& rule);

struct PollerIntervals {
  std::chrono::milliseconds poll = kPollRule.fallback;
  std::chrono::milliseconds retry = kRetryRule.fallback;
  std::chrono::milliseconds status = kStatusRule.fallback;
};
PollerIntervals poller_intervals_from_env();

// The watchlist symbols the poller asks for, set by the interface whenever
// the user edits the list. Safe to use from any thread.
class SharedWatchlist {
 public:
  explicit SharedWatchlist(std::vector<std::string> symbols) : symbols_(std::move(symbols)) {}
  void set(std::vector<std::string> symbols);
  std::vector<std::string> get() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> symbols_;
};

struct PollerSeams {
  std::function<Instant()> now;
  // Waits for the given time.
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
  // Hands one message to the interface (waiting while the channel is full).
  std::function<boost::asio::awaitable<void>(PollerUpdate)> send;
};

class StatusPoller {
 public:
  StatusPoller(RpcClient client, std::shared_ptr<const SharedWatchlist> symbols, PollerIntervals intervals,
               PollerSeams seams);

  // Runs one cycle and returns the pause before the next one.
  boost::asio::awaitable<std::chrono::milliseconds> run_cycle();
  // Cycles without end.
  boost::asio::awaitable<void> run();

 private:
  enum class Outcome { unknown, ok, failed };
  boost::asio::awaitable<void> flush();
  void out(PollerUpdate update) { pending_.push_back(std::move(update)); }
  // The connection indicator after a call other than the status query.
  void note_call(const std::exception_ptr& failure);
  std::string elapsed_since(Instant start) const;

  RpcClient client_;
  std::shared_ptr<const SharedWatchlist> symbols_;
  PollerIntervals intervals_;
  PollerSeams seams_;
  Instant last_status_;
  Outcome spot_ = Outcome::unknown;
  Outcome perps_ = Outcome::unknown;
  std::optional<bool> health_;  // the indicator as last sent
  std::vector<PollerUpdate> pending_;
};

// The poller as start-up runs it: a client of its own for `address`, the
// intervals from the environment, the system clock, sends into `channel`
// (a closed channel drops the message and the poller carries on).
boost::asio::awaitable<void> run_status_poller(std::string address, std::shared_ptr<StatusChannel> channel,
                                               std::shared_ptr<const SharedWatchlist> symbols);

}  // namespace zarno::tui::loop
