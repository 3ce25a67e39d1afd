// Cost of one technical snapshot of 500 candles: all seventeen indicators with
// the snapshot's periods, the score, the signal and the support and
// resistance levels (goal: 1 ms), and the same with the answer's JSON built.
// Each is reported beside a baseline measured in the same run: one SMA 20 fed
// the same 500 closes. Counters:
//   snapshot_us   mean CPU time of one snapshot
//   baseline_us   mean CPU time of the one SMA
//   x_baseline    snapshot_us / baseline_us
//   goal_us       the snapshot's time goal
//   allocs        heap allocations made by one snapshot
#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>

#include "support/candle_series.hpp"
#include "tools/indicators/analysis.hpp"

namespace {

std::atomic<long> g_allocations{0};

}  // namespace

// Counting replacements of the global allocation functions. GCC sees the
// malloc inside operator new and the free inside operator delete and warns of
// a mismatch that is none: both replacements are these two.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace zarno::tools::indicators;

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

const std::vector<zarno::exchange::Candle>& candles() {
  static const auto series = zarno::testing::reference_candles(500);
  return series;
}

// Mean time of `fn` in microseconds over enough runs to measure it.
template <class Fn>
double mean_us(Fn&& fn) {
  for (int i = 0; i < 5; ++i) fn();
  int runs = 0;
  auto start = Clock::now();
  Clock::duration elapsed{};
  while (runs < 50 || elapsed < std::chrono::milliseconds(200)) {
    fn();
    ++runs;
    elapsed = Clock::now() - start;
  }
  return std::chrono::duration<double, std::micro>(elapsed).count() / runs;
}

void one_sma() {
  Sma sma(20);
  for (const auto& c : candles()) sma.add(c.close);
  benchmark::DoNotOptimize(sma.latest());
}

template <class Fn>
long allocations_of(Fn&& fn) {
  const long before = g_allocations.load();
  fn();
  return g_allocations.load() - before;
}

template <class Fn>
void measure(benchmark::State& state, Fn&& fn) {
  std::size_t runs = 0;
  auto start = Clock::now();
  for (auto _ : state) {
    fn();
    ++runs;
  }
  const double snapshot_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / runs;
  const double baseline = mean_us(one_sma);
  state.counters["snapshot_us"] = snapshot_us;
  state.counters["baseline_us"] = baseline;
  state.counters["x_baseline"] = snapshot_us / baseline;
  state.counters["goal_us"] = 1000;
  state.counters["allocs"] = static_cast<double>(allocations_of(fn));
}

void BM_Snapshot500(benchmark::State& state) {
  measure(state, [] {
    Snapshot s = compute_snapshot(candles());
    benchmark::DoNotOptimize(s.score);
  });
}
BENCHMARK(BM_Snapshot500)->Unit(benchmark::kMicrosecond);

// What the tool does with the candles: the snapshot and its JSON.
void BM_SnapshotWithJson500(benchmark::State& state) {
  measure(state, [] {
    zarno::Json j = snapshot_json(compute_snapshot(candles()), {});
    benchmark::DoNotOptimize(j.size());
  });
}
BENCHMARK(BM_SnapshotWithJson500)->Unit(benchmark::kMicrosecond);

void BM_OneSmaBaseline(benchmark::State& state) {
  for (auto _ : state) one_sma();
  state.counters["allocs"] = static_cast<double>(allocations_of(one_sma));
}
BENCHMARK(BM_OneSmaBaseline)->Unit(benchmark::kMicrosecond);

}  // namespace
