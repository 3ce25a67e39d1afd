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

std::vector<std::string> log_texts(const App& app) {
  std::vector<std::string> out;
  for (const auto& l : app.logs) out.push_back(l.text);
  return out;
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
  app.shown().scroll = 4;
  app.begin_turn("hello");
  ASSERT_EQ(app.shown().messages.size(), 2u);
  EXPECT_EQ(app.shown().messages[0].role, ChatRole::user);
  EXPECT_EQ(app.shown().messages[0].content, "hello");
  EXPECT_EQ(app.shown().messages[0].timestamp, "12:34:56");
  EXPECT_EQ(app.shown().messages[1], answer_placeholder("12:34:56"));
  EXPECT_EQ(app.shown().messages[1].content, "Thinking...");
  EXPECT_TRUE(app.shown().streaming);
  EXPECT_EQ(app.shown().stream_started, app.now());
  EXPECT_EQ(app.shown().scroll, kScrollFollow);
  EXPECT_EQ(app.shown().revision, 2u);
}

// Where a test's turn runs: the shown session or one answering in the
// background while another is shown.
enum class Place { Shown, Background };
const Place kPlaces[] = {Place::Shown, Place::Background};
const char* place_name(Place p) { return p == Place::Shown ? "shown" : "background"; }

// Shows "shown" and starts a turn with `question` in the thread of `place`;
// returns that thread.
std::string start_turn_in(App& app, Place place, const std::string& question) {
  app.current_thread = "shown";
  const std::string thread = place == Place::Shown ? "shown" : "bg";
  app.begin_turn(thread, question);
  return thread;
}

// Each step: milliseconds to advance, the token, whether the transcript
// changes, and the answer shown afterwards. The same table holds for the
// shown session and a background one.
TEST_F(AppTest, TokensAreMergedAtMostOncePerHundredMillisecondsInEverySession) {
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
      {30, "ij", false, "abcdefgh"},
  };
  std::vector<std::vector<ChatMessage>> results;
  for (Place place : kPlaces) {
    SCOPED_TRACE(place_name(place));
    clock_ = std::make_unique<testing::SteppedClock>();
    App app = make_app();
    const std::string thread = start_turn_in(app, place, "q");
    const auto shown_before = app.transcript("shown").messages;
    for (const auto& s : steps) {
      SCOPED_TRACE(s.token);
      advance_ms(s.advance_ms);
      Transcript& t = app.transcript(thread);
      const auto revision = t.revision;
      EXPECT_EQ(app.apply_event(thread, ev::Token{s.token}), s.changed);
      EXPECT_EQ(t.messages.back().content, s.shown);
      EXPECT_TRUE(t.messages.back().pending);
      EXPECT_EQ(t.revision, s.changed ? revision + 1 : revision);
    }
    EXPECT_EQ(app.transcript(thread).stream_buffer, "abcdefghij");
    if (place == Place::Background) {
      EXPECT_EQ(app.transcript("shown").messages, shown_before) << "the shown session is left alone";
    }
    results.push_back(app.transcript(thread).messages);
  }
  EXPECT_EQ(results[0], results[1]);
}

TEST_F(AppTest, TokensKeepTheViewOfAReaderWhoScrolledUp) {
  struct Case {
    std::size_t scroll;
    std::size_t after;
  };
  const Case cases[] = {
      {39, 39},                        // scrolled up: stays
      {0, 0},                          // at the top: stays
      {kScrollFollow, kScrollFollow},  // following the end: keeps following
  };
  for (Place place : kPlaces) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(place_name(place)) + " " + std::to_string(c.scroll));
      App app = make_app();
      const std::string thread = start_turn_in(app, place, "q");
      app.transcript(thread).scroll = c.scroll;
      advance_ms(100);
      EXPECT_TRUE(app.apply_event(thread, ev::Token{"more"}));
      EXPECT_EQ(app.transcript(thread).scroll, c.after);
    }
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
    EXPECT_EQ(app.shown().messages.back().content, c.shown);
    EXPECT_FALSE(app.shown().messages.back().pending);
    EXPECT_FALSE(app.shown().streaming);
    EXPECT_TRUE(app.shown().stream_buffer.empty());
    EXPECT_FALSE(app.shown().stream_started || app.shown().last_flush);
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
    app.shown().stop_requested = true;
    app.apply_done("answer", usage);
    EXPECT_EQ(app.shown().messages.back().meta, c.meta);
    EXPECT_EQ(app.shown().messages.back().usage, usage);
    EXPECT_FALSE(app.shown().stop_requested);
  }
}

TEST_F(AppTest, ToolEntriesGoAboveThePendingAnswer) {
  App app = make_app();
  app.begin_turn("q");
  app.apply_tool_start("get_ticker", R"({"symbol":"BTC/USDT"})");
  app.apply_tool_end("get_ticker", "{\"last\":1}");
  app.apply_tool_start("web_fetch", " \n");
  app.apply_tool_end("web_fetch", "");
  ASSERT_EQ(app.shown().messages.size(), 6u);
  EXPECT_EQ(contents(app.shown().messages), (std::vector<std::string>{"q", R"({"symbol":"BTC/USDT"})", "{\"last\":1}", "{}",
                                                              "(empty result)", "Thinking..."}));
  EXPECT_EQ(app.shown().messages[1].tool_label, "get_ticker call");
  EXPECT_TRUE(app.shown().messages[1].is_tool_call);
  EXPECT_EQ(app.shown().messages[2].tool_label, "get_ticker result");
  EXPECT_FALSE(app.shown().messages[2].is_tool_call);
  EXPECT_EQ(app.shown().messages[2].role, ChatRole::tool);
  EXPECT_TRUE(app.shown().messages.back().pending);
  ASSERT_EQ(app.logs.size(), 4u);
  EXPECT_EQ(app.logs[0].text, "tools > get_ticker call");
  EXPECT_EQ(app.logs[1].text, "tools > get_ticker result");
}

// A refused order or a failed external call is an error in the activity
// log: it used to read "OK tools > place_market_order result" with err:0.
TEST_F(AppTest, FailedToolResultsAreErrorsInTheActivityLog) {
  const struct {
    const char* result;
    bool failed;
  } cases[] = {
      {R"({"success":false,"tool":"place_market_order","error":"Order of $600 exceeds the limit of $500 per order"})",
       true},
      {"Error: MCP server notes is not connected", true},
      {R"({"success":true,"tool":"place_market_order","data":{"orderId":"1"}})", false},
      {R"({"note":"success\":false in a string"})", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    App app = make_app();
    app.begin_turn("q");
    app.apply_tool_start("place_market_order", "{}");
    app.apply_tool_end("place_market_order", c.result);
    ASSERT_EQ(app.logs.size(), 2u);
    EXPECT_EQ(app.logs[1].text, c.failed ? "tools > place_market_order failed" : "tools > place_market_order result");
    EXPECT_EQ(app.logs[1].level, c.failed ? LogLevel::Error : LogLevel::Ok);
  }
}

TEST_F(AppTest, BlankOrUnknownToolNamesBecomeUnknownTool) {
  for (const char* name : {"", "   ", "unknown"}) {
    App app = make_app();
    app.apply_tool_start(name, "{}");  // an empty transcript: appended
    ASSERT_EQ(app.shown().messages.size(), 1u);
    EXPECT_EQ(app.shown().messages[0].tool_label, "unknown_tool call");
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
    app.shown().streaming = true;
    app.shown().stream_buffer = "half";
    app.shown().stream_started = app.now();
    app.shown().messages = {said(ChatRole::user, "q"), c.last};
    app.apply_error("rate limited");
    EXPECT_EQ(app.shown().messages.back().content, c.shown);
    EXPECT_FALSE(app.shown().messages.back().pending);
    if (c.shown.starts_with("Error: ")) {
      EXPECT_EQ(app.shown().messages.back().meta, "failed") << "the completion line says the turn failed";
    } else {
      EXPECT_EQ(app.shown().messages.back().meta, c.last.meta) << "an entry the error leaves alone keeps its line";
    }
    EXPECT_FALSE(app.shown().streaming);
    EXPECT_TRUE(app.shown().stream_buffer.empty());
    EXPECT_FALSE(app.shown().stream_started.has_value());
  }
}

// The core's failure text is "Kind: message"; the answer reads "Error: "
// once, whatever the failure's origin.
TEST_F(AppTest, AFailedAnswerCarriesOneErrorPrefixAndSurvivesASaveAsFailed) {
  struct Case {
    const char* what;
    std::string message;
    std::string shown;
  };
  const Case cases[] = {
      {"a failure of this program", "connection refused", "Error: connection refused"},
      {"a core failure of kind Error", "Error: model unreachable", "Error: model unreachable"},
      {"a core failure of another kind", "TypeError: bad history", "Error: TypeError: bad history"},
      {"the prefix only counts at the start", "upstream said Error: x", "Error: upstream said Error: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    App app = make_app();
    app.begin_turn("t", "q");
    app.apply_error("t", c.message);
    const Transcript& t = app.transcript("t");
    EXPECT_EQ(contents(t.messages), (std::vector<std::string>{"q", c.shown}));
    EXPECT_EQ(t.messages.back().meta, "failed");

    // Saved and loaded again, the answer still reads as failed.
    auto saved = t.history_for_save(app.clock);
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[1].completion_meta, "failed");
    Transcript& again = app.transcript("again");
    again.load(saved, app.clock);
    EXPECT_EQ(again.messages.back().meta, "failed");
    EXPECT_EQ(again.messages.back().content, c.shown);
  }
}

TEST_F(AppTest, StopActsOnlyWhileStreaming) {
  App app = make_app();
  app.shown().messages = {said(ChatRole::user, "q"), said(ChatRole::assistant, "done before")};
  const auto before = app.shown().messages;
  app.shown().scroll = 2;
  app.apply_stop("Stopped by user");
  EXPECT_EQ(app.shown().messages, before);
  EXPECT_EQ(app.shown().revision, 1u);
  EXPECT_EQ(app.shown().scroll, 2u);

  app.begin_turn("again");
  app.apply_token("par");
  app.shown().stop_requested = true;
  app.apply_stop("Stopped by user");
  EXPECT_EQ(app.shown().messages.back().content, "Stopped by user");
  EXPECT_EQ(app.shown().messages.back().meta, "stopped");
  EXPECT_FALSE(app.shown().messages.back().pending);
  EXPECT_FALSE(app.shown().streaming || app.shown().stop_requested);
  EXPECT_TRUE(app.shown().stream_buffer.empty());
  EXPECT_FALSE(app.shown().stream_started || app.shown().last_flush);
}

TEST_F(AppTest, EventsOfTheShownSessionAreDispatched) {
  App app = make_app();
  app.begin_turn("q");
  app.apply_event(ev::ToolStart{"get_ticker", "id1", "{}"});
  app.apply_event(ev::ToolEnd{"get_ticker", "id1", "42"});
  app.apply_event(ev::Token{"The price"});
  const auto revision = app.shown().revision;
  const auto before = app.shown().messages;
  app.apply_event(ev::Message{wire::ChatMessageData{ChatRole::assistant, "ignored", 0}});
  app.apply_event(ev::SessionTitleUpdated{"t", "Title"});
  app.apply_event(ev::TradeApprovalRequest{});
  EXPECT_EQ(app.shown().messages, before);
  EXPECT_EQ(app.shown().revision, revision);
  app.apply_event(ev::Done{"The price is 42", wire::TokenUsage{1, 2, 3}});
  EXPECT_EQ(contents(app.shown().messages), (std::vector<std::string>{"q", "{}", "42", "The price is 42"}));
  EXPECT_FALSE(app.shown().streaming);
}

TEST_F(AppTest, LoadingAHistoryConvertsEveryEntry) {
  App app = make_app();
  app.shown().scroll = 5;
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
  ASSERT_EQ(app.shown().messages.size(), 5u);
  EXPECT_EQ(app.shown().messages[0].timestamp, "01:02:03");
  EXPECT_EQ(app.shown().messages[0].role, ChatRole::user);
  EXPECT_EQ(app.shown().messages[1].timestamp, "00:00:00");
  EXPECT_TRUE(app.shown().messages[1].is_tool_call);
  EXPECT_EQ(app.shown().messages[1].tool_label, "get_ticker");
  EXPECT_EQ(app.shown().messages[2].timestamp, "12:34:56");  // out of range: now
  EXPECT_FALSE(app.shown().messages[2].is_tool_call);
  EXPECT_EQ(app.shown().messages[3].timestamp, "12:34:56");
  EXPECT_FALSE(app.shown().messages[3].is_tool_call);  // key absent
  EXPECT_EQ(app.shown().messages[4].timestamp, "23:59:59");
  EXPECT_EQ(app.shown().messages[4].meta, "m - 2s");
  EXPECT_EQ(app.shown().messages[4].usage, (wire::TokenUsage{1, std::nullopt, 3}));
  for (const auto& m : app.shown().messages) EXPECT_FALSE(m.pending || m.group_expanded || m.details_expanded);
  EXPECT_EQ(app.shown().scroll, kScrollFollow);
  EXPECT_EQ(app.shown().revision, 2u);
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
    EXPECT_EQ(loaded.shown().messages[i].content, app.shown().messages[i].content);
    EXPECT_EQ(loaded.shown().messages[i].tool_label, app.shown().messages[i].tool_label);
    EXPECT_EQ(loaded.shown().messages[i].is_tool_call, app.shown().messages[i].is_tool_call);
    EXPECT_EQ(loaded.shown().messages[i].meta, app.shown().messages[i].meta);
  }
}

class ToggleTest : public AppTest {
 protected:
  // 0 user, 1-2 get_ticker call/result, 3 web_fetch call, 4 assistant,
  // 5-6 get_ticker call/result, 7 assistant
  App tools_app() {
    App app = make_app();
    app.shown().messages = {said(ChatRole::user, "q"),      tool("get_ticker call", true), tool("get_ticker result", false),
                    tool("web_fetch call", true),   said(ChatRole::assistant, "a"), tool("get_ticker call", true),
                    tool("get_ticker result", false), said(ChatRole::assistant, "b")};
    app.shown().scroll = 7;
    return app;
  }
  static std::vector<bool> flags(const App& app, bool ChatMessage::*flag) {
    std::vector<bool> out;
    for (const auto& m : app.shown().messages) out.push_back(m.*flag);
    return out;
  }
};

TEST_F(ToggleTest, GroupToggleExpandsThenCollapsesKeepingTheScroll) {
  App app = tools_app();
  app.shown().toggle_tool_group(1, 3);
  EXPECT_EQ(flags(app, &ChatMessage::group_expanded),
            (std::vector<bool>{false, true, true, true, false, false, false, false}));
  EXPECT_EQ(app.shown().scroll, 7u);
  EXPECT_EQ(app.shown().revision, 2u);

  app.shown().messages[2].details_expanded = true;
  app.shown().messages[2].group_expanded = false;  // any expanded entry collapses the whole run
  app.shown().toggle_tool_group(1, 3);
  EXPECT_EQ(flags(app, &ChatMessage::group_expanded), std::vector<bool>(8, false));
  EXPECT_EQ(flags(app, &ChatMessage::details_expanded), std::vector<bool>(8, false));

  for (auto [first, last] : {std::pair<std::size_t, std::size_t>{3, 1}, {1, 8}, {8, 9}}) {
    const auto revision = app.shown().revision;
    app.shown().toggle_tool_group(first, last);
    EXPECT_EQ(app.shown().revision, revision) << first << ".." << last;
  }
}

TEST_F(ToggleTest, LastToolGroupIsTheLastRunOfToolEntries) {
  App app = tools_app();
  app.shown().toggle_last_tool_group();
  EXPECT_EQ(flags(app, &ChatMessage::group_expanded),
            (std::vector<bool>{false, false, false, false, false, true, true, false}));
  EXPECT_EQ(app.shown().scroll, 7u);

  App none = make_app();
  none.shown().messages = {said(ChatRole::user, "q")};
  none.shown().toggle_last_tool_group();
  EXPECT_EQ(none.shown().revision, 1u);
}

TEST_F(ToggleTest, DetailsToggleActsOnTheFirstLineOfAClickableTarget) {
  App app = tools_app();
  // The call at message 1 spans lines 3..5; a group header at line 2; a
  // target that is not clickable at lines 6..6.
  const std::vector<ClickTarget> targets = {ClickTarget{0, 0, 1, 0, 0, false, false},
                       ClickTarget{1, 2, 2, 1, 3, true, true},
                       ClickTarget{1, 3, 5, 1, 3, true, false},
                       ClickTarget{3, 6, 6, 1, 3, false, false},
                       ClickTarget{3, 7, 7, 1, 3, true, false}};

  struct Case {
    std::size_t line;
    bool toggled;
  };
  for (const Case c : {Case{4, false}, Case{5, false}, Case{6, false}, Case{0, false}, Case{99, false}}) {
    EXPECT_EQ(app.shown().toggle_tool_details(c.line, targets), c.toggled) << c.line;
    EXPECT_EQ(app.shown().revision, 1u);
  }

  // The call and its result expand together; the other tool's entry does not.
  EXPECT_TRUE(app.shown().toggle_tool_details(3, targets));
  EXPECT_EQ(flags(app, &ChatMessage::details_expanded),
            (std::vector<bool>{false, true, true, false, false, false, false, false}));
  EXPECT_EQ(app.shown().scroll, 7u);
  EXPECT_EQ(app.shown().revision, 2u);
  EXPECT_TRUE(app.shown().toggle_tool_details(7, targets));
  EXPECT_EQ(flags(app, &ChatMessage::details_expanded),
            (std::vector<bool>{false, true, true, true, false, false, false, false}));
  EXPECT_TRUE(app.shown().toggle_tool_details(3, targets));
  EXPECT_EQ(flags(app, &ChatMessage::details_expanded),
            (std::vector<bool>{false, false, false, true, false, false, false, false}));

  // The group header toggles the whole run.
  EXPECT_TRUE(app.shown().toggle_tool_details(2, targets));
  EXPECT_EQ(flags(app, &ChatMessage::group_expanded),
            (std::vector<bool>{false, true, true, true, false, false, false, false}));
  EXPECT_EQ(app.shown().scroll, 7u);
}

TEST_F(AppTest, ABackgroundTurnLeavesTheShownSessionAlone) {
  App app = make_app();
  app.current_model = "m";
  app.current_thread = "shown";
  app.begin_turn("shown");
  const auto shown = app.shown().messages;
  const auto revision = app.shown().revision;

  app.begin_turn("bg", "question");
  app.apply_event("bg", ev::Token{"ab"});
  app.apply_event("bg", ev::ToolStart{"unknown", "1", ""});
  app.apply_event("bg", ev::ToolEnd{"unknown", "1", "r"});
  app.apply_event("bg", ev::SessionTitleUpdated{"bg", "T"});
  advance_ms(3200);
  app.apply_event("bg", ev::Done{"", wire::TokenUsage{1, 1, 2}});
  const Transcript& bg = app.transcript("bg");
  EXPECT_EQ(contents(bg.messages), (std::vector<std::string>{"question", "{}", "r", "ab"}));
  EXPECT_EQ(bg.messages[1].tool_label, "unknown_tool call");
  EXPECT_EQ(bg.messages.back().meta, "m - 3s");
  EXPECT_FALSE(bg.messages.back().pending);
  EXPECT_FALSE(bg.streaming);
  EXPECT_TRUE(bg.stream_buffer.empty());
  EXPECT_FALSE(bg.stream_started || bg.last_flush);
  EXPECT_EQ(log_texts(app), (std::vector<std::string>{"tools > unknown_tool call", "tools > unknown_tool result"}));

  EXPECT_EQ(app.shown().messages, shown);
  EXPECT_EQ(app.shown().revision, revision);
  EXPECT_TRUE(app.shown().streaming);
}

TEST_F(AppTest, EventsAddThePlaceholderWhenMissing) {
  App app = make_app();
  app.current_model = "m";
  app.current_thread = "shown";
  Transcript& bg = app.transcript("t");
  bg.messages = {said(ChatRole::user, "q"), said(ChatRole::assistant, "old answer")};

  // A tool entry is appended when the last entry is not a pending answer.
  app.apply_event("t", ev::ToolStart{"get_ticker", "1", "{}"});
  EXPECT_EQ(contents(bg.messages), (std::vector<std::string>{"q", "old answer", "{}"}));

  app.apply_event("t", ev::Token{"new"});
  EXPECT_EQ(contents(bg.messages), (std::vector<std::string>{"q", "old answer", "{}", "new"}));
  EXPECT_TRUE(bg.messages.back().pending);

  // Done over a transcript whose last entry is not an answer, with no text.
  Transcript& other = app.transcript("u");
  other.messages = {said(ChatRole::user, "q")};
  app.apply_event("u", ev::Done{"", std::nullopt});
  EXPECT_EQ(contents(other.messages), (std::vector<std::string>{"q", "(no response)"}));
  EXPECT_EQ(other.messages.back().meta, "m - 1s");

  // Events for a thread without a transcript create one.
  app.apply_event("new", ev::Token{"x"});
  EXPECT_EQ(contents(app.transcript("new").messages), (std::vector<std::string>{"x"}));
}

TEST_F(AppTest, ErrorsReplaceThePlaceholderInAnySession) {
  App app = make_app();
  app.current_thread = "shown";
  app.apply_error("empty", "offline");
  EXPECT_EQ(contents(app.transcript("empty").messages), (std::vector<std::string>{"Error: offline"}));
  EXPECT_FALSE(app.transcript("empty").messages.back().pending);

  app.begin_turn("t", "q");
  app.apply_event("t", ev::Token{"partial"});
  app.apply_error("t", "boom");
  EXPECT_EQ(contents(app.transcript("t").messages), (std::vector<std::string>{"q", "Error: boom"}));
  EXPECT_FALSE(app.transcript("t").streaming);

  Transcript& done = app.transcript("d");
  done.messages = {said(ChatRole::assistant, "kept")};
  app.apply_error("d", "late");
  EXPECT_EQ(contents(done.messages), (std::vector<std::string>{"kept"}));
}

TEST_F(AppTest, AStreamClosedEarlyEndsTheRunningAnswer) {
  App app = make_app();
  app.current_model = "m";
  app.begin_turn("t", "q");
  app.apply_event("t", ev::Token{"half"});
  advance_ms(2000);
  app.finish_turn("t");
  const Transcript& t = app.transcript("t");
  EXPECT_EQ(contents(t.messages), (std::vector<std::string>{"q", "half"}));
  EXPECT_EQ(t.messages.back().meta, "m - 2s");
  EXPECT_FALSE(t.messages.back().pending || t.streaming);

  // A turn that already ended keeps its answer as it was.
  const auto before = t.messages;
  app.finish_turn("t");
  EXPECT_EQ(t.messages, before);
}

}  // namespace
}  // namespace zarno::tui
