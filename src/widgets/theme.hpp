#pragma once
// Colour themes, the fixed colours every view shares, and the division of
// the screen into areas.
#include <array>
#include <optional>
#include <string_view>

#include "term/buffer.hpp"
#include "widgets/layout.hpp"

namespace zarno::widgets {

using term::Rgb;

// The six colour roles of a theme.
enum class Role { Accent, AccentLight, AccentDim, Ok, Warn, Error };

inline constexpr int kThemeCount = 6;
inline constexpr int kDefaultTheme = 0;

// Names in picker order; they are also the values stored in the settings.
std::string_view theme_name(int theme);
// The index of a theme by its exact name.
std::optional<int> theme_index(std::string_view name);
// A role's colour in a theme; an index outside 0..5 uses the default theme.
Rgb theme_color(Role role, int theme);

// Colours that do not depend on the theme.
namespace colors {
inline constexpr Rgb kBackground{30, 30, 35};     // frame, panels, toasts; text on selections
inline constexpr Rgb kRaised{40, 40, 48};         // overlays, completion list, highlighted chat blocks
inline constexpr Rgb kRowHighlight{50, 50, 60};   // highlighted row in lists
inline constexpr Rgb kBorder{80, 80, 90};         // unfocused panel borders
inline constexpr Rgb kDimmed{100, 100, 100};      // dimmed text
inline constexpr Rgb kMuted{140, 140, 140};       // timestamps, labels, hints
inline constexpr Rgb kText{220, 220, 220};        // normal text
inline constexpr Rgb kBright{230, 230, 230};      // toast text, emphasised chat text
inline constexpr Rgb kKey{100, 149, 237};         // key and command names, providers, trade action
inline constexpr Rgb kPositive{0, 255, 127};      // connected, present, buy, Execute
inline constexpr Rgb kNegative{255, 85, 85};      // disconnected, missing, sell, Cancel
inline constexpr Rgb kProgress{255, 200, 0};      // stop hint, queued count, running sessions
inline constexpr Rgb kBlack{0, 0, 0};             // text on coloured badges
}  // namespace colors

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

}  // namespace zarno::widgets
