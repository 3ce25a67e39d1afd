#pragma once
// The sidebar's data rows: number formats, the dots cut, and the portfolio
// and market rows as styled lines.
#include <string>
#include <string_view>

#include "tui/app/app.hpp"
#include "widgets/text.hpp"

namespace zarno::tui::view {

// Text longer than `space` columns: below 4 columns that many "."; else its
// first (space - 3) columns and "...".
std::string cut_dots(std::string_view text, int space);

// A watchlist price: no decimals from 10000 up, 1 from 100, 2 from 1, 4 from
// 0.01, 6 below.
std::string format_price(double price);
// "▲" (zero or positive) or "▼", then the absolute change with one decimal
// and "%".
std::string format_change(double change);

// Fixed decimals, right-aligned in `width` columns.
std::string fixed(double value, int decimals, int width = 0);

// One spot or perps row in `width` columns; `selected` marks it in accent.
widgets::Line spot_row(const PortfolioRow& row, int width, bool selected, int theme);
widgets::Line perps_row(const PortfolioRow& row, int width, bool selected, int theme);
// One watchlist row: base asset, price right-aligned, change.
widgets::Line market_row(const TickerRow& row, int width, int theme);

}  // namespace zarno::tui::view
