#pragma once
// The integer geometry the mouse uses for both scrollbars: where the thumb
// of a track is for a scroll offset, and which offset puts the thumb's top at
// a wanted row. Pure arithmetic on the last frame's numbers, no drawing.
//
// For a track of `height` rows from row `top`, a content of `content` rows of
// which `visible` show at a time, and an offset o (0 <= o <= content -
// visible):
// - content <= visible: the thumb fills the track;
// - else the thumb is S = max(1, floor(height * visible / content)) rows and
//   its top is top + min(height - S, floor(((height - S) * o + (content -
//   visible) / 2) / (content - visible))), the nearest row.
#include <cstddef>

namespace zarno::tui::view {

struct ScrollTrack {
  int top = 0;     // first row of the track
  int height = 0;  // rows of the track
  std::size_t content = 0;
  std::size_t visible = 0;
  // The largest offset: the one that shows the content's last row.
  std::size_t largest_offset() const { return content > visible ? content - visible : 0; }
};

struct Thumb {
  int top = 0;
  int size = 0;
  bool contains(int row) const { return row >= top && row < top + size; }
};

// The thumb for `offset` (limited to the largest offset).
Thumb thumb_of(const ScrollTrack& track, std::size_t offset);

// The offset that brings the thumb's top nearest to row `wanted_top` (rows
// outside the track are taken as its ends); 0 when the content fits.
std::size_t offset_for_thumb_top(const ScrollTrack& track, int wanted_top);

}  // namespace zarno::tui::view
