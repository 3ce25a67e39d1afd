/*
 * Builds the sidebar's table rows as styled lines of fixed-width columns. Numbers are turned into
 * text first, then cut or padded by display width, so that the columns line up whatever the labels
 * contain. The callers pass the width and draw the result.
 */
#include "tui/view/sidebar_rows.hpp"

#include <cmath>
#include <cstdio>

#include "widgets/theme.hpp"

namespace zarno::tui::view {

using widgets::Role;
using widgets::Style;
using widgets::theme_color;
namespace colors = widgets::colors;

namespace {

constexpr int kMarketChangeWidth = 7;  // "▲ 12.3%"

std::string pad_left(std::string text, int width) {
  // Measured in display columns, not bytes: an arrow takes several bytes but one column, and a
  // byte count would pad too little.
  const int w = widgets::display_width(text);
  return w >= width ? text : std::string(static_cast<std::size_t>(width - w), ' ') + text;
}

std::string pad_right(std::string text, int width) {
  const int w = widgets::display_width(text);
  return w >= width ? text : text + std::string(static_cast<std::size_t>(width - w), ' ');
}

Style fg(term::Rgb c, std::uint16_t flags = 0) { return Style{c, std::nullopt, flags}; }

widgets::Line marker(bool selected, int theme) {
  return widgets::Line("● ", fg(selected ? theme_color(Role::Accent, theme) : colors::kDimmed));
}

}  // namespace

std::string cut_dots(std::string_view text, int space) {
  // The dots count towards the space: 10 columns keep 7 of text. Below 4 there is no room for text
  // and dots, so only dots remain.
  if (space <= 0) return {};
  if (widgets::display_width(text) <= space) return std::string(text);
  if (space < 4) return std::string(static_cast<std::size_t>(space), '.');
  return widgets::cut_to_width(text, space - 3) + "...";
}

std::string fixed(double value, int decimals, int width) {
  char text[64];
  std::snprintf(text, sizeof text, "%*.*f", width, decimals, value);
  return text;
}

std::string format_price(double price) {
  const double a = std::fabs(price);
  // Smaller prices get more decimals, so cheap coins still show digits: 12345.6 gives "12346", 0.5
  // gives "0.5000" and 0.005 gives "0.005000".
  const int decimals = a >= 10000 ? 0 : a >= 100 ? 1 : a >= 1 ? 2 : a >= 0.01 ? 4 : 6;
  return fixed(price, decimals);
}

std::string format_change(double change) {
  // The arrow carries the sign, hence the absolute value. Zero counts as up, matching the colour
  // test in market_row.
  return std::string(change >= 0 ? "▲ " : "▼ ") + fixed(std::fabs(change), 1) + "%";
}

widgets::Line spot_row(const PortfolioRow& row, int width, bool selected, int theme) {
  widgets::Line line = marker(selected, theme);
  const Style value = fg(colors::kText);
  line.push(pad_right(cut_dots(row.label, 6), 6), selected ? fg(theme_color(Role::Accent, theme), term::kBold) : value);
  line.push(fixed(row.first, 4, 8), value);
  line.push(" $", value);
  line.push(fixed(row.second, 2, 8), value);
  // Label and numbers normally fill 26 columns, so width 40 leaves 13 for the detail after its
  // space. Longer numbers widen their columns and shrink this room.
  const int room = width - line.width() - 1;
  if (room > 0 && !row.detail.empty()) line.push(" " + cut_dots(row.detail, room), fg(colors::kMuted));
  return line;
}

widgets::Line perps_row(const PortfolioRow& row, int width, bool selected, int theme) {
  widgets::Line line = marker(selected, theme);
  line.push(pad_right(cut_dots(row.label, 16), 16),
            selected ? fg(theme_color(Role::Accent, theme), term::kBold) : fg(colors::kText));
  line.push(fixed(row.first, 3, 9) + " ", fg(colors::kText));
  line.push(fixed(row.second, 2, 8) + "%", fg(theme_color(row.second >= 0 ? Role::Ok : Role::Error, theme)));
  return widgets::cut_line(line, width);
}

widgets::Line market_row(const TickerRow& row, int width, int theme) {
  const auto slash = row.symbol.find('/');
  const std::string base = cut_dots(row.symbol.substr(0, slash), 7);
  const std::string change = pad_left(format_change(row.change_24h), kMarketChangeWidth);
  // The price takes what remains between symbol and change, so the change ends at the right edge:
  // width 39 with a change of 7 leaves 23.
  const int price_width = std::max(0, width - 8 - 1 - widgets::display_width(change));
  widgets::Line line;
  line.push(pad_right(base, 8), fg(colors::kText, term::kBold));
  line.push(pad_left(cut_dots(format_price(row.last), price_width), price_width), fg(colors::kMuted));
  line.push(" ");
  line.push(change, fg(theme_color(row.change_24h >= 0 ? Role::Ok : Role::Error, theme), term::kBold));
  return line;
}

}  // namespace zarno::tui::view
