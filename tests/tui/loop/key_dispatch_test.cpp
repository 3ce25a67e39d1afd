// The key handler in every state: the control keys, the slash list and
// commands, the palette, and each overlay's keys; and what the loop does
// with the commands and approval requests they lead to.
#include "tui/loop/key_dispatch.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "loop_fixture.hpp"
#include "tui/app/line_editor.hpp"
#include "tui/loop/input_line.hpp"

#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace zarno::tui::loop {
namespace {

using term::Key;
using term::KeyEvent;

using testing::ch;
using testing::concat;
using testing::ctrl;
using testing::has_log;
using testing::key;
using testing::trade;
using testing::typed;

// A model with sessions, providers and a view whose overlay shows 5 rows.
struct Keys : testing::LoopFixture {
  Keys() {
    app.sessions = {{"t1", "First", 0, 2}, {"t2", "Second", 0, 4}, {"t3", "Third", 0, 1}};
    app.current_thread = "t1";
    app.current_session_name = "First";
    app.providers = {{"anthropic", "Anthropic", {"claude-a", "claude-b"}, true},
                     {"openai", "OpenAI", {"gpt-4o"}, false}};
    app.current_provider = "anthropic";
    view.overlay_rows = 5;
    view.overlay_max_scroll = 3;
  }
  // The outcome of the last key.
  KeyOutcome press(const std::vector<KeyEvent>& keys) {
    KeyOutcome last;
    for (const auto& k : keys) last = handle_key(app, view, k);
    return last;
  }
};

struct Case {
  const char* what;
  std::function<void(Keys&)> setup;
  std::vector<KeyEvent> keys;
  KeyOutcome outcome;
  std::function<void(Keys&)> check;
};

void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Keys f;
    if (c.setup) c.setup(f);
    EXPECT_EQ(f.press(c.keys), c.outcome);
    if (c.check) c.check(f);
  }
}

TEST(KeyDispatch, ControlKeysActInEveryState) {
  auto in = [](Overlay o) { return [o](Keys& f) { f.app.overlay = o; }; };
  run_cases({
      {"Ctrl+P opens the palette, reset", [](Keys& f) { f.app.palette_query = "old"; f.app.palette_selection = 4; },
       {ctrl(U'p')}, {},
       [](Keys& f) {
         EXPECT_EQ(f.app.overlay, Overlay::CommandCenter);
         EXPECT_EQ(f.app.palette_query, "");
         EXPECT_EQ(f.app.palette_selection, 0u);
       }},
      {"Ctrl+P closes the slash list", [](Keys& f) { f.press(typed(U"/t")); }, {ctrl(U'p')}, {},
       [](Keys& f) { EXPECT_FALSE(f.app.slash_popup_open); }},
      {"Ctrl+P again closes it", nullptr, {ctrl(U'p'), ctrl(U'p')}, {},
       [](Keys& f) { EXPECT_EQ(f.app.overlay, Overlay::None); }},
      {"Ctrl+P from the theme picker", in(Overlay::Theme), {ctrl(U'p')}, {},
       [](Keys& f) { EXPECT_EQ(f.app.overlay, Overlay::CommandCenter); }},
      {"Ctrl+P never covers a held trade",
       [](Keys& f) { f.app.approvals.push("t1", trade("a1")); f.app.show_next_approval(); }, {ctrl(U'p')}, {},
       [](Keys& f) { EXPECT_EQ(f.app.overlay, Overlay::TradeApproval); }},
      {"Ctrl+P never covers the quitting notice", in(Overlay::Quitting), {ctrl(U'p')}, {},
       [](Keys& f) { EXPECT_EQ(f.app.overlay, Overlay::Quitting); }},
      {"Ctrl+B in an overlay", in(Overlay::Help), {ctrl(U'b')}, {},
       [](Keys& f) {
         EXPECT_FALSE(f.app.sidebar_visible);
         EXPECT_EQ(f.app.toast->text, "Sidebar hidden");
         EXPECT_EQ(f.app.overlay, Overlay::Help);
       }},
      {"Ctrl+X without tools", nullptr, {ctrl(U'x')}, {},
       [](Keys& f) {
         EXPECT_EQ(f.app.toast->text, "No tool message selected");
         EXPECT_EQ(f.app.toast->level, ToastLevel::Error);
       }},
      {"Ctrl+X toggles the last tool group",
       [](Keys& f) {
         f.app.apply_tool_start("get_ticker", "{}");
         f.app.apply_tool_end("get_ticker", "ok");
       },
       {ctrl(U'x')}, {},
       [](Keys& f) {
         EXPECT_EQ(f.app.toast->text, "Toggled tool details");
         EXPECT_TRUE(f.app.shown().messages.back().group_expanded);
       }},
      {"other control keys are the plain key", nullptr, {ch(U'a', term::kCtrl)}, {},
       [](Keys& f) { EXPECT_EQ(f.app.input, "a"); }},
  });
}

TEST(KeyDispatch, SlashListAndCommands) {
  run_cases({
      {"typing / opens the list with all commands", nullptr, typed(U"/"), {},
       [](Keys& f) { EXPECT_TRUE(f.app.slash_popup_open); }},
      {"Backspace to empty closes it", nullptr, concat({typed(U"/"), {key(Key::Backspace)}}), {},
       [](Keys& f) { EXPECT_FALSE(f.app.slash_popup_open); }},
      {"Down then Enter runs the second match", nullptr, concat({typed(U"/se"), {key(Key::Down), key(Key::Enter)}}), {},
       [](Keys& f) {
         EXPECT_EQ(f.app.overlay, Overlay::Sessions);
         EXPECT_EQ(f.app.input, "");
         EXPECT_FALSE(f.app.slash_popup_open);
       }},
      {"Up from the first wraps to the last", nullptr, concat({typed(U"/se"), {key(Key::Up)}}), {},
       [](Keys& f) { EXPECT_EQ(f.app.slash_selection, 2u); }},
      {"Enter on /quit in the list quits", nullptr, concat({typed(U"/qu"), {key(Key::Enter)}}), command::Quit{},
       [](Keys& f) { EXPECT_EQ(f.app.input, ""); }},
      {"Esc closes the list and keeps the input", nullptr, concat({typed(U"/th"), {key(Key::Esc)}}), {},
       [](Keys& f) {
         EXPECT_FALSE(f.app.slash_popup_open);
         EXPECT_EQ(f.app.input, "/th");
       }},
      {"a list without matches: Enter parses the text", nullptr, concat({typed(U"/quitx"), {key(Key::Enter)}}), {},
       [](Keys& f) { EXPECT_EQ(f.app.toast->text, "Unknown command"); }},
      {"/config opens the data folder", nullptr, concat({typed(U"/config"), {key(Key::Esc), key(Key::Enter)}}),
       command::OpenDataFolder{}, nullptr},
      {"//Theme opens the theme picker at the theme", [](Keys& f) { f.app.theme = 2; },
       concat({typed(U"//Theme"), {key(Key::Esc), key(Key::Enter)}}), {},
       [](Keys& f) {
         EXPECT_EQ(f.app.overlay, Overlay::Theme);
         EXPECT_EQ(f.app.theme_cursor, 2u);
       }},
      {"/stop while idle", nullptr, concat({typed(U"/stop"), {key(Key::Enter)}}), {},
       [](Keys& f) { EXPECT_EQ(f.app.toast->text, "No active response to stop"); }},
      {"/stop while streaming", [](Keys& f) { f.app.shown().streaming = true; },
       concat({typed(U"/stop"), {key(Key::Enter)}}), {},
       [](Keys& f) {
         EXPECT_TRUE(f.app.shown().stop_requested);
         EXPECT_TRUE(has_log(f.app, "chat > stop requested", LogLevel::Warn));
       }},
      {"/clear empties transcript and log",
       [](Keys& f) {
         f.app.begin_turn("hello");
         f.app.push_log(LogLevel::Ok, "x");
       },
       concat({typed(U"/clear"), {key(Key::Enter)}}), {},
       [](Keys& f) {
         EXPECT_TRUE(f.app.shown().messages.empty());
         EXPECT_TRUE(f.app.logs.empty());
       }},
      {"/new while streaming moves the session to the background",
       [](Keys& f) {
         f.app.begin_turn("question");
         f.app.shown().streaming = true;
       },
       concat({typed(U"/new"), {key(Key::Enter)}}), {},
       [](Keys& f) {
         EXPECT_FALSE(f.app.current_thread);
         EXPECT_TRUE(f.app.shown().messages.empty());
         ASSERT_TRUE(f.app.background_tasks.count("t1"));
         EXPECT_FALSE(f.app.transcript("t1").messages.empty()) << "the background answer keeps its transcript";
         EXPECT_TRUE(has_log(f.app, "session > 'First' moved to background", LogLevel::Ok));
         EXPECT_TRUE(has_log(f.app, "session > new session ready", LogLevel::Ok));
       }},
  });
}

TEST(KeyDispatch, Palette) {
  auto open = [](Keys& f) { f.press({ctrl(U'p')}); };
  run_cases({
      {"search and run", open, concat({typed(U"theme"), {key(Key::Enter)}}), {},
       [](Keys& f) {
         EXPECT_EQ(f.app.overlay, Overlay::Theme);
         EXPECT_EQ(f.app.palette_query, "");
       }},
      {"nothing matches", open, concat({typed(U"zzz"), {key(Key::Enter)}}), {},
       [](Keys& f) {
         EXPECT_EQ(f.app.toast->text, "No matching command");
         EXPECT_EQ(f.app.overlay, Overlay::CommandCenter);
       }},
      {"Up from the first wraps to Quit and keeps it visible", open, {key(Key::Up)}, {},
       [](Keys& f) {
         EXPECT_EQ(f.app.palette_selection, 14u);
         // Its row is the last of 24 (15 actions, 5 headers, 4 blanks: the
         // blank after the last group is not drawn); 5 rows show.
         EXPECT_EQ(f.app.overlay_scroll, 19u);
       }},
      {"Quit quits", open, concat({typed(U"quit"), {key(Key::Enter)}}), command::Quit{},
       [](Keys& f) { EXPECT_FALSE(f.app.quit_requested); }},
      {"an edit resets the selection", open, concat({{key(Key::Down), key(Key::Down)}, typed(U"s")}), {},
       [](Keys& f) { EXPECT_EQ(f.app.palette_selection, 0u); }},
      {"editing at the cursor", open, concat({typed(U"moel"), {key(Key::Left), key(Key::Left)}, typed(U"d")}), {},
       [](Keys& f) {
         EXPECT_EQ(f.app.palette_query, "model");
         EXPECT_EQ(f.app.palette_cursor, 3u);
       }},
      {"toggle sidebar closes the palette", open, concat({typed(U"sidebar"), {key(Key::Enter)}}), {},
       [](Keys& f) {
         EXPECT_EQ(f.app.overlay, Overlay::None);
         EXPECT_FALSE(f.app.sidebar_visible);
         EXPECT_EQ(f.app.toast->text, "Sidebar hidden");
       }},
      {"edit on an empty watchlist keeps the palette", [](Keys& f) { f.app.watchlist_symbols.clear(); f.press({ctrl(U'p')}); },
       concat({typed(U"edit selected"), {key(Key::Enter)}}), {},
       [](Keys& f) {
         EXPECT_EQ(f.app.toast->text, "Watchlist is empty");
         EXPECT_EQ(f.app.overlay, Overlay::CommandCenter);
       }},
      {"delete opens the picker at the watchlist's row",
       [](Keys& f) {
         f.app.watchlist_symbols = {"BTC/USDT", "ETH/USDT"};
         f.app.watchlist_selection = 7;
         f.press({ctrl(U'p')});
       },
       concat({typed(U"delete selected"), {key(Key::Enter)}}), {},
       [](Keys& f) {
         EXPECT_EQ(f.app.overlay, Overlay::WatchlistPicker);
         EXPECT_EQ(f.app.watchlist_picker_kind, WatchlistPickerKind::Delete);
         EXPECT_EQ(f.app.watchlist_picker_selection, 1u);
       }},
      {"add symbol opens the input", open, concat({typed(U"add symbol"), {key(Key::Enter)}}), {},
       [](Keys& f) {
         EXPECT_EQ(f.app.overlay, Overlay::WatchlistInput);
         EXPECT_FALSE(f.app.watchlist_editing);
       }},
      {"open config", open, concat({typed(U"config"), {key(Key::Enter)}}), command::OpenDataFolder{}, nullptr},
      {"Esc closes and resets", open, concat({typed(U"ab"), {key(Key::Esc)}}), {},
       [](Keys& f) {
         EXPECT_EQ(f.app.overlay, Overlay::None);
         EXPECT_EQ(f.app.palette_query, "");
       }},
  });
}

TEST(KeyDispatch, Pickers) {
  run_cases({
      {"theme: Down wraps, Enter applies and asks to store it",
       [](Keys& f) { f.app.theme = 5; f.app.open_theme_picker(); f.app.input = "x"; },
       {key(Key::Down), key(Key::Enter)}, command::SaveTheme{0},
       [](Keys& f) {
         EXPECT_EQ(f.app.theme, 0);
         EXPECT_EQ(f.app.overlay, Overlay::None);
         EXPECT_EQ(f.app.input, "");
       }},
      {"theme: Esc keeps the theme", [](Keys& f) { f.app.open_theme_picker(); }, {key(Key::Down), key(Key::Esc)}, {},
       [](Keys& f) { EXPECT_EQ(f.app.theme, 0); }},
      {"help: Down scrolls up to the largest offset", [](Keys& f) { f.app.open_overlay(Overlay::Help); },
       {key(Key::Down), key(Key::Down), key(Key::Down), key(Key::Down), key(Key::Down)}, {},
       [](Keys& f) { EXPECT_EQ(f.app.overlay_scroll, 3u); }},
      {"sessions: Enter switches", [](Keys& f) { f.app.open_sessions(); }, {key(Key::Down), key(Key::Enter)},
       command::LoadSessionHistory{"t2"},
       [](Keys& f) {
         EXPECT_EQ(f.app.overlay, Overlay::None);
         EXPECT_TRUE(has_log(f.app, "session > switched to Second", LogLevel::Ok));
       }},
      {"sessions: switching away from a streaming session keeps it running",
       [](Keys& f) { f.app.shown().streaming = true; f.app.open_sessions(); }, {key(Key::Down), key(Key::Enter)},
       command::LoadSessionHistory{"t2"},
       [](Keys& f) { EXPECT_EQ(f.app.background_tasks.at("t1").status, BackgroundStatus::Running); }},
      {"sessions: one Backspace only asks", [](Keys& f) { f.app.open_sessions(); }, {key(Key::Down), key(Key::Backspace)},
       {},
       [](Keys& f) {
         EXPECT_EQ(f.app.sessions.size(), 3u);
         EXPECT_EQ(f.app.session_delete_armed, "t2");
       }},
      {"sessions: a second press deletes", [](Keys& f) { f.app.open_sessions(); },
       {key(Key::Down), key(Key::Delete), key(Key::Delete)}, command::DeleteSession{"t2"},
       [](Keys& f) {
         EXPECT_EQ(f.app.sessions.size(), 2u);
         EXPECT_EQ(f.app.overlay, Overlay::Sessions);
       }},
      {"sessions: moving in between forgets the first press", [](Keys& f) { f.app.open_sessions(); },
       {key(Key::Backspace), key(Key::Down), key(Key::Up), key(Key::Backspace)}, {},
       [](Keys& f) { EXPECT_EQ(f.app.sessions.size(), 3u); }},
      {"sessions: deleting the shown one clears the screen", [](Keys& f) { f.app.begin_turn("x"); f.app.open_sessions(); },
       {key(Key::Backspace), key(Key::Backspace)}, command::DeleteSession{"t1"},
       [](Keys& f) {
         EXPECT_FALSE(f.app.current_thread);
         EXPECT_TRUE(f.app.shown().messages.empty());
       }},
      {"provider with a key opens its models", [](Keys& f) { f.app.open_providers(); }, {key(Key::Enter)}, {},
       [](Keys& f) { EXPECT_EQ(f.app.overlay, Overlay::Model); }},
      {"provider without a key asks for one", [](Keys& f) { f.app.open_providers(); },
       {key(Key::Down), key(Key::Enter)}, {}, [](Keys& f) { EXPECT_EQ(f.app.overlay, Overlay::ApiKey); }},
      {"model: search then Enter switches", [](Keys& f) { f.app.open_models(); },
       concat({typed(U"B"), {key(Key::Enter)}}), command::SwitchProvider{"anthropic", "claude-b"},
       [](Keys& f) {
         EXPECT_EQ(f.app.overlay, Overlay::None);
         EXPECT_EQ(f.app.model_query, "");
       }},
      {"model: Up from the first wraps to Custom model...", [](Keys& f) { f.app.open_models(); },
       {key(Key::Up), key(Key::Enter)}, {}, [](Keys& f) { EXPECT_EQ(f.app.overlay, Overlay::CustomModel); }},
      {"model: Custom model... stays when nothing matches", [](Keys& f) { f.app.open_models(); },
       concat({typed(U"zz"), {key(Key::Enter)}}), {}, [](Keys& f) { EXPECT_EQ(f.app.overlay, Overlay::CustomModel); }},
      {"model: Backspace shortens the search", [](Keys& f) { f.app.open_models(); },
       concat({typed(U"ab"), {key(Key::Backspace)}}), {}, [](Keys& f) { EXPECT_EQ(f.app.model_query, "a"); }},
      {"model: Esc goes back to the providers", [](Keys& f) { f.app.open_models(); },
       concat({typed(U"a"), {key(Key::Esc)}}), {},
       [](Keys& f) {
         EXPECT_EQ(f.app.overlay, Overlay::Provider);
         EXPECT_EQ(f.app.model_query, "");
       }},
      {"api key: Enter with text", [](Keys& f) { f.app.provider_selection = 1; f.app.overlay = Overlay::ApiKey; },
       concat({typed(U"sk-1"), {key(Key::Enter)}}), command::SetApiKey{"openai", "sk-1"},
       [](Keys& f) { EXPECT_EQ(f.app.api_key_input, ""); }},
      {"api key: Enter without text does nothing", [](Keys& f) { f.app.overlay = Overlay::ApiKey; }, {key(Key::Enter)},
       {}, [](Keys& f) { EXPECT_EQ(f.app.overlay, Overlay::ApiKey); }},
      {"api key: Esc empties it", [](Keys& f) { f.app.overlay = Overlay::ApiKey; },
       concat({typed(U"sk"), {key(Key::Esc)}}), {},
       [](Keys& f) {
         EXPECT_EQ(f.app.overlay, Overlay::Provider);
         EXPECT_EQ(f.app.api_key_input, "");
       }},
      {"custom model: blank name", [](Keys& f) { f.app.overlay = Overlay::CustomModel; },
       concat({typed(U"  "), {key(Key::Enter)}}), {},
       [](Keys& f) { EXPECT_EQ(f.app.toast->text, "Model name cannot be empty"); }},
      {"custom model: a name", [](Keys& f) { f.app.overlay = Overlay::CustomModel; },
       concat({typed(U" my-model "), {key(Key::Enter)}}), command::SwitchProvider{"anthropic", "my-model"}, nullptr},
      {"custom model: Esc back to the models", [](Keys& f) { f.app.overlay = Overlay::CustomModel; }, {key(Key::Esc)},
       {}, [](Keys& f) { EXPECT_EQ(f.app.overlay, Overlay::Model); }},
      {"quitting ignores every key", [](Keys& f) { f.app.overlay = Overlay::Quitting; },
       {key(Key::Esc), key(Key::Enter), ch(U'q')}, {}, [](Keys& f) { EXPECT_EQ(f.app.overlay, Overlay::Quitting); }},
  });
}

TEST(KeyDispatch, PasteGoesWhereTypingWould) {
  struct Case {
    Overlay overlay;
    std::function<std::string(const App&)> text;
  };
  const Case cases[] = {
      {Overlay::None, [](const App& a) { return a.input; }},
      {Overlay::ApiKey, [](const App& a) { return a.api_key_input; }},
      {Overlay::CustomModel, [](const App& a) { return a.custom_model_input; }},
      {Overlay::CommandCenter, [](const App& a) { return a.palette_query; }},
      {Overlay::Model, [](const App& a) { return a.model_query; }},
  };
  for (const auto& c : cases) {
    Keys f;
    f.app.overlay = c.overlay;
    handle_paste(f.app, "sk-ant\n-123\x1b");
    EXPECT_EQ(c.text(f.app), "sk-ant-123") << static_cast<int>(c.overlay);
    if (c.overlay != Overlay::None) { EXPECT_EQ(f.app.input, ""); }
  }
  Keys theme;
  theme.app.open_theme_picker();
  handle_paste(theme.app, "abc");
  EXPECT_EQ(theme.app.input, "") << "an overlay without text takes nothing";
}

TEST(KeyDispatch, TradeApprovalDecidesTheOldestRequest) {
  auto two = [](Keys& f) {
    f.app.approvals.push("t1", trade("a1"));
    f.app.approvals.push("t1", trade("a2"));
    f.app.show_next_approval();
  };
  run_cases({
      {"Enter on the default button rejects", two, {key(Key::Enter)}, command::SubmitTradeDecision{"a1", false},
       [](Keys& f) {
         EXPECT_EQ(f.app.overlay, Overlay::TradeApproval);
         EXPECT_EQ(f.app.trade_approval()->approval_id, "a2");
         EXPECT_EQ(f.app.approval_button, 1u);
       }},
      {"Left then Enter approves", two, {key(Key::Left), key(Key::Enter)}, command::SubmitTradeDecision{"a1", true},
       nullptr},
      {"Esc always rejects", two, {key(Key::Left), key(Key::Esc)}, command::SubmitTradeDecision{"a1", false}, nullptr},
      {"the last decision closes the dialog", two, {key(Key::Esc), key(Key::Esc)},
       command::SubmitTradeDecision{"a2", false},
       [](Keys& f) {
         EXPECT_EQ(f.app.overlay, Overlay::None);
         EXPECT_TRUE(f.app.approvals.empty());
       }},
      {"without a request Enter only closes", [](Keys& f) { f.app.overlay = Overlay::TradeApproval; },
       {key(Key::Enter)}, {}, [](Keys& f) { EXPECT_EQ(f.app.overlay, Overlay::None); }},
      {"openers leave the dialog in place",
       [](Keys& f) {
         f.app.approvals.push("t1", trade("a1"));
         f.app.show_next_approval();
         f.app.open_sessions();
         f.app.open_theme_picker();
         f.app.open_overlay(Overlay::Help);
       },
       {}, {}, [](Keys& f) { EXPECT_EQ(f.app.overlay, Overlay::TradeApproval); }},
  });
}

// The loop: requests of the shown session queue up; a turn that ends takes
// its requests with it; a decision is sent once.
TEST(ApprovalLoop, RequestsQueueAndLeaveWithTheirTurn) {
  testing::LoopFixture f;
  f.start_shown("A");
  f.event("A", wire::stream::TradeApprovalRequest{trade("a1")});
  f.event("A", wire::stream::TradeApprovalRequest{trade("a2")});
  EXPECT_EQ(f.app.overlay, Overlay::TradeApproval);
  EXPECT_EQ(f.app.approvals.size(), 2u);
  EXPECT_EQ(f.app.trade_approval()->approval_id, "a1");
  EXPECT_FALSE(f.key(key(Key::Left)));
  EXPECT_FALSE(f.key(key(Key::Enter)));
  EXPECT_EQ(f.rec.decisions, (std::vector<std::pair<std::string, bool>>{{"a1", true}}));
  EXPECT_EQ(f.app.trade_approval()->approval_id, "a2");
  // The turn fails: its waiting request goes and the dialog closes.
  f.loop.handle_stream_message(f.msg("A", StreamMessage::Failed{"connection closed"}));
  EXPECT_TRUE(f.app.approvals.empty());
  EXPECT_EQ(f.app.overlay, Overlay::None);
  EXPECT_EQ(f.rec.decisions.size(), 1u) << "nothing is sent for a turn that is gone";
}

TEST(ApprovalLoop, StoppingTheTurnClosesItsDialog) {
  testing::LoopFixture f;
  f.start_shown("A");
  f.event("A", wire::stream::TradeApprovalRequest{trade("a1")});
  EXPECT_FALSE(f.key(ctrl(U'c')));
  EXPECT_TRUE(f.app.approvals.empty());
  EXPECT_EQ(f.app.overlay, Overlay::None);
}

TEST(ApprovalLoop, BackgroundRequestIsRefusedAndLogged) {
  testing::LoopFixture f;
  f.start_background("B", "Other");
  f.app.current_thread = "A";
  f.event("B", wire::stream::TradeApprovalRequest{trade("b1")});
  EXPECT_TRUE(f.app.approvals.empty());
  EXPECT_EQ(f.rec.decisions, (std::vector<std::pair<std::string, bool>>{{"b1", false}}));
  EXPECT_TRUE(has_log(f.app, "trade > auto-rejected place_order (background session)", LogLevel::Warn));
}

TEST(LocalCommands, ThemeIsStoredAndAFailureIsLogged) {
  testing::LoopFixture f;
  f.app.open_theme_picker();
  EXPECT_FALSE(f.key(key(Key::Down)));
  EXPECT_FALSE(f.key(key(Key::Enter)));
  EXPECT_EQ(f.rec.themes_saved, std::vector<int>{1});

  testing::LoopFixture g;
  g.rec.theme_save_fails = true;
  g.app.open_theme_picker();
  EXPECT_FALSE(g.key(key(Key::Enter)));
  EXPECT_EQ(g.app.theme, 0);
  EXPECT_TRUE(has_log(g.app, "theme > not saved: settings file is not writable", LogLevel::Error));

  // After the picker closed, the input line takes typing again.
  for (const auto& k : typed(U"/quit")) EXPECT_FALSE(f.key(k));
  EXPECT_TRUE(f.key(key(Key::Enter))) << "quits";
  testing::LoopFixture h;
  h.app.input = "/config";
  EXPECT_FALSE(h.key(key(Key::Enter)));
  EXPECT_EQ(h.rec.folder_opens, 1);
}

}  // namespace
}  // namespace zarno::tui::loop
