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

struct SplitCase {
  const char* name;
  Direction direction;
  int size;
  std::vector<Constraint> constraints;
  std::vector<int> sizes;
};

TEST(Split, ResolvesConstraintsInPriorityOrder) {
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
    Rect area = c.direction == Direction::Horizontal ? Rect{5, 2, c.size, 3} : Rect{5, 2, 4, c.size};
    auto parts = split(area, c.direction, c.constraints);
    ASSERT_EQ(parts.size(), c.sizes.size()) << c.name;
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
  Rect i = intersect(r, Rect{10, 0, 10, 5});
  EXPECT_EQ((std::array{i.x, i.y, i.width, i.height}), (std::array{10, 3, 2, 2}));
  EXPECT_TRUE(is_empty(intersect(r, Rect{12, 3, 5, 5})));
  EXPECT_TRUE(contains(r, 11, 6));
  EXPECT_FALSE(contains(r, 12, 6));
  EXPECT_FALSE(contains(r, 11, 7));
}

// Paints each area of the layout with its own letter, so a frame shows the
// whole division of the screen.
Lines paint(int width, int height, bool sidebar) {
  ScreenLayout l = compute_layout(width, height, sidebar);
  Buffer buf(width, height);
  buf.fill(buf.area(), Style{});
  auto put = [&](const Rect& r, const char* letter) {
    for (int y = r.y; y < r.y + r.height; ++y)
      for (int x = r.x; x < r.x + r.width; ++x) buf.set_string(x, y, letter, Style{});
  };
  put(l.chat, "c");
  put(l.tip, "t");
  put(l.input, "i");
  put(l.hints, "k");
  put(l.sidebar, "S");
  auto lines = buf.lines();
  for (auto& line : lines)
    for (auto& ch : line)
      if (ch == ' ') ch = '_';
  return lines;
}

TEST(ScreenLayout, SidebarOnTheRightAndBandsTopToBottom) {
  // 86 columns: the sidebar takes its 42, the main column the other 44.
  auto frame = paint(86, 17, true);
  const std::string main_chat(44, 'c'), side(42, 'S');
  const std::string inset_t = "_" + std::string(42, 't') + "_";
  const std::string inset_i = "_" + std::string(42, 'i') + "_";
  const std::string inset_k = "_" + std::string(42, 'k') + "_";
  Lines expected;
  for (int i = 0; i < 10; ++i) expected.push_back(main_chat + side);
  expected.push_back(std::string(44, '_') + side);  // spacer
  expected.push_back(inset_t + side);
  for (int i = 0; i < 3; ++i) expected.push_back(inset_i + side);
  for (int i = 0; i < 2; ++i) expected.push_back(inset_k + side);
  EXPECT_EQ(frame, expected);
}

TEST(ScreenLayout, HiddenSidebarGivesTheMainColumnTheFullWidth) {
  auto frame = paint(50, 20, false);
  Lines expected;
  for (int i = 0; i < 13; ++i) expected.push_back(std::string(50, 'c'));
  expected.push_back(std::string(50, '_'));
  expected.push_back("_" + std::string(48, 't') + "_");
  for (int i = 0; i < 3; ++i) expected.push_back("_" + std::string(48, 'i') + "_");
  for (int i = 0; i < 2; ++i) expected.push_back("_" + std::string(48, 'k') + "_");
  EXPECT_EQ(frame, expected);
  ScreenLayout l = compute_layout(50, 20, false);
  EXPECT_TRUE(is_empty(l.sidebar));
}

TEST(ScreenLayout, NarrowTerminalKeepsTheMainColumnMinimum) {
  ScreenLayout l = compute_layout(70, 30, true);
  EXPECT_EQ(l.main.width, 40);
  EXPECT_EQ(l.sidebar.x, 40);
  EXPECT_EQ(l.sidebar.width, 30);
  ScreenLayout tiny = compute_layout(30, 12, true);
  EXPECT_EQ(tiny.main.width, 30);
  EXPECT_TRUE(is_empty(tiny.sidebar));
  EXPECT_EQ(tiny.chat.height, 10);
  EXPECT_EQ(tiny.input.height, 0);
}

struct GeometryCase {
  int chat_width;
  int content, user, markdown, detail;
  int scrollbar_x;  // relative to the chat area; -1: no scrollbar column
};

TEST(ChatGeometry, InnerAreaContentWidthAndWrapWidths) {
  const std::vector<GeometryCase> cases = {
      {80, 75, 71, 73, 67, 78},
      {30, 25, 21, 23, 17, 28},
      {12, 7, 3, 20, 0, 10},
      {4, 0, 0, 20, 0, 2},
      {2, 0, 0, 20, 0, -1},
  };
  for (const auto& c : cases) {
    ChatGeometry g = chat_geometry(Rect{1, 2, c.chat_width, 9});
    EXPECT_EQ(g.content_width, c.content) << c.chat_width;
    EXPECT_EQ(g.user_wrap, c.user) << c.chat_width;
    EXPECT_EQ(g.markdown_wrap, c.markdown) << c.chat_width;
    EXPECT_EQ(g.detail_wrap, c.detail) << c.chat_width;
    EXPECT_EQ(g.inner.x, 2) << c.chat_width;
    EXPECT_EQ(g.text.x, 2) << c.chat_width;
    EXPECT_EQ(g.text.width, c.content) << c.chat_width;
    if (c.scrollbar_x < 0) {
      EXPECT_TRUE(is_empty(g.scrollbar)) << c.chat_width;
    } else {
      EXPECT_EQ(g.scrollbar.x, 1 + c.scrollbar_x) << c.chat_width;
      EXPECT_EQ(g.scrollbar.width, 1) << c.chat_width;
      EXPECT_EQ(g.scrollbar.height, 9) << c.chat_width;
    }
  }
}

TEST(Themes, NamesRoundTripAndUnknownsAreRejected) {
  for (int i = 0; i < kThemeCount; ++i) EXPECT_EQ(theme_index(theme_name(i)), i);
  EXPECT_EQ(theme_index("Magenta"), std::nullopt);   // the stored name is "Marganta"
  EXPECT_EQ(theme_index("monochrome"), std::nullopt);
  EXPECT_EQ(theme_name(17), theme_name(kDefaultTheme));
  EXPECT_EQ(theme_color(Role::Accent, -1), theme_color(Role::Accent, kDefaultTheme));
}

TEST(Themes, EveryThemeTellsItsRolesApart) {
  // Renderers rely on the roles being distinguishable within a theme.
  for (int t = 0; t < kThemeCount; ++t)
    for (int a = 0; a < 6; ++a)
      for (int b = a + 1; b < 6; ++b)
        EXPECT_NE(theme_color(static_cast<Role>(a), t), theme_color(static_cast<Role>(b), t)) << t << a << b;
}

}  // namespace
}  // namespace zarno::widgets
