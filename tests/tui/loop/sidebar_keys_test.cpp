// Keys of the sidebar focus and the two watchlist overlays, through the main
// key handler.
#include <gtest/gtest.h>

#include "loop_fixture.hpp"
#include "tui/loop/input_line.hpp"
#include "tui/loop/sidebar_keys.hpp"

namespace zarno::tui::loop {
namespace {

using term::Key;
using term::KeyEvent;
using Symbols = std::vector<std::string>;

using testing::ch;
KeyEvent plain(Key k) { return KeyEvent{k}; }

// Starts from three symbols and replaces the store callback with a recorder, so a test can check
// both the list itself and whether a save was asked for. Each entry of `stored` is the whole list
// as passed to one save.
struct SidebarKeys : ::testing::Test, testing::LoopFixture {
  std::vector<Symbols> stored;
  SidebarKeys() {
    app.watchlist_symbols = {"BTC/USDT", "ETH/USDT", "SOL/USDT"};
    app.store_watchlist = [this](const Symbols& list) { stored.push_back(list); };
  }
  void press(const KeyEvent& k) { handle_key(app, view, k); }
  void type(const std::u32string& text) {
    // One key press per code point, so the slash and the spaces in a text go through the key
    // handler as well.
    for (char32_t c : text) press(ch(c));
  }
  // No toast reads as an empty string. A toast left by an earlier key still counts, so a test that
  // repeats a message has to reset it first.
  std::string toast() const { return app.toast ? app.toast->text : ""; }
};

TEST_F(SidebarKeys, TabMovesTheFocusOnlyWhileTheSidebarIsShown) {
  // Opened by hand to show that the Tab which moves the focus also closes the popup.
  app.slash_popup_open = true;
  press(plain(Key::Tab));
  EXPECT_FALSE(app.input_focused);
  EXPECT_FALSE(app.slash_popup_open);
  type(U"x");  // letters no longer reach the input line
  EXPECT_EQ(app.input, "");
  press(plain(Key::Tab));
  EXPECT_TRUE(app.input_focused);
  // The focus is back on the input here, so the next Tab shows that it cannot move to a hidden
  // sidebar.
  app.sidebar_visible = false;
  press(plain(Key::Tab));
  EXPECT_TRUE(app.input_focused);
}

TEST_F(SidebarKeys, LeftAndRightCycleTheTabsAndResetThePortfolioPosition) {
  press(plain(Key::Tab));
  // Three steps right go once round and end on Spot again; the first step left then wraps
  // backwards from Spot to Predict, so both ends are covered.
  const std::vector<std::pair<Key, SidebarTab>> steps = {{Key::Right, SidebarTab::Perps},
                                                         {Key::Right, SidebarTab::Predict},
                                                         {Key::Right, SidebarTab::Spot},
                                                         {Key::Left, SidebarTab::Predict},
                                                         {Key::Left, SidebarTab::Perps}};
  for (const auto& [k, tab] : steps) {
    // Set anew for every step, because the previous press has zeroed both; otherwise only the
    // first step would prove a reset.
    app.portfolio_scroll = 3;
    app.portfolio_selection = 2;
    press(plain(k));
    EXPECT_EQ(app.sidebar_tab, tab);
    EXPECT_EQ(std::tie(app.portfolio_scroll, app.portfolio_selection), std::make_tuple(0u, 0u));
  }
  EXPECT_EQ(app.input_cursor, 0u);
}

TEST_F(SidebarKeys, UpAndDownMoveTheWatchlistSelectionAndTheScrollWithinBounds) {
  press(plain(Key::Tab));
  // The two limits are separate: the scroll stops at this value, the selection at the last index
  // of the list. Both happen to be 2 here, so the last three of the five presses change nothing.
  view.sidebar_max_scroll = 2;
  for (int i = 0; i < 5; ++i) press(plain(Key::Down));
  EXPECT_EQ(app.watchlist_selection, 2u);
  EXPECT_EQ(app.sidebar_scroll, 2);
  for (int i = 0; i < 5; ++i) press(plain(Key::Up));
  EXPECT_EQ(app.watchlist_selection, 0u);
  EXPECT_EQ(app.sidebar_scroll, 0);
}

TEST_F(SidebarKeys, AddingASymbolThroughTheInput) {
  press(plain(Key::Tab));
  press(ch(U'a'));
  ASSERT_EQ(app.overlay, Overlay::WatchlistInput);
  EXPECT_FALSE(app.watchlist_editing);
  press(plain(Key::Enter));  // blank: refused, the input stays
  EXPECT_EQ(toast(), "Symbol cannot be empty");
  EXPECT_EQ(app.overlay, Overlay::WatchlistInput);
  // Traced: Backspace leaves SOL/USD, Left puts the cursor before the D, T makes SOL/USTD, Right
  // steps past the D and the last T gives SOL/USTDT.
  type(U"SOL/USDX");
  press(plain(Key::Backspace));
  press(plain(Key::Left));
  type(U"T");
  press(plain(Key::Right));
  type(U"T");
  EXPECT_EQ(app.watchlist_input, "SOL/USTDT");
  // Removes T, D and T, leaving SOL/US for the DT that follows.
  for (int i = 0; i < 3; ++i) press(plain(Key::Backspace));
  type(U"DT");
  press(plain(Key::Enter));
  EXPECT_EQ(app.overlay, Overlay::None);
  EXPECT_EQ(toast(), "Added SOL/USDT");
  // Already listed (the store is not asked); a new one is added and selected.
  EXPECT_TRUE(stored.empty());
  press(ch(U'a'));
  // The list gets the trimmed, upper-case symbol with /USDT appended, while the toast shows the
  // trimmed text as it was typed.
  type(U" avax ");
  press(plain(Key::Enter));
  EXPECT_EQ(toast(), "Added avax");
  EXPECT_EQ(app.watchlist_symbols, (Symbols{"BTC/USDT", "ETH/USDT", "SOL/USDT", "AVAX/USDT"}));
  EXPECT_EQ(app.watchlist_selection, 3u);
  EXPECT_EQ(stored.size(), 1u);
  // Esc clears and closes.
  press(ch(U'a'));
  type(U"doge");
  press(plain(Key::Esc));
  EXPECT_EQ(app.overlay, Overlay::None);
  EXPECT_EQ(app.watchlist_input, "");
  EXPECT_EQ(app.watchlist_symbols.size(), 4u);
}

TEST_F(SidebarKeys, EditingThroughThePicker) {
  press(plain(Key::Tab));
  // The picker opens on the symbol selected in the sidebar, so it starts at 1 and not at the top.
  app.watchlist_selection = 1;
  press(ch(U'e'));
  ASSERT_EQ(app.overlay, Overlay::WatchlistPicker);
  EXPECT_EQ(app.watchlist_picker_kind, WatchlistPickerKind::Edit);
  EXPECT_EQ(app.watchlist_picker_selection, 1u);
  press(plain(Key::Down));
  press(plain(Key::Down));  // wraps to the first
  EXPECT_EQ(app.watchlist_picker_selection, 0u);
  press(plain(Key::Up));  // wraps to the last
  EXPECT_EQ(app.watchlist_picker_selection, 2u);
  press(plain(Key::Enter));
  ASSERT_EQ(app.overlay, Overlay::WatchlistInput);
  EXPECT_TRUE(app.watchlist_editing);
  // The input is filled with the picked symbol and the cursor stands at its end, which is why
  // eight Backspaces empty it.
  EXPECT_EQ(app.watchlist_input, "SOL/USDT");
  EXPECT_EQ(app.watchlist_input_cursor, 8u);
  for (int i = 0; i < 8; ++i) press(plain(Key::Backspace));
  type(U"btc");  // a duplicate is stored when replacing
  press(plain(Key::Enter));
  EXPECT_EQ(toast(), "Updated btc");
  // The new symbol takes the place of the picked one, at index 2; the order of the others does not
  // change.
  EXPECT_EQ(app.watchlist_symbols, (Symbols{"BTC/USDT", "ETH/USDT", "BTC/USDT"}));
  EXPECT_EQ(stored.size(), 1u);
}

TEST_F(SidebarKeys, DeletingThroughThePicker) {
  press(plain(Key::Tab));
  app.watchlist_selection = 7;  // clamped when the picker opens
  press(ch(U'd'));
  ASSERT_EQ(app.overlay, Overlay::WatchlistPicker);
  EXPECT_EQ(app.watchlist_picker_selection, 2u);
  // Moves from the clamped index 2 to 1, so Enter removes ETH/USDT at once, with no further
  // question.
  press(plain(Key::Up));
  press(plain(Key::Enter));
  EXPECT_EQ(app.overlay, Overlay::None);
  EXPECT_EQ(toast(), "Removed ETH/USDT");
  EXPECT_EQ(app.watchlist_symbols, (Symbols{"BTC/USDT", "SOL/USDT"}));
  press(ch(U'd'));
  press(plain(Key::Esc));
  EXPECT_EQ(app.overlay, Overlay::None);
  EXPECT_EQ(app.watchlist_symbols.size(), 2u);
}

TEST_F(SidebarKeys, EmptyWatchlistRefusesTheDeleteAndEditPickers) {
  app.watchlist_symbols.clear();
  press(plain(Key::Tab));
  for (char32_t c : {U'e', U'd'}) {
    // Without the reset, the toast from the first letter would satisfy the checks for the second.
    app.toast.reset();
    press(ch(c));
    EXPECT_EQ(app.overlay, Overlay::None);
    EXPECT_EQ(toast(), "Watchlist is empty");
    EXPECT_EQ(app.toast->level, ToastLevel::Error);
  }
  press(ch(U'z'));  // other letters do nothing
  EXPECT_EQ(app.overlay, Overlay::None);
}

}  // namespace
}  // namespace zarno::tui::loop
