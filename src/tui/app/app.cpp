// The application model: construction, housekeeping, queued messages,
// background sessions and overlay openers.
#include "tui/app/app.hpp"

#include <utility>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "widgets/theme.hpp"

namespace zarno::tui {

// The constructor shows the first entry and `tick` steps on modulo the size, so the list must not
// be empty.
const std::vector<std::string> kTips = {
    "switch to binance exchange",
    "place market buy 0.001 BTC/USDT",
    "place limit sell 0.001 BTC/USDT at 90000",
    "cancel order with id on BTC/USDT",
    "get ticker BTC/USDT",
    "get chart BTC/USDT timeframe 4h limit 100",
    "list available exchanges",
    "run health check",
    "show my spot portfolio",
    "show my perps positions",
    "show total portfolio value",
    "list usdm perp markets with filter BTC",
    "get perp ticker BTC/USDT:USDT on usdm",
    "get funding rate BTC/USDT:USDT on usdm",
    "get position mode BTC/USDT:USDT on usdm",
    "set position mode hedge for BTC/USDT:USDT on usdm",
    "set cross margin for BTC/USDT:USDT on usdm",
    "set leverage 10x for BTC/USDT:USDT on usdm",
    "get leverage for BTC/USDT:USDT on usdm",
    "place perp market buy 0.01 BTC/USDT:USDT on usdm",
    "place perp limit sell 0.01 BTC/USDT:USDT at 90000 on usdm",
    "cancel perp order id on BTC/USDT:USDT usdm",
    "close perp position BTC/USDT:USDT on usdm",
    "open perp long with stop loss and take profit",
};

namespace {

// Periods count calls of `tick`, not time. At the sixty ticks a second that the spinner's ten
// moves imply, 600 ticks keep a tip for about ten seconds.
constexpr std::uint64_t kTipPeriod = 600;
constexpr std::uint64_t kSpinnerPeriod = 6;
// Particles move with the spinner, ten times a second: a particle's cell
// changes about as often as at thirty moves a second, at a third of the frames.
constexpr std::uint64_t kParticleMovePeriod = 6;
constexpr std::uint64_t kParticleRespawnPeriod = 60;
constexpr double kParticleBottom = 30.0;
constexpr std::string_view kParticleGlyphs[] = {"\u00B7", "o", "\u25CF"};

// Rounds to the nearest whole rate: 61 ticks in 1.02 s are 59.8, shown as 60. The negated test
// also turns NaN into 0, and the upper bound keeps the cast within 32 bits.
std::uint32_t per_second(std::uint64_t count, double seconds) {
  double rate = std::round(static_cast<double>(count) / seconds);
  if (!(rate > 0)) return 0;
  if (rate >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(rate);
}

// A window without samples averages to 0 instead of dividing by zero.
double average_ms(std::chrono::nanoseconds sum, std::uint64_t count) {
  if (count == 0) return 0;
  return std::chrono::duration<double, std::milli>(sum).count() / static_cast<double>(count);
}

// Gives 0 both for a match in the first place and for no match, even in an empty list. Callers
// must check the size before they index with it.
template <typename T>
std::size_t index_or_zero(const std::vector<T>& items, auto&& matches) {
  auto it = std::find_if(items.begin(), items.end(), matches);
  return it == items.end() ? 0 : static_cast<std::size_t>(it - items.begin());
}

}  // namespace

int theme_index_from_name(const std::optional<std::string>& name) {
  if (!name) return widgets::kDefaultTheme;
  return widgets::theme_index(*name).value_or(widgets::kDefaultTheme);
}

// The body needs `clock` and `rng` ready: every particle draws from the generator, and the metrics
// window starts at the clock's present time. A given seed replaces the random device, which makes
// the draws repeatable.
App::App(AppPreferences preferences, AppClock clock_in, std::optional<std::uint64_t> seed)
    : watchlist_symbols(std::move(preferences.watchlist_symbols)),
      clock(std::move(clock_in)),
      rng(seed ? *seed : std::random_device{}()) {
  if (preferences.theme && *preferences.theme >= 0 && *preferences.theme < widgets::kThemeCount)
    theme = *preferences.theme;
  tip = kTips[0];
  particles.reserve(kParticleCount);
  for (std::size_t i = 0; i < kParticleCount; ++i) particles.push_back(random_particle());
  metrics.window_start = now();
}

// The order of the draws is part of what a seed reproduces: moving one changes all particles that
// follow.
Particle App::random_particle() {
  std::uniform_real_distribution<double> x(0.0, 80.0);
  std::uniform_real_distribution<double> y(0.0, kParticleBottom);
  std::uniform_real_distribution<double> speed(0.15, 0.9);
  std::uniform_int_distribution<std::size_t> glyph(0, std::size(kParticleGlyphs) - 1);
  Particle p;
  p.x = x(rng);
  p.y = y(rng);
  p.speed = speed(rng);
  p.glyph = kParticleGlyphs[glyph(rng)];
  return p;
}

// Replaces a toast still on screen, along with its expiry. The text goes away in `tick`, so it can
// stay slightly longer than asked when ticks come late.
void App::set_status(std::string text, ToastLevel level, std::uint64_t duration_ms) {
  toast = StatusToast{std::move(text), now() + std::chrono::milliseconds(duration_ms), level};
}

void App::push_log(LogLevel level, std::string text) {
  logs.push_back(LogEntry{std::move(text), format_local_time(clock.wall_ms(), "%H:%M").value_or("--:--"), level});
  // Drops from the front, so the newest entries stay: a thirteenth push removes the oldest one.
  if (logs.size() > kMaxLogEntries)
    logs.erase(logs.begin(), logs.begin() + static_cast<std::ptrdiff_t>(logs.size() - kMaxLogEntries));
}

bool App::tick() {
  // One reading serves the metrics window and the toast, so both judge the same moment.
  const Instant t = now();
  bool moved = false;
  ++tick_count;
  ++metrics.window_ticks;

  const auto elapsed = t - metrics.window_start;
  // A late tick makes the window longer than a second, so the rates divide by the time really
  // elapsed. Counts and sums are reset together, or the next averages would mix two windows.
  if (elapsed >= std::chrono::seconds(1)) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    metrics.tps = per_second(metrics.window_ticks, seconds);
    metrics.fps = per_second(metrics.window_frames, seconds);
    metrics.avg_draw_ms = average_ms(metrics.draw_time_sum, metrics.draw_count);
    metrics.avg_loop_ms = average_ms(metrics.loop_time_sum, metrics.loop_count);
    metrics.window_ticks = 0;
    metrics.window_frames = 0;
    metrics.draw_time_sum = std::chrono::nanoseconds{0};
    metrics.draw_count = 0;
    metrics.loop_time_sum = std::chrono::nanoseconds{0};
    metrics.loop_count = 0;
    metrics.window_start = t;
  }

  if (tick_count % kTipPeriod == 0) {
    tip_index = (tip_index + 1) % kTips.size();
    tip = kTips[tip_index];
    moved = true;
  }
  if (tick_count % kSpinnerPeriod == 0) {
    // Wraps from 255 to 0. The frame advances while hidden too, but only a visible spinner asks
    // for a redraw.
    spinner_frame = static_cast<std::uint8_t>(spinner_frame + 1);
    if (spinner_shown()) moved = true;
  }
  if (tick_count % kParticleMovePeriod == 0 && particles_shown()) moved = true;
  // Particles keep moving behind a transcript; the line above reports the movement only when they
  // show.
  if (tick_count % kParticleMovePeriod == 0) {
    for (auto& p : particles) {
      p.y -= p.speed;
      // Particles rise, and one that leaves the top comes back at the bottom: 0.2 less a speed of
      // 0.5 is -0.3, so it restarts at 30.
      if (p.y < 0) p.y = kParticleBottom;
    }
  }
  // One particle gets a new column, speed and glyph, so the pattern does not repeat forever. No
  // redraw is asked for here: 60 is a multiple of the move period, so this tick has already
  // reported the movement when the particles show.
  if (tick_count % kParticleRespawnPeriod == 0 && !particles.empty()) {
    std::uniform_int_distribution<std::size_t> pick(0, particles.size() - 1);
    std::size_t i = pick(rng);
    Particle fresh = random_particle();
    fresh.y = kParticleBottom;
    particles[i] = fresh;
  }
  if (toast && t >= toast->expires) {
    toast.reset();
    moved = true;
  }
  return moved;
}

bool App::spinner_shown() const {
  // Being const, this uses the lookup that creates no transcript, so asking does not add an entry
  // to the map.
  if (shown().streaming) return true;
  if (!sidebar_visible) return false;
  // The sidebar's spinners stand in for rows that have not come yet.
  const bool spot = sidebar_tab == SidebarTab::Spot && spot_loading && !spot_error && spot_rows.empty();
  const bool perps = sidebar_tab == SidebarTab::Perps && perps_loading && !perps_error && perps_rows.empty();
  const bool market = watchlist_loading && watchlist_tickers.empty();
  return spot || perps || market;
}

bool App::particles_shown() const { return shown().messages.empty() && !particles.empty(); }

// A toast stands still but counts, because it needs a later tick to remove it.
bool App::animates() const { return spinner_shown() || particles_shown() || toast.has_value(); }

void App::record_frame(std::chrono::nanoseconds draw_time) {
  ++metrics.window_frames;
  ++metrics.draw_count;
  metrics.draw_time_sum += draw_time;
}

void App::record_loop(std::chrono::nanoseconds loop_time) {
  ++metrics.loop_count;
  metrics.loop_time_sum += loop_time;
}

// The reference may point into `current_thread`, so it must not be kept across a change of the
// shown session.
const std::string& App::shown_key() const { return current_thread ? *current_thread : kUnsavedThread; }

Transcript& App::shown() { return transcripts[shown_key()]; }

// The shared empty transcript stands in when the key has no entry, since a const method cannot
// insert one.
const Transcript& App::shown() const {
  static const Transcript kNone;
  auto it = transcripts.find(shown_key());
  return it == transcripts.end() ? kNone : it->second;
}

Transcript& App::transcript(const std::string& thread) { return transcripts[thread]; }

// The key is switched first, because `shown` looks the transcript up through it. The selection
// holds positions in the old transcript and would mark unrelated text in the new one.
void App::show_thread(const std::string& thread) {
  current_thread = thread;
  Transcript& t = shown();
  t.stop_requested = false;
  t.mark_changed();
  selection = Selection{};
  toast.reset();
}

// Whatever `thread` already held is replaced, except its save counter: a target at revision 3 goes
// on from 3 rather than from the unsaved transcript's own count. Without an unsaved transcript
// only the shown key changes.
void App::adopt_unsaved(const std::string& thread) {
  auto unsaved = transcripts.find(kUnsavedThread);
  if (unsaved != transcripts.end()) {
    Transcript moved = std::move(unsaved->second);
    transcripts.erase(unsaved);
    Transcript& target = transcripts[thread];
    // The thread's save revisions go on counting.
    moved.save_counter = target.save_counter;
    target = std::move(moved);
  }
  current_thread = thread;
}

// Dropping the shown thread leaves `current_thread` as it is; the next non-const `shown` then
// makes an empty transcript under the same key.
void App::drop_transcript(const std::string& thread) { transcripts.erase(thread); }

void App::mark_changed() { shown().mark_changed(); }

void App::mark_restyled() { shown().mark_restyled(); }

void App::clear_transcript() {
  shown().clear();
  selection = Selection{};
  toast.reset();
}

// Returns the number now waiting for this thread, the new message included.
std::size_t App::queue_message(const std::string& thread, std::string text) {
  auto& list = queued[thread];
  list.push_back(std::move(text));
  return list.size();
}

// Takes the oldest message first. The map entry goes with its last message, so drained threads do
// not pile up in `queued`.
std::optional<std::string> App::next_queued(const std::string& thread) {
  auto it = queued.find(thread);
  if (it == queued.end() || it->second.empty()) return std::nullopt;
  std::string text = std::move(it->second.front());
  it->second.pop_front();
  if (it->second.empty()) queued.erase(it);
  return text;
}

// Counts for the shown session only, and gives 0 while that session has no thread id yet.
std::size_t App::queued_count() const {
  if (!current_thread) return 0;
  auto it = queued.find(*current_thread);
  return it == queued.end() ? 0 : it->second.size();
}

void App::begin_turn(const std::string& thread, std::string text) { transcript(thread).begin_turn(std::move(text), clock); }

// Tool starts and ends are logged for background threads too, and whether or not the transcript
// reports a change. The return value comes from the transcript alone, so a new log line does not
// show in it.
bool App::apply_event(const std::string& thread, const wire::StreamEvent& event) {
  if (auto* e = std::get_if<wire::stream::ToolStart>(&event))
    push_log(LogLevel::Ok, "tools > " + display_tool_name(e->tool_name) + " call");
  else if (auto* e = std::get_if<wire::stream::ToolEnd>(&event)) {
    // A refused order or a failed call is an error in the activity log, not an "OK".
    if (tool_result_failed(e->result)) {
      push_log(LogLevel::Error, "tools > " + display_tool_name(e->tool_name) + " failed");
    } else {
      push_log(LogLevel::Ok, "tools > " + display_tool_name(e->tool_name) + " result");
    }
  }
  return transcript(thread).apply_event(event, current_model, clock);
}

void App::apply_error(const std::string& thread, std::string_view message) {
  transcript(thread).apply_error(message, clock);
}

void App::finish_turn(const std::string& thread) { transcript(thread).finish_turn(current_model, clock); }

// Looks up without inserting: an unknown thread gives an empty history and no new transcript.
std::vector<wire::ChatMessageData> App::history_for_save(const std::string& thread) const {
  auto it = transcripts.find(thread);
  if (it == transcripts.end()) return {};
  return it->second.history_for_save(clock);
}

std::vector<wire::ChatMessageData> App::history_for_request(const std::string& thread) const {
  auto it = transcripts.find(thread);
  if (it == transcripts.end()) return {};
  return it->second.history_for_request(clock);
}

void App::begin_turn(std::string text) { begin_turn(shown_key(), std::move(text)); }

bool App::apply_token(std::string_view text) { return shown().apply_token(text, clock); }

// Goes through `apply_event` instead of straight to the transcript, so that the call is logged as
// well.
void App::apply_tool_start(std::string_view name, std::string_view input) {
  apply_event(shown_key(), wire::stream::ToolStart{std::string(name), "", std::string(input)});
}

void App::apply_tool_end(std::string_view name, std::string_view output) {
  apply_event(shown_key(), wire::stream::ToolEnd{std::string(name), "", std::string(output)});
}

void App::apply_done(std::string_view final_text, std::optional<wire::TokenUsage> usage) {
  shown().apply_done(final_text, usage, current_model, clock);
}

void App::apply_error(std::string_view message) { apply_error(shown_key(), message); }

void App::apply_stop(std::string_view text) { shown().apply_stop(text); }

bool App::apply_event(const wire::StreamEvent& event) { return apply_event(shown_key(), event); }

void App::load_history(const std::vector<wire::ChatMessageData>& history) { shown().load(history, clock); }

// Registering a thread again replaces its entry: the timer restarts and an old label disappears.
void App::register_background_task(const std::string& thread, std::string name) {
  background_tasks[thread] = BackgroundTask{std::move(name), now(), BackgroundStatus::Running, std::nullopt};
}

// The entry stays in the map with its final status and label, for example "DONE 1.5s" after 1500
// ms. The result is the task's name, or nothing for a thread that was never registered.
std::optional<std::string> App::finish_background_task(const std::string& thread, bool ok) {
  auto it = background_tasks.find(thread);
  if (it == background_tasks.end()) return std::nullopt;
  BackgroundTask& task = it->second;
  task.status = ok ? BackgroundStatus::Done : BackgroundStatus::Failed;
  const double seconds = std::chrono::duration<double>(now() - task.started).count();
  char label[64];
  std::snprintf(label, sizeof label, "%s %.1fs", ok ? "DONE" : "FAILED", seconds);
  task.label = label;
  return task.name;
}

// A refusal changes neither the overlay nor its scroll. The openers below must stop on false, or
// they would reset picker state behind a dialog that stays up.
bool App::open_overlay(Overlay which) {
  if (overlay_held()) return false;
  overlay = which;
  overlay_scroll = 0;
  return true;
}

// Closes held overlays too, without asking `overlay_held`; `show_next_approval` relies on this to
// take the approval dialog down.
void App::close_overlay() {
  overlay = Overlay::None;
  overlay_scroll = 0;
}

// Sets the overlay directly, since `open_overlay` would refuse while an approval dialog is up and
// the failure must cover that too.
void App::show_core_failure(std::string why) {
  core_link = CoreLink::Failed;
  core_failure = std::move(why);
  // Nothing will come: no section waits with a spinner.
  spot_loading = perps_loading = watchlist_loading = false;
  spot_error = perps_error = "core not running";
  overlay = Overlay::CoreFailed;
  overlay_scroll = 0;
}

// Quitting and a failed core take precedence: the requests stay queued and no dialog appears.
void App::show_next_approval() {
  if (overlay == Overlay::Quitting || overlay == Overlay::CoreFailed) return;
  if (!approvals.empty()) {
    overlay = Overlay::TradeApproval;
    overlay_scroll = 0;
    // Back to Cancel for each request, so a choice of Execute made for one order does not carry
    // over to the next.
    approval_button = 1;
  } else if (overlay == Overlay::TradeApproval) {
    close_overlay();
    approval_button = 1;
  }
}

void App::open_theme_picker() {
  if (!open_overlay(Overlay::Theme)) return;
  theme_cursor = static_cast<std::size_t>(theme);
}

// A deletion armed during an earlier visit is forgotten, so one key press in a reopened list
// cannot complete it. The cursor starts on the shown session, or on the first row when that
// session is unsaved or not listed.
void App::open_sessions() {
  if (!open_overlay(Overlay::Sessions)) return;
  session_delete_armed.reset();
  session_selection = current_thread ? index_or_zero(sessions, [&](const wire::SessionInfo& s) {
    return s.thread_id == *current_thread;
  })
                                     : 0;
}

void App::open_providers() {
  if (!open_overlay(Overlay::Provider)) return;
  provider_selection =
      index_or_zero(providers, [&](const wire::ProviderInfo& p) { return p.name == current_provider; });
}

void App::open_models() {
  if (!open_overlay(Overlay::Model)) return;
  // `model_selection` counts rows of the filtered list. Clearing the query makes that the
  // provider's whole list, so the index found below fits.
  model_query.clear();
  provider_selection =
      index_or_zero(providers, [&](const wire::ProviderInfo& p) { return p.name == current_provider; });
  model_selection = 0;
  // With no providers the index is 0 and equals the size, so this guard prevents a read past the
  // end.
  if (provider_selection < providers.size())
    model_selection = index_or_zero(providers[provider_selection].models,
                                    [&](const std::string& m) { return m == current_model; });
}

}  // namespace zarno::tui
