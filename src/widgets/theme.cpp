/*
 * Looks up theme names and role colours in two constant tables that share the theme index. Lookups
 * by index fall back to the default theme when it is out of range, while the lookup by name
 * reports failure and leaves the choice to the caller.
 */
#include "widgets/theme.hpp"

#include <algorithm>

namespace zarno::widgets {

namespace {

// The order must match the rows of kTable. After a rename, theme_index no longer finds the old
// name.
constexpr std::array<std::string_view, kThemeCount> kNames = {
    "Monochrome", "Orange", "Strawberry", "Mint", "Matcha", "Marganta"};

// Rows: themes; columns: accent, accent light, accent dim, ok, warn, error.
constexpr Rgb kTable[kThemeCount][6] = {
    {{214, 214, 214}, {238, 238, 238}, {148, 148, 148}, {200, 200, 200}, {176, 176, 176}, {130, 130, 130}},
    {{255, 176, 0}, {255, 200, 50}, {204, 140, 0}, {255, 215, 0}, {255, 140, 0}, {220, 60, 0}},
    {{255, 94, 138}, {255, 149, 182}, {214, 72, 115}, {255, 140, 180}, {255, 180, 100}, {220, 40, 80}},
    {{102, 225, 176}, {166, 248, 214}, {70, 184, 142}, {80, 240, 160}, {255, 220, 100}, {255, 110, 130}},
    {{165, 194, 87}, {207, 227, 136}, {126, 152, 62}, {160, 200, 100}, {220, 180, 80}, {210, 80, 90}},
    {{198, 132, 255}, {223, 184, 255}, {154, 94, 214}, {200, 120, 255}, {255, 180, 120}, {230, 60, 140}},
};

}  // namespace

std::string_view theme_name(int theme) {
  if (theme < 0 || theme >= kThemeCount) theme = kDefaultTheme;
  return kNames[static_cast<std::size_t>(theme)];
}

std::optional<int> theme_index(std::string_view name) {
  for (int i = 0; i < kThemeCount; ++i)
    if (kNames[static_cast<std::size_t>(i)] == name) return i;
  return std::nullopt;
}

Rgb theme_color(Role role, int theme) {
  if (theme < 0 || theme >= kThemeCount) theme = kDefaultTheme;
  // The role's enum value is the column, unchecked, so Role and the table's columns must keep the
  // same order.
  return kTable[theme][static_cast<int>(role)];
}

}  // namespace zarno::widgets
