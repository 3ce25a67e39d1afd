#pragma once
// An App drawn into a buffer of a fixed size, and the transcript entries the
// view tests are made of.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tui/app/app.hpp"
#include "tui/view/main_screen.hpp"
#include "widgets/frame.hpp"

namespace zarno::tui::view::testing {

using widgets::testing::frame_colours;
using widgets::testing::frame_text;
using widgets::testing::Layer;
using widgets::testing::Legend;

// An App on a clock that never moves, with the sidebar hidden, no particles
// and fixed texts in the footer.
inline App make_app() {
  AppClock clock{[] { return Instant(std::chrono::hours(1)); }, [] { return std::int64_t{0}; }};
  App app(AppPreferences{}, clock, 7);
  app.particles.clear();
  app.sidebar_visible = false;
  app.tip = "show my balances";
  app.current_model = "test-model";
  app.input.clear();
  app.input_cursor = 0;
  app.input_focused = true;
  app.theme = 0;
  app.toast.reset();
  return app;
}

inline term::Buffer draw(App& app, ViewState& view, int width, int height) {
  term::Buffer frame(width, height);
  draw_main_screen(frame, app, view);
  return frame;
}

// The rows of an expected frame written as one raw string: the first line
// feed is dropped, each row ends at a line feed.
inline std::vector<std::string> rows(std::string_view text) {
  std::vector<std::string> out;
  if (!text.empty() && text.front() == '\n') text.remove_prefix(1);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string row(text.substr(pos, nl - pos));
    row.erase(row.find_last_not_of(' ') + 1);
    out.push_back(std::move(row));
    pos = nl + 1;
  }
  return out;
}

// The characters of the cells of `area`, row by row, trailing spaces removed.
inline std::vector<std::string> area_text(const term::Buffer& frame, const term::Rect& area) {
  std::vector<std::string> out;
  for (int y = area.y; y < area.y + area.height; ++y) {
    std::string row;
    for (int x = area.x; x < area.x + area.width; ++x) row += frame.at(x, y).symbol;
    row.erase(row.find_last_not_of(' ') + 1);
    out.push_back(std::move(row));
  }
  return out;
}

inline std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "|\n";
  return out;
}

// Compares whole frames row by row and shows both when they differ.
#define EXPECT_FRAME(actual_rows, expected_text)                                         \
  EXPECT_EQ(::zarno::tui::view::testing::joined(actual_rows),                            \
            ::zarno::tui::view::testing::joined(::zarno::tui::view::testing::rows(expected_text)))

inline ChatMessage user(std::string text, std::string time = "10:00:00") {
  ChatMessage m;
  m.role = ChatRole::user;
  m.content = std::move(text);
  m.timestamp = std::move(time);
  return m;
}

inline ChatMessage answer(std::string text, std::optional<std::string> meta = std::nullopt,
                          std::optional<TokenUsage> usage = std::nullopt) {
  ChatMessage m;
  m.role = ChatRole::assistant;
  m.content = std::move(text);
  m.timestamp = "10:00:01";
  m.meta = std::move(meta);
  m.usage = usage;
  return m;
}

inline ChatMessage streaming(std::string text) {
  ChatMessage m = answer(std::move(text));
  m.pending = true;
  return m;
}

inline ChatMessage tool(std::string name, bool call, std::string content) {
  ChatMessage m;
  m.role = ChatRole::tool;
  m.content = std::move(content);
  m.timestamp = "10:00:02";
  m.tool_label = name + (call ? " call" : " result");
  m.is_tool_call = call;
  return m;
}

inline TokenUsage usage(std::optional<std::uint32_t> in, std::optional<std::uint32_t> out,
                        std::optional<std::uint32_t> total = std::nullopt) {
  TokenUsage u;
  u.input_tokens = in;
  u.output_tokens = out;
  u.total_tokens = total;
  return u;
}

}  // namespace zarno::tui::view::testing
