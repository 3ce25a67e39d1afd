/*
 * Cuts the terminal into nested rectangles, each step splitting or insetting the one before, so
 * that drawing code can share one set of numbers.
 */
#include "tui/view/screen_layout.hpp"

#include <algorithm>

namespace zarno::tui::view {

using widgets::Direction;
using widgets::length;
using widgets::min;
using widgets::shrink;
using widgets::split;

ScreenLayout compute_layout(int width, int height, bool sidebar_visible) {
  ScreenLayout out;
  // Negative sizes become 0 here, so the splits start from a valid frame.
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
  // The 3 columns are two blank ones and the scrollbar: a chat 80 wide gives inner 78, content 75,
  // and wraps of 71, 73 and 67.
  g.content_width = g.inner.width < 3 ? 0 : g.inner.width - 3;
  g.text = Rect{g.inner.x, g.inner.y, g.content_width, g.inner.height};
  g.scrollbar = g.inner.width > 0 ? Rect{g.inner.x + g.inner.width - 1, g.inner.y, 1, g.inner.height}
                                  : Rect{g.inner.x, g.inner.y, 0, g.inner.height};
  int w = g.content_width;
  g.user_wrap = std::max(0, w - 4);
  // This wrap has a floor of 20, unlike the other two, which can reach 0.
  g.markdown_wrap = std::max(20, w - 2);
  g.detail_wrap = std::max(0, w - 8);
  return g;
}

}  // namespace zarno::tui::view
