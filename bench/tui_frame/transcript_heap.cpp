// Heap the interface holds for a 2,000-message transcript (the long-session
// memory benchmark's messages), part by part, beside the heap of the
// messages alone: what the transcript costs once it is laid out and drawn.
// Prints bytes in use from the allocator after each step.
#include <malloc.h>

#include <cstdio>
#include <string>

#include "term/buffer.hpp"
#include "tui/app/app.hpp"
#include "tui/view/main_screen.hpp"

namespace {

using namespace zarno::tui;

std::size_t heap_in_use() {
  malloc_trim(0);
  return mallinfo2().uordblks;
}

const char* kWords =
    "BTC pulled back to the 20-day average while funding stayed flat; the order book shows bids "
    "stacked below, so a retest is likely before any breakout. ";

void fill(App& app, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    ChatMessage m;
    m.timestamp = "10:00:00";
    if (i % 2 == 0) {
      m.role = ChatRole::user;
      m.content = "What is the outlook for BTC/USDT today? (" + std::to_string(i) + ")";
    } else {
      m.role = ChatRole::assistant;
      m.content = std::string(kWords) + kWords + "(answer " + std::to_string(i) + ")";
      m.meta = "gpt-test - 4s";
      m.usage = TokenUsage{900, 120, 1020};
    }
    app.shown().messages.push_back(std::move(m));
  }
  ++app.shown().revision;
}

}  // namespace

int main() {
  AppClock clock{[] { return Instant(std::chrono::hours(1)); }, [] { return std::int64_t{0}; }};
  const std::size_t start = heap_in_use();
  App app(AppPreferences{}, clock, 7);
  app.particles.clear();
  const std::size_t with_app = heap_in_use();
  fill(app, 2000);
  const std::size_t with_messages = heap_in_use();
  view::ViewState view_state;
  zarno::term::Buffer frame(120, 40);
  view::draw_main_screen(frame, app, view_state);
  const std::size_t drawn = heap_in_use();
  const auto& r = view_state.layout_cache.rendered();
  std::printf("interface heap for a 2,000-message transcript (KiB)\n");
  std::printf("  baseline: empty app            %8.1f\n", (with_app - start) / 1024.0);
  std::printf("  the messages                   %8.1f\n", (with_messages - with_app) / 1024.0);
  std::printf("  laid out and drawn (on top)    %8.1f  (%zu lines)\n", (drawn - with_messages) / 1024.0,
              r.lines.size());
  std::printf("  drawn vs messages              %8.2fx\n",
              static_cast<double>(drawn - with_messages) / static_cast<double>(with_messages - with_app));
}
