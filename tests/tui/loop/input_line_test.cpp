// Keys of the main screen's input line.
#include <gtest/gtest.h>

#include "loop_fixture.hpp"
#include "tui/loop/input_line.hpp"

// GCC 12 at -O2 wrongly reports the strings of a KeyOutcome inside the case
// tables as maybe uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace zarno::tui::loop {
namespace {

using term::Key;
using term::KeyEvent;

using testing::ch;
using testing::concat;
using testing::key;
using testing::typed;

// Each case starts from a fresh fixture, feeds the keys one by one and compares the final text and
// cursor. Positions count characters, not bytes: "héllo €" ends at 7 although é and € take several
// bytes in UTF-8.
TEST(InputLine, EditingAtTheCursorCountsCharacters) {
  struct Case {
    const char* what;
    std::vector<KeyEvent> keys;
    std::string input;
    // Expected position in characters from the start. For "hé日o" typing ends at 4, two Lefts lead
    // to 2, and the inserted X moves the cursor on to 3.
    std::size_t cursor;
  };
  const Case cases[] = {
      {"typing", typed(U"héllo €"), "héllo €", 7},
      {"insert after moving left over wide and accented characters",
       concat({typed(U"hé日o"), {key(Key::Left), key(Key::Left)}, typed(U"X")}), "héX日o", 3},
      {"backspace removes the whole character before the cursor",
       concat({typed(U"a日b"), {key(Key::Left), key(Key::Backspace)}}), "ab", 1},
      {"backspace at the start does nothing", concat({typed(U"ab"), {key(Key::Left), key(Key::Left), key(Key::Backspace)}}),
       "ab", 0},
      {"right stops at the end", concat({typed(U"ab"), {key(Key::Right), key(Key::Right)}}), "ab", 2},
      {"left stops at the start", {key(Key::Left)}, "", 0},
      {"control characters are not inserted", {ch(U'\x07'), ch(U'\x7f'), ch(U'a')}, "a", 1},
      {"other control combinations type the plain key", {ch(U'a', term::kCtrl)}, "a", 1},
      {"Esc empties the input when idle", concat({typed(U"abc"), {key(Key::Esc)}}), "", 0},
  };
  for (const auto& c : cases) {
    testing::LoopFixture f;
    // Editing keys must report the empty outcome, including those that change nothing, such as
    // Left at the start. Any other outcome would make the loop act on a mere edit.
    for (const auto& k : c.keys) EXPECT_EQ(handle_key(f.app, f.view, k), KeyOutcome{}) << c.what;
    EXPECT_EQ(f.app.input, c.input) << c.what;
    EXPECT_EQ(f.app.input_cursor, c.cursor) << c.what;
  }
}

// Enter decides by the trimmed text first, so /quit works even while an answer streams. A plain
// message then depends on the streaming flag and on whether a session exists to queue it for.
TEST(InputLine, EnterSendsQueuesOrQuits) {
  struct Case {
    const char* what;
    std::string input;
    bool streaming;
    // Whether session "A" is current when Enter is pressed. A message queued during an answer
    // belongs to a thread, so without one the text stays in the input line for another try.
    bool thread;
    KeyOutcome outcome;
    std::string input_after;
    std::string toast;  // empty: none
  };
  const Case cases[] = {
      {"a message is trimmed and sent", "  hi there  ", false, false, command::SendMessage{"hi there"}, "", ""},
      // Text that looks like an internal command is a message like any other.
      {"a deletion-like line is a message", "__delete_session__:A", false, true,
       command::SendMessage{"__delete_session__:A"}, "", ""},
      {"an approval-like line is a message", "__submit_trade_approval__:x:true", false, false,
       command::SendMessage{"__submit_trade_approval__:x:true"}, "", ""},
      {"blank input is emptied", "   ", false, false, {}, "", ""},
      {"/quit in any case, with spaces", " /QuIt  ", false, false, command::Quit{}, "", ""},
      {"/quit quits while streaming too", "/quit", true, true, command::Quit{}, "", ""},
      {"an unknown command", "/quitx", false, false, {}, "", "Unknown command"},
      {"streaming with a session queues", "next one", true, true, {}, "", "Message queued (1)"},
      {"streaming without a session keeps the input", "next one", true, false, {}, "next one",
       "No active session for queue"},
  };
  for (const auto& c : cases) {
    testing::LoopFixture f;
    f.app.input = c.input;
    f.app.input_cursor = char_count(c.input);
    // The thread is chosen before the streaming flag is set, so the flag lands on the transcript
    // that is shown when Enter arrives.
    if (c.thread) f.app.current_thread = "A";
    f.app.shown().streaming = c.streaming;
    EXPECT_EQ(handle_key(f.app, f.view, key(Key::Enter)), c.outcome) << c.what;
    EXPECT_EQ(f.app.input, c.input_after) << c.what;
    // A missing toast compares as an empty string, so a case that expects none fails if one
    // appears.
    EXPECT_EQ(f.app.toast ? f.app.toast->text : "", c.toast) << c.what;
  }
}

TEST(InputLine, SecondQueuedMessageCountsTwo) {
  testing::LoopFixture f;
  // Both a current thread and a streaming answer are needed here: without streaming Enter would
  // send the text, and without a thread it would refuse to queue it.
  f.app.current_thread = "A";
  f.app.shown().streaming = true;
  for (const char* text : {"one", "two"}) {
    f.app.input = text;
    handle_key(f.app, f.view, key(Key::Enter));
  }
  EXPECT_EQ(f.app.toast->text, "Message queued (2)");
  EXPECT_EQ(f.app.queued_count(), 2u);
}

// The same key is pressed twice, first idle and then during an answer, to show that the stop
// request depends on the streaming flag and not on the key alone.
TEST(InputLine, EscAndCtrlCStopOnlyAStreamingAnswer) {
  for (const KeyEvent& k : {key(Key::Esc), ch(U'c', term::kCtrl)}) {
    testing::LoopFixture f;
    f.app.input = "draft";
    handle_key(f.app, f.view, k);
    EXPECT_FALSE(f.app.shown().stop_requested);
    EXPECT_FALSE(f.app.toast);
    f.app.shown().streaming = true;
    // The idle press may have changed the line, as Esc empties it, so the draft is put back before
    // the second press.
    f.app.input = "draft";
    f.app.input_cursor = 5;
    handle_key(f.app, f.view, k);
    EXPECT_TRUE(f.app.shown().stop_requested);
    ASSERT_TRUE(f.app.toast);
    EXPECT_EQ(f.app.toast->text, "Stopping response...");
    EXPECT_EQ(f.app.input, "draft") << "stopping keeps the input";
  }
}

// With 30 lines in 10 rows the last offset is 30 - 10 = 20. A page moves 8 lines here: 15 - 8
// gives 7, 15 + 8 passes 20 and turns into follow, and 3 - 8 stops at 0.
TEST(InputLine, ArrowsAndPagesScrollTheChat) {
  struct Case {
    const char* what;
    // Offset before the key. kScrollFollow is a marker for staying at the end, so moving up from
    // it counts from the last offset: 20 - 1 = 19.
    std::size_t scroll;
    Key k;
    std::size_t expected;
  };
  // 30 rendered lines in 10 rows: offsets 0..20; reaching 20 follows the end.
  const Case cases[] = {
      {"up from follow", kScrollFollow, Key::Up, 19},
      {"down at follow keeps following", kScrollFollow, Key::Down, kScrollFollow},
      {"page up", 15, Key::PageUp, 7},
      {"page down to the end follows it", 15, Key::PageDown, kScrollFollow},
      {"down onto the last offset follows", 19, Key::Down, kScrollFollow},
      {"down short of the end", 18, Key::Down, 19},
      {"an offset past the end counts as the end", 99, Key::Up, 19},
      {"up at the top", 0, Key::Up, 0},
      {"page up past the top", 3, Key::PageUp, 0},
  };
  for (const auto& c : cases) {
    testing::LoopFixture f;
    f.app.begin_turn("q");
    // The sizes that limit scrolling are read from the view. Nothing is drawn in this test, so
    // they are set by hand.
    f.view.total_lines = 30;
    f.view.visible_lines = 10;
    f.app.shown().scroll = c.scroll;
    handle_key(f.app, f.view, key(c.k));
    EXPECT_EQ(f.app.shown().scroll, c.expected) << c.what;
  }
  // No turn was begun and no sizes were set, so the key must not turn follow into a fixed offset.
  testing::LoopFixture empty;
  handle_key(empty.app, empty.view, key(Key::PageUp));
  EXPECT_EQ(empty.app.shown().scroll, kScrollFollow) << "nothing to scroll";
}

TEST(InputLine, QuittingOverlayIgnoresKeysAndPasteDropsControls) {
  testing::LoopFixture f;
  f.app.overlay = Overlay::Quitting;
  f.app.input = "x";
  f.app.input_cursor = 1;
  // Esc is among the keys because it must not close this overlay either: once quitting has begun,
  // no key leads back to the chat.
  for (const auto& k : {key(Key::Enter), ch(U'a'), key(Key::Esc)}) EXPECT_EQ(handle_key(f.app, f.view, k), KeyOutcome{});
  EXPECT_EQ(f.app.input, "x");
  EXPECT_EQ(f.app.overlay, Overlay::Quitting);

  testing::LoopFixture g;
  g.app.input = "ab";
  g.app.input_cursor = 1;
  // The paste goes in at the cursor, between a and b. The newline and the escape byte are dropped,
  // while the printable rest of the colour sequence stays. Seven characters remain, so the cursor
  // goes from 1 to 8.
  handle_paste(g.app, "1\n2\x1b[31m3");
  EXPECT_EQ(g.app.input, "a12[31m3b");
  EXPECT_EQ(g.app.input_cursor, 8u);
}

}  // namespace
}  // namespace zarno::tui::loop
