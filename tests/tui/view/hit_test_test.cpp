// Where a pointer falls in the last frame, and the integer scrollbar geometry
// the mouse shares between the chat and the sidebar. Expected values are
// worked out by hand from the rules in the headers.
#include <gtest/gtest.h>

#include "tui/view/hit_test.hpp"
#include "tui/view/scrollbar_geometry.hpp"

namespace zarno::tui::view {
namespace {

// The right and bottom ends are exclusive: x 2 with width 4 holds columns 2 to 5. A rectangle with
// a zero side therefore holds nothing, not even its own corner.
TEST(HitTest, RectanglesHoldTheirCellsAndSaturateAtTheLastCell) {
  struct Case {
    term::Rect rect;
    int column, row;
    bool inside;
  };
  const Case cases[] = {
      {{2, 3, 4, 2}, 2, 3, true},           // top left corner
      {{2, 3, 4, 2}, 5, 4, true},           // bottom right corner
      {{2, 3, 4, 2}, 6, 4, false},          // one right of it
      {{2, 3, 4, 2}, 5, 5, false},          // one below it
      {{2, 3, 4, 2}, 1, 3, false},          // one left of it
      {{0, 0, 0, 5}, 0, 0, false},          // empty: no cell
      {{0, 0, 5, 0}, 0, 0, false},
      {{65530, 0, 100, 1}, 65534, 0, true},  // the end saturates at 65535
      {{65530, 0, 100, 1}, 65535, 0, false},
      {{65530, 0, 100, 1}, 65600, 0, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(contains(c.rect, c.column, c.row), c.inside)
        << "rect " << c.rect.x << "," << c.rect.y << " " << c.rect.width << "x" << c.rect.height << " at "
        << c.column << "," << c.row;
}

// The third is the column within the band times 3, divided by the width and rounded down: column
// 29 gives 19 * 3 / 30 = 1, column 30 gives 2. A band two columns wide thus never reaches the last
// tab, and an empty one has no tab instead of a division by zero.
TEST(HitTest, TabBandSplitsInThirds) {
  const term::Rect band{10, 0, 30, 1};
  const std::pair<int, SidebarTab> cases[] = {
      {10, SidebarTab::Spot},    {19, SidebarTab::Spot},    {20, SidebarTab::Perps},
      {29, SidebarTab::Perps},   {30, SidebarTab::Predict}, {39, SidebarTab::Predict},
  };
  for (const auto& [column, tab] : cases) EXPECT_EQ(tab_at(band, column), tab) << "column " << column;
  EXPECT_EQ(tab_at(term::Rect{0, 0, 2, 1}, 1), SidebarTab::Perps);  // floor(3 / 2) is 1
  EXPECT_EQ(tab_at(term::Rect{0, 0, 0, 1}, 0), std::nullopt);
}

// The line is the scroll offset plus the rows below the area's top, so row 5 at offset 5 gives 5 +
// (5 - 2) = 8. The column drops the one-cell margin and stops at 0.
TEST(HitTest, ChatPositionsCountFromTheTextsFirstColumn) {
  ViewState view;
  view.chat_rect = term::Rect{0, 2, 40, 10};  // the text starts at column 1
  EXPECT_EQ(chat_text_position(view, 5, 0, 2), (TextPosition{5, 0}));  // the area's edge is column 0 too
  EXPECT_EQ(chat_text_position(view, 5, 1, 2), (TextPosition{5, 0}));
  EXPECT_EQ(chat_text_position(view, 5, 11, 5), (TextPosition{8, 10}));

  // The largest offset is 30 - 10 = 20; a stored scroll beyond it is limited when read.
  view.total_lines = 30;
  view.visible_lines = 10;
  EXPECT_EQ(chat_offset(kScrollFollow, view), 20u);  // follow is the largest offset
  EXPECT_EQ(chat_offset(25, view), 20u);
  EXPECT_EQ(chat_offset(7, view), 7u);
}

struct ThumbCase {
  const char* what;
  std::size_t content, visible, offset;
  Thumb thumb;
};

// The thumb takes height * visible / content rows, rounded down but at least one: 10 * 10 / 30
// gives 3. Its top moves through the rows left over, in proportion to the offset, with halves
// rounded up: offset 45 of 90 over 9 free rows is 4.5, so 5 rows below row 2.
TEST(ScrollbarGeometry, ThumbAtTheEndsAndTheMiddle) {
  // A track of 10 rows from row 2.
  const ThumbCase cases[] = {
      {"content shorter than the track", 5, 10, 0, {2, 10}},
      {"content exactly fits", 10, 10, 0, {2, 10}},
      {"one line past: top", 11, 10, 0, {2, 9}},
      {"one line past: bottom", 11, 10, 1, {3, 9}},
      {"long: top", 100, 10, 0, {2, 1}},
      {"long: middle", 100, 10, 45, {7, 1}},
      {"long: just before the middle rounds down", 100, 10, 44, {6, 1}},
      {"long: bottom", 100, 10, 90, {11, 1}},
      {"long: offset past the end is the end", 100, 10, 500, {11, 1}},
      {"thumb never below one row", 1000, 10, 495, {7, 1}},
      {"three-row thumb: middle", 30, 10, 10, {6, 3}},
      {"three-row thumb: bottom", 30, 10, 20, {9, 3}},
  };
  for (const auto& c : cases) {
    const Thumb t = thumb_of(ScrollTrack{2, 10, c.content, c.visible}, c.offset);
    EXPECT_EQ(t.top, c.thumb.top) << c.what;
    EXPECT_EQ(t.size, c.thumb.size) << c.what;
  }
}

// The inverse mapping: the wanted top is first limited to the places the thumb can take, then
// scaled to the largest offset. For the three-row thumb, row 6 is 4 of 7 free rows, and 4 * 20 / 7
// = 11.4 gives 11. With no free rows there is nothing to scale by, so overflowing content gets its
// largest offset.
TEST(ScrollbarGeometry, OffsetFromAWantedThumbTop) {
  struct Case {
    const char* what;
    int height;
    std::size_t content, visible;
    int wanted;
    std::size_t offset;
  };
  const Case cases[] = {
      {"content fits: always 0", 10, 5, 10, 7, 0},
      {"one line past: top", 10, 11, 10, 2, 0},
      {"one line past: one row down", 10, 11, 10, 3, 1},
      {"above the track is its top", 10, 100, 10, -5, 0},
      {"below the track is its lowest place", 10, 100, 10, 100, 90},
      {"middle rounds to nearest", 10, 100, 10, 7, 50},
      {"row 6", 10, 100, 10, 6, 40},
      {"three-row thumb", 10, 30, 10, 6, 11},
      {"thumb as tall as the track: the largest offset", 1, 5, 1, 2, 4},
  };
  for (const auto& c : cases)
    EXPECT_EQ(offset_for_thumb_top(ScrollTrack{2, c.height, c.content, c.visible}, c.wanted), c.offset) << c.what;
}

// Dragging relies on this round trip, or the thumb would jump away from the row it was put on.
// Only this direction holds: offset 44 of 100 lines draws at row 6, and row 6 gives back 40.
TEST(ScrollbarGeometry, EveryThumbPlaceGivesBackAnOffsetThatDrawsItThere) {
  for (std::size_t content : {11u, 17u, 30u, 100u, 1000u}) {
    const ScrollTrack track{2, 10, content, 10};
    const Thumb first = thumb_of(track, 0);
    // The track ends before row 12, so the last top tried puts the thumb's final row on row 11.
    for (int top = 2; top + first.size <= 12; ++top)
      EXPECT_EQ(thumb_of(track, offset_for_thumb_top(track, top)).top, top) << "content " << content << " top " << top;
  }
}

}  // namespace
}  // namespace zarno::tui::view
