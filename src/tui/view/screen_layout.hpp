#pragma once
// The division of the main screen into its areas, and the geometry inside
// the chat area. Built on the generic rectangle splitting of `widgets`.
#include "term/buffer.hpp"
#include "widgets/layout.hpp"

namespace zarno::tui::view {

using term::Rect;

// The rectangles of one frame.
struct ScreenLayout {
  Rect main;     // the column left of the sidebar
  Rect sidebar;  // empty when hidden
  Rect chat;
  Rect spacer;
  Rect tip;      // inset one column left and right
  Rect input;    // inset one column left and right
  Rect hints;    // inset one column left and right
};

// Divides a width x height terminal. The main column takes at least 40
// columns and the sidebar exactly 42 when visible; top to bottom the main
// column holds the chat area (at least 10 rows), a spacer row, the tip line
// (1), the input box (3) and the key hints (2). When the terminal is too
// small the exact sizes give way before the minimums (see `split`).
ScreenLayout compute_layout(int width, int height, bool sidebar_visible);

// Geometry inside the chat area: the inner area (one column off each side),
// the text region of the content width (inner width - 3), the scrollbar
// column (rightmost of the inner area) and the wrap widths derived from the
// content width.
struct ChatGeometry {
  Rect inner;
  Rect text;
  Rect scrollbar;
  int content_width = 0;
  int user_wrap = 0;      // user messages and streaming answers
  int markdown_wrap = 0;  // completed answers
  int detail_wrap = 0;    // tool details
};
ChatGeometry chat_geometry(const Rect& chat);

}  // namespace zarno::tui::view
