// Terminal output while an answer streams in: the bytes the diffed writer
// sends per streamed token once streaming is under way, on a 120x40 screen
// whose transcript already holds some history.
//
// Everything runs on a stepped clock: one frame every 16 ms (the interface
// loop's 60 ticks per second), tokens arriving at a fixed rate with seeded
// jitter, each applied at its own arrival time (so the model's 100 ms merge
// of tokens works as it does live). Each frame ticks the model, draws the
// main screen into a fresh buffer and diffs it against the previous frame.
//
// Figures, all from one simulated run (they do not depend on the machine):
//   term_B_per_token   terminal bytes per token, steady state (the first
//                      second of the answer left out)
//   text_B_per_token   baseline: bytes of the token text itself
//   x_text_bytes       terminal bytes per byte of streamed text
//   term_B_per_frame   terminal bytes per frame while streaming
//   idle_B_per_frame   reference: a frame with only the spinner moving
//                      (the answer placeholder before the first token)
//   full_frame_B       reference: one full redraw of the screen
//   x_full_frame       a streaming frame against a full redraw
//   scroll_share       part of the streaming bytes sent by frames in which
//                      the view moved down (a new line pushed the whole
//                      chat area up, and the diff rewrites it)
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "term/buffer.hpp"
#include "term/writer.hpp"
#include "tui/app/app.hpp"
#include "tui/view/main_screen.hpp"

namespace {

using namespace std::chrono_literals;
using zarno::tui::App;
using zarno::tui::AppClock;
using zarno::tui::AppPreferences;
using zarno::tui::ChatMessage;
using zarno::tui::ChatRole;
using zarno::tui::Instant;
using zarno::tui::TokenUsage;

constexpr int kWidth = 120;
constexpr int kHeight = 40;
constexpr auto kFramePeriod = 16ms;
constexpr int kIdleWarmupFrames = 10;  // the first one is a full redraw
constexpr int kIdleFrames = 180;       // measured, about three seconds
constexpr auto kStreamWarmup = 1s;     // left out of the steady state
constexpr auto kStreamLength = 30s;
constexpr std::uint64_t kSeed = 20261213;
constexpr std::int64_t kWallStartMs = 1'800'000'000'000;  // fixed local timestamps

// The model's clock, stepped by hand. Shared so that the App's copies of
// the clock functions see every step.
struct SteppedClock {
  Instant start = Instant{} + 1h;
  Instant now = start;
  AppClock app_clock() {
    return AppClock{[this] { return now; },
                    [this] {
                      return kWallStartMs +
                             std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
                    }};
  }
};

ChatMessage entry(ChatRole role, std::string content, std::string timestamp) {
  ChatMessage m;
  m.role = role;
  m.content = std::move(content);
  m.timestamp = std::move(timestamp);
  return m;
}

ChatMessage answer(std::string content, std::string timestamp, std::string meta, std::uint32_t in,
                   std::uint32_t out) {
  ChatMessage m = entry(ChatRole::assistant, std::move(content), std::move(timestamp));
  m.meta = std::move(meta);
  m.usage = TokenUsage{in, out, in + out};
  return m;
}

ChatMessage tool(std::string name, std::string content, bool is_call, std::string timestamp) {
  ChatMessage m = entry(ChatRole::tool, std::move(content), std::move(timestamp));
  m.tool_label = name + (is_call ? " call" : " result");
  m.is_tool_call = is_call;
  return m;
}

// Three earlier turns, together longer than the chat area, so that the view
// follows the end of the transcript from the start.
std::vector<ChatMessage> history() {
  std::vector<ChatMessage> h;
  h.push_back(entry(ChatRole::user, "show my spot portfolio", "09:12:03"));
  h.push_back(tool("get_spot_portfolio", R"({"exchange":"binance"})", true, "09:12:04"));
  h.push_back(tool("get_spot_portfolio",
                   R"({"success":true,"data":{"total_usd":18342.17,"assets":[{"asset":"BTC","amount":0.142},)"
                   R"({"asset":"ETH","amount":2.31},{"asset":"USDT","amount":4210.55}]}})",
                   false, "09:12:05"));
  h.push_back(answer("## Spot portfolio\n\n"
                     "Your Binance spot balance is worth **$18,342.17**.\n\n"
                     "| Asset | Amount | Value (USD) |\n|---|---:|---:|\n"
                     "| BTC | 0.142 | 9,870.40 |\n| ETH | 2.31 | 4,261.22 |\n| USDT | 4,210.55 | 4,210.55 |\n\n"
                     "- BTC is about **54%** of the total.\n"
                     "- Stablecoins cover roughly a quarter, enough for a couple of dip entries.\n",
                     "09:12:07", "claude-sonnet - 4s", 1830, 212));
  h.push_back(entry(ChatRole::user, "get funding rate BTC/USDT:USDT on usdm", "09:14:40"));
  h.push_back(tool("get_funding_rate", R"({"symbol":"BTC/USDT:USDT","market":"usdm"})", true, "09:14:41"));
  h.push_back(tool("get_funding_rate", R"({"success":true,"data":{"rate":0.0001,"next":"16:00 UTC"}})", false,
                   "09:14:41"));
  h.push_back(answer("The current funding rate on **BTC/USDT:USDT** is `0.0100%` per eight hours, "
                     "paid by longs to shorts. The next payment is at 16:00 UTC.\n\n"
                     "At this level a one-BTC long pays about $9.90 a day, which is the usual "
                     "neutral-to-slightly-bullish reading for this market.",
                     "09:14:44", "claude-sonnet - 3s", 2410, 96));
  h.push_back(entry(ChatRole::user, "what happened to ETH in the last 24 hours?", "09:20:15"));
  h.push_back(answer("ETH moved in a **4.2%** range over the last day:\n\n"
                     "1. A sell-off during the Asian session took it to the day's low.\n"
                     "2. It recovered with the rest of the market once US spot flows picked up.\n"
                     "3. It now trades near the middle of the range, on lower volume than yesterday.\n\n"
                     "> Nothing here is a signal on its own; check the 4h chart before acting.\n\n"
                     "```\nget chart ETH/USDT timeframe 4h limit 100\n```",
                     "09:20:19", "claude-sonnet - 5s", 2990, 180));
  return h;
}

// Streamed text cut into tokens of a few characters, the way model
// tokenisers cut English: a leading space with short words, longer words in
// pieces, punctuation on its own, now and then a paragraph break.
class TokenSource {
 public:
  explicit TokenSource(std::uint64_t seed) : rng_(seed) {}

  std::string next() {
    if (pending_.empty()) refill();
    std::string t = std::move(pending_.back());
    pending_.pop_back();
    return t;
  }

 private:
  void refill() {
    static constexpr std::array<std::string_view, 48> kWords = {
        "the",      "market",   "price",  "BTC",     "ETH",       "funding",    "rate",     "is",
        "a",        "of",       "and",    "to",      "position",  "leverage",   "long",     "short",
        "support",  "level",    "volume", "order",   "0.001",     "BTC/USDT",   "90,000",   "stop",
        "loss",     "take",     "profit", "at",      "risk",      "liquidation", "margin",  "with",
        "on",       "this",     "trend",  "over",    "hours",     "momentum",   "break",    "above",
        "below",    "range",    "should", "consider", "exposure", "portfolio",  "currently", "for"};
    std::uniform_int_distribution<std::size_t> word(0, kWords.size() - 1);
    std::uniform_int_distribution<int> percent(0, 99);
    std::uniform_int_distribution<std::size_t> piece(3, 5);

    std::vector<std::string> tokens;  // in reading order
    std::string_view w = kWords[word(rng_)];
    // A word opening a paragraph comes without the space.
    std::string first = paragraph_start_ ? "" : " ";
    paragraph_start_ = false;
    std::size_t n = std::min(w.size(), piece(rng_));
    first.append(w.substr(0, n));
    tokens.push_back(std::move(first));
    for (std::size_t i = n; i < w.size();) {
      std::size_t k = std::min(w.size() - i, piece(rng_));
      tokens.emplace_back(w.substr(i, k));
      i += k;
    }
    int p = percent(rng_);
    if (p < 8) {
      tokens.emplace_back(".");
      if (percent(rng_) < 20) {
        tokens.emplace_back("\n\n");
        paragraph_start_ = true;
      }
    } else if (p < 14) {
      tokens.emplace_back(",");
    }
    pending_.assign(tokens.rbegin(), tokens.rend());
  }

  std::mt19937_64 rng_;
  std::vector<std::string> pending_;  // reversed: the next token is last
  bool paragraph_start_ = false;
};

struct Figures {
  double full_frame_bytes = 0;
  double idle_bytes_per_frame = 0;
  double stream_frames = 0;
  double stream_bytes = 0;   // terminal bytes of the steady-state frames
  double tokens = 0;         // tokens that arrived in the steady state
  double token_bytes = 0;    // their text
  double scroll_bytes = 0;   // the part sent by frames where the view moved
  bool scenario_ok = false;  // the run looked as described (see the checks)
  std::string problem;
};

// One frame: tick, draw into a fresh buffer, diff against the last frame.
class FrameLoop {
 public:
  explicit FrameLoop(App& app) : app_(app) {}

  std::size_t frame() {
    app_.tick();
    zarno::term::Buffer next(kWidth, kHeight);
    zarno::tui::view::draw_main_screen(next, app_, view_);
    std::size_t bytes = zarno::term::render_diff(previous_, next).size();
    previous_ = std::move(next);
    view_moved_ = view_.scroll_offset != last_offset_;
    last_offset_ = view_.scroll_offset;  // the first line shown
    return bytes;
  }

  // Whether the last frame showed the transcript from another line than the
  // frame before it.
  bool view_moved() const { return view_moved_; }

  const zarno::term::Buffer& screen() const { return previous_; }
  const zarno::tui::view::ViewState& view() const { return view_; }

 private:
  App& app_;
  zarno::tui::view::ViewState view_;
  zarno::term::Buffer previous_;  // empty: the first frame is a full redraw
  std::size_t last_offset_ = 0;
  bool view_moved_ = false;
};

bool screen_shows(const zarno::term::Buffer& screen, std::string_view text) {
  if (text.empty()) return false;
  for (const auto& line : screen.lines())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// The last line with text above the spinner line (empty when there is none).
std::string last_text_line(const std::vector<std::string>& lines) {
  for (std::size_t i = lines.size() >= 2 ? lines.size() - 1 : 0; i-- > 0;)
    if (lines[i].find_first_not_of(' ') != std::string::npos) return lines[i];
  return {};
}

Figures simulate(int tokens_per_second) {
  Figures f;
  SteppedClock clock;
  AppPreferences prefs;
  prefs.theme = 0;
  prefs.watchlist_symbols = {"BTC/USDT", "ETH/USDT", "SOL/USDT"};
  App app(std::move(prefs), clock.app_clock(), kSeed);
  app.current_model = "claude-sonnet";
  app.current_session_name = "Morning review";
  app.rpc_connected = true;
  app.shown().messages = history();
  app.mark_changed();

  FrameLoop loop(app);
  app.begin_turn("give me a plan for a BTC long with a stop loss and take profit");

  // The placeholder alone: only the spinner moves.
  f.full_frame_bytes = static_cast<double>(loop.frame());
  for (int i = 1; i < kIdleWarmupFrames; ++i) {
    clock.now += kFramePeriod;
    loop.frame();
  }
  double idle = 0;
  for (int i = 0; i < kIdleFrames; ++i) {
    clock.now += kFramePeriod;
    idle += static_cast<double>(loop.frame());
  }
  f.idle_bytes_per_frame = idle / kIdleFrames;

  // The answer streams in. Token k arrives somewhere in its own slot of
  // 1/rate seconds, so arrivals stay in order.
  const Instant stream_start = clock.now;
  const auto slot =
      std::chrono::duration_cast<Instant::duration>(std::chrono::duration<double>(1.0 / tokens_per_second));
  std::mt19937_64 jitter_rng(kSeed + 1);
  std::uniform_int_distribution<Instant::duration::rep> jitter(0, slot.count() - 1);
  TokenSource source(kSeed + 2);
  std::string streamed;
  std::uint64_t k = 0;
  Instant next_arrival = stream_start + Instant::duration(jitter(jitter_rng));

  const Instant end = stream_start + kStreamLength;
  for (Instant frame_time = stream_start + kFramePeriod; frame_time <= end; frame_time += kFramePeriod) {
    const bool steady = frame_time - stream_start > kStreamWarmup;
    while (next_arrival <= frame_time) {
      clock.now = next_arrival;
      std::string token = source.next();
      app.apply_token(token);
      streamed += token;
      if (steady) {
        f.tokens += 1;
        f.token_bytes += static_cast<double>(token.size());
      }
      ++k;
      next_arrival = stream_start + slot * k + Instant::duration(jitter(jitter_rng));
    }
    clock.now = frame_time;
    std::size_t bytes = loop.frame();
    if (steady) {
      f.stream_frames += 1;
      f.stream_bytes += static_cast<double>(bytes);
      if (loop.view_moved()) f.scroll_bytes += static_cast<double>(bytes);
    }
  }

  // The run must have been what the figures claim: every token reached the
  // model, the answer outgrew the chat area (so the steady state includes
  // the view following new lines), and the screen shows the answer's end.
  const ChatMessage& last = app.shown().messages.back();
  const std::size_t shown_text = last.content.size();
  if (!last.pending || app.shown().stream_buffer != streamed) {
    f.problem = "the streamed tokens did not all reach the model";
  } else if (shown_text == 0 || streamed.compare(0, shown_text, last.content) != 0) {
    f.problem = "the shown answer is not a prefix of the streamed text";
  } else if (loop.view().total_lines <= loop.view().visible_lines) {
    f.problem = "the transcript never outgrew the chat area";
  } else if (!screen_shows(loop.screen(), last_text_line(loop.view().plain_lines()))) {
    f.problem = "the last answer line is not on the screen";
  } else if (f.tokens == 0 || f.stream_frames == 0) {
    f.problem = "no steady-state tokens or frames";
  } else {
    f.scenario_ok = true;
  }
  return f;
}

void BM_StreamedTokenBytes(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  Figures f;
  for (auto _ : state) {
    f = simulate(rate);
    benchmark::DoNotOptimize(f);
  }
  if (!f.scenario_ok) {
    state.SkipWithError(f.problem.c_str());
    return;
  }
  const double per_token = f.stream_bytes / f.tokens;
  const double per_frame = f.stream_bytes / f.stream_frames;
  state.counters["tok_per_s"] = rate;
  state.counters["term_B_per_token"] = per_token;
  state.counters["text_B_per_token"] = f.token_bytes / f.tokens;
  state.counters["x_text_bytes"] = f.stream_bytes / f.token_bytes;
  state.counters["term_B_per_frame"] = per_frame;
  state.counters["idle_B_per_frame"] = f.idle_bytes_per_frame;
  state.counters["full_frame_B"] = f.full_frame_bytes;
  state.counters["x_full_frame"] = per_frame / f.full_frame_bytes;
  state.counters["scroll_share"] = f.scroll_bytes / f.stream_bytes;
}
BENCHMARK(BM_StreamedTokenBytes)->Arg(20)->Arg(50)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Timestamps are formatted in local time: pin the zone so every run shows
  // the same text.
  setenv("TZ", "UTC", 1);
  tzset();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
