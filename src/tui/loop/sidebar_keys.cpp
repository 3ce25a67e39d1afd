/*
 * Applies key events directly to the App model, both for the focused sidebar and for the two
 * watchlist overlays. handle_sidebar_key tells its caller whether it consumed the key, while
 * handle_watchlist_overlay_key picks a handler by the overlay that is open. The picker keeps a
 * selection of its own; Enter copies it to watchlist_selection, and an edit later replaces the
 * symbol at that index. watchlist_editing carries the choice between adding and replacing from the
 * picker to the input's Enter.
 */
#include "tui/loop/sidebar_keys.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "term/buffer.hpp"
#include "tui/app/sidebar_state.hpp"
#include "tui/loop/app_actions.hpp"
#include "tui/loop/input_line.hpp"

namespace zarno::tui::loop {

namespace {

constexpr std::uint64_t kChangeToastMs = 1400;
constexpr std::uint64_t kRefusalToastMs = 1800;

// Refuses the control ranges 0x00-0x1F and 0x80-0x9F as well as 0x7F; 0xA0 and above pass.
bool is_printable(char32_t c) { return c >= 0x20 && c != 0x7F && !(c >= 0x80 && c < 0xA0); }

void cycle_tab(App& app, bool forward) {
  static constexpr SidebarTab kOrder[] = {SidebarTab::Spot, SidebarTab::Perps, SidebarTab::Predict};
  const auto at = static_cast<std::size_t>(std::find(std::begin(kOrder), std::end(kOrder), app.sidebar_tab) - kOrder);
  // Adding 2 modulo 3 steps back once without going below zero: from Spot (0) it gives 2, Predict.
  app.sidebar_tab = kOrder[(at + (forward ? 1 : 2)) % 3];
  app.portfolio_scroll = 0;
  app.portfolio_selection = 0;
}

void picker_key(App& app, const term::KeyEvent& key) {
  const std::size_t n = app.watchlist_symbols.size();
  std::size_t& at = app.watchlist_picker_selection;
  switch (key.key) {
    case term::Key::Up:
      // An index past the end counts as the top here: with three symbols, both 0 and 5 go to 2.
      if (n > 0) at = at == 0 || at >= n ? n - 1 : at - 1;
      return;
    case term::Key::Down:
      if (n > 0) at = at + 1 >= n ? 0 : at + 1;
      return;
    case term::Key::Esc: app.close_overlay(); return;
    case term::Key::Enter: {
      if (n == 0) {
        app.close_overlay();
        return;
      }
      // The choice goes into the model first because remove_selected_symbol takes no index and the
      // edit needs it again on Enter. n is above 0 here, so n - 1 cannot wrap.
      app.watchlist_selection = std::min(at, n - 1);
      if (app.watchlist_picker_kind == WatchlistPickerKind::Delete) {
        if (auto removed = remove_selected_symbol(app))
          app.set_status("Removed " + *removed, ToastLevel::Info, kChangeToastMs);
        app.close_overlay();
      } else if (app.watchlist_picker_kind == WatchlistPickerKind::Edit) {
        app.watchlist_input = app.watchlist_symbols[app.watchlist_selection];
        app.watchlist_input_cursor = char_count(app.watchlist_input);
        app.watchlist_editing = true;
        // Replaces the picker with the input directly; from here on keys reach input_key.
        app.overlay = Overlay::WatchlistInput;
        app.overlay_scroll = 0;
      } else {
        app.close_overlay();
      }
      return;
    }
    default: return;
  }
}

void clear_watchlist_input(App& app) {
  app.watchlist_input.clear();
  app.watchlist_input_cursor = 0;
}

void input_key(App& app, const term::KeyEvent& key) {
  switch (key.key) {
    case term::Key::Char:
      if (is_printable(key.ch)) {
        std::string ch;
        // The key holds one code point while the input is a byte string, so it is encoded before
        // it is inserted.
        term::append_utf8(ch, key.ch);
        insert_at_cursor(app.watchlist_input, app.watchlist_input_cursor, ch);
      }
      return;
    case term::Key::Backspace: backspace_at_cursor(app.watchlist_input, app.watchlist_input_cursor); return;
    case term::Key::Left:
      if (app.watchlist_input_cursor > 0) --app.watchlist_input_cursor;
      return;
    case term::Key::Right:
      app.watchlist_input_cursor = std::min(app.watchlist_input_cursor + 1, char_count(app.watchlist_input));
      return;
    case term::Key::Esc:
      clear_watchlist_input(app);
      app.close_overlay();
      return;
    case term::Key::Enter: {
      // The trimmed copy is what gets checked and passed on, so " ABC " is added as "ABC".
      const std::string text = trim(app.watchlist_input);
      if (text.empty()) {
        app.set_status("Symbol cannot be empty", ToastLevel::Error, kRefusalToastMs);
        return;
      }
      if (app.watchlist_editing) {
        replace_watchlist_symbol(app, app.watchlist_selection, text);
        app.set_status("Updated " + text, ToastLevel::Info, kChangeToastMs);
      } else {
        add_watchlist_symbol(app, text);
        app.set_status("Added " + text, ToastLevel::Info, kChangeToastMs);
      }
      clear_watchlist_input(app);
      app.watchlist_editing = false;
      app.close_overlay();
      return;
    }
    default: return;
  }
}

}  // namespace

bool handle_sidebar_key(App& app, const view::ViewState& view, const term::KeyEvent& key) {
  // Tab comes before the focus check because it has to work from both sides; every other key is
  // left to the caller while the input line has the focus.
  if (key.key == term::Key::Tab) {
    if (!app.sidebar_visible) return false;
    app.input_focused = !app.input_focused;
    app.slash_popup_open = false;
    return true;
  }
  if (app.input_focused) return false;
  switch (key.key) {
    case term::Key::Char:
      if (key.ch == U'a') open_watchlist_input(app);
      else if (key.ch == U'e') open_watchlist_picker(app, WatchlistPickerKind::Edit);
      else if (key.ch == U'd') open_watchlist_picker(app, WatchlistPickerKind::Delete);
      return true;
    case term::Key::Left:
    case term::Key::Right:
      if (app.sidebar_visible) cycle_tab(app, key.key == term::Key::Right);
      return true;
    case term::Key::Up:
      // Selection and scroll are separate positions, and each stops at 0 on its own.
      if (app.watchlist_selection > 0) --app.watchlist_selection;
      if (app.sidebar_scroll > 0) --app.sidebar_scroll;
      return true;
    case term::Key::Down: {
      const std::size_t n = app.watchlist_symbols.size();
      if (n > 0) app.watchlist_selection = std::min(app.watchlist_selection + 1, n - 1);
      // The limit is the larger of the current scroll and the last frame's maximum, so Down never
      // scrolls back: at 5 with a maximum that shrank to 3 it stays at 5. The cast is needed
      // because adding 1 promotes the value to int.
      app.sidebar_scroll = std::min<std::uint16_t>(static_cast<std::uint16_t>(app.sidebar_scroll + 1),
                                                   std::max(app.sidebar_scroll, view.sidebar_max_scroll));
      return true;
    }
    default: return false;
  }
}

void handle_watchlist_overlay_key(App& app, const term::KeyEvent& key) {
  if (app.overlay == Overlay::WatchlistPicker)
    picker_key(app, key);
  else if (app.overlay == Overlay::WatchlistInput)
    input_key(app, key);
}

}  // namespace zarno::tui::loop
