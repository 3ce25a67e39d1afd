#include "tui/loop/run.hpp"

#include <signal.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <iostream>
#include <random>
#include <thread>

#include "common/error.hpp"
#include "platform/process_sampler.hpp"
#include "platform/terminal.hpp"
#include "tui/loop/interface_loop.hpp"
#include "tui/loop/mouse_dispatch.hpp"
#include "tui/loop/rpc_tasks.hpp"
#include "tui/loop/status_poller.hpp"
#include "tui/app/sidebar_state.hpp"
#include "tui/rpc_client.hpp"
#include "tui/settings.hpp"
#include "tui/view/main_screen.hpp"

namespace zarno::tui::loop {

namespace asio = boost::asio;
using boost::system::error_code;

std::chrono::milliseconds tick_period(unsigned rate) {
  if (rate == 0) throw Error("event rate must be above 0");
  return std::chrono::milliseconds(1000 / rate);
}

namespace {

struct Tick {
  unsigned count = 1;  // ticks that passed since the last one sent
};
struct Resize {};
struct QuitSignal {};  // a termination signal or the end of terminal input
struct CoreExited {
  std::string message;
};
struct CoreStarted {
  std::exception_ptr failure;  // none: the core answers
};
using AppEvent =
    std::variant<Tick, term::KeyEvent, term::MouseEvent, term::PasteEvent, Resize, QuitSignal, CoreExited, CoreStarted>;
using EventChannel = asio::experimental::concurrent_channel<void(error_code, AppEvent)>;

// Sends without waiting from a thread that is not the loop's: retries while
// the channel is full, gives up when it is closed or when told to stop.
void send_from_thread(EventChannel& channel, Doorbell& doorbell, AppEvent event, const std::atomic<bool>& stop) {
  while (!stop) {
    bool closed = false;
    if (channel.try_send(error_code{}, event)) break;
    closed = !channel.is_open();
    if (closed) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  doorbell.try_send(error_code{});
}

// The terminal side of the event source: a reader on a thread of its own
// (it waits up to 50 ms at a time, so that it notices when to stop), a tick
// task, and the resize and termination signals.
class EventSource {
 public:
  EventSource(asio::any_io_executor ex, int in_fd, std::shared_ptr<EventChannel> events,
              std::shared_ptr<Doorbell> doorbell, unsigned rate)
      : events_(std::move(events)),
        doorbell_(std::move(doorbell)),
        ticks_(std::make_shared<TickState>(ex)),
        signals_(std::make_shared<Signals>(ex)) {
    const auto period = tick_period(rate);
    asio::co_spawn(ex, tick_task(ticks_, period, events_, doorbell_), asio::detached);
    watch_resize(signals_, events_, doorbell_);
    signals_->stop.async_wait([events = events_, doorbell = doorbell_](const error_code& ec, int) {
      if (ec) return;
      events->try_send(error_code{}, AppEvent{QuitSignal{}});
      doorbell->try_send(error_code{});
    });
    reader_ = std::thread([this, in_fd] { read_terminal(in_fd); });
  }
  // Called by the loop on its strand (the tick task's) whenever it is about
  // to wait: ticks come one by one while the screen animates.
  void set_animating(bool animating) {
    if (animating == ticks_->animating) return;
    ticks_->animating = animating;
    if (animating) ticks_->timer.cancel();
  }

  ~EventSource() {
    stop_ = true;
    reader_.join();
    ticks_->running = false;
    ticks_->timer.cancel();
    signals_->resize.cancel();
    signals_->stop.cancel();
  }

 private:
  struct TickState {
    explicit TickState(asio::any_io_executor ex) : timer(ex) {}
    asio::steady_timer timer;
    bool running = true;
    bool animating = true;
  };
  struct Signals {
    explicit Signals(asio::any_io_executor ex) : resize(ex, SIGWINCH), stop(ex, SIGINT, SIGTERM, SIGHUP) {}
    asio::signal_set resize;
    asio::signal_set stop;
  };

  // One event per kAnimationTickBatch periods while the screen animates
  // (nothing that moves changes more often), otherwise one per
  // kIdleTickBatch periods; each counts the ticks it stands for, so that the
  // interface wakes ten times a second while it animates and four times when
  // idle rather than sixty. A change to animating cuts the wait short
  // (set_animating).
  static asio::awaitable<void> tick_task(std::shared_ptr<TickState> state, std::chrono::milliseconds period,
                                         std::shared_ptr<EventChannel> events, std::shared_ptr<Doorbell> doorbell) {
    auto last = std::chrono::steady_clock::now();
    while (state->running) {
      state->timer.expires_at(last + period * (state->animating ? kAnimationTickBatch : kIdleTickBatch));
      error_code ec;
      co_await state->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (!state->running) co_return;
      const auto passed = (std::chrono::steady_clock::now() - last) / period;
      if (passed < 1) continue;  // woken early: wait out the period
      last += passed * period;
      const Tick tick{static_cast<unsigned>(std::min<std::int64_t>(passed, kIdleTickBatch))};
      auto [send_ec] = co_await events->async_send(error_code{}, AppEvent{tick}, asio::as_tuple(asio::use_awaitable));
      if (send_ec) co_return;
      doorbell->try_send(error_code{});
    }
  }

  static void watch_resize(std::shared_ptr<Signals> signals, std::shared_ptr<EventChannel> events,
                           std::shared_ptr<Doorbell> doorbell) {
    signals->resize.async_wait([signals, events, doorbell](const error_code& ec, int) {
      if (ec) return;
      events->try_send(error_code{}, AppEvent{Resize{}});
      doorbell->try_send(error_code{});
      watch_resize(signals, events, doorbell);
    });
  }

  void read_terminal(int fd) {
    term::InputDecoder decoder;
    while (!stop_) {
      std::optional<std::string> bytes;
      try {
        bytes = platform::read_input(fd, 50);
      } catch (const std::exception&) {
        continue;  // read errors are ignored
      }
      if (!bytes) {
        send_from_thread(*events_, *doorbell_, AppEvent{QuitSignal{}}, stop_);
        return;
      }
      auto decoded = bytes->empty() ? decoder.flush() : decoder.feed(*bytes);
      for (auto& e : decoded) {
        AppEvent event = std::visit([](auto&& v) { return AppEvent{std::move(v)}; }, std::move(e));
        send_from_thread(*events_, *doorbell_, std::move(event), stop_);
      }
    }
  }

  std::shared_ptr<EventChannel> events_;
  std::shared_ptr<Doorbell> doorbell_;
  std::shared_ptr<TickState> ticks_;
  std::shared_ptr<Signals> signals_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// Passes start-up's one message (the core ended, or its start) on to the
// loop as the event `Event` carrying it.
template <typename Event, typename Channel>
asio::awaitable<void> forward_once(std::shared_ptr<Channel> from, std::shared_ptr<EventChannel> to,
                                   std::shared_ptr<Doorbell> doorbell) {
  auto [ec, value] = co_await from->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  to->try_send(error_code{}, AppEvent{Event{std::move(value)}});
  doorbell->try_send(error_code{});
}

template <typename Channel>
void shut(Channel& channel) {
  channel.cancel();
  channel.close();
}

// What to do after an input was handled.
enum class Next { Continue, Quit };

class Runner {
 public:
  Runner(InterfaceHandoff handoff, App& app, InterfaceHooks hooks, asio::any_io_executor ex)
      : handoff_(std::move(handoff)),
        app_(app),
        hooks_(std::move(hooks)),
        doorbell_(std::make_shared<Doorbell>(ex, 1)),
        events_(std::make_shared<EventChannel>(ex, kEventCapacity)),
        streams_(std::make_shared<StreamChannel>(ex, kStreamCapacity)),
        actions_(std::make_shared<ActionChannel>(ex, kActionCapacity)),
        saves_(std::make_shared<SaveTracker>(ex)),
        loop_(app, rpc_services(ex, handoff_.core_address, StreamSender{streams_, doorbell_},
                                ActionSender{actions_, doorbell_}, saves_, hooks_.errors ? *hooks_.errors : std::cerr),
              handoff_.core_address),
        source_(ex, handoff_.in_fd, events_, doorbell_, kEventRate),
        rng_(std::random_device{}()) {
    if (handoff_.core_exit) asio::co_spawn(ex, forward_once<CoreExited>(handoff_.core_exit, events_, doorbell_), asio::detached);
    if (handoff_.core_ready) {
      app_.core_link = CoreLink::Connecting;
      loop_.hold_messages();
      asio::co_spawn(ex, forward_once<CoreStarted>(handoff_.core_ready, events_, doorbell_), asio::detached);
    }
  }
  ~Runner() {
    // Tasks still running find their channels closed and end.
    shut(*events_);
    shut(*streams_);
    shut(*actions_);
    if (handoff_.core_exit) handoff_.core_exit->cancel();
    if (handoff_.core_ready) handoff_.core_ready->cancel();
  }

  asio::awaitable<void> run() {
    // The first frame waits for nothing, not even the core: what needs it
    // starts once it answers (the session data arrive as an action result,
    // the provider list after them).
    const auto first_started = app_.now();
    draw();
    app_.record_frame(app_.now() - first_started);
    sample_process();
    if (!handoff_.core_ready) co_await core_up();
    bool needs_redraw = true;
    for (;;) {
      const auto started = app_.now();
      if (needs_redraw) {
        needs_redraw = false;
        draw();
        app_.record_frame(app_.now() - started);
      }
      if (app_.now() - last_sample_ >= std::chrono::seconds(1)) {
        sample_process();
        // The figures are shown in the sidebar's debug metrics.
        if (app_.sidebar_visible) needs_redraw = true;
      }
      std::optional<AppEvent> event;
      std::optional<StreamMessage> message;
      std::optional<ActionResult> action;
      // Whichever channel is served first is picked at random, so that none
      // of them can starve the others.
      const unsigned first = static_cast<unsigned>(rng_() % 3);
      for (unsigned k = 0; k < 3 && !event && !message && !action; ++k) {
        switch ((first + k) % 3) {
          case 0: events_->try_receive([&](error_code ec, AppEvent e) { if (!ec) event = std::move(e); }); break;
          case 1: streams_->try_receive([&](error_code ec, StreamMessage m) { if (!ec) message = std::move(m); }); break;
          default: actions_->try_receive([&](error_code ec, ActionResult a) { if (!ec) action = std::move(a); }); break;
        }
      }
      if (!event && !message && !action) {
        if (!events_->is_open()) throw Error("Event channel closed");
        source_.set_animating(app_.animates());
        co_await doorbell_->async_receive(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      if (event) {
        Next next = co_await handle_event(std::move(*event), needs_redraw);
        if (next == Next::Quit) {
          // Without a core there is nothing to save: the way out says why.
          if (core_failure_) std::rethrow_exception(core_failure_);
          co_await quit();
          co_return;
        }
      } else if (message) {
        if (loop_.handle_stream_message(std::move(*message))) needs_redraw = true;
      } else {
        loop_.handle_action_result(std::move(*action));
        co_await loop_.send_waiting_messages();
        needs_redraw = true;
      }
      app_.record_loop(app_.now() - started);
    }
  }

 private:
  void draw() {
    term::Screen& screen = *handoff_.screen;
    hooks_.draw(screen.frame(), app_, view_);
    screen.flush();
    screen.place_cursor(hooks_.cursor ? hooks_.cursor(app_, view_) : std::nullopt);
  }

  // The front end's own CPU share and memory for the debug metrics. A sample
  // that cannot be read keeps the last values; the log says so once.
  void sample_process() {
    last_sample_ = app_.now();
    try {
      const auto sample = sampler_.sample();
      app_.metrics.cpu_percent = sample.cpu_percent;
      app_.metrics.memory_bytes = sample.memory_bytes;
    } catch (const std::exception& e) {
      if (!sample_failure_logged_) app_.push_log(LogLevel::Error, std::string("metrics > ") + e.what());
      sample_failure_logged_ = true;
    }
  }

  // The core answers: the poller, the first session data and the provider
  // list start.
  asio::awaitable<void> core_up() {
    app_.core_link = CoreLink::Up;
    if (hooks_.core_up) hooks_.core_up();
    loop_.start_first_session_load();
    co_await loop_.load_config();
  }

  asio::awaitable<void> core_started(const CoreStarted& started) {
    if (!started.failure) {
      co_await core_up();
      co_return;
    }
    core_failure_ = started.failure;
    try {
      std::rethrow_exception(started.failure);
    } catch (const std::exception& e) {
      app_.show_core_failure(error_with_causes(e));
    }
  }

  void resize() {
    auto size = platform::terminal_size(handoff_.out_fd);
    handoff_.screen->resize(size.columns, size.rows);
  }

  asio::awaitable<Next> handle_event(AppEvent event, bool& needs_redraw) {
    if (const auto* tick = std::get_if<Tick>(&event)) {
      // Only what the screen shows moving is drawn: an idle screen is not.
      for (unsigned i = 0; i < tick->count; ++i)
        if (app_.tick()) needs_redraw = true;
      if (hooks_.drain_status) {
        const StatusDrained drained = hooks_.drain_status(app_);
        if (drained.applied) needs_redraw = true;
        if (drained.connected && !loop_.config_loaded()) co_await loop_.load_config();
      }
      co_return Next::Continue;
    }
    if (std::holds_alternative<Resize>(event)) {
      resize();
      needs_redraw = true;
      co_return Next::Continue;
    }
    if (std::holds_alternative<QuitSignal>(event)) co_return Next::Quit;
    if (auto* exited = std::get_if<CoreExited>(&event)) throw Error(exited->message);
    if (auto* started = std::get_if<CoreStarted>(&event)) {
      co_await core_started(*started);
      needs_redraw = true;
      co_return Next::Continue;
    }
    if (auto* paste = std::get_if<term::PasteEvent>(&event)) {
      handle_paste(app_, paste->text);
      needs_redraw = true;
      co_return co_await drain();
    }
    KeyOutcome outcome;
    if (auto* mouse = std::get_if<term::MouseEvent>(&event)) {
      outcome = mouse_outcome(*mouse);
      if (!app_.running) co_return Next::Quit;
    } else {
      outcome = hooks_.key_handler(app_, view_, std::get<term::KeyEvent>(event));
    }
    const bool acts = is_command(outcome);
    needs_redraw = true;
    if (co_await loop_.after_key(std::move(outcome))) co_return Next::Quit;
    if (!acts) co_return co_await drain();
    co_return Next::Continue;
  }

  // A mouse event's command (none without a mouse handler).
  KeyOutcome mouse_outcome(const term::MouseEvent& mouse) {
    return hooks_.mouse_handler ? hooks_.mouse_handler(app_, view_, mouse) : KeyOutcome{};
  }

  // Handles every event already waiting, so that a burst of keys or a drag
  // costs one frame. A command ends the draining.
  asio::awaitable<Next> drain() {
    for (;;) {
      std::optional<AppEvent> event;
      events_->try_receive([&](error_code ec, AppEvent e) { if (!ec) event = std::move(e); });
      if (!event) co_return Next::Continue;
      if (const auto* tick = std::get_if<Tick>(&*event)) {
        for (unsigned i = 0; i < tick->count; ++i) app_.tick();
      } else if (std::holds_alternative<Resize>(*event)) {
        resize();
      } else if (std::holds_alternative<QuitSignal>(*event)) {
        co_return Next::Quit;
      } else if (auto* exited = std::get_if<CoreExited>(&*event)) {
        throw Error(exited->message);
      } else if (auto* started = std::get_if<CoreStarted>(&*event)) {
        co_await core_started(*started);
      } else if (auto* paste = std::get_if<term::PasteEvent>(&*event)) {
        handle_paste(app_, paste->text);
      } else {
        KeyOutcome outcome;
        if (auto* mouse = std::get_if<term::MouseEvent>(&*event)) {
          outcome = mouse_outcome(*mouse);
          if (!app_.running) co_return Next::Quit;
        } else {
          outcome = hooks_.key_handler(app_, view_, std::get<term::KeyEvent>(*event));
        }
        const bool acts = is_command(outcome);
        if (co_await loop_.after_key(std::move(outcome))) co_return Next::Quit;
        if (acts) co_return Next::Continue;
      }
    }
  }

  // Shows the Quitting overlay, stops the turns, saves, and waits for the
  // saves (each within its time limit) so that the core still gets them.
  // Their answers are still applied: a save refused in favour of an earlier
  // run's revision is repeated above it before the way out. Other action
  // results are dropped now.
  asio::awaitable<void> quit() {
    loop_.quit([this] {
      try {
        draw();
        return true;
      } catch (const std::exception&) {
        return false;
      }
    });
    for (;;) {
      std::optional<ActionResult> action;
      actions_->try_receive([&](error_code ec, ActionResult a) { if (!ec) action = std::move(a); });
      if (action) {
        if (auto* saved = std::get_if<SaveAnswered>(&*action)) loop_.handle_save_answer(*saved);
        continue;
      }
      // A save sends its answer before it counts as finished: with none
      // running and none waiting, every answer was applied.
      if (saves_->running() == 0) break;
      co_await saves_->wait_finished();
    }
  }

  InterfaceHandoff handoff_;
  App& app_;
  InterfaceHooks hooks_;
  view::ViewState view_;  // what the last frame left for the next one and for the handlers
  std::shared_ptr<Doorbell> doorbell_;
  std::shared_ptr<EventChannel> events_;
  std::shared_ptr<StreamChannel> streams_;
  std::shared_ptr<ActionChannel> actions_;
  std::shared_ptr<SaveTracker> saves_;
  InterfaceLoop loop_;
  EventSource source_;
  std::mt19937 rng_;
  platform::ProcessSampler sampler_;
  Instant last_sample_{};
  bool sample_failure_logged_ = false;
  std::exception_ptr core_failure_;  // the core could not start; leaving says why
};

AppPreferences stored_preferences() {
  AppPreferences prefs;
  try {
    prefs.theme = load_theme();
  } catch (const std::exception&) {
    // An unreadable settings file keeps the default theme.
  }
  try {
    prefs.watchlist_symbols = load_watchlist();
  } catch (const std::exception&) {
    prefs.watchlist_symbols = kDefaultWatchlist;
  }
  return prefs;
}

}  // namespace

StatusDrained drain_status_channel(StatusChannel& channel, App& app) {
  StatusDrained drained;
  for (;;) {
    std::optional<PollerUpdate> update;
    channel.try_receive([&](error_code ec, PollerUpdate u) {
      if (!ec) update = std::move(u);
    });
    if (!update) return drained;
    drained.applied = true;
    if (apply_poller_update(app, *update)) drained.connected = true;
  }
}

InterfaceHooks main_screen_hooks() {
  InterfaceHooks hooks;
  hooks.draw = [](term::Buffer& frame, const App& app, view::ViewState& state) {
    view::draw_main_screen(frame, app, state);
  };
  hooks.cursor = [](const App& app, const view::ViewState& state) { return view::main_screen_cursor(app, state); };
  hooks.errors = &std::cerr;
  return hooks;
}

asio::awaitable<void> run_app(InterfaceHandoff handoff, App& app, InterfaceHooks hooks) {
  auto ex = co_await asio::this_coro::executor;
  Runner runner(std::move(handoff), app, std::move(hooks), ex);
  co_await runner.run();
}

asio::awaitable<void> run_interface(InterfaceHandoff handoff) {
  App app(stored_preferences());

  // The status poller with its channel; it asks for the watchlist as the
  // interface holds it, and runs until the runtime ends.
  auto ex = co_await asio::this_coro::executor;
  auto symbols = std::make_shared<SharedWatchlist>(app.watchlist_symbols);
  app.store_watchlist = [symbols](const std::vector<std::string>& list) {
    symbols->set(list);
    save_watchlist(list);
  };
  auto status = std::make_shared<StatusChannel>(ex, kStatusCapacity);

  InterfaceHooks hooks = main_screen_hooks();
  hooks.core_up = [ex, address = handoff.core_address, status, symbols] {
    asio::co_spawn(ex, run_status_poller(address, status, symbols), asio::detached);
  };
  hooks.mouse_handler = [clipboard = system_clipboard(handoff.out_fd)](App& model, const view::ViewState& state,
                                                                        const term::MouseEvent& event) {
    return handle_mouse(model, state, event, clipboard);
  };
  hooks.drain_status = [status](App& model) { return drain_status_channel(*status, model); };
  std::exception_ptr failure;
  try {
    co_await run_app(std::move(handoff), app, std::move(hooks));
  } catch (...) {
    failure = std::current_exception();
  }
  // The poller's later messages are dropped.
  status->close();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace zarno::tui::loop
