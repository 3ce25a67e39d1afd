/*
 * Does integer rectangle geometry on a grid where a rectangle's right and bottom edges lie just
 * outside it. The splitting function works in phases over one list of sizes: it collects what was
 * asked, takes back any excess or hands out any spare space, then lays the parts end to end.
 */
#include "widgets/layout.hpp"

#include <algorithm>

namespace zarno::widgets {

bool is_empty(const Rect& r) { return r.width <= 0 || r.height <= 0; }

bool contains(const Rect& r, int x, int y) {
  // Half-open ranges: x = 2 with width 3 covers 2, 3 and 4, so adjacent rectangles never both
  // claim a cell.
  return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
}

Rect intersect(const Rect& a, const Rect& b) {
  int x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  int x1 = std::min(a.x + a.width, b.x + b.width), y1 = std::min(a.y + a.height, b.y + b.height);
  // Rectangles that merely touch also end here, with zero size instead of a negative one.
  if (x1 <= x0 || y1 <= y0) return Rect{x0, y0, 0, 0};
  return Rect{x0, y0, x1 - x0, y1 - y0};
}

Rect shrink(const Rect& r, int left, int top, int right, int bottom) {
  Rect out{r.x + left, r.y + top, r.width - left - right, r.height - top - bottom};
  out.width = std::max(0, out.width);
  out.height = std::max(0, out.height);
  return out;
}

std::vector<Rect> split(const Rect& area, Direction direction, std::span<const Constraint> constraints) {
  using Kind = Constraint::Kind;
  const int total = std::max(0, direction == Direction::Horizontal ? area.width : area.height);
  const std::size_t n = constraints.size();
  std::vector<int> size(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& c = constraints[i];
    int v = std::max(0, c.value);
    switch (c.kind) {
      case Kind::Min:
      case Kind::Length: size[i] = v; break;
      // The product is formed in 64 bits and the percentage capped at 100, so one part never asks
      // for more than the whole.
      case Kind::Percentage: size[i] = static_cast<int>(static_cast<long long>(total) * std::min(v, 100) / 100); break;
      case Kind::Fill: size[i] = 0; break;
    }
  }
  long long asked = 0;
  for (int s : size) asked += s;
  long long excess = asked - total;
  // Too little space: exact sizes give way before minimums, the last first.
  for (bool minimums : {false, true}) {
    // With 10 cells, a length of 6 and a minimum of 6, the excess of 2 comes off the length,
    // giving 4 and 6.
    for (std::size_t k = n; k-- > 0 && excess > 0;) {
      bool is_min = constraints[k].kind == Kind::Min;
      if (is_min != minimums) continue;
      int take = static_cast<int>(std::min<long long>(excess, size[k]));
      size[k] -= take;
      excess -= take;
    }
  }
  int spare = static_cast<int>(std::max<long long>(0, -excess));
  if (spare > 0 && n > 0) {
    long long weights = 0;
    for (const auto& c : constraints)
      if (c.kind == Kind::Fill) weights += std::max(1, c.value);
    if (weights > 0) {
      int given = 0;
      std::size_t last_fill = 0;
      for (std::size_t i = 0; i < n; ++i)
        if (constraints[i].kind == Kind::Fill) {
          int share = static_cast<int>(spare * std::max(1, constraints[i].value) / weights);
          size[i] += share;
          given += share;
          last_fill = i;
        }
      // Rounding leftovers go to the last fill, so no gap remains: 10 cells at weights 1 and 2
      // give 3 and 6, then 3 and 7.
      size[last_fill] += spare - given;
    } else {
      std::vector<std::size_t> mins;
      for (std::size_t i = 0; i < n; ++i)
        if (constraints[i].kind == Kind::Min) mins.push_back(i);
      if (mins.empty()) {
        size[n - 1] += spare;
      } else {
        int each = spare / static_cast<int>(mins.size());
        int rest = spare - each * static_cast<int>(mins.size());
        for (auto i : mins) size[i] += each;
        // For example, 7 spare cells over three minimums add 3, 2 and 2.
        size[mins.front()] += rest;
      }
    }
  }
  std::vector<Rect> out;
  out.reserve(n);
  int pos = direction == Direction::Horizontal ? area.x : area.y;
  for (std::size_t i = 0; i < n; ++i) {
    if (direction == Direction::Horizontal)
      out.push_back(Rect{pos, area.y, size[i], std::max(0, area.height)});
    else
      out.push_back(Rect{area.x, pos, std::max(0, area.width), size[i]});
    pos += size[i];
  }
  return out;
}

}  // namespace zarno::widgets
