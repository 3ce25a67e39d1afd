// The status poller against a scripted core: which calls a cycle makes, what
// it reports on the status channel, and how long it pauses. Time comes from
// a test clock that the core moves on by 25 ms per call; nothing sleeps.
#include "tui/loop/status_poller.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <set>

#include "scripted_core.hpp"
#include "support/async_run.hpp"
#include "support/loopback.hpp"
#include "tui/app/sidebar_state.hpp"
#include "tui/loop/run.hpp"

namespace zarno::tui::loop::testing {
namespace {

using std::chrono::milliseconds;

// A cycle of four calls takes 4 * 25 = 100 ms of test clock; the expected pauses and logged times
// below are worked out from this.
constexpr std::int64_t kCallMs = 25;

Json status_result() {
  return Json::parse(R"({"connected":true,"tools_count":12,"model":"m","provider":"p","mcp_servers":["fs"]})");
}
// The total appears as "Spot 31025" in the described messages, and the single asset becomes the
// one spot row in the channel test.
Json spot_result() {
  return Json::parse(R"({"total_usd":31025,"assets":[{"symbol":"BTC","amount":0.5,"value_usd":31000,"network":"binance"}]})");
}
Json perps_result() {
  return Json::parse(R"({"positions":[],"total_pnl":0,"usdm_total_usd":100,"coinm_total_usd":0})");
}
Json watchlist_result() {
  return Json::parse(R"({"tickers":[{"symbol":"BTC/USDT","last":62000,"change_24h":1.2,"volume":5}]})");
}

// A core whose methods fail while their names are in `failing`.
struct Core {
  // Written by the test's thread and read by the core's serving thread, so every access holds
  // `mutex`.
  std::set<std::string> failing;
  std::mutex mutex;
  // Runs on the core's serving thread. The lock covers only the look at `failing`; the results are
  // built from constants and need none.
  CoreAnswer operator()(const CoreCall& call) {
    {
      std::lock_guard lock(mutex);
      // An empty result makes the core send an error answer. Its text comes back in SpotError and
      // PerpsError, but not in the log lines, which carry just the method and the time.
      if (failing.count(call.method)) return CoreAnswer{std::nullopt, call.method + " is down"};
    }
    if (call.method == "agent.status") return CoreAnswer{status_result(), ""};
    if (call.method == "portfolio.getSpot") return CoreAnswer{spot_result(), ""};
    if (call.method == "portfolio.getPerps") return CoreAnswer{perps_result(), ""};
    // Every other method name gets the watchlist result, so a test that cares about the name has
    // to look at the recorded calls.
    return CoreAnswer{watchlist_result(), ""};
  }
  // Replaces the whole set: methods named in an earlier call work again, and an empty set makes
  // all of them succeed.
  void fail(std::set<std::string> methods) {
    std::lock_guard lock(mutex);
    failing = std::move(methods);
  }
};

// Each message as short text, for comparing whole sequences.
std::string describe(const PollerUpdate& u) {
  using namespace poller;
  auto flag = [](bool b) { return b ? std::string("(on)") : std::string("(off)"); };
  return std::visit(
      [&](const auto& m) -> std::string {
        using T = std::decay_t<decltype(m)>;
        // The total is cut to a whole number, which is enough to recognise the scripted result.
        if constexpr (std::is_same_v<T, Spot>) return "Spot " + std::to_string(static_cast<int>(m.response.total_usd));
        if constexpr (std::is_same_v<T, Perps>) return "Perps";
        if constexpr (std::is_same_v<T, Watchlist>) return "Watchlist " + std::to_string(m.tickers.size());
        if constexpr (std::is_same_v<T, WatchlistLoading>) return "WatchlistLoading" + flag(m.loading);
        if constexpr (std::is_same_v<T, SpotLoading>) return "SpotLoading" + flag(m.loading);
        if constexpr (std::is_same_v<T, PerpsLoading>) return "PerpsLoading" + flag(m.loading);
        // A dash stands for a message without text, which is what a success sends to clear an
        // earlier error; it keeps the two cases apart in the expected lines.
        if constexpr (std::is_same_v<T, SpotError>) return "SpotError(" + m.text.value_or("-") + ")";
        if constexpr (std::is_same_v<T, PerpsError>) return "PerpsError(" + m.text.value_or("-") + ")";
        if constexpr (std::is_same_v<T, Status>) return "Status " + std::to_string(m.status.tools_count);
        if constexpr (std::is_same_v<T, RpcHealth>) return "RpcHealth" + flag(m.connected);
        if constexpr (std::is_same_v<T, Log>) return std::string(m.ok ? "Log ok: " : "Log err: ") + m.text;
      },
      u);
}

// The order of the members matters. The core's thread uses `script` and `clock_ms`; they are
// declared before `core`, so they are destroyed after it, once its destructor has joined the
// thread. The callbacks hold `this`, so a fixture has to stay where it was built.
struct PollerFixture {
  std::atomic<std::int64_t> clock_ms{1'000'000};
  Core script;
  std::optional<ScriptedCore> core;
  std::shared_ptr<SharedWatchlist> symbols = std::make_shared<SharedWatchlist>(std::vector<std::string>{"BTC/USDT"});
  std::vector<PollerUpdate> sent;
  std::vector<milliseconds> slept;
  boost::asio::io_context io;
  std::optional<StatusPoller> poller;

  // With an address given, no core is started and `core` stays empty; a test can bring one up
  // there later.
  explicit PollerFixture(PollerIntervals intervals = {}, std::optional<std::string> address = std::nullopt) {
    if (!address) {
      core.emplace([this](const CoreCall& c) { return script(c); }, clock_ms, kCallMs);
      address = core->address();
    }
    PollerSeams seams;
    // Time moves only when the core answers a call or a pause is added, so elapsed times come out
    // exact.
    seams.now = [this] { return Instant{} + milliseconds(clock_ms.load()); };
    // Returns at once, but moves the clock on by the pause, as a real wait would.
    seams.sleep = [this](milliseconds pause) -> boost::asio::awaitable<void> {
      slept.push_back(pause);
      clock_ms += pause.count();
      co_return;
    };
    // Takes the place of the status channel: messages are kept in the order sent, and a send never
    // has to wait.
    seams.send = [this](PollerUpdate u) -> boost::asio::awaitable<void> {
      sent.push_back(std::move(u));
      co_return;
    };
    poller.emplace(RpcClient(*address), symbols, intervals, std::move(seams));
  }

  // Runs one cycle, then lets the pause pass; returns the messages sent.
  std::vector<std::string> cycle(milliseconds* pause = nullptr) {
    sent.clear();
    // run_cycle hands the pause back to its caller. Adding it to the clock below makes the next
    // cycle start when it would in a real run, so intervals can be tested by calling cycle()
    // repeatedly.
    const milliseconds p = zarno::testing::run_task(io, poller->run_cycle());
    if (pause) *pause = p;
    clock_ms += p.count();
    std::vector<std::string> out;
    for (const auto& u : sent) out.push_back(describe(u));
    return out;
  }
};

using Lines = std::vector<std::string>;

TEST(PollerIntervals, ParsedClampedOrDefaulted) {
  // Text that is not a plain number gives the default of 10000, while a number out of range is
  // clamped to 5000 or 60000. One leading plus is accepted, spaces are not. 18446744073709551615
  // is the largest 64-bit unsigned value and is clamped; one more overflows and counts as
  // unreadable, hence the default.
  const std::vector<std::pair<std::optional<std::string>, long>> cases = {
      {std::nullopt, 10000}, {"", 10000},    {"100", 5000},   {"+7000", 7000},  {"7000", 7000},
      {" 7000", 10000},      {"7000 ", 10000}, {"7s", 10000},   {"-1", 10000},    {"+", 10000},
      {"++7000", 10000},     {"999999", 60000}, {"18446744073709551615", 60000},
      {"18446744073709551616", 10000}, {"99999999999999999999999", 10000}, {"0x10", 10000}};
  for (const auto& [text, expected] : cases) {
    // An unset value is passed as nullopt, apart from the empty text, though both lead to the
    // default.
    auto value = text ? std::optional<std::string_view>(*text) : std::nullopt;
    EXPECT_EQ(parse_interval(value, kPollRule).count(), expected) << text.value_or("(unset)");
  }
  // The other two rules have bounds of their own: 100 is raised to 500 and 20000 lowered to 10000
  // for the retry, and 999 is raised to 1000 for the status, whose default is 5000.
  EXPECT_EQ(parse_interval("100", kRetryRule).count(), 500);
  EXPECT_EQ(parse_interval("20000", kRetryRule).count(), 10000);
  EXPECT_EQ(parse_interval("abc", kStatusRule).count(), 5000);
  EXPECT_EQ(parse_interval("999", kStatusRule).count(), 1000);
}

TEST(StatusPoller, FirstCycleAsksTheStatusFirstAndReportsEverything) {
  PollerFixture f;
  milliseconds pause{};
  // The time logged for the spot call includes the status call before it, 25 + 25 = 50 ms; the
  // perps time covers its own call only. The watchlist has no log line.
  EXPECT_EQ(f.cycle(&pause), (Lines{"Status 12", "RpcHealth(on)", "SpotLoading(on)", "Spot 31025", "SpotLoading(off)",
                                    "SpotError(-)", "Log ok: portfolio.getSpot > 50ms", "PerpsLoading(on)", "Perps",
                                    "PerpsLoading(off)", "PerpsError(-)", "Log ok: portfolio.getPerps > 25ms",
                                    "WatchlistLoading(on)", "Watchlist 1", "WatchlistLoading(off)"}));
  EXPECT_EQ(f.core->methods(),
            (Lines{"agent.status", "portfolio.getSpot", "portfolio.getPerps", "market.getWatchlist"}));
  const auto calls = f.core->calls();
  EXPECT_EQ(calls[0].params, Json::array());
  EXPECT_EQ(calls[1].params, Json::array());
  EXPECT_EQ(calls[2].params, Json::array());
  // Only the watchlist call carries parameters: the symbols held in the shared list.
  EXPECT_EQ(calls[3].params, Json::parse(R"({"symbols":["BTC/USDT"]})"));
  // The rest of the poll interval after the four calls.
  EXPECT_EQ(pause, milliseconds(10000 - 4 * kCallMs));

  // Successes in a row are logged once; the status is due again after a
  // full cycle of 10 s (above its 5 s interval). One connection serves all.
  EXPECT_EQ(f.cycle(), (Lines{"Status 12", "RpcHealth(on)", "SpotLoading(on)", "Spot 31025", "SpotLoading(off)",
                              "SpotError(-)", "PerpsLoading(on)", "Perps", "PerpsLoading(off)", "PerpsError(-)",
                              "WatchlistLoading(on)", "Watchlist 1", "WatchlistLoading(off)"}));
  EXPECT_EQ(f.core->connections(), 1);
}

TEST(StatusPoller, StatusIsAskedOnlyWhenItsIntervalHasPassed) {
  // The values are the poll, retry and status intervals. Cycles start 5 s apart, so 12 s have
  // passed for the first time at the fourth one.
  PollerFixture f(PollerIntervals{milliseconds(5000), milliseconds(500), milliseconds(12000)});
  f.cycle();  // status at the start
  f.cycle();  // 5 s later: not due
  f.cycle();  // 10 s later: still not due
  f.cycle();  // 15 s: due
  const auto methods = f.core->methods();
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "agent.status"), 2);
  // The first three cycles fill indexes 0 to 9, so the fourth begins at 10.
  EXPECT_EQ(methods[10], "agent.status");  // after 4 + 3 + 3 calls
}

TEST(StatusPoller, SpotFailureSkipsPerpsAndWatchlistAndRetriesAfterTheRetryInterval) {
  PollerFixture f;
  f.script.fail({"portfolio.getSpot"});
  milliseconds pause{};
  EXPECT_EQ(f.cycle(&pause), (Lines{"Status 12", "RpcHealth(on)", "SpotLoading(on)", "SpotLoading(off)",
                                    "SpotError(portfolio.getSpot is down)", "Log err: portfolio.getSpot > 50ms"}));
  EXPECT_EQ(f.core->methods(), (Lines{"agent.status", "portfolio.getSpot"}));
  EXPECT_EQ(pause, milliseconds(1500));  // the whole retry interval, from the failure

  // Every failure is logged; the success after it is logged once, the next
  // success is not.
  const auto again = f.cycle();
  // 25 ms and not 50: only 1.5 s have passed since the status was asked, so the spot call is the
  // first of this cycle.
  EXPECT_EQ(std::count(again.begin(), again.end(), "Log err: portfolio.getSpot > 25ms"), 1);
  f.script.fail({});
  const auto back = f.cycle();
  // This cycle starts 50 + 1500 + 25 + 1500 = 3075 ms after the first, still within the 5 s status
  // interval, so the time is again 25 ms.
  EXPECT_EQ(std::count(back.begin(), back.end(), "Log ok: portfolio.getSpot > 25ms"), 1) << back.size();
  const auto later = f.cycle();
  // Compared by its beginning, because the status is due again after the full pause and a logged
  // time would differ.
  for (const auto& line : later) EXPECT_EQ(line.rfind("Log ok: portfolio.getSpot", 0), std::string::npos) << line;
}

TEST(StatusPoller, PerpsFailureShortensTheCycleButAWatchlistFailureDoesNot) {
  PollerFixture f;
  f.script.fail({"portfolio.getPerps"});
  milliseconds pause{};
  const auto perps_failed = f.cycle(&pause);
  // Skips the seven messages of the status and spot calls, which succeed as in a normal first
  // cycle.
  EXPECT_EQ(std::vector<std::string>(perps_failed.begin() + 7, perps_failed.end()),
            (Lines{"PerpsLoading(on)", "PerpsLoading(off)", "PerpsError(portfolio.getPerps is down)",
                   "Log err: portfolio.getPerps > 25ms", "WatchlistLoading(on)", "Watchlist 1",
                   "WatchlistLoading(off)"}));
  // 1500 - 100 = 1400 ms. Here the retry interval counts from the start of the cycle, unlike after
  // a spot failure, where the whole 1500 ms follow.
  EXPECT_EQ(pause, milliseconds(1500 - 4 * kCallMs));

  f.script.fail({"market.getWatchlist"});
  const auto watchlist_failed = f.cycle(&pause);
  // The two loading messages are adjacent and last, so a failed watchlist call sends no tickers,
  // no error and no log line.
  EXPECT_EQ(std::vector<std::string>(watchlist_failed.end() - 2, watchlist_failed.end()),
            (Lines{"WatchlistLoading(on)", "WatchlistLoading(off)"}));
  // The status was asked 1.5 s ago: three calls in this cycle.
  EXPECT_EQ(pause, milliseconds(10000 - 3 * kCallMs));
}

TEST(StatusPoller, StatusFailureTurnsTheIndicatorOffWithoutALogLine) {
  PollerFixture f;
  f.script.fail({"agent.status"});
  milliseconds pause{};
  const auto lines = f.cycle(&pause);
  EXPECT_EQ(lines.front(), "RpcHealth(off)");
  // The message would contain the method's name, so this rules out an error text as well as a log
  // line.
  for (const auto& l : lines) EXPECT_EQ(l.find("agent.status"), std::string::npos) << l;
  // The cycle goes on after the failed status: all four calls are made, and the pause is what is
  // left of the retry interval, 1500 - 100 = 1400 ms.
  EXPECT_EQ(pause, milliseconds(1500 - 4 * kCallMs));
}

TEST(StatusPoller, ASymbolAddedInTheInterfaceIsPolledNextEvenWhenItsSaveFailed) {
  PollerFixture f;
  f.cycle();
  AppClock clock{[] { return Instant{}; }, [] { return std::int64_t{0}; }};
  App app(AppPreferences{{}, {"BTC/USDT"}}, clock, 1);
  // Stands for a save that fails after the shared list was updated. The set has to come before the
  // throw, or the poller would never see the new symbol.
  app.store_watchlist = [symbols = f.symbols](const std::vector<std::string>& list) {
    symbols->set(list);
    throw std::runtime_error("settings.json: Permission denied");
  };
  // The exception does not come out of the call: the symbol still counts as added, stays in the
  // interface's list, and the failure ends up as an error line in the log.
  ASSERT_TRUE(add_watchlist_symbol(app, " sol "));
  EXPECT_EQ(app.watchlist_symbols, (Lines{"BTC/USDT", "SOL/USDT"}));
  ASSERT_FALSE(app.logs.empty());
  EXPECT_EQ(app.logs.back().text, "watchlist > not saved: settings.json: Permission denied");
  EXPECT_EQ(app.logs.back().level, LogLevel::Error);

  f.cycle();
  // The watchlist is the last call of a cycle, so the last recorded one shows which symbols were
  // used.
  const auto calls = f.core->calls();
  EXPECT_EQ(calls.back().method, "market.getWatchlist");
  EXPECT_EQ(calls.back().params, Json::parse(R"({"symbols":["BTC/USDT","SOL/USDT"]})"));
}

TEST(StatusPoller, TheIndicatorFollowsTheTransport) {
  // No core yet: every call is refused at once.
  int probe = zarno::testing::listen_on_loopback();
  // The listener is opened just to learn a port. Once it is closed nothing accepts there, so
  // connections are refused, and the core started later can take the same port.
  const int port = zarno::testing::bound_port(probe);
  ::close(probe);
  // The long status interval keeps agent.status out of the second cycle, so the indicator can only
  // come back through another call.
  PollerFixture f(PollerIntervals{milliseconds(5000), milliseconds(500), milliseconds(60000)},
                  "127.0.0.1:" + std::to_string(port));
  milliseconds pause{};
  const auto down = f.cycle(&pause);
  EXPECT_EQ(down.front(), "RpcHealth(off)");
  EXPECT_EQ(std::count(down.begin(), down.end(), "RpcHealth(off)"), 1);  // said once, not per call
  // No call was answered, so the clock stood still and the full retry interval is left.
  EXPECT_EQ(pause, milliseconds(500));

  // The core comes up; the status is not due for a minute, yet the first
  // call that succeeds turns the indicator back on.
  f.core.emplace([&f](const CoreCall& c) { return f.script(c); }, f.clock_ms, kCallMs, port);
  const auto up = f.cycle();
  // The indicator turns on between the loading message and the result, thus as soon as the call
  // has succeeded and before its data is reported.
  EXPECT_EQ(up, (Lines{"SpotLoading(on)", "RpcHealth(on)", "Spot 31025", "SpotLoading(off)", "SpotError(-)",
                       "Log ok: portfolio.getSpot > 25ms", "PerpsLoading(on)", "Perps", "PerpsLoading(off)",
                       "PerpsError(-)", "Log ok: portfolio.getPerps > 25ms", "WatchlistLoading(on)", "Watchlist 1",
                       "WatchlistLoading(off)"}));
  // A failed status attempt counts as asked: it is not repeated before its interval has passed,
  // even though the core is up.
  EXPECT_EQ(f.core->methods().front(), "portfolio.getSpot");

  // An error answer comes from a core that is there: the indicator stays on.
  f.script.fail({"portfolio.getSpot"});
  // This holds for the portfolio calls; an error answer to agent.status itself does turn the
  // indicator off, as an earlier test shows.
  const auto refused = f.cycle();
  EXPECT_EQ(std::count(refused.begin(), refused.end(), "RpcHealth(off)"), 0);
}

TEST(StatusPoller, RunPausesBetweenCyclesThroughTheSleepSeam) {
  PollerFixture f;
  f.script.fail({"portfolio.getSpot"});
  // The sleep seam ends the endless run after three pauses.
  PollerSeams seams;
  int pauses = 0;
  std::vector<milliseconds> slept;
  seams.now = [&f] { return Instant{} + milliseconds(f.clock_ms.load()); };
  seams.sleep = [&](milliseconds p) -> boost::asio::awaitable<void> {
    slept.push_back(p);
    f.clock_ms += p.count();
    // Thrown after the pause is recorded, so the third one is in the list too. The exception
    // leaves through run() and run_task, which is the only way this run ends.
    if (++pauses == 3) throw std::runtime_error("enough");
    co_return;
  };
  seams.send = [](PollerUpdate) -> boost::asio::awaitable<void> { co_return; };
  // A second poller is needed because the seams are fixed at construction; it shares the fixture's
  // core, clock and symbols, while the fixture's own poller stays idle.
  StatusPoller poller(RpcClient(f.core->address()), f.symbols, PollerIntervals{}, std::move(seams));
  EXPECT_THROW(zarno::testing::run_task(f.io, poller.run()), std::runtime_error);
  // Each cycle ends at the failed spot call and waits the whole retry interval, whether or not the
  // status was asked in it.
  EXPECT_EQ(slept, (std::vector<milliseconds>{milliseconds(1500), milliseconds(1500), milliseconds(1500)}));
}

TEST(StatusChannelDrain, AppliesEveryWaitingUpdateInOrder) {
  boost::asio::io_context io;
  StatusChannel channel(io.get_executor(), kStatusCapacity);
  AppClock clock{[] { return Instant{}; }, [] { return std::int64_t{0}; }};
  App app(AppPreferences{}, clock, 1);
  // try_send does not wait, so the channel can be filled without running the io_context. A failed
  // assertion leaves only this lambda, not the test.
  auto put = [&](PollerUpdate u) { ASSERT_TRUE(channel.try_send(boost::system::error_code{}, std::move(u))); };
  put(poller::SpotLoading{true});
  put(poller::Spot{wire::decode<wire::PortfolioResponse>(spot_result())});
  // Sent after the good spot result, to show that the messages take effect in order and that an
  // error does not remove the rows already there.
  put(poller::SpotError{std::string("late error")});
  put(poller::RpcHealth{true});
  put(poller::Status{wire::decode<wire::AgentStatus>(status_result())});
  put(poller::Log{"portfolio.getSpot > 3ms", false});
  // Ten more after the six above make 16, which fills the channel. The flag alternates and is
  // false for the last one, i = 9.
  for (int i = 0; i < 10; ++i) put(poller::WatchlistLoading{i % 2 == 0});
  // A full channel: the poller's next send would wait.
  EXPECT_FALSE(channel.try_send(boost::system::error_code{}, PollerUpdate{poller::PerpsLoading{false}}));

  const StatusDrained drained = drain_status_channel(channel, app);
  EXPECT_TRUE(drained.applied);
  EXPECT_TRUE(drained.connected);
  EXPECT_EQ(app.spot_rows.size(), 1u);
  EXPECT_EQ(app.spot_error, "late error");
  // No message switched the spot loading off explicitly; applying the result or the error did it.
  EXPECT_FALSE(app.spot_loading);
  EXPECT_TRUE(app.rpc_connected);
  EXPECT_EQ(app.tools_count, 12u);
  EXPECT_EQ(app.current_model, "m");
  EXPECT_FALSE(app.watchlist_loading);  // the last of the ten
  EXPECT_EQ(app.logs.back().text, "portfolio.getSpot > 3ms");
  EXPECT_EQ(app.logs.back().level, LogLevel::Error);
  // The first drain emptied the channel, and the message refused above was not queued, so nothing
  // is left to apply.
  EXPECT_FALSE(drain_status_channel(channel, app).applied);
}

}  // namespace
}  // namespace zarno::tui::loop::testing
