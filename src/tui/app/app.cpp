// The application model: construction, housekeeping, queued messages,
// background sessions and overlay openers.
#include "tui/app/app.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "widgets/theme.hpp"

namespace zarno::tui {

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

constexpr std::uint64_t kTipPeriod = 600;
constexpr std::uint64_t kSpinnerPeriod = 6;
constexpr std::uint64_t kParticleMovePeriod = 2;
constexpr std::uint64_t kParticleRespawnPeriod = 60;
constexpr double kParticleBottom = 30.0;
constexpr std::string_view kParticleGlyphs[] = {"\u00B7", "o", "\u25CF"};

std::uint32_t per_second(std::uint64_t count, double seconds) {
  double rate = std::round(static_cast<double>(count) / seconds);
  if (!(rate > 0)) return 0;
  if (rate >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(rate);
}

double average_ms(std::chrono::nanoseconds sum, std::uint64_t count) {
  if (count == 0) return 0;
  return std::chrono::duration<double, std::milli>(sum).count() / static_cast<double>(count);
}

template <typename T>
std::size_t index_or_zero(const std::vector<T>& items, auto&& matches) {
  auto it = std::find_if(items.begin(), items.end(), matches);
  return it == items.end() ? 0 : static_cast<std::size_t>(it - items.begin());
}

}  // namespace

AppClock AppClock::system() {
  return AppClock{[] { return std::chrono::steady_clock::now(); },
                  [] {
                    using namespace std::chrono;
                    return static_cast<std::int64_t>(
                        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
                  }};
}

int theme_index_from_name(const std::optional<std::string>& name) {
  if (!name) return widgets::kDefaultTheme;
  return widgets::theme_index(*name).value_or(widgets::kDefaultTheme);
}

std::optional<std::string> format_local_time(std::int64_t ms_since_epoch, const char* format) {
  // Whole seconds, rounded towards the past so that times before 1970 keep
  // their second.
  std::int64_t seconds = ms_since_epoch / 1000;
  if (ms_since_epoch % 1000 < 0) --seconds;
  std::time_t t = static_cast<std::time_t>(seconds);
  if (static_cast<std::int64_t>(t) != seconds) return std::nullopt;
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return std::nullopt;
  char text[64];
  std::size_t n = std::strftime(text, sizeof text, format, &local);
  if (n == 0) return std::nullopt;
  return std::string(text, n);
}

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

Particle App::random_particle() {
  std::uniform_real_distribution<double> x(0.0, 80.0);
  std::uniform_real_distribution<double> y(0.0, kParticleBottom);
  std::uniform_real_distribution<double> speed(0.05, 0.3);
  std::uniform_int_distribution<std::size_t> glyph(0, std::size(kParticleGlyphs) - 1);
  Particle p;
  p.x = x(rng);
  p.y = y(rng);
  p.speed = speed(rng);
  p.glyph = kParticleGlyphs[glyph(rng)];
  return p;
}

std::string App::local_timestamp() const {
  return format_local_time(clock.wall_ms(), "%H:%M:%S").value_or("--:--:--");
}

void App::set_status(std::string text, ToastLevel level, std::uint64_t duration_ms) {
  toast = StatusToast{std::move(text), now() + std::chrono::milliseconds(duration_ms), level};
}

void App::push_log(LogLevel level, std::string text) {
  logs.push_back(LogEntry{std::move(text), format_local_time(clock.wall_ms(), "%H:%M").value_or("--:--"), level});
  if (logs.size() > kMaxLogEntries)
    logs.erase(logs.begin(), logs.begin() + static_cast<std::ptrdiff_t>(logs.size() - kMaxLogEntries));
}

void App::tick() {
  const Instant t = now();
  ++tick_count;
  ++metrics.window_ticks;

  const auto elapsed = t - metrics.window_start;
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
  }
  if (tick_count % kSpinnerPeriod == 0) spinner_frame = static_cast<std::uint8_t>(spinner_frame + 1);
  if (tick_count % kParticleMovePeriod == 0) {
    for (auto& p : particles) {
      p.y -= p.speed;
      if (p.y < 0) p.y = kParticleBottom;
    }
  }
  if (tick_count % kParticleRespawnPeriod == 0 && !particles.empty()) {
    std::uniform_int_distribution<std::size_t> pick(0, particles.size() - 1);
    std::size_t i = pick(rng);
    Particle fresh = random_particle();
    fresh.y = kParticleBottom;
    particles[i] = fresh;
  }
  if (toast && t >= toast->expires) toast.reset();
}

void App::record_frame(std::chrono::nanoseconds draw_time) {
  ++metrics.window_frames;
  ++metrics.draw_count;
  metrics.draw_time_sum += draw_time;
}

void App::record_loop(std::chrono::nanoseconds loop_time) {
  ++metrics.loop_count;
  metrics.loop_time_sum += loop_time;
}

void App::mark_changed() {
  mark_restyled();
  scroll = kScrollFollow;
}

void App::mark_restyled() {
  if (revision != std::numeric_limits<std::uint64_t>::max()) ++revision;
  render_cache.reset();
}

void App::clear_transcript() {
  messages.clear();
  scroll = 0;
  streaming = false;
  stop_requested = false;
  stream_buffer.clear();
  stream_started.reset();
  last_flush.reset();
  total_lines = 0;
  visible_lines = 0;
  plain_lines.clear();
  click_targets.clear();
  selection = Selection{};
  toast.reset();
  mark_restyled();
}

std::size_t App::queue_message(const std::string& thread, std::string text) {
  auto& list = queued[thread];
  list.push_back(std::move(text));
  return list.size();
}

std::optional<std::string> App::next_queued(const std::string& thread) {
  auto it = queued.find(thread);
  if (it == queued.end() || it->second.empty()) return std::nullopt;
  std::string text = std::move(it->second.front());
  it->second.pop_front();
  if (it->second.empty()) queued.erase(it);
  return text;
}

std::size_t App::queued_count() const {
  if (!current_thread) return 0;
  auto it = queued.find(*current_thread);
  return it == queued.end() ? 0 : it->second.size();
}

std::vector<ChatMessage> App::transcript_of(const std::string& thread) const {
  // The shown session's live transcript is `messages`; a copy stored for it
  // earlier (or the empty entry that only carries its save counter) is stale.
  if (current_thread && *current_thread == thread) return messages;
  auto it = background_transcripts.find(thread);
  if (it != background_transcripts.end()) return it->second.messages;
  return messages;
}

void App::snapshot_to_background() {
  if (!current_thread) return;
  auto& stored = background_transcripts[*current_thread];
  stored.messages = messages;
  stored.scroll = scroll;
  stored.stream_buffer = stream_buffer;
  stored.last_flush = last_flush;
  stored.stream_started = stream_started;
}

void App::restore_from_background(const std::string& thread) {
  auto it = background_transcripts.find(thread);
  if (it != background_transcripts.end()) {
    messages = it->second.messages;
    stream_buffer = it->second.stream_buffer;
    last_flush = it->second.last_flush;
    auto task = background_tasks.find(thread);
    streaming = task != background_tasks.end() && task->second.status == BackgroundStatus::Running;
  } else {
    messages.clear();
    stream_buffer.clear();
    last_flush.reset();
    streaming = false;
  }
  stream_started.reset();
  stop_requested = false;
  plain_lines.clear();
  click_targets.clear();
  selection = Selection{};
  toast.reset();
  total_lines = 0;
  visible_lines = 0;
  mark_changed();
}

void App::register_background_task(const std::string& thread, std::string name) {
  background_tasks[thread] = BackgroundTask{std::move(name), now(), BackgroundStatus::Running, std::nullopt};
}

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

std::uint64_t App::bump_save_counter(const std::string& thread) {
  auto& stored = background_transcripts[thread];
  if (stored.save_counter != std::numeric_limits<std::uint64_t>::max()) ++stored.save_counter;
  return stored.save_counter;
}

void App::drop_background(const std::string& thread) { background_transcripts.erase(thread); }

void App::open_theme_picker() {
  theme_cursor = static_cast<std::size_t>(theme);
  overlay = Overlay::Theme;
}

void App::open_sessions() {
  session_selection = current_thread ? index_or_zero(sessions, [&](const wire::SessionInfo& s) {
    return s.thread_id == *current_thread;
  })
                                     : 0;
  overlay = Overlay::Sessions;
}

void App::open_providers() {
  provider_selection =
      index_or_zero(providers, [&](const wire::ProviderInfo& p) { return p.name == current_provider; });
  overlay = Overlay::Provider;
}

void App::open_models() {
  provider_selection =
      index_or_zero(providers, [&](const wire::ProviderInfo& p) { return p.name == current_provider; });
  model_selection = 0;
  if (provider_selection < providers.size())
    model_selection = index_or_zero(providers[provider_selection].models,
                                    [&](const std::string& m) { return m == current_model; });
  overlay = Overlay::Model;
}

}  // namespace zarno::tui
