// The main screen's areas and the chat area's inner geometry.
#include "tui/view/screen_layout.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "widgets/text.hpp"

namespace zarno::tui::view {
namespace {

using term::Buffer;
using widgets::is_empty;
using widgets::Style;
using Lines = std::vector<std::string>;

// Paints each area of the layout with its own letter, so a frame shows the
// whole division of the screen.
Lines paint(int width, int height, bool sidebar) {
  ScreenLayout l = compute_layout(width, height, sidebar);
  Buffer buf(width, height);
  // Cells that no area covers stay blank here and become '_' below, so the spacer row and the side
  // insets are compared as well.
  buf.fill(buf.area(), Style{});
  auto put = [&](const Rect& r, const char* letter) {
    for (int y = r.y; y < r.y + r.height; ++y)
      for (int x = r.x; x < r.x + r.width; ++x) buf.set_string(x, y, letter, Style{});
  };
  // Where two areas overlapped, the later letter would cover the earlier one, so an overlap shows
  // as a wrong letter in the frame.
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
  // The parts under the chat take 1 + 1 + 3 + 2 = 7 rows, which leaves the chat 17 - 7 = 10. The
  // bands are inset by one column on each side, 44 - 2 = 42.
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
  // A full sidebar would leave the main column 70 - 42 = 28, below its minimum of 40, so the
  // sidebar shrinks to the 30 columns that remain.
  ScreenLayout l = compute_layout(70, 30, true);
  EXPECT_EQ(l.main.width, 40);
  EXPECT_EQ(l.sidebar.x, 40);
  EXPECT_EQ(l.sidebar.width, 30);
  // At 30 columns the main column takes the whole width. In 12 rows the chat keeps 10 rather than
  // 12 - 7 = 5, and the two rows left do not reach the input.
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
  // Content is the width less 5, user text is content less 4 and details content less 8, none
  // going below 0; markdown is content less 2 but at least 20. Width 12 gives 7, 3, 20 and 0.
  const std::vector<GeometryCase> cases = {
      {80, 75, 71, 73, 67, 78},
      {30, 25, 21, 23, 17, 28},
      {12, 7, 3, 20, 0, 10},
      {4, 0, 0, 20, 0, 2},
      {2, 0, 0, 20, 0, -1},
  };
  for (const auto& c : cases) {
    // The area starts at x 1, not 0, so a geometry that forgot the offset would fail. The inner
    // area and the text begin one column further in, at 2.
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

}  // namespace
}  // namespace zarno::tui::view
