#pragma once
// Rectangles and constraint-based splitting.
#include <span>
#include <vector>

#include "term/buffer.hpp"

namespace zarno::widgets {

using term::Rect;

bool is_empty(const Rect& r);
bool contains(const Rect& r, int x, int y);
Rect intersect(const Rect& a, const Rect& b);
// The rectangle without the given margins (never negative in size).
Rect shrink(const Rect& r, int left, int top, int right, int bottom);
inline Rect shrink(const Rect& r, int margin) { return shrink(r, margin, margin, margin, margin); }

struct Constraint {
  enum class Kind { Min, Length, Percentage, Fill };
  Kind kind = Kind::Length;
  int value = 0;
};
inline Constraint min(int n) { return {Constraint::Kind::Min, n}; }
inline Constraint length(int n) { return {Constraint::Kind::Length, n}; }
inline Constraint percentage(int p) { return {Constraint::Kind::Percentage, p}; }
inline Constraint fill(int weight = 1) { return {Constraint::Kind::Fill, weight}; }

enum class Direction { Horizontal, Vertical };

// Splits `area` into consecutive parts, one per constraint.
//
// Each part first gets its asked size (a percentage of the whole, rounded
// down; 0 for fill). When the asked sizes exceed the space, exact and
// percentage sizes give way first, the last part first, then minimums, again
// from the last. Space left over goes to the fill parts by weight; without
// fill parts it goes to the minimum parts (evenly, the remainder to the
// first), and without those to the last part.
std::vector<Rect> split(const Rect& area, Direction direction, std::span<const Constraint> constraints);
inline std::vector<Rect> split(const Rect& area, Direction direction,
                               std::initializer_list<Constraint> constraints) {
  return split(area, direction, std::span<const Constraint>(constraints.begin(), constraints.size()));
}

}  // namespace zarno::widgets
