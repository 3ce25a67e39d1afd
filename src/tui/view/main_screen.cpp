/*
 * Paints one frame from the application model and notes where its parts landed. A layout is
 * computed from the frame's size and the sidebar flag, the panels are painted into its rectangles,
 * and those rectangles are then stored in the view state. The overlay step comes last because it
 * paints over the rest. The cursor lookup reads that stored state, so it must follow the draw of
 * the same frame.
 */
#include "tui/view/main_screen.hpp"

#include "tui/view/chat_view.hpp"
#include "tui/view/overlays/overlays.hpp"
#include "tui/view/slash_popup.hpp"
#include "tui/view/screen_layout.hpp"
#include "tui/view/sidebar.hpp"
#include "tui/view/watchlist_overlays.hpp"
#include "widgets/render.hpp"
#include "widgets/theme.hpp"

namespace zarno::tui::view {

using term::Rect;
using widgets::Role;
using widgets::Style;
namespace colors = widgets::colors;

void draw_main_screen(term::Buffer& frame, const App& app, ViewState& view) {
  frame.fill(frame.area(), Style{std::nullopt, colors::kBackground, 0});
  auto layout = compute_layout(frame.width(), frame.height(), app.sidebar_visible);

  if (!app.shown().messages.empty()) {
    draw_chat(frame, layout.chat, app, view);
  } else {
    draw_start_screen(frame, layout.chat, app);
    // Confirmations given on the empty screen must be seen too.
    draw_app_toast(frame, layout.chat, app);
  }

  // The flag alone is not enough: if the layout gives the sidebar an empty rectangle, the panel is
  // skipped.
  if (app.sidebar_visible && !widgets::is_empty(layout.sidebar)) draw_sidebar(frame, app, layout.sidebar, view);

  draw_tip_line(frame, app, layout.tip);
  draw_input_box(frame, app, layout.input);
  draw_slash_popup(frame, app, layout.input);
  draw_key_band(frame, app, layout.hints);

  view.main_rect = layout.main;
  view.chat_rect = layout.chat;
  view.scrollbar_rect = chat_geometry(layout.chat).scrollbar;
  view.input_rect = layout.input;
  view.sidebar_rect = app.sidebar_visible ? layout.sidebar : Rect{};
  // Facts of an earlier frame would otherwise outlive the panel and leave targets where no sidebar
  // is drawn.
  if (!app.sidebar_visible) {
    view.sidebar_sections.clear();
    view.sidebar_tabs = view.sidebar_portfolio_rows = view.sidebar_market_rows = view.sidebar_scrollbar = Rect{};
    view.sidebar_max_scroll = 0;
  }
  if (app.overlay == Overlay::WatchlistPicker || app.overlay == Overlay::WatchlistInput) {
    // The watchlist's two dialogs draw their own box.
    view.overlay_rect = Rect{};
    // Cleared before the call below, so that anything it records survives.
    view.overlay_cursor.reset();
    view.palette_targets.clear();
    view.overlay_buttons.clear();
    draw_watchlist_overlay(frame, app, view);
  } else {
    draw_overlay(frame, app, frame.area(), view);
  }
}

std::optional<CursorCell> main_screen_cursor(const App& app, const ViewState& view) {
  // An overlay covers the input box: the cursor shows only on its own input line.
  if (app.overlay != Overlay::None) return view.overlay_cursor;
  return input_cursor_cell(app, view.input_rect);
}

}  // namespace zarno::tui::view
