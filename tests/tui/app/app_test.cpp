// The application model: start values read from the preferences, the log,
// the toast, per-tick housekeeping, queued messages, background sessions and
// the overlay openers.
#include <gtest/gtest.h>

#include <limits>

#include "app_fixture.hpp"

namespace zarno::tui {
namespace {

using testing::AppTest;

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

  for (std::optional<int> bad : {std::optional<int>{}, std::optional<int>{6}, std::optional<int>{-1}})
    EXPECT_EQ(make_app(AppPreferences{bad, {}}).theme, 0);
}

TEST_F(AppTest, ParticlesAreDrawnInTheirRangesFromTheSeed) {
  App app = make_app({}, 42);
  ASSERT_EQ(app.particles.size(), 25u);
  for (const auto& p : app.particles) {
    EXPECT_GE(p.x, 0.0);
    EXPECT_LT(p.x, 80.0);
    EXPECT_GE(p.y, 0.0);
    EXPECT_LT(p.y, 30.0);
    EXPECT_GE(p.speed, 0.05);
    EXPECT_LT(p.speed, 0.3);
    EXPECT_TRUE(p.glyph == "\u00B7" || p.glyph == "o" || p.glyph == "\u25CF") << p.glyph;
  }
  App same = make_app({}, 42);
  App other = make_app({}, 43);
  EXPECT_EQ(app.particles.front().x, same.particles.front().x);
  EXPECT_NE(app.particles.front().x, other.particles.front().x);
}

TEST_F(AppTest, LogKeepsTheNewestTwelveOldestFirst) {
  App app = make_app();
  for (int i = 1; i <= 13; ++i) app.push_log(i == 13 ? LogLevel::Error : LogLevel::Ok, "area > " + std::to_string(i));
  ASSERT_EQ(app.logs.size(), 12u);
  EXPECT_EQ(app.logs.front().text, "area > 2");
  EXPECT_EQ(app.logs.back().text, "area > 13");
  EXPECT_EQ(app.logs.back().level, LogLevel::Error);
  EXPECT_EQ(app.logs.back().time, "12:34");
}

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
  advance_ms(3'600'000);
  for (int i = 0; i < 599; ++i) app.tick();
  EXPECT_EQ(app.tip_index, 0u);
  app.tick();
  EXPECT_EQ(app.tip_index, 1u);
  EXPECT_EQ(app.tip, "place market buy 0.001 BTC/USDT");
  for (int i = 0; i < 23 * 600; ++i) app.tick();
  EXPECT_EQ(app.tip_index, 0u);
  EXPECT_EQ(app.tip, "switch to binance exchange");
}

TEST_F(AppTest, SpinnerAndParticlesMoveOnTheirTicks) {
  App app = make_app();
  app.particles.resize(1);
  app.particles[0].y = 0.25;
  app.particles[0].speed = 0.2;
  app.tick();
  EXPECT_EQ(app.spinner_frame, 0);
  EXPECT_DOUBLE_EQ(app.particles[0].y, 0.25);
  app.tick();  // 2nd tick: moves
  EXPECT_DOUBLE_EQ(app.particles[0].y, 0.05);
  for (int i = 0; i < 2; ++i) app.tick();  // 4th tick: below zero, back to the bottom
  EXPECT_DOUBLE_EQ(app.particles[0].y, 30.0);
  for (int i = 0; i < 2; ++i) app.tick();
  EXPECT_EQ(app.spinner_frame, 1);

  app.spinner_frame = 255;
  for (int i = 0; i < 6; ++i) app.tick();
  EXPECT_EQ(app.spinner_frame, 0);
}

TEST_F(AppTest, MetricsWindowGivesRatesAndAveragesAfterOneSecond) {
  App app = make_app();
  for (int i = 0; i < 30; ++i) {
    app.record_frame(std::chrono::milliseconds(2));
    app.record_loop(std::chrono::milliseconds(i % 2 == 0 ? 1 : 3));
  }
  for (int i = 0; i < 119; ++i) app.tick();
  advance_ms(2000);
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

  app.queued["t3"];  // an empty list
  EXPECT_EQ(app.next_queued("t3"), std::nullopt);
}

TEST_F(AppTest, ClearTranscriptResetsTheShownSession) {
  App app = make_app();
  app.begin_turn("hello");
  app.apply_token("partial");
  app.plain_lines = {"a"};
  app.click_targets = {ClickTarget{}};
  app.selection.anchor = TextPosition{1, 2};
  app.set_status("x", ToastLevel::Info, 1000);
  app.render_cache = RenderCache{};
  const auto revision = app.revision;

  app.clear_transcript();
  EXPECT_TRUE(app.messages.empty());
  EXPECT_EQ(app.scroll, 0u);
  EXPECT_FALSE(app.streaming);
  EXPECT_TRUE(app.stream_buffer.empty());
  EXPECT_FALSE(app.stream_started || app.last_flush);
  EXPECT_TRUE(app.plain_lines.empty() && app.click_targets.empty());
  EXPECT_FALSE(app.selection.anchor.has_value());
  EXPECT_FALSE(app.toast.has_value());
  EXPECT_FALSE(app.render_cache.has_value());
  EXPECT_EQ(app.revision, revision + 1);
}

TEST_F(AppTest, SnapshotAndRestoreMoveASessionInAndOutOfTheBackground) {
  App app = make_app();
  app.current_thread = "a";
  app.begin_turn("question");
  app.apply_token("part");
  EXPECT_EQ(app.bump_save_counter("a"), 1u);
  app.snapshot_to_background();
  const BackgroundTranscript& stored = app.background_transcripts.at("a");
  EXPECT_EQ(stored.messages, app.messages);
  EXPECT_EQ(stored.stream_buffer, "part");
  EXPECT_EQ(stored.scroll, kScrollFollow);
  EXPECT_EQ(stored.save_counter, 1u);  // kept

  struct Case {
    const char* name;
    std::optional<BackgroundStatus> task;
    bool streaming;
  };
  const Case cases[] = {{"running", BackgroundStatus::Running, true},
                        {"done", BackgroundStatus::Done, false},
                        {"no task", std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.background_tasks.clear();
    if (c.task) app.background_tasks["a"] = BackgroundTask{"A", app.now(), *c.task, std::nullopt};
    app.messages.clear();
    app.stream_started = app.now();
    app.stop_requested = true;
    app.set_status("x", ToastLevel::Info, 1000);
    app.total_lines = 7;
    app.scroll = 3;
    const auto revision = app.revision;

    app.restore_from_background("a");
    EXPECT_EQ(app.messages.size(), 2u);
    EXPECT_EQ(app.messages.back().content, "part");
    EXPECT_EQ(app.stream_buffer, "part");
    EXPECT_TRUE(app.last_flush.has_value());
    EXPECT_EQ(app.streaming, c.streaming);
    EXPECT_FALSE(app.stream_started.has_value());
    EXPECT_FALSE(app.stop_requested);
    EXPECT_FALSE(app.toast.has_value());
    EXPECT_EQ(app.total_lines, 0u);
    EXPECT_EQ(app.scroll, kScrollFollow);
    EXPECT_EQ(app.revision, revision + 1);
  }
}

TEST_F(AppTest, RestoreWithoutAStoredTranscriptShowsAnEmptyOne) {
  App app = make_app();
  app.begin_turn("question");
  app.background_tasks["b"] = BackgroundTask{"B", app.now(), BackgroundStatus::Running, std::nullopt};
  app.restore_from_background("b");
  EXPECT_TRUE(app.messages.empty());
  EXPECT_TRUE(app.stream_buffer.empty());
  EXPECT_FALSE(app.last_flush.has_value());
  EXPECT_FALSE(app.streaming);
  EXPECT_EQ(app.scroll, kScrollFollow);
}

TEST_F(AppTest, TranscriptOfPrefersTheLiveTranscriptOfTheShownSession) {
  App app = make_app();
  app.begin_turn("shown");
  app.background_transcripts["bg"].messages = {answer_placeholder("00:00:00")};
  EXPECT_EQ(app.transcript_of("bg"), app.background_transcripts["bg"].messages);
  EXPECT_EQ(app.transcript_of("unknown"), app.messages);

  // After a save the shown session has an entry that only carries its save
  // counter; its history is still the shown transcript.
  app.current_thread = "shown";
  app.bump_save_counter("shown");
  EXPECT_EQ(app.transcript_of("shown"), app.messages);
}

TEST_F(AppTest, SaveCounterCountsUpAndSaturates) {
  App app = make_app();
  EXPECT_EQ(app.bump_save_counter("t"), 1u);
  EXPECT_EQ(app.bump_save_counter("t"), 2u);
  EXPECT_TRUE(app.background_transcripts.at("t").messages.empty());
  app.background_transcripts["t"].save_counter = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(app.bump_save_counter("t"), std::numeric_limits<std::uint64_t>::max());
  app.drop_background("t");
  EXPECT_FALSE(app.background_transcripts.contains("t"));
  EXPECT_EQ(app.bump_save_counter("t"), 1u);
}

TEST_F(AppTest, FinishedBackgroundTasksCarryTheirElapsedSeconds) {
  struct Case {
    bool ok;
    std::int64_t elapsed_ms;
    const char* label;
    BackgroundStatus status;
  };
  const Case cases[] = {{true, 1500, "DONE 1.5s", BackgroundStatus::Done},
                        {false, 320, "FAILED 0.3s", BackgroundStatus::Failed},
                        {true, 0, "DONE 0.0s", BackgroundStatus::Done},
                        {true, 61'040, "DONE 61.0s", BackgroundStatus::Done}};
  for (const auto& c : cases) {
    App app = make_app();
    app.register_background_task("t", "Research");
    EXPECT_EQ(app.background_tasks.at("t").status, BackgroundStatus::Running);
    advance_ms(c.elapsed_ms);
    EXPECT_EQ(app.finish_background_task("t", c.ok), "Research");
    EXPECT_EQ(app.background_tasks.at("t").label, c.label);
    EXPECT_EQ(app.background_tasks.at("t").status, c.status);
  }
  App app = make_app();
  EXPECT_EQ(app.finish_background_task("none", true), std::nullopt);
  EXPECT_TRUE(app.background_tasks.empty());
}

TEST_F(AppTest, PickersOpenOnTheCurrentChoice) {
  App app = make_app(AppPreferences{4, {}});
  app.open_theme_picker();
  EXPECT_EQ(app.overlay, Overlay::Theme);
  EXPECT_EQ(app.theme_cursor, 4u);

  app.sessions = {wire::SessionInfo{"a", "A", 0, 0}, wire::SessionInfo{"b", "B", 0, 0}};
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
  app.current_provider = "openai";
  app.current_model = "gpt-c";
  app.open_providers();
  EXPECT_EQ(app.overlay, Overlay::Provider);
  EXPECT_EQ(app.provider_selection, 1u);
  app.open_models();
  EXPECT_EQ(app.provider_selection, 1u);
  EXPECT_EQ(app.model_selection, 2u);

  app.current_provider = "gone";
  app.current_model = "claude-b";
  app.open_models();
  EXPECT_EQ(app.provider_selection, 0u);
  EXPECT_EQ(app.model_selection, 1u);
}

}  // namespace
}  // namespace zarno::tui
