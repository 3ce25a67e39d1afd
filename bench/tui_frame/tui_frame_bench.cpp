// Cost of one main-screen frame with a 2,000-entry transcript, on a layout
// cache hit (goal: 1 ms), on a cold cache (goal: 30 ms), and while an answer
// streams (goal: within 2x of the cached frame). Each is reported next to a
// baseline measured in the same run: drawing the empty-transcript frame of
// the same size (background, banner, footer), which is the floor every frame
// pays; the streaming frames also beside the cached frame. Counters:
//   frame_ms      mean CPU time of one frame
//   baseline_ms   mean CPU time of the empty frame
//   x_baseline    frame_ms / baseline_ms
//   cached_ms     mean CPU time of the cached frame of the same transcript
//   x_cached      frame_ms / cached_ms (goal: 2)
//   goal_ms       the frame's time goal
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <string>
#include <vector>

#include "term/buffer.hpp"
#include "tui/app/app.hpp"
#include "tui/view/main_screen.hpp"

namespace {

using namespace zarno::tui;

// CPU time of this thread: the machine is shared, so wall time would count
// the waits for a core.
struct Clock {
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<Clock, duration>;
  static time_point now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  }
};

constexpr int kWidth = 160;
constexpr int kHeight = 48;
constexpr std::size_t kMessages = 2000;

App make_app() {
  AppClock clock{[] { return Instant(std::chrono::hours(1)); }, [] { return std::int64_t{0}; }};
  App app(AppPreferences{}, clock, 7);
  app.sidebar_visible = true;
  app.tip = "show my balances";
  app.current_model = "claude-sonnet";
  return app;
}

std::string answer_text(std::size_t i) {
  std::string s = "## Summary " + std::to_string(i) +
                  "\n\nBitcoin trades at **97,000** USDT, up `2.1%` over the day. Volume is steady and the "
                  "order book is deep on both sides.\n\n- support near 95,000\n- resistance near 99,500\n- funding "
                  "slightly positive\n";
  if (i % 5 == 0)
    s += "\n| Asset | Amount | Value |\n|---|---:|---:|\n| BTC | 0.5 | 48,500 |\n| ETH | 4 | 14,000 |\n"
         "\n```\nplace_order(symbol=\"BTC/USDT\", side=\"buy\", amount=0.01)\n```\n";
  return s;
}

// user, tool call, tool result, answer; repeated.
void fill_transcript(App& app) {
  for (std::size_t i = 0; app.shown().messages.size() < kMessages; ++i) {
    ChatMessage user;
    user.role = ChatRole::user;
    user.timestamp = "10:00:00";
    user.content = "What does the market look like for BTC today? Question " + std::to_string(i) + ".";
    app.shown().messages.push_back(user);
    for (bool call : {true, false}) {
      ChatMessage tool;
      tool.role = ChatRole::tool;
      tool.timestamp = "10:00:01";
      tool.tool_label = call ? "get_ticker call" : "get_ticker result";
      tool.is_tool_call = call;
      tool.content = call ? R"({"symbol":"BTC/USDT"})" : R"({"last":97000,"change24h":2.1})";
      tool.group_expanded = i % 3 == 0;
      tool.details_expanded = i % 6 == 0;
      app.shown().messages.push_back(tool);
    }
    ChatMessage answer;
    answer.role = ChatRole::assistant;
    answer.timestamp = "10:00:02";
    answer.content = answer_text(i);
    answer.meta = "claude-sonnet - 4s";
    answer.usage = TokenUsage{1500, 320, std::nullopt};
    app.shown().messages.push_back(answer);
  }
  app.shown().messages.resize(kMessages);
  app.shown().scroll = kScrollFollow;
  ++app.shown().revision;
}

// Mean time of `fn` over enough runs to measure it.
template <class Fn>
double mean_ms(Fn&& fn) {
  for (int i = 0; i < 5; ++i) fn();
  int runs = 0;
  auto start = Clock::now();
  Clock::duration elapsed{};
  while (runs < 20 || elapsed < std::chrono::milliseconds(200)) {
    fn();
    ++runs;
    elapsed = Clock::now() - start;
  }
  return std::chrono::duration<double, std::milli>(elapsed).count() / runs;
}

double empty_frame_ms() {
  App empty = make_app();
  view::ViewState state;
  zarno::term::Buffer frame(kWidth, kHeight);
  return mean_ms([&] {
    view::draw_main_screen(frame, empty, state);
    benchmark::DoNotOptimize(frame.at(0, 0));
  });
}

void report(benchmark::State& state, double frame_ms, double goal_ms) {
  double baseline = empty_frame_ms();
  state.counters["frame_ms"] = frame_ms;
  state.counters["baseline_ms"] = baseline;
  state.counters["x_baseline"] = frame_ms / baseline;
  state.counters["goal_ms"] = goal_ms;
}

void BM_FrameCacheHit(benchmark::State& state) {
  App app = make_app();
  fill_transcript(app);
  zarno::term::Buffer frame(kWidth, kHeight);
  view::ViewState view_state;
  view::draw_main_screen(frame, app, view_state);  // fills the cache
  std::size_t runs = 0;
  auto start = Clock::now();
  for (auto _ : state) {
    view::draw_main_screen(frame, app, view_state);
    benchmark::DoNotOptimize(frame.at(0, 0));
    ++runs;
  }
  double frame_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / runs;
  report(state, frame_ms, 1.0);
}
BENCHMARK(BM_FrameCacheHit)->Unit(benchmark::kMicrosecond);

void BM_FrameCacheMiss(benchmark::State& state) {
  App app = make_app();
  fill_transcript(app);
  zarno::term::Buffer frame(kWidth, kHeight);
  view::ViewState view_state;
  std::size_t runs = 0;
  auto start = Clock::now();
  for (auto _ : state) {
    view_state.layout_cache = view::LayoutCache{};  // as after a change of width or theme
    view::draw_main_screen(frame, app, view_state);
    benchmark::DoNotOptimize(frame.at(0, 0));
    ++runs;
  }
  double frame_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / runs;
  report(state, frame_ms, 30.0);
}
BENCHMARK(BM_FrameCacheMiss)->Unit(benchmark::kMillisecond);

// The cached frame of the transcript, the baseline of the streaming frames.
double cached_frame_ms(const App& app) {
  zarno::term::Buffer frame(kWidth, kHeight);
  view::ViewState view_state;
  return mean_ms([&] {
    view::draw_main_screen(frame, app, view_state);
    benchmark::DoNotOptimize(frame.at(0, 0));
  });
}

void report_streaming(benchmark::State& state, double frame_ms, const App& finished) {
  double cached = cached_frame_ms(finished);
  double baseline = empty_frame_ms();
  state.counters["frame_ms"] = frame_ms;
  state.counters["baseline_ms"] = baseline;
  state.counters["x_baseline"] = frame_ms / baseline;
  state.counters["cached_ms"] = cached;
  state.counters["x_cached"] = frame_ms / cached;
}

ChatMessage pending_answer(std::string text) {
  ChatMessage pending;
  pending.role = ChatRole::assistant;
  pending.pending = true;
  pending.content = std::move(text);
  return pending;
}

// A frame while an answer streams and only the spinner moves.
void BM_FrameStreaming(benchmark::State& state) {
  App app = make_app();
  fill_transcript(app);
  const App finished = app;
  app.shown().messages.push_back(pending_answer("Bitcoin trades at 97,000 USDT and"));
  app.shown().streaming = true;
  zarno::term::Buffer frame(kWidth, kHeight);
  view::ViewState view_state;
  std::size_t runs = 0;
  auto start = Clock::now();
  for (auto _ : state) {
    ++app.spinner_frame;
    view::draw_main_screen(frame, app, view_state);
    benchmark::DoNotOptimize(frame.at(0, 0));
    ++runs;
  }
  double frame_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / runs;
  report_streaming(state, frame_ms, finished);
}
BENCHMARK(BM_FrameStreaming)->Unit(benchmark::kMillisecond);

// A frame after every merge of tokens into the streamed answer: its text
// grows (a newline now and then) and the transcript's revision moves.
void BM_FrameStreamingTokens(benchmark::State& state) {
  App app = make_app();
  fill_transcript(app);
  const App finished = app;
  app.shown().messages.push_back(pending_answer(""));
  app.shown().streaming = true;
  zarno::term::Buffer frame(kWidth, kHeight);
  view::ViewState view_state;
  std::size_t runs = 0;
  auto start = Clock::now();
  for (auto _ : state) {
    std::string& text = app.shown().messages.back().content;
    if (text.size() > 8000) text.clear();
    text += runs % 12 == 11 ? "volume steady.\n" : "Bitcoin trades ";
    app.shown().mark_changed();
    view::draw_main_screen(frame, app, view_state);
    benchmark::DoNotOptimize(frame.at(0, 0));
    ++runs;
  }
  double frame_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / runs;
  report_streaming(state, frame_ms, finished);
}
BENCHMARK(BM_FrameStreamingTokens)->Unit(benchmark::kMillisecond);

void BM_EmptyFrameBaseline(benchmark::State& state) {
  App app = make_app();
  zarno::term::Buffer frame(kWidth, kHeight);
  view::ViewState view_state;
  for (auto _ : state) {
    view::draw_main_screen(frame, app, view_state);
    benchmark::DoNotOptimize(frame.at(0, 0));
  }
}
BENCHMARK(BM_EmptyFrameBaseline)->Unit(benchmark::kMicrosecond);

}  // namespace
