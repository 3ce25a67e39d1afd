#pragma once
// Colour themes and the fixed colours every view shares.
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

}  // namespace zarno::widgets
