#pragma once
// The sidebar: the bordered panel with the product title and its activity
// dots, and a column of sections: portfolio title and tabs, the portfolio
// table (Spot, Perps, Predict), the market watchlist, the connections, the
// activity log and the debug metrics. When the sections do not fit, the
// column scrolls by `sidebar_scroll` with a scrollbar at its right edge;
// sections without a border are drawn only when wholly visible, the bordered
// table and market show what is visible of them.
//
// The drawn rectangles (sections, tab band, row areas, scrollbar) and the
// largest scroll are kept in the view state for the keys and the mouse.
#include "term/buffer.hpp"
#include "tui/app/app.hpp"
#include "tui/view/view_state.hpp"

namespace zarno::tui::view {

inline constexpr int kPortfolioMinRows = 4;
inline constexpr int kMarketMinRows = 3;

// Rows of the sections, top to bottom (R = portfolio rows of the selected
// tab, at least 4; T = tickers, at least 3).
std::vector<int> sidebar_section_heights(const App& app);

void draw_sidebar(term::Buffer& frame, const App& app, const term::Rect& area, ViewState& view);

}  // namespace zarno::tui::view
