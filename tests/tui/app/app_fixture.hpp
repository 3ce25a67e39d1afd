#pragma once
// An App on a stepped clock: monotonic time starts at an arbitrary instant and
// moves only when a test advances it; the wall clock reads a fixed time in UTC.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "tui/app/app.hpp"

namespace zarno::tui::testing {

// 1970-01-01 12:34:56 UTC
inline constexpr std::int64_t kWallMs = (12 * 3600 + 34 * 60 + 56) * 1000LL;

struct SteppedClock {
  Instant now = Instant(std::chrono::hours(1));
  std::int64_t wall_ms = kWallMs;
  void advance_ms(std::int64_t ms) {
    now += std::chrono::milliseconds(ms);
    wall_ms += ms;
  }
};

class AppTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "UTC", 1);
    tzset();
  }

  AppClock seam() {
    SteppedClock* c = clock_.get();
    return AppClock{[c] { return c->now; }, [c] { return c->wall_ms; }};
  }
  App make_app(AppPreferences prefs = {}, std::uint64_t seed = 7) { return App(std::move(prefs), seam(), seed); }
  void advance_ms(std::int64_t ms) { clock_->advance_ms(ms); }

  std::unique_ptr<SteppedClock> clock_ = std::make_unique<SteppedClock>();
};

}  // namespace zarno::tui::testing
