// Transcript operations: streamed answers with merged tokens, tool entries,
// the three ways an answer ends, saved histories, expansion toggles and the
// transcripts of sessions running in the background.
#include <gtest/gtest.h>

#include <limits>

#include "app_fixture.hpp"

namespace zarno::tui {
namespace {

using testing::AppTest;
namespace ev = wire::stream;

std::vector<std::string> contents(const std::vector<ChatMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.content);
  return out;
}

ChatMessage tool(std::string label, bool call, std::string content = "x") {
  ChatMessage m;
  m.role = ChatRole::tool;
  m.tool_label = std::move(label);
  m.is_tool_call = call;
  m.content = std::move(content);
  return m;
}

ChatMessage said(ChatRole role, std::string content) {
  ChatMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

TEST(ToolName, IsTheTrimmedLabelWithoutItsSuffix) {
  struct Case {
    std::optional<std::string> label;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"get_ticker call", "get_ticker"}, {"  get_ticker result \n", "get_ticker"}, {"plain", "plain"},
      {"call", "call"},                  {"a call result", "a call"},              {"  ", std::nullopt},
      {"", std::nullopt},                {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ChatMessage m;
    m.tool_label = c.label;
    EXPECT_EQ(tool_name_of(m), c.name) << c.label.value_or("(none)");
  }
}

TEST_F(AppTest, BeginTurnAppendsTheUserEntryAndThePlaceholder) {
  App app = make_app();
  app.scroll = 4;
  app.begin_turn("hello");
  ASSERT_EQ(app.messages.size(), 2u);
  EXPECT_EQ(app.messages[0].role, ChatRole::user);
  EXPECT_EQ(app.messages[0].content, "hello");
  EXPECT_EQ(app.messages[0].timestamp, "12:34:56");
  EXPECT_EQ(app.messages[1], answer_placeholder("12:34:56"));
  EXPECT_EQ(app.messages[1].content, "Thinking...");
  EXPECT_TRUE(app.streaming);
  EXPECT_EQ(app.stream_started, app.now());
  EXPECT_EQ(app.scroll, kScrollFollow);
  EXPECT_EQ(app.revision, 2u);
}

// Each step: milliseconds to advance, the token, whether the transcript
// changes, and the answer shown afterwards.
TEST_F(AppTest, TokensAreMergedAtMostOncePerHundredMilliseconds) {
  struct Step {
    std::int64_t advance_ms;
    const char* token;
    bool changed;
    const char* shown;
  };
  const Step steps[] = {
      {0, "ab", true, "ab"},        // first token: shown at once
      {50, "cd", false, "ab"},      // 50 ms after the flush: waits
      {49, "ef", false, "ab"},      // 99 ms
      {1, "gh", true, "abcdefgh"},  // 100 ms: everything buffered
      {100, "", true, "abcdefgh"},
  };
  App app = make_app();
  app.begin_turn("q");
  for (const auto& s : steps) {
    SCOPED_TRACE(s.token);
    advance_ms(s.advance_ms);
    app.scroll = 3;
    const auto revision = app.revision;
    EXPECT_EQ(app.apply_token(s.token), s.changed);
    EXPECT_EQ(app.messages.back().content, s.shown);
    EXPECT_TRUE(app.messages.back().pending);
    EXPECT_EQ(app.revision, s.changed ? revision + 1 : revision);
    EXPECT_EQ(app.scroll, s.changed ? kScrollFollow : 3u);
  }
}

TEST_F(AppTest, TokensKeepTheViewOfAReaderWhoScrolledUp) {
  // The last draw laid out 50 lines in a 10-row area: the bottom is offset 40.
  struct Case {
    std::size_t scroll;
    std::size_t after;
  };
  const Case cases[] = {
      {39, 39},                        // one line up: stays
      {0, 0},                          // at the top: stays
      {40, kScrollFollow},             // at the bottom: follows the answer
      {kScrollFollow, kScrollFollow},  // following: keeps following
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scroll);
    App app = make_app();
    app.begin_turn("q");
    app.total_lines = 50;
    app.visible_lines = 10;
    app.scroll = c.scroll;
    advance_ms(100);
    EXPECT_TRUE(app.apply_token("more"));
    EXPECT_EQ(app.scroll, c.after);
  }
}

TEST_F(AppTest, DoneShowsTheFinalTextOrWhatWasStreamed) {
  struct Case {
    const char* name;
    std::vector<std::string> tokens;
    std::string final_text;
    std::string shown;
  };
  const Case cases[] = {
      {"buffered tokens", {"ab", "cd"}, "", "abcd"},  // "cd" was still waiting in the buffer
      {"final text wins", {"ab", "cd"}, "X", "X"},
      {"nothing at all", {}, "", "(no response)"},
      {"blank stream", {"  "}, "", "(no response)"},
      {"blank final over nothing", {}, " \n", "(no response)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    App app = make_app();
    app.current_model = "claude-x";
    app.begin_turn("q");
    for (const auto& t : c.tokens) {
      app.apply_token(t);
      advance_ms(10);
    }
    app.apply_done(c.final_text, std::nullopt);
    EXPECT_EQ(app.messages.back().content, c.shown);
    EXPECT_FALSE(app.messages.back().pending);
    EXPECT_FALSE(app.streaming);
    EXPECT_TRUE(app.stream_buffer.empty());
    EXPECT_FALSE(app.stream_started || app.last_flush);
  }
}

TEST_F(AppTest, DoneWritesTheCompletionLineAndUsage) {
  struct Case {
    std::string model;
    std::int64_t elapsed_ms;
    std::string meta;
  };
  const Case cases[] = {{"claude-x", 2500, "claude-x - 2s"},
                        {"claude-x", 300, "claude-x - 1s"},
                        {"  ", 61'000, "unknown-model - 61s"},
                        {"", 0, "unknown-model - 1s"}};
  for (const auto& c : cases) {
    App app = make_app();
    app.current_model = c.model;
    app.begin_turn("q");
    advance_ms(c.elapsed_ms);
    const wire::TokenUsage usage{10, 20, 30};
    app.stop_requested = true;
    app.apply_done("answer", usage);
    EXPECT_EQ(app.messages.back().meta, c.meta);
    EXPECT_EQ(app.messages.back().usage, usage);
    EXPECT_FALSE(app.stop_requested);
  }
}

TEST_F(AppTest, ToolEntriesGoAboveThePendingAnswer) {
  App app = make_app();
  app.begin_turn("q");
  app.apply_tool_start("get_ticker", R"({"symbol":"BTC/USDT"})");
  app.apply_tool_end("get_ticker", "{\"last\":1}");
  app.apply_tool_start("web_fetch", " \n");
  app.apply_tool_end("web_fetch", "");
  ASSERT_EQ(app.messages.size(), 6u);
  EXPECT_EQ(contents(app.messages), (std::vector<std::string>{"q", R"({"symbol":"BTC/USDT"})", "{\"last\":1}", "{}",
                                                              "(empty result)", "Thinking..."}));
  EXPECT_EQ(app.messages[1].tool_label, "get_ticker call");
  EXPECT_TRUE(app.messages[1].is_tool_call);
  EXPECT_EQ(app.messages[2].tool_label, "get_ticker result");
  EXPECT_FALSE(app.messages[2].is_tool_call);
  EXPECT_EQ(app.messages[2].role, ChatRole::tool);
  EXPECT_TRUE(app.messages.back().pending);
  ASSERT_EQ(app.logs.size(), 4u);
  EXPECT_EQ(app.logs[0].text, "tools > get_ticker call");
  EXPECT_EQ(app.logs[1].text, "tools > get_ticker result");
}

TEST_F(AppTest, BlankOrUnknownToolNamesBecomeUnknownTool) {
  for (const char* name : {"", "   ", "unknown"}) {
    App app = make_app();
    app.apply_tool_start(name, "{}");  // an empty transcript: appended
    ASSERT_EQ(app.messages.size(), 1u);
    EXPECT_EQ(app.messages[0].tool_label, "unknown_tool call");
    EXPECT_EQ(app.logs.back().text, "tools > unknown_tool call");
    EXPECT_EQ(app.logs.back().level, LogLevel::Ok);
  }
}

TEST_F(AppTest, ErrorReplacesThePlaceholderOrThePartialAnswer) {
  struct Case {
    const char* name;
    ChatMessage last;
    std::string shown;
  };
  ChatMessage partial = answer_placeholder("t");
  partial.content = "half an answ";
  ChatMessage thinking_done = said(ChatRole::assistant, "Thinking...");
  thinking_done.meta = "m - 1s";
  ChatMessage finished = said(ChatRole::assistant, "a finished answer");
  finished.meta = "m - 1s";
  const Case cases[] = {{"placeholder", answer_placeholder("t"), "Error: rate limited"},
                        {"partial", partial, "Error: rate limited"},
                        {"not pending but Thinking...", thinking_done, "Error: rate limited"},
                        {"finished answer", finished, "a finished answer"},
                        {"user entry", said(ChatRole::user, "q"), "q"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    App app = make_app();
    app.streaming = true;
    app.stream_buffer = "half";
    app.stream_started = app.now();
    app.messages = {said(ChatRole::user, "q"), c.last};
    app.apply_error("rate limited");
    EXPECT_EQ(app.messages.back().content, c.shown);
    EXPECT_FALSE(app.messages.back().pending);
    if (c.shown.starts_with("Error: ")) {
      EXPECT_FALSE(app.messages.back().meta.has_value());
    }
    EXPECT_FALSE(app.streaming);
    EXPECT_TRUE(app.stream_buffer.empty());
    EXPECT_FALSE(app.stream_started.has_value());
  }
}

TEST_F(AppTest, StopActsOnlyWhileStreaming) {
  App app = make_app();
  app.messages = {said(ChatRole::user, "q"), said(ChatRole::assistant, "done before")};
  const auto before = app.messages;
  app.scroll = 2;
  app.apply_stop("Stopped by user");
  EXPECT_EQ(app.messages, before);
  EXPECT_EQ(app.revision, 1u);
  EXPECT_EQ(app.scroll, 2u);

  app.begin_turn("again");
  app.apply_token("par");
  app.stop_requested = true;
  app.apply_stop("Stopped by user");
  EXPECT_EQ(app.messages.back().content, "Stopped by user");
  EXPECT_EQ(app.messages.back().meta, "stopped");
  EXPECT_FALSE(app.messages.back().pending);
  EXPECT_FALSE(app.streaming || app.stop_requested);
  EXPECT_TRUE(app.stream_buffer.empty());
  EXPECT_FALSE(app.stream_started || app.last_flush);
}

TEST_F(AppTest, EventsOfTheShownSessionAreDispatched) {
  App app = make_app();
  app.begin_turn("q");
  app.apply_event(ev::ToolStart{"get_ticker", "id1", "{}"});
  app.apply_event(ev::ToolEnd{"get_ticker", "id1", "42"});
  app.apply_event(ev::Token{"The price"});
  const auto revision = app.revision;
  const auto before = app.messages;
  app.apply_event(ev::Message{wire::ChatMessageData{ChatRole::assistant, "ignored", 0}});
  app.apply_event(ev::SessionTitleUpdated{"t", "Title"});
  app.apply_event(ev::TradeApprovalRequest{});
  EXPECT_EQ(app.messages, before);
  EXPECT_EQ(app.revision, revision);
  app.apply_event(ev::Done{"The price is 42", wire::TokenUsage{1, 2, 3}});
  EXPECT_EQ(contents(app.messages), (std::vector<std::string>{"q", "{}", "42", "The price is 42"}));
  EXPECT_FALSE(app.streaming);
}

TEST_F(AppTest, LoadingAHistoryConvertsEveryEntry) {
  App app = make_app();
  app.render_cache = RenderCache{};
  app.scroll = 5;
  const std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t past_i64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  std::vector<wire::ChatMessageData> history = {
      {ChatRole::user, "hi", 3'723'000},  // 01:02:03
      {ChatRole::tool, "{}", 0, "get_ticker", "call-1", true},
      {ChatRole::tool, "42", u64_max, "get_ticker", "call-1", false},
      {ChatRole::tool, "43", past_i64, "get_ticker"},
      {ChatRole::assistant, "answer", 86'399'999, std::nullopt, std::nullopt, std::nullopt, "m - 2s",
       wire::TokenUsage{1, std::nullopt, 3}},
  };
  app.load_history(history);
  ASSERT_EQ(app.messages.size(), 5u);
  EXPECT_EQ(app.messages[0].timestamp, "01:02:03");
  EXPECT_EQ(app.messages[0].role, ChatRole::user);
  EXPECT_EQ(app.messages[1].timestamp, "00:00:00");
  EXPECT_TRUE(app.messages[1].is_tool_call);
  EXPECT_EQ(app.messages[1].tool_label, "get_ticker");
  EXPECT_EQ(app.messages[2].timestamp, "12:34:56");  // out of range: now
  EXPECT_FALSE(app.messages[2].is_tool_call);
  EXPECT_EQ(app.messages[3].timestamp, "12:34:56");
  EXPECT_FALSE(app.messages[3].is_tool_call);  // key absent
  EXPECT_EQ(app.messages[4].timestamp, "23:59:59");
  EXPECT_EQ(app.messages[4].meta, "m - 2s");
  EXPECT_EQ(app.messages[4].usage, (wire::TokenUsage{1, std::nullopt, 3}));
  for (const auto& m : app.messages) EXPECT_FALSE(m.pending || m.group_expanded || m.details_expanded);
  EXPECT_EQ(app.scroll, kScrollFollow);
  EXPECT_FALSE(app.render_cache.has_value());
  EXPECT_EQ(app.revision, 2u);
}

TEST_F(AppTest, SavingLeavesPendingEntriesOutAndStampsTheSavingTime) {
  App app = make_app();
  app.current_thread = "t";
  app.current_model = "m";
  app.begin_turn("q");
  app.apply_tool_start("get_ticker", "{}");
  app.apply_tool_end("get_ticker", "42");
  app.apply_token("partial");
  advance_ms(60'000);

  const auto saved = app.history_for_save("t");
  const std::uint64_t now_ms = static_cast<std::uint64_t>(testing::kWallMs + 60'000);
  const std::vector<wire::ChatMessageData> expected = {
      {ChatRole::user, "q", now_ms},
      {ChatRole::tool, "{}", now_ms, "get_ticker call", std::nullopt, true},
      {ChatRole::tool, "42", now_ms, "get_ticker result"},
  };
  EXPECT_EQ(saved, expected);

  app.apply_done("", wire::TokenUsage{5, 6, 11});
  const auto done = app.history_for_save("t");
  ASSERT_EQ(done.size(), 4u);
  EXPECT_EQ(done[3].content, "partial");
  EXPECT_EQ(done[3].completion_meta, "m - 60s");
  EXPECT_EQ(done[3].token_usage, (wire::TokenUsage{5, 6, 11}));
  EXPECT_FALSE(done[3].is_reasoning.has_value());

  // Loading what was saved gives the same entries back.
  App loaded = make_app();
  loaded.load_history(done);
  for (std::size_t i = 0; i < done.size(); ++i) {
    EXPECT_EQ(loaded.messages[i].content, app.messages[i].content);
    EXPECT_EQ(loaded.messages[i].tool_label, app.messages[i].tool_label);
    EXPECT_EQ(loaded.messages[i].is_tool_call, app.messages[i].is_tool_call);
    EXPECT_EQ(loaded.messages[i].meta, app.messages[i].meta);
  }
}

class ToggleTest : public AppTest {
 protected:
  // 0 user, 1-2 get_ticker call/result, 3 web_fetch call, 4 assistant,
  // 5-6 get_ticker call/result, 7 assistant
  App tools_app() {
    App app = make_app();
    app.messages = {said(ChatRole::user, "q"),      tool("get_ticker call", true), tool("get_ticker result", false),
                    tool("web_fetch call", true),   said(ChatRole::assistant, "a"), tool("get_ticker call", true),
                    tool("get_ticker result", false), said(ChatRole::assistant, "b")};
    app.scroll = 7;
    app.render_cache = RenderCache{};
    return app;
  }
  static std::vector<bool> flags(const App& app, bool ChatMessage::*flag) {
    std::vector<bool> out;
    for (const auto& m : app.messages) out.push_back(m.*flag);
    return out;
  }
};

TEST_F(ToggleTest, GroupToggleExpandsThenCollapsesKeepingTheScroll) {
  App app = tools_app();
  app.toggle_tool_group(1, 3);
  EXPECT_EQ(flags(app, &ChatMessage::group_expanded),
            (std::vector<bool>{false, true, true, true, false, false, false, false}));
  EXPECT_EQ(app.scroll, 7u);
  EXPECT_EQ(app.revision, 2u);
  EXPECT_FALSE(app.render_cache.has_value());

  app.messages[2].details_expanded = true;
  app.messages[2].group_expanded = false;  // any expanded entry collapses the whole run
  app.toggle_tool_group(1, 3);
  EXPECT_EQ(flags(app, &ChatMessage::group_expanded), std::vector<bool>(8, false));
  EXPECT_EQ(flags(app, &ChatMessage::details_expanded), std::vector<bool>(8, false));

  for (auto [first, last] : {std::pair<std::size_t, std::size_t>{3, 1}, {1, 8}, {8, 9}}) {
    const auto revision = app.revision;
    app.toggle_tool_group(first, last);
    EXPECT_EQ(app.revision, revision) << first << ".." << last;
  }
}

TEST_F(ToggleTest, LastToolGroupIsTheLastRunOfToolEntries) {
  App app = tools_app();
  app.toggle_last_tool_group();
  EXPECT_EQ(flags(app, &ChatMessage::group_expanded),
            (std::vector<bool>{false, false, false, false, false, true, true, false}));
  EXPECT_EQ(app.scroll, 7u);

  App none = make_app();
  none.messages = {said(ChatRole::user, "q")};
  none.toggle_last_tool_group();
  EXPECT_EQ(none.revision, 1u);
}

TEST_F(ToggleTest, DetailsToggleActsOnTheFirstLineOfAClickableTarget) {
  App app = tools_app();
  // The call at message 1 spans lines 3..5; a group header at line 2; a
  // target that is not clickable at lines 6..6.
  app.click_targets = {ClickTarget{0, 0, 1, 0, 0, false, false},
                       ClickTarget{1, 2, 2, 1, 3, true, true},
                       ClickTarget{1, 3, 5, 1, 3, true, false},
                       ClickTarget{3, 6, 6, 1, 3, false, false},
                       ClickTarget{3, 7, 7, 1, 3, true, false}};

  struct Case {
    std::size_t line;
    bool toggled;
  };
  for (const Case c : {Case{4, false}, Case{5, false}, Case{6, false}, Case{0, false}, Case{99, false}}) {
    EXPECT_EQ(app.toggle_tool_details(c.line), c.toggled) << c.line;
    EXPECT_EQ(app.revision, 1u);
  }

  // The call and its result expand together; the other tool's entry does not.
  EXPECT_TRUE(app.toggle_tool_details(3));
  EXPECT_EQ(flags(app, &ChatMessage::details_expanded),
            (std::vector<bool>{false, true, true, false, false, false, false, false}));
  EXPECT_EQ(app.scroll, 7u);
  EXPECT_EQ(app.revision, 2u);
  EXPECT_TRUE(app.toggle_tool_details(7));
  EXPECT_EQ(flags(app, &ChatMessage::details_expanded),
            (std::vector<bool>{false, true, true, true, false, false, false, false}));
  EXPECT_TRUE(app.toggle_tool_details(3));
  EXPECT_EQ(flags(app, &ChatMessage::details_expanded),
            (std::vector<bool>{false, false, false, true, false, false, false, false}));

  // The group header toggles the whole run.
  EXPECT_TRUE(app.toggle_tool_details(2));
  EXPECT_EQ(flags(app, &ChatMessage::group_expanded),
            (std::vector<bool>{false, true, true, true, false, false, false, false}));
  EXPECT_EQ(app.scroll, 7u);
}

TEST_F(AppTest, BackgroundTurnStreamsWithoutTheMergeLimit) {
  App app = make_app();
  app.current_model = "m";
  app.begin_turn("shown");
  const auto shown = app.messages;
  const auto revision = app.revision;

  app.begin_background_turn("bg", "question");
  app.apply_background_event("bg", ev::Token{"ab"});
  app.apply_background_event("bg", ev::Token{"cd"});  // same instant: still shown
  auto& bg = app.background_transcripts.at("bg");
  EXPECT_EQ(bg.messages.back().content, "abcd");
  EXPECT_TRUE(bg.messages.back().pending);

  app.apply_background_event("bg", ev::ToolStart{"unknown", "1", ""});
  app.apply_background_event("bg", ev::ToolEnd{"unknown", "1", "r"});
  app.apply_background_event("bg", ev::SessionTitleUpdated{"bg", "T"});
  advance_ms(3200);
  app.apply_background_event("bg", ev::Done{"", wire::TokenUsage{1, 1, 2}});
  EXPECT_EQ(contents(bg.messages), (std::vector<std::string>{"question", "{}", "r", "abcd"}));
  EXPECT_EQ(bg.messages[1].tool_label, "unknown_tool call");
  EXPECT_EQ(bg.messages.back().meta, "m - 3s");
  EXPECT_FALSE(bg.messages.back().pending);
  EXPECT_TRUE(bg.stream_buffer.empty());
  EXPECT_FALSE(bg.stream_started || bg.last_flush);

  // The shown session and the log are untouched.
  EXPECT_EQ(app.messages, shown);
  EXPECT_EQ(app.revision, revision);
  EXPECT_TRUE(app.streaming);
  EXPECT_TRUE(app.logs.empty());
}

TEST_F(AppTest, BackgroundEventsAddThePlaceholderWhenMissing) {
  App app = make_app();
  app.current_model = "m";
  auto& bg = app.background_transcripts["t"];
  bg.messages = {said(ChatRole::user, "q"), said(ChatRole::assistant, "old answer")};

  // A tool entry is appended when the last entry is not a pending answer.
  app.apply_background_event("t", ev::ToolStart{"get_ticker", "1", "{}"});
  EXPECT_EQ(contents(bg.messages), (std::vector<std::string>{"q", "old answer", "{}"}));

  app.apply_background_event("t", ev::Token{"new"});
  EXPECT_EQ(contents(bg.messages), (std::vector<std::string>{"q", "old answer", "{}", "new"}));
  EXPECT_TRUE(bg.messages.back().pending);

  // Done over a transcript whose last entry is not an answer, with no text.
  auto& other = app.background_transcripts["u"];
  other.messages = {said(ChatRole::user, "q")};
  app.apply_background_event("u", ev::Done{"", std::nullopt});
  EXPECT_EQ(contents(other.messages), (std::vector<std::string>{"q", "(no response)"}));
  EXPECT_EQ(other.messages.back().meta, "m - 1s");

  // Events for a thread without a transcript create one.
  app.apply_background_event("new", ev::Token{"x"});
  EXPECT_EQ(contents(app.background_transcripts.at("new").messages), (std::vector<std::string>{"x"}));
}

TEST_F(AppTest, BackgroundErrorsReplaceThePlaceholder) {
  App app = make_app();
  app.apply_background_error("empty", "offline");
  EXPECT_EQ(contents(app.background_transcripts.at("empty").messages), (std::vector<std::string>{"Error: offline"}));
  EXPECT_FALSE(app.background_transcripts.at("empty").messages.back().pending);

  app.begin_background_turn("t", "q");
  app.apply_background_event("t", ev::Token{"partial"});
  app.apply_background_error("t", "boom");
  EXPECT_EQ(contents(app.background_transcripts.at("t").messages), (std::vector<std::string>{"q", "Error: boom"}));

  auto& done = app.background_transcripts["d"];
  done.messages = {said(ChatRole::assistant, "kept")};
  app.apply_background_error("d", "late");
  EXPECT_EQ(contents(done.messages), (std::vector<std::string>{"kept"}));
}

TEST_F(AppTest, HistoryOfABackgroundSessionComesFromItsTranscript) {
  App app = make_app();
  app.current_thread = "shown";
  app.begin_turn("shown question");
  app.begin_background_turn("bg", "bg question");
  app.apply_background_event("bg", ev::Done{"bg answer", std::nullopt});
  const auto saved = app.history_for_save("bg");
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0].content, "bg question");
  EXPECT_EQ(saved[1].content, "bg answer");
}

}  // namespace
}  // namespace zarno::tui
