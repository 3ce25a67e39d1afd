/*
 * Polls the core over RPC in endless cycles and reports what it learns as PollerUpdate messages. A
 * cycle asks for the agent status when that is due, then for the spot portfolio, the perps and the
 * watchlist, and flush sends the gathered updates in order. run_cycle returns the pause that run
 * then sleeps. Clock, sleep and sending come in through the seams, which run_status_poller fills
 * with the real ones. The last known reachability in health_ is shared by the calls of all cycles.
 */
#include "tui/loop/status_poller.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>

#include "common/error.hpp"
#include "platform/process_info.hpp"

namespace zarno::tui::loop {

namespace asio = boost::asio;
using std::chrono::milliseconds;

// Text that is not a plain decimal number, such as "", "+", "-5" or "1.5", gives the fallback,
// while a number outside the rule's range moves to the nearer bound. One leading plus sign is
// accepted.
milliseconds parse_interval(std::optional<std::string_view> value, const IntervalRule& rule) {
  if (!value) return rule.fallback;
  std::string_view text = *value;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return rule.fallback;
  std::uint64_t n = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return rule.fallback;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap unnoticed. Twenty nines fail at
    // the last digit and give the fallback, not the highest value.
    if (n > (kMax - digit) / 10) return rule.fallback;
    n = n * 10 + digit;
  }
  // The bounds are compared as unsigned numbers, so a rule must not hold negative ones.
  if (n < static_cast<std::uint64_t>(rule.lowest.count())) return rule.lowest;
  if (n > static_cast<std::uint64_t>(rule.highest.count())) return rule.highest;
  return milliseconds(static_cast<milliseconds::rep>(n));
}

PollerIntervals poller_intervals_from_env() {
  auto read = [](const IntervalRule& rule) {
    // The string stays in this local because parse_interval only gets a view of it.
    auto value = platform::get_env(rule.variable);
    return parse_interval(value ? std::optional<std::string_view>(*value) : std::nullopt, rule);
  };
  return PollerIntervals{read(kPollRule), read(kRetryRule), read(kStatusRule)};
}

void SharedWatchlist::set(std::vector<std::string> symbols) {
  std::lock_guard lock(mutex_);
  symbols_ = std::move(symbols);
}

// Returns a copy made under the lock, so the caller can use the list across a suspended call
// without holding the mutex.
std::vector<std::string> SharedWatchlist::get() const {
  std::lock_guard lock(mutex_);
  return symbols_;
}

namespace {

// The core could not be reached: the socket failed or the connection ended
// without an answer. An error answer of the core is not such a failure.
bool unreachable(const std::exception_ptr& failure) {
  // Rethrowing is the way to see the type behind the pointer, which must not be null.
  try {
    std::rethrow_exception(failure);
  } catch (const IoError&) {
    return true;
  } catch (const std::exception& e) {
    const Fault f = fault_of(e);
    return f == Fault::connection || f == Fault::timeout;
  } catch (...) {
    return false;
  }
}

}  // namespace

// Setting last_status_ back by one status interval makes the first cycle ask for the status at
// once. Its initialiser reads seams_ and intervals_, so both must be declared before it in the
// class.
StatusPoller::StatusPoller(RpcClient client, std::shared_ptr<const SharedWatchlist> symbols, PollerIntervals intervals,
                           PollerSeams seams)
    : client_(std::move(client)),
      symbols_(std::move(symbols)),
      intervals_(intervals),
      seams_(std::move(seams)),
      last_status_(seams_.now() - intervals_.status) {}

asio::awaitable<void> StatusPoller::flush() {
  std::vector<PollerUpdate> batch;
  // The batch is taken out before the first send suspends, so this loop never walks a vector that
  // can grow meanwhile.
  batch.swap(pending_);
  for (auto& update : batch) co_await seams_.send(std::move(update));
}

// A null failure means the call succeeded. An error that does not show the core to be unreachable
// leaves health_ as it was, and only a change is reported.
void StatusPoller::note_call(const std::exception_ptr& failure) {
  bool reachable = true;
  if (failure) {
    if (!unreachable(failure)) return;
    reachable = false;
  }
  if (health_ == reachable) return;
  health_ = reachable;
  out(poller::RpcHealth{reachable});
}

std::string StatusPoller::elapsed_since(Instant start) const {
  const auto ms = std::chrono::duration_cast<milliseconds>(seams_.now() - start).count();
  return std::to_string(ms < 0 ? 0 : ms) + "ms";
}

asio::awaitable<milliseconds> StatusPoller::run_cycle() {
  const Instant cycle_start = seams_.now();
  bool cycle_ok = true;

  if (cycle_start - last_status_ >= intervals_.status) {
    std::optional<wire::AgentStatus> status;
    try {
      Json params = Json::array();
      status = co_await client_.call_with_retry<wire::AgentStatus>("agent.status", params);
    } catch (const std::exception&) {
    }
    // Unlike note_call, this reports the health every time, changed or not, and counts any failed
    // status call as down.
    if (status) {
      out(poller::Status{std::move(*status)});
      out(poller::RpcHealth{true});
      health_ = true;
    } else {
      cycle_ok = false;
      out(poller::RpcHealth{false});
      health_ = false;
    }
    // Set after failures too and taken after the call, so the next status request waits a full
    // interval from here.
    last_status_ = seams_.now();
  }

  // Spot: a failure starts the next cycle after the retry pause.
  out(poller::SpotLoading{true});
  // Sent before the call so that the loading mark can show while the answer is awaited.
  co_await flush();
  {
    std::optional<wire::PortfolioResponse> spot;
    std::exception_ptr failure;
    try {
      Json params = Json::array();
      spot = co_await client_.call_with_retry<wire::PortfolioResponse>("portfolio.getSpot", params);
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
    note_call(failure);
    const std::string line = "portfolio.getSpot > " + elapsed_since(cycle_start);
    if (spot) {
      out(poller::Spot{std::move(*spot)});
      out(poller::SpotLoading{false});
      out(poller::SpotError{std::nullopt});
      // A success is logged only when the previous outcome was not ok; failures are logged each
      // time.
      if (spot_ != Outcome::ok) out(poller::Log{line, true});
      spot_ = Outcome::ok;
    } else {
      out(poller::SpotLoading{false});
      out(poller::SpotError{error_message(failure)});
      out(poller::Log{line, false});
      spot_ = Outcome::failed;
      // This early exit skips the flush at the end, so the error has to be sent here. The retry
      // pause is returned whole, without subtracting the time already spent.
      co_await flush();
      co_return intervals_.retry;
    }
  }

  const Instant perps_start = seams_.now();
  out(poller::PerpsLoading{true});
  co_await flush();
  {
    std::optional<wire::PerpsResponse> perps;
    std::exception_ptr failure;
    try {
      Json params = Json::array();
      perps = co_await client_.call_with_retry<wire::PerpsResponse>("portfolio.getPerps", params);
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
    note_call(failure);
    const std::string line = "portfolio.getPerps > " + elapsed_since(perps_start);
    if (perps) {
      out(poller::Perps{std::move(*perps)});
      out(poller::PerpsLoading{false});
      out(poller::PerpsError{std::nullopt});
      if (perps_ != Outcome::ok) out(poller::Log{line, true});
      perps_ = Outcome::ok;
    } else {
      out(poller::PerpsLoading{false});
      out(poller::PerpsError{error_message(failure)});
      out(poller::Log{line, false});
      // Unlike a spot failure this does not end the cycle: the watchlist is still fetched, and
      // only the cycle length changes to the retry interval.
      cycle_ok = false;
      perps_ = Outcome::failed;
    }
  }

  out(poller::WatchlistLoading{true});
  co_await flush();
  {
    std::optional<wire::WatchlistResponse> watchlist;
    std::exception_ptr failure;
    try {
      Json params = Json::object();
      // Read anew in each cycle, so a changed list takes effect with the next request.
      params["symbols"] = symbols_->get();
      watchlist = co_await client_.call_with_retry<wire::WatchlistResponse>("market.getWatchlist", params);
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
    note_call(failure);
    // A failed watchlist call sends no tickers and no error text, and leaves cycle_ok alone; it
    // can show only through note_call.
    if (watchlist) out(poller::Watchlist{std::move(watchlist->tickers)});
    out(poller::WatchlistLoading{false});
  }
  co_await flush();

  // The length runs from start to start: with 5000 ms and 1200 ms spent the pause is 3800 ms, and
  // with 6000 ms spent it is 0, so run begins the next cycle at once.
  const milliseconds length = cycle_ok ? intervals_.poll : intervals_.retry;
  const auto spent = std::chrono::duration_cast<milliseconds>(seams_.now() - cycle_start);
  co_return spent < length ? length - spent : milliseconds(0);
}

asio::awaitable<void> StatusPoller::run() {
  for (;;) {
    const milliseconds pause = co_await run_cycle();
    if (pause.count() > 0) co_await seams_.sleep(pause);
  }
}

asio::awaitable<void> run_status_poller(std::string address, std::shared_ptr<StatusChannel> channel,
                                        std::shared_ptr<const SharedWatchlist> symbols) {
  PollerSeams seams;
  seams.now = [] { return std::chrono::steady_clock::now(); };
  seams.sleep = [](milliseconds pause) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, pause);
    // With as_tuple a cancelled wait comes back as a value instead of an exception, which would
    // end run.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  };
  // The coroutine reads channel from the lambda object, which must therefore outlive each send;
  // the poller keeps it in seams_ and awaits every send.
  seams.send = [channel](PollerUpdate update) -> asio::awaitable<void> {
    // A closed channel (the interface is gone) drops the message.
    co_await channel->async_send(boost::system::error_code{}, std::move(update), asio::as_tuple(asio::use_awaitable));
  };
  StatusPoller poller(RpcClient(std::move(address)), std::move(symbols), poller_intervals_from_env(), std::move(seams));
  co_await poller.run();
}

}  // namespace zarno::tui::loop
