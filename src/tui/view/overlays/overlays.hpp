#pragma once
// The modal overlays: what each one shows, drawn last over the whole frame.
#include <string>

#include "term/buffer.hpp"
#include "tui/app/app.hpp"
#include "tui/view/overlays/overlay_frame.hpp"
#include "tui/view/view_state.hpp"

namespace zarno::tui::view {

// Draws the overlay of `app.overlay` over `area`; with none it only resets
// the overlay facts of `view`.
void draw_overlay(term::Buffer& frame, const App& app, const term::Rect& area, ViewState& view);

// The content of each overlay for a frame `area_width` columns wide.
OverlayContent overlay_content(const App& app, int area_width);

// The trade approval dialog's content (`trade_approval.cpp`).
OverlayContent trade_approval_content(const App& app, int area_width);
// A request's exchange names a simulated account ("binance-paper",
// "binance-futures-paper"): the dialog says PAPER.
bool is_paper_exchange(std::string_view exchange);
// The approval dialog's one-line summary of a request: "BUY 0.01 BTC/USDT ·
// $600.00"; the order type stands for a missing side ("cancel BTC/USDT").
std::string approval_summary(const wire::TradeApprovalRequest& request);

// "$" and the value with thousands separators and two decimals
// ("$1,234,567.89", "-$12.50").
std::string format_usd(double value);
// The shortest decimal form that reads back as the same number.
std::string format_number(double value);

}  // namespace zarno::tui::view
