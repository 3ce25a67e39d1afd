#include "widgets/theme.hpp"

#include <algorithm>

namespace zarno::widgets {

namespace {

constexpr std::array<std::string_view, kThemeCount> kNames = {
    "Monochrome", "Orange", "Strawberry", "Mint", "Matcha", "Marganta"};

// Rows: themes; columns: accent, accent light, accent dim, ok, warn, error.
constexpr Rgb kTable[kThemeCount][6] = {
    {{214, 214, 214}, {238, 238, 238}, {148, 148, 148}, {200, 200, 200}, {176, 176, 176}, {130, 130, 130}},
    {{255, 176, 0}, {255, 200, 50}, {204, 140, 0}, {255, 215, 0}, {255, 140, 0}, {220, 60, 0}},
    {{255, 94, 138}, {255, 149, 182}, {214, 72, 115}, {255, 140, 180}, {255, 180, 100}, {220, 40, 80}},
    {{102, 225, 176}, {166, 248, 214}, {70, 184, 142}, {80, 240, 160}, {255, 220, 100}, {255, 110, 130}},
    {{165, 194, 87}, {207, 227, 136}, {126, 152, 62}, {160, 200, 100}, {220, 180, 80}, {210, 80, 90}},
    {{198, 132, 255}, {223, 184, 255}, {154, 94, 214}, {200, 120, 255}, {255, 180, 120}, {230, 60, 140}},
};

}  // namespace

std::string_view theme_name(int theme) {
  if (theme < 0 || theme >= kThemeCount) theme = kDefaultTheme;
  return kNames[static_cast<std::size_t>(theme)];
}

std::optional<int> theme_index(std::string_view name) {
  for (int i = 0; i < kThemeCount; ++i)
    if (kNames[static_cast<std::size_t>(i)] == name) return i;
  return std::nullopt;
}

Rgb theme_color(Role role, int theme) {
  if (theme < 0 || theme >= kThemeCount) theme = kDefaultTheme;
  return kTable[theme][static_cast<int>(role)];
}

ScreenLayout compute_layout(int width, int height, bool sidebar_visible) {
  ScreenLayout out;
  Rect frame{0, 0, std::max(0, width), std::max(0, height)};
  auto columns = split(frame, Direction::Horizontal, {min(40), length(sidebar_visible ? 42 : 0)});
  out.main = columns[0];
  out.sidebar = sidebar_visible ? columns[1] : Rect{frame.width, 0, 0, 0};
  auto bands = split(out.main, Direction::Vertical, {min(10), length(1), length(1), length(3), length(2)});
  out.chat = bands[0];
  out.spacer = bands[1];
  out.tip = shrink(bands[2], 1, 0, 1, 0);
  out.input = shrink(bands[3], 1, 0, 1, 0);
  out.hints = shrink(bands[4], 1, 0, 1, 0);
  return out;
}

ChatGeometry chat_geometry(const Rect& chat) {
  ChatGeometry g;
  g.inner = shrink(chat, 1, 0, 1, 0);
  g.content_width = g.inner.width < 3 ? 0 : g.inner.width - 3;
  g.text = Rect{g.inner.x, g.inner.y, g.content_width, g.inner.height};
  g.scrollbar = g.inner.width > 0 ? Rect{g.inner.x + g.inner.width - 1, g.inner.y, 1, g.inner.height}
                                  : Rect{g.inner.x, g.inner.y, 0, g.inner.height};
  int w = g.content_width;
  g.user_wrap = std::max(0, w - 4);
  g.markdown_wrap = std::max(20, w - 2);
  g.detail_wrap = std::max(0, w - 8);
  return g;
}

}  // namespace zarno::widgets
