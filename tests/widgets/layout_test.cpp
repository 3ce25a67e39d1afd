/*
 * Checks the geometry and the theme lookups that drawing code builds on. A table of constraints
 * goes through split, and the resulting rectangles are compared with the expected sizes and walked
 * along the split axis to show that they touch. The rectangle helpers are probed at their edges,
 * where right and bottom are exclusive. Theme names, indices and role colours are checked against
 * each other, including the fallback for an index out of range.
 */
#include "widgets/layout.hpp"

#include <gtest/gtest.h>

#include "frame.hpp"
#include "widgets/markdown.hpp"
#include "widgets/render.hpp"
#include "widgets/theme.hpp"

namespace zarno::widgets {
namespace {

using testing::frame_text;
using Lines = std::vector<std::string>;

// `size` is the extent along the split axis; `sizes` holds what each constraint should get of it,
// in order, and adds up to `size` in every case below.
struct SplitCase {
  const char* name;
  Direction direction;
  int size;
  std::vector<Constraint> constraints;
  std::vector<int> sizes;
};

TEST(Split, ResolvesConstraintsInPriorityOrder) {
  // Minimums are served first, then exact sizes from first to last. With 14 rows, min(10) leaves
  // 4, the two length(1) take 2, length(3) gets the last 2 and length(2) nothing. Fills divide
  // what remains by weight: 10 less 2 is 8, a third rounds down to 2 and the last fill takes 6.
  const std::vector<SplitCase> cases = {
      {"spare width goes to the minimum", Direction::Horizontal, 120, {min(40), length(42)}, {78, 42}},
      {"exactly enough", Direction::Horizontal, 82, {min(40), length(42)}, {40, 42}},
      {"too narrow: the exact size gives way first", Direction::Horizontal, 60, {min(40), length(42)}, {40, 20}},
      {"narrower than the minimum", Direction::Horizontal, 30, {min(40), length(42)}, {30, 0}},
      {"tall screen", Direction::Vertical, 40, {min(10), length(1), length(1), length(3), length(2)}, {33, 1, 1, 3, 2}},
      {"just tall enough", Direction::Vertical, 17, {min(10), length(1), length(1), length(3), length(2)}, {10, 1, 1, 3, 2}},
      {"short: the last exact sizes go first", Direction::Vertical, 14, {min(10), length(1), length(1), length(3), length(2)}, {10, 1, 1, 2, 0}},
      {"fill weights", Direction::Horizontal, 8, {fill(1), fill(3)}, {2, 6}},
      {"fill remainder to the last fill", Direction::Horizontal, 10, {fill(1), length(2), fill(2)}, {2, 2, 6}},
      {"percentage of the whole", Direction::Horizontal, 9, {percentage(50), fill()}, {4, 5}},
      {"two minimums share the rest", Direction::Vertical, 11, {min(2), min(2)}, {6, 5}},
      {"only exact sizes: the last takes the rest", Direction::Vertical, 7, {length(2), length(2)}, {2, 5}},
      {"nothing to split", Direction::Vertical, 0, {min(3), length(2)}, {0, 0}},
  };
  for (const auto& c : cases) {
    // The area starts away from the origin, so a split that forgets to add the area's own x or y
    // fails.
    Rect area = c.direction == Direction::Horizontal ? Rect{5, 2, c.size, 3} : Rect{5, 2, 4, c.size};
    auto parts = split(area, c.direction, c.constraints);
    ASSERT_EQ(parts.size(), c.sizes.size()) << c.name;
    // Running start of the next part; comparing it with each rectangle rules out gaps and
    // overlaps.
    int pos = c.direction == Direction::Horizontal ? area.x : area.y;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const Rect& r = parts[i];
      if (c.direction == Direction::Horizontal) {
        EXPECT_EQ(r.width, c.sizes[i]) << c.name << " part " << i;
        EXPECT_EQ(r.x, pos) << c.name << " part " << i;
        EXPECT_EQ(r.height, area.height) << c.name;
        pos += r.width;
      } else {
        EXPECT_EQ(r.height, c.sizes[i]) << c.name << " part " << i;
        EXPECT_EQ(r.y, pos) << c.name << " part " << i;
        EXPECT_EQ(r.width, area.width) << c.name;
        pos += r.height;
      }
    }
  }
}

TEST(Rects, ShrinkIntersectContain) {
  Rect r{2, 3, 10, 4};
  Rect s = shrink(r, 1, 0, 1, 0);
  EXPECT_EQ((std::array{s.x, s.y, s.width, s.height}), (std::array{3, 3, 8, 4}));
  Rect gone = shrink(Rect{0, 0, 1, 1}, 1);
  EXPECT_TRUE(is_empty(gone));
  // r covers columns 2 to 11 and rows 3 to 6, so the overlap is columns 10 and 11, rows 3 and 4.
  Rect i = intersect(r, Rect{10, 0, 10, 5});
  EXPECT_EQ((std::array{i.x, i.y, i.width, i.height}), (std::array{10, 3, 2, 2}));
  EXPECT_TRUE(is_empty(intersect(r, Rect{12, 3, 5, 5})));
  EXPECT_TRUE(contains(r, 11, 6));
  EXPECT_FALSE(contains(r, 12, 6));
  EXPECT_FALSE(contains(r, 11, 7));
}

TEST(Themes, NamesRoundTripAndUnknownsAreRejected) {
  for (int i = 0; i < kThemeCount; ++i) EXPECT_EQ(theme_index(theme_name(i)), i);
  EXPECT_EQ(theme_index("Magenta"), std::nullopt);   // the stored name is "Marganta"
  EXPECT_EQ(theme_index("monochrome"), std::nullopt);
  EXPECT_EQ(theme_name(17), theme_name(kDefaultTheme));
  EXPECT_EQ(theme_color(Role::Accent, -1), theme_color(Role::Accent, kDefaultTheme));
}

// Compares each pair once. The roles are reached by casting 0 to 5, so a role added after those
// needs a higher bound here.
TEST(Themes, EveryThemeTellsItsRolesApart) {
  // Renderers rely on the roles being distinguishable within a theme.
  for (int t = 0; t < kThemeCount; ++t)
    for (int a = 0; a < 6; ++a)
      for (int b = a + 1; b < 6; ++b)
        EXPECT_NE(theme_color(static_cast<Role>(a), t), theme_color(static_cast<Role>(b), t)) << t << a << b;
}

}  // namespace
}  // namespace zarno::widgets
