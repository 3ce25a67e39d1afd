/*
 * Converts between scroll offsets and thumb rows in both directions with rounded integer division,
 * both using the same thumb size so that drawing and dragging agree.
 */
#include "tui/view/scrollbar_geometry.hpp"

#include <algorithm>
#include <cstdint>

namespace zarno::tui::view {

namespace {

// The thumb's rows: the whole track when the content fits.
std::uint64_t thumb_size(const ScrollTrack& t) {
  const auto h = static_cast<std::uint64_t>(std::max(0, t.height));
  if (t.content <= t.visible) return h;
  return std::max<std::uint64_t>(1, h * t.visible / t.content);
}

}  // namespace

Thumb thumb_of(const ScrollTrack& track, std::size_t offset) {
  const auto h = static_cast<std::uint64_t>(std::max(0, track.height));
  const std::uint64_t s = std::min(thumb_size(track), h);
  if (track.content <= track.visible) return Thumb{track.top, static_cast<int>(s)};
  const std::uint64_t range = track.largest_offset();
  const std::uint64_t o = std::min<std::uint64_t>(offset, range);
  const std::uint64_t free = h - s;
  // Adding half the divisor rounds to the nearest row. Height 10, visible 20, content 100 give a
  // thumb of 2, free 8 and range 80; offset 40 lands (320 + 40) / 80 = 4 rows down, and row 4 maps
  // back to 40.
  const std::uint64_t down = std::min(free, (free * o + range / 2) / range);
  return Thumb{track.top + static_cast<int>(down), static_cast<int>(s)};
}

std::size_t offset_for_thumb_top(const ScrollTrack& track, int wanted_top) {
  if (track.content <= track.visible) return 0;
  const auto h = static_cast<std::int64_t>(std::max(0, track.height));
  const auto s = static_cast<std::int64_t>(std::min<std::uint64_t>(thumb_size(track), static_cast<std::uint64_t>(h)));
  const std::uint64_t range = track.largest_offset();
  // A thumb as tall as the track has no free rows, and the division below would be by zero.
  if (s >= h) return range;
  const std::int64_t lowest = static_cast<std::int64_t>(track.top) + h - s;
  const std::int64_t at = std::clamp<std::int64_t>(wanted_top, track.top, lowest) - track.top;
  const auto free = static_cast<std::uint64_t>(h - s);
  const std::uint64_t o = (range * static_cast<std::uint64_t>(at) + free / 2) / free;
  return static_cast<std::size_t>(std::min(range, o));
}

}  // namespace zarno::tui::view
