#pragma once
// What the view keeps between frames, beside the application model rather
// than inside it: the rectangles of the last frame, the transcript as last
// laid out (its plain lines and click targets) with the cache it came from,
// and the chat view's line counts. The interface loop owns one and passes it
// to the draw and to the key and mouse handlers that need it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "term/buffer.hpp"
#include "term/writer.hpp"
#include "tui/app/click_target.hpp"
#include "tui/view/layout_cache.hpp"
#include "widgets/text.hpp"

namespace zarno::tui::view {

using term::Rect;

// A clickable row of the command palette in the last frame.
struct PaletteTarget {
  Rect rect;
  std::size_t action = 0;  // index into the palette's action table
};

// A button of an overlay as drawn: its cells and which button it is.
struct OverlayButton {
  Rect rect;
  std::size_t id = 0;
};

struct ViewState {
  // --- Rectangles of the last frame ---
  Rect main_rect{};
  Rect chat_rect{};
  Rect scrollbar_rect{};
  Rect input_rect{};
  Rect sidebar_rect{};  // empty when hidden
  std::vector<Rect> sidebar_sections;  // the sidebar's eight sections as drawn (empty: not visible)
  Rect sidebar_tabs{};                 // the Spot / Perps / Predict band
  Rect sidebar_portfolio_rows{};       // the portfolio rows (inside the table's border)
  Rect sidebar_market_rows{};          // the watchlist rows
  Rect sidebar_scrollbar{};            // empty when the column does not scroll
  std::uint16_t sidebar_max_scroll = 0;
  Rect overlay_rect{};  // empty when no overlay was drawn
  std::vector<PaletteTarget> palette_targets;
  std::vector<OverlayButton> overlay_buttons;  // as drawn: only a press on one chooses it
  // The overlay's scrolling part: its visible rows (at least 1) and the
  // largest scroll offset; the key handlers keep selections visible with them.
  std::size_t overlay_rows = 1;
  std::size_t overlay_max_scroll = 0;
  // Where a text-entry overlay put the terminal cursor.
  std::optional<term::CursorCell> overlay_cursor;

  // --- The shown transcript as last drawn ---
  LayoutCache layout_cache;  // its last layout is what the chat shows
  std::size_t total_lines = 0;    // rendered lines
  std::size_t visible_lines = 0;  // rows of the chat area (at least 1)
  std::size_t scroll_offset = 0;  // first line drawn

  const std::vector<ClickTarget>& click_targets() const { return layout_cache.rendered().click_targets; }
  // The plain text of the drawn lines [first, end).
  std::vector<std::string> plain_lines(std::size_t first = 0, std::size_t end = static_cast<std::size_t>(-1)) const {
    return layout_cache.rendered().plain_lines(first, end);
  }

  // The largest first line: the one that shows the last line at the bottom.
  std::size_t bottom_offset() const { return total_lines > visible_lines ? total_lines - visible_lines : 0; }
};

}  // namespace zarno::tui::view
