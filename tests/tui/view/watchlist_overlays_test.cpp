// The two watchlist overlays drawn over the main screen.
#include "tui/view/watchlist_overlays.hpp"

#include "view_fixture.hpp"
#include "widgets/theme.hpp"

namespace zarno::tui::view::testing {
namespace {

// The comparison covers just the cells inside view.overlay_rect, so the main screen behind the
// overlay has no say in it. Drawing fills that rectangle in, hence draw must come first.
TEST(WatchlistOverlays, PickerForDeletingMarksTheChosenSymbol) {
  App app = make_app();
  app.watchlist_symbols = {"BTC/USDT", "ETH/USDT"};
  app.overlay = Overlay::WatchlistPicker;
  app.watchlist_picker_kind = WatchlistPickerKind::Delete;
  app.watchlist_picker_selection = 5;  // taken as the last
  ViewState view;
  auto frame = draw(app, view, 60, 20);
  EXPECT_FRAME(area_text(frame, view.overlay_rect), R"(
┌─────────────────────────────────────┐
│ ★  Watchlist                        │
│─────────────────────────────────────│
│  Select symbol to delete            │
│─────────────────────────────────────│
│  BTC/USDT                           │
│▸ ETH/USDT                           │
│─────────────────────────────────────│
│↑↓ select  ↵ delete  esc back        │
└─────────────────────────────────────┘
)");
  // The overlay is 39 cells wide and 10 rows high and sits centred in the frame: (60 - 39) / 2
  // gives 10 with the half dropped, (20 - 10) / 2 gives 5.
  EXPECT_EQ(std::tie(view.overlay_rect.x, view.overlay_rect.y), std::make_tuple(10, 5));
  // Row 11 is overlay row 6, the chosen symbol, and column 13 is the E of ETH, so the highlight
  // reaches under the text and not just the marker.
  EXPECT_EQ(frame.at(13, 11).style.bg, widgets::colors::kRowHighlight);
}

// Of the 12 rows, five at the top and three at the bottom are fixed, which leaves four for
// symbols. With 15 selected the window runs from S12 to S15.
TEST(WatchlistOverlays, LongPickerKeepsHeadAndTailAndShowsTheSelection) {
  App app = make_app();
  for (int i = 0; i < 20; ++i) app.watchlist_symbols.push_back("S" + std::to_string(i) + "/USDT");
  app.overlay = Overlay::WatchlistPicker;
  app.watchlist_picker_kind = WatchlistPickerKind::Edit;
  app.watchlist_picker_selection = 15;
  ViewState view;
  auto frame = draw(app, view, 60, 30);
  auto rows = area_text(frame, view.overlay_rect);
  // Ends the test on a wrong height, because the lines below index up to rows[10].
  ASSERT_EQ(rows.size(), 12u);
  EXPECT_EQ(rows[3], "│  Select symbol to edit              │");
  EXPECT_EQ(rows[5], "│  S12/USDT                           │");
  EXPECT_EQ(rows[8], "│▸ S15/USDT                           │");
  EXPECT_EQ(rows[10], "│↑↓ select  ↵ edit  esc back          │");
}

TEST(WatchlistOverlays, InputShowsThePlaceholderThenTheTextWithTheCursor) {
  App app = make_app();
  app.overlay = Overlay::WatchlistInput;
  ViewState view;
  auto frame = draw(app, view, 60, 20);
  EXPECT_FRAME(area_text(frame, view.overlay_rect), R"(
┌─────────────────────────────────────┐
│ ★  Watchlist                        │
│─────────────────────────────────────│
│  Add symbol (e.g. BTC/USDT)         │
│─────────────────────────────────────│
│  > BTC/USDT                         │
│─────────────────────────────────────│
│↵ save  esc cancel                   │
└─────────────────────────────────────┘
)");
  app.watchlist_editing = true;
  app.watchlist_input = "SOL/USDT";
  app.watchlist_input_cursor = 3;
  frame = draw(app, view, 60, 20);
  auto rows = area_text(frame, view.overlay_rect);
  EXPECT_EQ(rows[3], "│  Edit symbol (e.g. BTC/USDT)        │");
  EXPECT_EQ(rows[5], "│  > SOL/USDT                         │");
  auto cursor = main_screen_cursor(app, view);
  ASSERT_TRUE(cursor);
  // One cell of border, four for the indent and prompt, then three typed characters: the cursor
  // stands on the slash of SOL/USDT.
  EXPECT_EQ(std::tie(cursor->x, cursor->y), std::make_tuple(view.overlay_rect.x + 1 + 4 + 3, view.overlay_rect.y + 5));
}

}  // namespace
}  // namespace zarno::tui::view::testing
