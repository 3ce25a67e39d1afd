/*
 * Turns mouse events into changes of `App` and, for a click on a theme or a palette entry,
 * possibly into a command. A left press is tested against the rectangles of the last drawn frame
 * and can start one of three drags: the sidebar's scrollbar, the chat's scrollbar or a text
 * selection. The drag's state lives in `App`, where left_drag continues it and left_release ends
 * it, copying the text if it was a selection. Scroll offsets are worked out from the same
 * ViewState, so a press means what the user saw at that spot. Copying goes through the callbacks
 * of `Clipboard`, of which either may be unset.
 */
#include "tui/loop/mouse_dispatch.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>

#include "common/text.hpp"
#include "platform/clipboard.hpp"
#include "platform/terminal.hpp"
#include "term/osc52.hpp"
#include "tui/app/commands.hpp"
#include "tui/app/line_editor.hpp"
#include "tui/app/selection.hpp"
#include "tui/loop/app_actions.hpp"
#include "tui/view/hit_test.hpp"
#include "tui/view/scrollbar_geometry.hpp"
#include "tui/view/sidebar.hpp"
#include "widgets/theme.hpp"

namespace zarno::tui::loop {

namespace {

using term::MouseButton;
using term::MouseEvent;
using term::MouseKind;
using view::contains;

constexpr std::size_t kWheelLines = 2;
constexpr std::uint16_t kWheelSidebarRows = 2;
constexpr std::uint64_t kToggleToastMs = 1200;
constexpr std::uint64_t kCopyToastMs = 2200;

// Limits instead of cutting off high bits: -3 becomes 0 and 70000 becomes 65535, where a bare cast
// would wrap around.
std::uint16_t to_u16(std::int64_t v) { return static_cast<std::uint16_t>(std::clamp<std::int64_t>(v, 0, 0xFFFF)); }

// The cursor goes after the last character; it is counted in characters, so the byte length of the
// text would be wrong here.
void focus_input(App& app) {
  app.input_focused = true;
  app.input_cursor = char_count(app.input);
}

// Writes a chat offset back: reaching the end follows it again.
void set_chat_offset(App& app, const view::ViewState& view, std::size_t offset) {
  // A transcript that fits the view has a largest offset of 0, so for it even offset 0 is stored
  // as following the end.
  const std::size_t largest = view.bottom_offset();
  app.shown().scroll = offset >= largest ? kScrollFollow : offset;
}

// The stored scroll may be the follow marker instead of a line number. Arithmetic on the scroll
// has to start from this resolved offset.
std::size_t current_chat_offset(const App& app, const view::ViewState& view) {
  return view::chat_offset(app.shown().scroll, view);
}

view::ScrollTrack chat_track(const view::ViewState& view) {
  return {view.scrollbar_rect.y, view.scrollbar_rect.height, view.total_lines, view.visible_lines};
}

view::ScrollTrack sidebar_track(const App& app, const view::ViewState& view) {
  std::size_t content = 0;
  // The content height is summed from the sections as they are now, with a negative height counted
  // as none.
  for (int h : view::sidebar_section_heights(app)) content += static_cast<std::size_t>(std::max(0, h));
  const auto rows = static_cast<std::size_t>(std::max(0, view.sidebar_scrollbar.height));
  return {view.sidebar_scrollbar.y, view.sidebar_scrollbar.height, content, rows};
}

// A press on a scrollbar: on the thumb the pointer keeps its distance to the
// thumb's top; elsewhere the thumb is centred on the pointer. Returns the
// drag offset and the new scroll offset, if it moves.
struct ScrollbarPress {
  // Rows from the thumb's top down to the pointer; left_drag subtracts it from the pointer's row
  // for as long as the button is held.
  std::uint16_t drag_offset = 0;
  std::optional<std::size_t> offset;
};
ScrollbarPress press_scrollbar(const view::ScrollTrack& track, std::size_t offset, int row) {
  const view::Thumb thumb = view::thumb_of(track, offset);
  if (thumb.contains(row)) return {to_u16(row - thumb.top), std::nullopt};
  // With a thumb of 5 rows pressed for at row 20, half is 2: the thumb's top is asked to go to row
  // 18 and the drag offset is 2. A one-row thumb gives 0.
  const int half = thumb.size / 2;
  return {to_u16(half), view::offset_for_thumb_top(track, row - half)};
}

std::size_t portfolio_count(const App& app) {
  return app.sidebar_tab == SidebarTab::Perps ? app.perps_rows.size() : app.spot_rows.size();
}

// Keeps the portfolio selection within `height` rows from the scroll.
void keep_portfolio_visible(App& app, std::size_t height) {
  const std::size_t n = portfolio_count(app);
  // One row at least, for the same arithmetic as in keep_visible: a height of 0 would scroll past
  // the selected row.
  const std::size_t h = std::max<std::size_t>(1, height);
  // With 4 rows, scroll 0 and selection 6, the scroll becomes 3 and rows 3 to 6 show.
  if (app.portfolio_selection < app.portfolio_scroll) app.portfolio_scroll = app.portfolio_selection;
  else if (app.portfolio_selection >= app.portfolio_scroll + h) app.portfolio_scroll = app.portfolio_selection + 1 - h;
  app.portfolio_scroll = std::min(app.portfolio_scroll, n > h ? n - h : 0);
}

// Closes the overlay as a press outside it does: the palette's query and
// choice start afresh; the input line is left alone.
void close_overlay_by_press(App& app) {
  app.close_overlay();
  app.palette_query.clear();
  app.palette_cursor = 0;
  app.palette_selection = 0;
}

// The entry of a scrolled overlay list under row `r` of the inner area: the
// list starts `head` rows down and shows `view.overlay_rows` rows from the
// overlay's scroll offset (as the draw clamped it).
std::optional<std::size_t> list_entry(const App& app, const view::ViewState& view, std::size_t r, std::size_t head,
                                      std::size_t count) {
  // `r < head` must be tested first, since `r - head` is unsigned and would wrap for a press on
  // the head.
  if (r < head || r - head >= std::max<std::size_t>(1, view.overlay_rows)) return std::nullopt;
  // For a head of 2 and a scroll of 10, a press on row 5 means entry 5 - 2 + 10 = 13.
  const std::size_t index = r - head + std::min(app.overlay_scroll, view.overlay_max_scroll);
  if (index >= count) return std::nullopt;
  return index;
}

KeyOutcome click_palette(App& app, const view::ViewState& view, int column, int row) {
  auto target = std::find_if(view.palette_targets.begin(), view.palette_targets.end(),
                             [&](const view::PaletteTarget& t) { return contains(t.rect, column, row); });
  // No target lies under the pointer for a press on a gap or a heading without one; such a press
  // leaves the palette open.
  if (target == view.palette_targets.end() || target->action >= kPaletteActions.size()) return {};
  const PaletteAction action = kPaletteActions[target->action].code;
  // The targets come from the last frame, but the query may have changed since. An action that no
  // longer matches is not run.
  const auto matches = palette_matches(app.palette_query);
  auto at = std::find(matches.begin(), matches.end(), action);
  if (at == matches.end()) return {};
  // The position within the matches, not within `kPaletteActions`, because that is what the key
  // handler and the query work with.
  app.palette_selection = static_cast<std::size_t>(at - matches.begin());
  KeyOutcome outcome = run_palette_action(app, action);
  if (app.quit_requested) {
    app.quit_requested = false;
    app.running = false;
    return command::Quit{};
  }
  return outcome;
}

void press_chat(App& app, const view::ViewState& view, int column, int row) {
  focus_input(app);
  const std::size_t offset = current_chat_offset(app, view);
  const TextPosition at = view::chat_text_position(view, offset, column, row);
  if (app.shown().toggle_tool_details(at.line, view.click_targets())) {
    // Folding can change how many lines the transcript has, so a selection kept by line number
    // could end up on other text.
    app.selection = Selection{};
    app.set_status("Toggled tool details", ToastLevel::Info, kToggleToastMs);
    return;
  }
  // Both ends start at the pressed position; left_drag then moves the cursor end and leaves the
  // anchor.
  app.selection = Selection{at, at, true};
}

void press_sidebar(App& app, const view::ViewState& view, int column, int row) {
  app.input_focused = false;
  if (contains(view.sidebar_tabs, column, row)) {
    if (auto tab = view::tab_at(view.sidebar_tabs, column)) app.sidebar_tab = *tab;
    // The tabs list different rows, so a position from one has no meaning in the other. A press
    // between the tabs comes here too and resets both values.
    app.portfolio_scroll = 0;
    app.portfolio_selection = 0;
  } else if (contains(view.sidebar_portfolio_rows, column, row)) {
    select_portfolio_row(app, view, row);
  } else if (contains(view.sidebar_market_rows, column, row)) {
    // The hit test above guarantees that `row` is not above the area, so the difference is not
    // negative. Rows below the last ticker are ignored by the next test.
    const auto i = static_cast<std::size_t>(row - view.sidebar_market_rows.y);
    if (i < app.watchlist_tickers.size()) app.watchlist_selection = i;
  }
}

KeyOutcome left_press(App& app, const view::ViewState& view, int column, int row) {
  // An overlay that has been drawn takes every press. One that is open but has no rectangle yet
  // lets the press through to the screen.
  if (app.overlay != Overlay::None && !widgets::is_empty(view.overlay_rect)) {
    if (contains(view.overlay_rect, column, row)) return click_overlay(app, view, column, row);
    if (!app.overlay_held()) close_overlay_by_press(app);
    return {};
  }
  // The tests run from here in order of precedence: where the scrollbar and the sidebar both
  // match, the bar wins, and the whole main area comes last as the fallback.
  if (contains(view.sidebar_scrollbar, column, row)) {
    app.input_focused = false;
    app.selection = Selection{};
    app.sidebar_scrollbar_drag = true;
    const auto press = press_scrollbar(sidebar_track(app, view), app.sidebar_scroll, row);
    app.sidebar_drag_offset = press.drag_offset;
    if (press.offset) app.sidebar_scroll = to_u16(static_cast<std::int64_t>(*press.offset));
    return {};
  }
  // The start screen keeps the line counts and text of the last transcript
  // drawn: neither its scrollbar nor its text is there to be pressed.
  const bool transcript_shown = !app.shown().messages.empty();
  // When all lines fit there is nothing to drag, and a press on the bar's strip goes on to the
  // tests below.
  if (transcript_shown && contains(view.scrollbar_rect, column, row) && view.visible_lines < view.total_lines) {
    focus_input(app);
    app.selection = Selection{};
    app.chat_scrollbar_drag = true;
    const auto press = press_scrollbar(chat_track(view), current_chat_offset(app, view), row);
    app.chat_drag_offset = press.drag_offset;
    // A press on the thumb itself brings no offset, so a chat that follows its end keeps following
    // until the pointer moves.
    if (press.offset) set_chat_offset(app, view, *press.offset);
    return {};
  }
  if (contains(view.chat_rect, column, row)) {
    if (transcript_shown) press_chat(app, view, column, row);
    else focus_input(app);
    return {};
  }
  if (contains(view.input_rect, column, row)) {
    focus_input(app);
    return {};
  }
  if (contains(view.sidebar_rect, column, row)) {
    press_sidebar(app, view, column, row);
    return {};
  }
  if (contains(view.main_rect, column, row)) focus_input(app);
  return {};
}

void left_drag(App& app, const view::ViewState& view, int column, int row) {
  if (app.sidebar_scrollbar_drag) {
    // The column plays no part, so the pointer may leave the bar sideways. With a drag offset of
    // 2, row 20 puts the thumb's top at 18.
    const auto offset = view::offset_for_thumb_top(sidebar_track(app, view), row - app.sidebar_drag_offset);
    app.sidebar_scroll = to_u16(static_cast<std::int64_t>(offset));
    return;
  }
  if (app.chat_scrollbar_drag) {
    set_chat_offset(app, view, view::offset_for_thumb_top(chat_track(view), row - app.chat_drag_offset));
    return;
  }
  const term::Rect& chat = view.chat_rect;
  // The size test protects the clamps below: std::clamp is undefined when its upper bound lies
  // under the lower one, as for an empty area.
  if (!app.selection.dragging || chat.width < 1 || chat.height < 1) return;
  const int clamped_column = std::clamp(column, chat.x, chat.x + chat.width - 1);
  const int clamped_row = std::clamp(row, chat.y, chat.y + chat.height - 1);
  std::size_t offset = current_chat_offset(app, view);
  // Dragging past an edge scrolls one line per event.
  if (row >= chat.y + chat.height) {
    // Reaching the bottom offset here makes set_chat_offset follow the end again.
    offset = std::min(offset + 1, view.bottom_offset());
    set_chat_offset(app, view, offset);
  } else if (row < chat.y && offset > 0) {
    offset -= 1;
    set_chat_offset(app, view, offset);
  }
  // Uses the offset just scrolled to together with the row held at the edge, so the selection
  // grows by the line that came into view.
  app.selection.cursor = view::chat_text_position(view, offset, clamped_column, clamped_row);
}

void left_release(App& app, const view::ViewState& view, const Clipboard& clipboard) {
  if (app.sidebar_scrollbar_drag) {
    app.sidebar_scrollbar_drag = false;
    app.sidebar_drag_offset = 0;
  } else if (app.chat_scrollbar_drag) {
    app.chat_scrollbar_drag = false;
    app.chat_drag_offset = 0;
  } else if (app.selection.dragging) {
    // The selection's ends are kept after the copy; only the dragging flag is cleared.
    copy_selection(app, view, clipboard);
    app.selection.dragging = false;
  }
}

void wheel(App& app, const view::ViewState& view, int column, int row, bool down) {
  if (contains(view.sidebar_rect, column, row)) {
    // Added up in a signed type and then limited: from scroll 1, a step up gives 1 - 2 = -1, which
    // to_u16 turns into 0.
    app.sidebar_scroll = to_u16(static_cast<std::int64_t>(app.sidebar_scroll) + (down ? kWheelSidebarRows : -kWheelSidebarRows));
    return;
  }
  if (!app.shown().messages.empty()) {
    const std::size_t at = current_chat_offset(app, view);
    // Compared before subtracting because the offset is unsigned: from 5 a step up gives 3, from 1
    // or 2 it gives 0.
    set_chat_offset(app, view, down ? std::min(at + kWheelLines, view.bottom_offset()) : (at > kWheelLines ? at - kWheelLines : 0));
    return;
  }
  // With an empty transcript there is nothing to scroll, so the wheel moves the portfolio
  // selection instead, one row per event.
  const std::size_t n = portfolio_count(app);
  if (n == 0) return;
  // The list may have become shorter than the selection; without this, a step up could still point
  // past the end.
  app.portfolio_selection = std::min(app.portfolio_selection, n - 1);
  if (down) app.portfolio_selection = std::min(app.portfolio_selection + 1, n - 1);
  else if (app.portfolio_selection > 0) --app.portfolio_selection;
  keep_portfolio_visible(app, static_cast<std::size_t>(std::max(0, view.sidebar_portfolio_rows.height)));
}

}  // namespace

Clipboard system_clipboard(int terminal_fd) {
  Clipboard c;
  c.programs = [](const std::string& text) { return platform::copy_to_clipboard(text); };
  // Captures the descriptor by value without owning it: it has to stay open for as long as the
  // returned object is used.
  c.terminal = [terminal_fd](const std::string& bytes) { platform::write_all(terminal_fd, bytes); };
  const char* tmux = std::getenv("TMUX");
  // A variable that is set but empty counts as not being in tmux.
  c.in_tmux = tmux && *tmux;
  return c;
}

void copy_selection(App& app, const view::ViewState& view, const Clipboard& clipboard) {
  const Selection& sel = app.selection;
  if (!sel.anchor || !sel.cursor) return;
  // Only the selected lines' text is worked out.
  const std::size_t first = std::min(sel.anchor->line, sel.cursor->line);
  const std::size_t last = std::max(sel.anchor->line, sel.cursor->line);
  const auto shift = [first](TextPosition p) { return TextPosition{p.line - first, p.column}; };
  const std::string text = selected_text(view.plain_lines(first, last + 1), shift(*sel.anchor), shift(*sel.cursor));
  // Returns before any clipboard call, so selecting blanks does not replace what was copied
  // earlier.
  if (is_blank(text)) return;
  std::vector<std::string> failures;
  bool copied = false;
  // Both ways are tried even when the first succeeds, and one success is enough; the other's
  // failure is then not reported.
  if (clipboard.programs) {
    if (clipboard.programs(text)) copied = true;
    else failures.push_back("no clipboard program took the text");
  }
  if (clipboard.terminal) {
    try {
      clipboard.terminal(term::osc52_copy(text, clipboard.in_tmux));
      // A write that did not throw counts as copied, since no reply from the terminal is read
      // here.
      copied = true;
    } catch (const std::exception& e) {
      failures.push_back(std::string("the terminal could not be written: ") + e.what());
    }
  }
  if (copied) {
    app.set_status("Copied to clipboard", ToastLevel::Info, kCopyToastMs);
    return;
  }
  // Reached with an empty list only when neither callback is set; the log line then still gives a
  // reason.
  if (failures.empty()) failures.push_back("no way to the clipboard");
  std::string reasons;
  for (const auto& f : failures) reasons += (reasons.empty() ? "" : "; ") + f;
  app.push_log(LogLevel::Error, "clipboard > " + reasons);
  app.set_status("Failed to copy", ToastLevel::Error, kCopyToastMs);
}

KeyOutcome click_overlay(App& app, const view::ViewState& view, int column, int row) {
  const term::Rect& rect = view.overlay_rect;
  // Row 0 is the first one inside the frame, hence `rect.y + 1`. A press on the top border would
  // give -1 and is raised to 0 before the cast to unsigned.
  const auto r = static_cast<std::size_t>(std::max(0, row - (rect.y + 1)));
  switch (app.overlay) {
    case Overlay::Theme: {
      // The theme list starts two rows down; the frame scrolls all its lines.
      const std::size_t line = r + std::min(app.overlay_scroll, view.overlay_max_scroll);
      if (line < 2 || line - 2 >= static_cast<std::size_t>(widgets::kThemeCount)) return {};
      app.theme_cursor = line - 2;
      app.theme = static_cast<int>(line - 2);
      close_overlay_by_press(app);
      return command::SaveTheme{app.theme};
    }
    case Overlay::CommandCenter: return click_palette(app, view, column, row);
    case Overlay::Sessions:
      // A click only moves the selection; switching to the session still takes Enter in
      // sessions_key.
      if (auto i = list_entry(app, view, r, 2, app.sessions.size())) app.session_selection = *i;
      return {};
    case Overlay::Provider: {
      // No fixed head: the frame scrolls every line, the header included.
      const std::size_t line = r + std::min(app.overlay_scroll, view.overlay_max_scroll);
      if (line >= 2 && line - 2 < app.providers.size()) app.provider_selection = line - 2;
      return {};
    }
    case Overlay::Model: {
      if (app.provider_selection >= app.providers.size()) return {};
      const auto entries = model_entries(app.providers[app.provider_selection].models, app.model_query);
      // A query that matches nothing shows a notice in the list's place.
      if (entries.size() <= 1 && !app.model_query.empty()) return {};
      if (auto i = list_entry(app, view, r, 3, entries.size())) app.model_selection = *i;
      return {};
    }
    case Overlay::TradeApproval: {
      // Only a press on a button chooses it; anywhere else leaves the choice.
      for (const auto& button : view.overlay_buttons) {
        // Marks the button without deciding anything; the decision is sent when trade_approval_key
        // sees Enter or Esc.
        if (contains(button.rect, column, row)) app.approval_button = button.id;
      }
      return {};
    }
    default: return {};
  }
}

void select_portfolio_row(App& app, const view::ViewState& view, int row) {
  const term::Rect& area = view.sidebar_portfolio_rows;
  const std::size_t n = portfolio_count(app);
  const auto down = static_cast<std::size_t>(std::max(0, row - area.y));
  // With a scroll of 5, a press two rows below the first selects row 7, or the last row if there
  // are fewer. An empty list selects 0.
  app.portfolio_selection = n == 0 ? 0 : std::min(n - 1, app.portfolio_scroll + down);
  keep_portfolio_visible(app, static_cast<std::size_t>(std::max(0, area.height)));
}

KeyOutcome handle_mouse(App& app, const view::ViewState& view, const MouseEvent& event, const Clipboard& clipboard) {
  switch (event.kind) {
    case MouseKind::Down:
      if (event.button != MouseButton::Left) return {};
      return left_press(app, view, event.column, event.row);
    case MouseKind::Drag:
      if (event.button == MouseButton::Left) left_drag(app, view, event.column, event.row);
      return {};
    case MouseKind::Up:
      // The pointer's position is not passed on, so a drag ends wherever the button is released.
      if (event.button == MouseButton::Left) left_release(app, view, clipboard);
      return {};
    case MouseKind::ScrollDown:
    case MouseKind::ScrollUp: wheel(app, view, event.column, event.row, event.kind == MouseKind::ScrollDown); return {};
    case MouseKind::Moved:
    case MouseKind::ScrollLeft:
    case MouseKind::ScrollRight: return {};
  }
  return {};
}

}  // namespace zarno::tui::loop
