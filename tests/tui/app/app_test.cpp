// The application model: start values read from the preferences, the log,
// the toast, per-tick housekeeping, queued messages, background sessions and
// the overlay openers.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "app_fixture.hpp"

namespace zarno::tui {
namespace {

using testing::AppTest;

// Index 0 is both the place of "Monochrome" and the fallback for an absent, empty or unknown name.
// Case and spaces count: "mint" and " Mint" fall back, while "Mint" gives 3.
TEST(ThemeFromName, MatchesExactNamesOnly) {
  struct Case {
    std::optional<std::string> name;
    int expected;
  };
  const Case cases[] = {
      {std::nullopt, 0}, {"Monochrome", 0}, {"Orange", 1}, {"Strawberry", 2}, {"Mint", 3},
      {"mint", 0},       {"Matcha", 4},     {"Marganta", 5}, {"Magenta", 0},  {" Mint", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(theme_index_from_name(c.name), c.expected) << c.name.value_or("(absent)");
}

TEST_F(AppTest, StartsFromThePreferences) {
  App app = make_app(AppPreferences{3, {"BTC/USDT", "DOGE/USDT"}});
  EXPECT_EQ(app.theme, 3);
  EXPECT_EQ(app.watchlist_symbols, (std::vector<std::string>{"BTC/USDT", "DOGE/USDT"}));
  EXPECT_EQ(app.tip, "switch to binance exchange");
  EXPECT_EQ(app.overlay, Overlay::None);

  // An absent theme, a negative one and 6, one past the highest index that a name maps to, each
  // start the app on theme 0.
  for (std::optional<int> bad : {std::optional<int>{}, std::optional<int>{6}, std::optional<int>{-1}})
    EXPECT_EQ(make_app(AppPreferences{bad, {}}).theme, 0);
}

// Upper bounds are exclusive. Equal seeds must give equal particles, which keeps tests that use
// make_app() repeatable.
TEST_F(AppTest, ParticlesAreDrawnInTheirRangesFromTheSeed) {
  App app = make_app({}, 42);
  ASSERT_EQ(app.particles.size(), 25u);
  for (const auto& p : app.particles) {
    EXPECT_GE(p.x, 0.0);
    EXPECT_LT(p.x, 80.0);
    EXPECT_GE(p.y, 0.0);
    EXPECT_LT(p.y, 30.0);
    EXPECT_GE(p.speed, 0.15);
    EXPECT_LT(p.speed, 0.9);
    EXPECT_TRUE(p.glyph == "\u00B7" || p.glyph == "o" || p.glyph == "\u25CF") << p.glyph;
  }
  App same = make_app({}, 42);
  App other = make_app({}, 43);
  EXPECT_EQ(app.particles.front().x, same.particles.front().x);
  EXPECT_NE(app.particles.front().x, other.particles.front().x);
}

TEST_F(AppTest, LogKeepsTheNewestTwelveOldestFirst) {
  App app = make_app();
  // Thirteen entries against a limit of twelve push out "area > 1", so the front becomes "area >
  // 2".
  for (int i = 1; i <= 13; ++i) app.push_log(i == 13 ? LogLevel::Error : LogLevel::Ok, "area > " + std::to_string(i));
  ASSERT_EQ(app.logs.size(), 12u);
  EXPECT_EQ(app.logs.front().text, "area > 2");
  EXPECT_EQ(app.logs.back().text, "area > 13");
  EXPECT_EQ(app.logs.back().level, LogLevel::Error);
  // The fixture's wall clock reads 12:34:56 in UTC; the entry keeps hours and minutes and drops
  // the seconds.
  EXPECT_EQ(app.logs.back().time, "12:34");
}

// The expiry instant itself counts as expired: with a life of 1200 ms the toast survives the tick
// at 1199 ms and goes at 1200 ms.
TEST_F(AppTest, ToastExpiresOnTheFirstTickAtOrAfterItsExpiry) {
  App app = make_app();
  app.set_status("Sidebar hidden", ToastLevel::Info, 1200);
  advance_ms(1199);
  app.tick();
  ASSERT_TRUE(app.toast.has_value());
  EXPECT_EQ(app.toast->text, "Sidebar hidden");
  advance_ms(1);
  app.tick();
  EXPECT_FALSE(app.toast.has_value());

  // Expiry without a tick leaves the toast until the next tick.
  app.set_status("Unknown command", ToastLevel::Error, 1800);
  advance_ms(5000);
  EXPECT_TRUE(app.toast.has_value());
  app.tick();
  EXPECT_FALSE(app.toast.has_value());
}

TEST_F(AppTest, TipRotatesPerSixHundredTicksNotPerElapsedTime) {
  App app = make_app();
  // A whole hour passes before the first tick, yet the tip must still wait for the 600th one.
  advance_ms(3'600'000);
  for (int i = 0; i < 599; ++i) app.tick();
  EXPECT_EQ(app.tip_index, 0u);
  app.tick();
  EXPECT_EQ(app.tip_index, 1u);
  EXPECT_EQ(app.tip, "place market buy 0.001 BTC/USDT");
  // One rotation is done already, so 23 more make 24 and bring the index back to 0.
  for (int i = 0; i < 23 * 600; ++i) app.tick();
  EXPECT_EQ(app.tip_index, 0u);
  EXPECT_EQ(app.tip, "switch to binance exchange");
}

TEST_F(AppTest, SpinnerAndParticlesMoveOnTheirTicks) {
  App app = make_app();
  // One particle with chosen values makes the movement exact: 0.75 - 0.6 = 0.15 on the 6th tick,
  // and 0.15 - 0.6 = -0.45 on the 12th, which sends it back to 30.
  app.particles.resize(1);
  app.particles[0].y = 0.75;
  app.particles[0].speed = 0.6;
  for (int i = 0; i < 5; ++i) app.tick();
  EXPECT_EQ(app.spinner_frame, 0);
  EXPECT_DOUBLE_EQ(app.particles[0].y, 0.75);
  app.tick();  // 6th tick: both move
  EXPECT_EQ(app.spinner_frame, 1);
  EXPECT_DOUBLE_EQ(app.particles[0].y, 0.15);
  for (int i = 0; i < 6; ++i) app.tick();  // 12th tick: below zero, back to the bottom
  EXPECT_DOUBLE_EQ(app.particles[0].y, 30.0);
  EXPECT_EQ(app.spinner_frame, 2);

  // The frame counter wraps from 255 to 0 on its next step.
  app.spinner_frame = 255;
  for (int i = 0; i < 6; ++i) app.tick();
  EXPECT_EQ(app.spinner_frame, 0);
}

// The loop draws after a tick only when the tick says the screen moved: an
// idle main screen with a transcript is never drawn again by ticks alone.
TEST_F(AppTest, TicksReportOnlyChangesTheScreenShows) {
  // `moving_ticks` lists the ticks that returned true, and `animates` is what app.animates() must
  // say after those 12 ticks. Spinner and particles move on every 6th tick, hence 6 and 12
  // wherever one of them is on screen.
  struct Case {
    const char* what;
    std::function<void(App&)> set_up;
    std::vector<int> moving_ticks;  // of the first 12
    bool animates;
  };
  // A new App starts with loading flags set, which would keep a spinner turning, so they are
  // cleared. One message is enough to replace the start screen and its particles.
  auto idle_transcript = [](App& app) {
    app.spot_loading = app.perps_loading = app.watchlist_loading = false;
    app.shown().messages.push_back(ChatMessage{});
  };
  const std::vector<Case> cases = {
      {"idle transcript (particles hidden)", idle_transcript, {}, false},
      {"start screen", [](App& app) { app.spot_loading = app.perps_loading = app.watchlist_loading = false; },
       {6, 12}, true},
      {"start screen without particles",
       [](App& app) {
         app.spot_loading = app.perps_loading = app.watchlist_loading = false;
         app.particles.clear();
       },
       {},
       false},
      {"streaming answer",
       [&](App& app) {
         idle_transcript(app);
         app.shown().streaming = true;
       },
       {6, 12},
       true},
      {"portfolio loading in the sidebar", [](App& app) { app.shown().messages.push_back(ChatMessage{}); }, {6, 12},
       true},
      {"other tab loading, its own tab failed",
       [&](App& app) {
         idle_transcript(app);
         // Something is loading, but the tab on screen shows its error instead of a spinner, so a
         // redraw would change nothing.
         app.perps_loading = true;
         app.spot_error = "balances failed";
       },
       {},
       false},
      {"watchlist loading without rows",
       [&](App& app) {
         idle_transcript(app);
         app.watchlist_loading = true;
       },
       {6, 12},
       true},
      {"watchlist loading over rows",
       [&](App& app) {
         idle_transcript(app);
         app.watchlist_loading = true;
         // With a row to show, a reload goes on behind the old rows and no spinner is drawn.
         app.watchlist_tickers.resize(1);
       },
       {},
       false},
      {"portfolio loading, sidebar hidden",
       [](App& app) {
         app.shown().messages.push_back(ChatMessage{});
         // The portfolio still loads, but its spinner has no place on screen without the sidebar.
         app.sidebar_visible = false;
       },
       {},
       false},
  };
  for (const auto& c : cases) {
    App app = make_app();
    c.set_up(app);
    std::vector<int> moving;
    for (int i = 1; i <= 12; ++i)
      if (app.tick()) moving.push_back(i);
    EXPECT_EQ(moving, c.moving_ticks) << c.what;
    EXPECT_EQ(app.animates(), c.animates) << c.what;
  }

  // On an idle transcript the tip and an expiring toast are the only changes.
  App app = make_app();
  idle_transcript(app);
  app.set_status("Saved", ToastLevel::Info, 1000);
  EXPECT_TRUE(app.animates()) << "a toast waits for its expiry";
  std::vector<int> moving;
  for (int i = 1; i <= 600; ++i) {
    // The clock jumps just before tick 100, so that tick removes the toast. Tick 600 rotates the
    // tip, and the other 598 report no change.
    if (i == 100) advance_ms(1000);
    if (app.tick()) moving.push_back(i);
  }
  EXPECT_EQ(moving, (std::vector<int>{100, 600}));
  // With the toast gone nothing animates, although the tip will rotate again: a coming rotation
  // does not count as animation.
  EXPECT_FALSE(app.animates());
}

TEST_F(AppTest, MetricsWindowGivesRatesAndAveragesAfterOneSecond) {
  App app = make_app();
  // Draw times are a constant 2 ms. Loop times alternate between 1 and 3 ms, 15 of each, so both
  // averages come out at 2.
  for (int i = 0; i < 30; ++i) {
    app.record_frame(std::chrono::milliseconds(2));
    app.record_loop(std::chrono::milliseconds(i % 2 == 0 ? 1 : 3));
  }
  for (int i = 0; i < 119; ++i) app.tick();
  advance_ms(2000);
  // Passing time alone does not close the window; the rates stay at 0 until a tick sees that at
  // least a second has gone by.
  EXPECT_EQ(app.metrics.tps, 0u);
  app.tick();  // 120 ticks and 30 frames in 2 s
  EXPECT_EQ(app.metrics.tps, 60u);
  EXPECT_EQ(app.metrics.fps, 15u);
  EXPECT_DOUBLE_EQ(app.metrics.avg_draw_ms, 2.0);
  EXPECT_DOUBLE_EQ(app.metrics.avg_loop_ms, 2.0);

  // A new window without frames gives 0 fps and 0 averages.
  for (int i = 0; i < 9; ++i) app.tick();
  advance_ms(1000);
  app.tick();
  EXPECT_EQ(app.metrics.tps, 10u);
  EXPECT_EQ(app.metrics.fps, 0u);
  EXPECT_DOUBLE_EQ(app.metrics.avg_draw_ms, 0.0);
}

TEST_F(AppTest, QueuedMessagesComeBackInOrderPerThread) {
  App app = make_app();
  EXPECT_EQ(app.next_queued("t1"), std::nullopt);
  // queue_message returns the length of that thread's queue with the new message included, so "t2"
  // starts again at 1.
  EXPECT_EQ(app.queue_message("t1", "first"), 1u);
  EXPECT_EQ(app.queue_message("t1", "second"), 2u);
  EXPECT_EQ(app.queue_message("t2", "other"), 1u);

  EXPECT_EQ(app.queued_count(), 0u);  // no shown session
  app.current_thread = "t1";
  EXPECT_EQ(app.queued_count(), 2u);

  EXPECT_EQ(app.next_queued("t1"), "first");
  EXPECT_EQ(app.next_queued("t1"), "second");
  EXPECT_EQ(app.next_queued("t1"), std::nullopt);
  EXPECT_EQ(app.queued_count(), 0u);
  EXPECT_EQ(app.next_queued("t2"), "other");

  // operator[] creates the entry without a message. Taking from it must give nullopt and not read
  // the front of an empty list.
  app.queued["t3"];  // an empty list
  EXPECT_EQ(app.next_queued("t3"), std::nullopt);
}

TEST_F(AppTest, ClearTranscriptResetsTheShownSession) {
  App app = make_app();
  // Fills in a running answer, a scroll position, a selection and a toast, so that the checks
  // below have something to see reset.
  app.begin_turn("hello");
  app.apply_token("partial");
  app.shown().scroll = 3;
  app.selection.anchor = TextPosition{1, 2};
  app.set_status("x", ToastLevel::Info, 1000);
  const auto revision = app.shown().revision;

  app.clear_transcript();
  EXPECT_TRUE(app.shown().messages.empty());
  EXPECT_EQ(app.shown().scroll, kScrollFollow);
  EXPECT_FALSE(app.shown().streaming);
  EXPECT_TRUE(app.shown().stream_buffer.empty());
  EXPECT_FALSE(app.shown().stream_started || app.shown().last_flush);
  EXPECT_FALSE(app.selection.anchor.has_value());
  EXPECT_FALSE(app.toast.has_value());
  // The whole clear raises the revision by exactly one, however many fields it resets.
  EXPECT_EQ(app.shown().revision, revision + 1);
}

// Every session keeps one transcript; showing another session changes only
// which one is shown, so a streaming answer goes on where it was.
TEST_F(AppTest, ShowingAThreadSwitchesTranscriptsWithoutCopying) {
  App app = make_app();
  app.current_thread = "a";
  app.begin_turn("question");
  app.apply_token("part");
  // Takes save revision 1 for "a", so that the end of the test can show that the counter survives
  // the switches.
  EXPECT_EQ(app.transcript("a").next_save_revision(), 1u);

  app.shown().stop_requested = true;
  app.selection.anchor = TextPosition{1, 2};
  app.set_status("x", ToastLevel::Info, 1000);
  app.show_thread("b");
  EXPECT_EQ(app.current_thread, "b");
  EXPECT_TRUE(app.shown().messages.empty());
  EXPECT_FALSE(app.shown().streaming);
  EXPECT_FALSE(app.selection.anchor.has_value());
  EXPECT_FALSE(app.toast.has_value());

  // "a" answers on while hidden, under the same rules.
  advance_ms(100);
  // The event is addressed by thread key and not by what is on screen, so it reaches "a" while "b"
  // stays empty.
  EXPECT_TRUE(app.apply_event("a", wire::stream::Token{" two"}));
  EXPECT_TRUE(app.shown().messages.empty());

  app.shown().scroll = 2;
  app.show_thread("a");
  const Transcript& a = app.shown();
  EXPECT_EQ(a.messages.size(), 2u);
  EXPECT_EQ(a.messages.back().content, "part two");
  EXPECT_TRUE(a.messages.back().pending);
  EXPECT_TRUE(a.streaming);
  EXPECT_FALSE(a.stop_requested) << "a stop asked for before the switch is not carried over";
  // The start time is still that of begin_turn, 100 ms ago on the stepped clock; switching away
  // and back does not restart the turn.
  EXPECT_EQ(a.stream_started, app.now() - std::chrono::milliseconds(100));
  // Showing a thread puts it back to following its end, while `scroll` of the transcript being
  // left stays as it was.
  EXPECT_EQ(a.scroll, kScrollFollow);
  EXPECT_EQ(a.save_counter, 1u);
  EXPECT_EQ(app.transcript("b").scroll, 2u) << "the hidden one keeps its place";
}

TEST_F(AppTest, TheFirstMessagesTranscriptMovesToTheCreatedSession) {
  App app = make_app();
  app.begin_turn("hello");
  EXPECT_EQ(app.shown_key(), kUnsavedThread);
  // Gives "T1" an entry of its own before the adoption. The messages and the streaming state must
  // come from the unsaved transcript, but the counter must stay at 1: falling back to 0 would hand
  // out a revision already used.
  app.transcript("T1").next_save_revision();  // a counter the thread already had
  app.adopt_unsaved("T1");
  EXPECT_EQ(app.current_thread, "T1");
  EXPECT_FALSE(app.transcripts.contains(kUnsavedThread));
  EXPECT_EQ(app.shown().messages.front().content, "hello");
  EXPECT_TRUE(app.shown().streaming);
  EXPECT_EQ(app.shown().save_counter, 1u);
}

TEST_F(AppTest, HistoriesComeFromTheThreadsOwnTranscript) {
  App app = make_app();
  app.current_thread = "shown";
  app.begin_turn("shown question");
  app.begin_turn("bg", "bg question");
  // Done carries the full answer, which settles the pending one, so both messages of "bg" are
  // saved although it was not the shown thread.
  app.apply_event("bg", wire::stream::Done{"bg answer", std::nullopt});
  const auto saved = app.history_for_save("bg");
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0].content, "bg question");
  EXPECT_EQ(saved[1].content, "bg answer");
  EXPECT_EQ(app.history_for_save("shown").size(), 1u) << "the pending answer is left out";
  EXPECT_TRUE(app.history_for_save("unknown").empty());
  // Asking for a history must not create a transcript, unlike transcript(), which adds an entry
  // for a key it does not know.
  EXPECT_FALSE(app.transcripts.contains("unknown"));
}

TEST_F(AppTest, SaveCounterCountsUpAndSaturates) {
  App app = make_app();
  EXPECT_EQ(app.transcript("t").next_save_revision(), 1u);
  EXPECT_EQ(app.transcript("t").next_save_revision(), 2u);
  EXPECT_TRUE(app.transcript("t").messages.empty());
  app.transcript("t").save_counter = std::numeric_limits<std::uint64_t>::max();
  // At the largest value the counter stays put; wrapping to 0 would make later saves look older
  // than stored ones.
  EXPECT_EQ(app.transcript("t").next_save_revision(), std::numeric_limits<std::uint64_t>::max());
  app.drop_transcript("t");
  EXPECT_FALSE(app.transcripts.contains("t"));
  // Dropping a transcript drops its counter too, so the same key starts again at 1.
  EXPECT_EQ(app.transcript("t").next_save_revision(), 1u);
}

// A stale refusal names the stored revision. Only one above every revision
// this run sent (an earlier run's) moves the counter and asks for a repeat.
TEST_F(AppTest, AStoredRevisionAboveThisRunsSavesMovesTheCounterPastIt) {
  struct Case {
    const char* what;
    std::uint64_t sent;  // revisions this run sent so far
    std::uint64_t stored;
    bool repeat;
    std::uint64_t next;  // the revision of the next save
  };
  // With 2 sent and 9 stored, 9 is above the counter, so it moves to 9, a repeat is asked for and
  // the next save is 10. With 5 sent, a stored 5 or 3 is not above it, so nothing moves and the
  // next save is 6.
  const Case cases[] = {
      {"an earlier run went further", 2, 9, true, 10},
      {"nothing sent yet, earlier run stored", 0, 4, true, 5},
      {"a newer save of this run is stored", 5, 5, false, 6},
      {"a newer save of this run is stored (older refused)", 5, 3, false, 6},
      {"the largest revision stays the largest", 1, std::numeric_limits<std::uint64_t>::max(), true,
       std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    App app = make_app();
    Transcript& t = app.transcript("t");
    for (std::uint64_t i = 0; i < c.sent; ++i) t.next_save_revision();
    EXPECT_EQ(t.take_stored_revision(c.stored), c.repeat);
    EXPECT_EQ(t.next_save_revision(), c.next);
  }
  // Without its stored history a transcript never goes above a stored
  // revision: it could lack stored turns. A load makes it known again.
  App app = make_app();
  Transcript& t = app.transcript("t");
  t.stored_history_unknown = true;
  EXPECT_FALSE(t.take_stored_revision(9));
  // The refused revision left the counter at 0, so the next save is 1 and not 10.
  EXPECT_EQ(t.next_save_revision(), 1u);
  // Even an empty history counts as a load, because it is the load that clears the flag; the same
  // stored revision 9 is then accepted.
  t.load({}, app.clock);
  EXPECT_FALSE(t.stored_history_unknown);
  EXPECT_TRUE(t.take_stored_revision(9));
}

TEST_F(AppTest, FinishedBackgroundTasksCarryTheirElapsedSeconds) {
  struct Case {
    bool ok;
    std::int64_t elapsed_ms;
    const char* label;
    BackgroundStatus status;
  };
  // Seconds are shown with one decimal and are not split into minutes: 320 ms reads 0.3s and 61040
  // ms reads 61.0s.
  const Case cases[] = {{true, 1500, "DONE 1.5s", BackgroundStatus::Done},
                        {false, 320, "FAILED 0.3s", BackgroundStatus::Failed},
                        {true, 0, "DONE 0.0s", BackgroundStatus::Done},
                        {true, 61'040, "DONE 61.0s", BackgroundStatus::Done}};
  for (const auto& c : cases) {
    App app = make_app();
    app.register_background_task("t", "Research");
    EXPECT_EQ(app.background_tasks.at("t").status, BackgroundStatus::Running);
    advance_ms(c.elapsed_ms);
    // Finishing hands back the title given at registration and keeps the entry, now with its final
    // label and status.
    EXPECT_EQ(app.finish_background_task("t", c.ok), "Research");
    EXPECT_EQ(app.background_tasks.at("t").label, c.label);
    EXPECT_EQ(app.background_tasks.at("t").status, c.status);
  }
  App app = make_app();
  // An unknown key gives nullopt and must not leave an entry behind.
  EXPECT_EQ(app.finish_background_task("none", true), std::nullopt);
  EXPECT_TRUE(app.background_tasks.empty());
}

TEST_F(AppTest, PickersOpenOnTheCurrentChoice) {
  App app = make_app(AppPreferences{4, {}});
  app.open_theme_picker();
  EXPECT_EQ(app.overlay, Overlay::Theme);
  EXPECT_EQ(app.theme_cursor, 4u);

  app.sessions = {wire::SessionInfo{"a", "A", 0, 0}, wire::SessionInfo{"b", "B", 0, 0}};
  // Row 9 lies beyond the two sessions, so opening the list has to set the selection anew and not
  // keep the old one.
  app.session_selection = 9;
  app.open_sessions();
  EXPECT_EQ(app.session_selection, 0u);  // no current thread
  app.current_thread = "b";
  app.open_sessions();
  EXPECT_EQ(app.overlay, Overlay::Sessions);
  EXPECT_EQ(app.session_selection, 1u);

  // No providers yet: the model picker still opens, on row 0.
  app.provider_selection = app.model_selection = 5;
  app.open_models();
  EXPECT_EQ(app.overlay, Overlay::Model);
  EXPECT_EQ(app.provider_selection, 0u);
  EXPECT_EQ(app.model_selection, 0u);

  app.providers = {wire::ProviderInfo{"anthropic", "Anthropic", {"claude-a", "claude-b"}, true},
                   wire::ProviderInfo{"openai", "OpenAI", {"gpt-a", "gpt-b", "gpt-c"}, false}};
  // The provider is found by id on row 1, then the model within that provider's own list, where
  // "gpt-c" is row 2.
  app.current_provider = "openai";
  app.current_model = "gpt-c";
  app.open_providers();
  EXPECT_EQ(app.overlay, Overlay::Provider);
  EXPECT_EQ(app.provider_selection, 1u);
  app.open_models();
  EXPECT_EQ(app.provider_selection, 1u);
  EXPECT_EQ(app.model_selection, 2u);

  // An unknown provider falls back to row 0, and the model is then looked up in that row's list,
  // where "claude-b" is row 1.
  app.current_provider = "gone";
  app.current_model = "claude-b";
  app.open_models();
  EXPECT_EQ(app.provider_selection, 0u);
  EXPECT_EQ(app.model_selection, 1u);
}

}  // namespace
}  // namespace zarno::tui
