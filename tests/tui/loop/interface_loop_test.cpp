// The interface loop's decisions on a recorded set of services.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "loop_fixture.hpp"
#include "tui/app/line_editor.hpp"

namespace zarno::tui::loop {
namespace {

using testing::LoopFixture;
using namespace wire::stream;

// A held buy of one BTC.
wire::TradeApprovalRequest buy_one(const std::string& id) { return testing::market_buy_request(id, 1); }

// Drops the level and keeps the order, for tests that compare or count the whole log and for
// readable failure output. Checks that care about the level use has_log.
std::vector<std::string> log_texts(const App& app) {
  std::vector<std::string> out;
  for (const auto& l : app.logs) out.push_back(l.text);
  return out;
}

using testing::has_log;

// Shown session "A" streaming; background session "B" (named "Bee")
// streaming; both listed.
struct TwoSessions : LoopFixture {
  // Starting a turn saves its question. Those saves are cleared at the end, so a test counts just
  // the ones its own events cause.
  TwoSessions() {
    // The order matters to the title cases below, which find "A" at index 0 and "B" at index 1.
    app.sessions = {wire::SessionInfo{"A", "Alpha", 1, 0}, wire::SessionInfo{"B", "Bee", 2, 0}};
    start_background("B", "Bee");
    start_shown("A");
    rec.saves.clear();
  }
  // Looks the transcript up by thread on every call, so it is B's even after a test has switched
  // the shown session.
  const std::vector<ChatMessage>& bg() { return app.transcript("B").messages; }
};

// One message is applied to a fresh pair of streaming sessions, then the case checks the session
// it was meant for and often also that the other one stayed as it was. Both transcripts start with
// two entries, the question and a pending "Thinking..." answer.
TEST(StreamRouting, EventsGoToTheShownOrTheBackgroundSession) {
  struct Case {
    const char* what;
    std::string thread;
    decltype(StreamMessage::body) body;
    // Runs after the message was handled. An ASSERT inside leaves just this function, so the
    // remaining cases still run.
    std::function<void(TwoSessions&)> check;
  };
  const Case cases[] = {
      {"shown token", "A", StreamMessage::Event{Token{"abc"}},
       [](TwoSessions& f) {
         // The first token replaces the "Thinking..." placeholder and is not appended to it.
         EXPECT_EQ(f.app.shown().messages.back().content, "abc");
         EXPECT_EQ(f.bg().back().content, "Thinking...");
       }},
      {"background token", "B", StreamMessage::Event{Token{"xyz"}},
       [](TwoSessions& f) {
         EXPECT_EQ(f.bg().back().content, "xyz");
         EXPECT_EQ(f.app.shown().messages.back().content, "Thinking...");
       }},
      {"shown tool call: entry above the answer", "A", StreamMessage::Event{ToolStart{"get_ticker", "c1", "{}"}},
       [](TwoSessions& f) {
         // The tool entry is inserted before the pending answer: question at 0, tool at 1, answer
         // at 2. The answer stays last, where later tokens are written.
         ASSERT_EQ(f.app.shown().messages.size(), 3u);
         EXPECT_EQ(f.app.shown().messages[1].tool_label, "get_ticker call");
         EXPECT_TRUE(has_log(f.app, "tools > get_ticker call", LogLevel::Ok));
       }},
      {"background tool result with a blank name", "B", StreamMessage::Event{ToolEnd{"unknown", "c1", "ok"}},
       [](TwoSessions& f) {
         // A tool reported as "unknown" is labelled unknown_tool. The log is shared, so background
         // tool calls appear in it although their entry goes into the background transcript alone.
         EXPECT_TRUE(has_log(f.app, "tools > unknown_tool result", LogLevel::Ok)) << ::testing::PrintToString(log_texts(f.app));
         EXPECT_EQ(f.bg().size(), 3u);
         EXPECT_EQ(f.app.shown().messages.size(), 2u);
       }},
      {"shown trade approval opens the dialog", "A", StreamMessage::Event{TradeApprovalRequest{buy_one("a1")}},
       [](TwoSessions& f) {
         EXPECT_EQ(f.app.overlay, Overlay::TradeApproval);
         EXPECT_EQ(f.app.approval_button, 1u);
         ASSERT_TRUE(f.app.trade_approval());
         EXPECT_EQ(f.app.trade_approval()->approval_id, "a1");
         // Opening the dialog decides nothing; an answer goes out when a trade decision is
         // dispatched.
         EXPECT_TRUE(f.rec.decisions.empty());
       }},
      {"background trade approval is refused", "B", StreamMessage::Event{TradeApprovalRequest{buy_one("a2")}},
       [](TwoSessions& f) {
         EXPECT_EQ(f.app.overlay, Overlay::None);
         // The dialog belongs to the shown session. A request from a background one is answered
         // with a refusal at once, so its turn does not wait for a decision nobody is asked for.
         EXPECT_EQ(f.rec.decisions, (std::vector<std::pair<std::string, bool>>{{"a2", false}}));
         EXPECT_TRUE(has_log(f.app, "trade > auto-rejected place_order (background session)", LogLevel::Warn));
       }},
      {"title of the shown session", "A", StreamMessage::Event{SessionTitleUpdated{"A", "BTC talk"}},
       [](TwoSessions& f) {
         // The name is kept in two places for the shown session, the current name and the session
         // list, and both must change together.
         EXPECT_EQ(f.app.current_session_name, "BTC talk");
         EXPECT_EQ(f.app.sessions[0].name, "BTC talk");
       }},
      {"title of a background session", "B", StreamMessage::Event{SessionTitleUpdated{"B", "ETH talk"}},
       [](TwoSessions& f) {
         EXPECT_EQ(f.app.sessions[1].name, "ETH talk");
         // A background session has its name in the task entry as well as in the list. The toasts
         // about its end take the name from there, so an outdated one would show up to the user.
         EXPECT_EQ(f.app.background_tasks.at("B").name, "ETH talk");
         EXPECT_NE(f.app.current_session_name, "ETH talk");
       }},
      {"shown answer done: completion line, saved, turn ended", "A",
       StreamMessage::Event{Done{"final", wire::TokenUsage{1, 2, 3}}},
       [](TwoSessions& f) {
         EXPECT_EQ(f.app.shown().messages.back().content, "final");
         // The clock has not moved since the turn began, yet the line reads 1s: a turn shorter
         // than a second is shown as one second.
         EXPECT_EQ(f.app.shown().messages.back().meta, "gpt-test - 1s");
         EXPECT_FALSE(f.app.shown().streaming);
         ASSERT_EQ(f.rec.saves.size(), 1u);
         EXPECT_EQ(f.rec.saves[0].thread, "A");
         EXPECT_EQ(f.rec.saves[0].limit, kSaveLimit);
         // For the shown session the "done" event already closes the turn and drops its task,
         // without waiting for the end of the stream. B's task must survive that.
         EXPECT_EQ(f.loop.stream_tasks().count("A"), 0u);
         EXPECT_EQ(f.loop.stream_tasks().count("B"), 1u);
       }},
      {"shown failure", "A", StreamMessage::Failed{"boom"},
       [](TwoSessions& f) {
         EXPECT_EQ(f.app.shown().messages.back().content, "Error: boom");
         EXPECT_EQ(f.app.shown().messages.back().meta, "failed");
         EXPECT_FALSE(f.app.shown().streaming);
         ASSERT_EQ(f.rec.saves.size(), 1u);
         EXPECT_EQ(f.rec.saves[0].thread, "A");
         // The error already stands in the visible chat, so no toast repeats it. The background
         // failure below does raise one.
         EXPECT_FALSE(f.app.toast);
       }},
      {"shown failure raised by the core: its text already names the kind", "A",
       StreamMessage::Failed{"Error: model unreachable"},
       [](TwoSessions& f) {
         // The prefix is added just when the text lacks it; "boom" becomes "Error: boom", while
         // this text must not become "Error: Error: ...".
         EXPECT_EQ(f.app.shown().messages.back().content, "Error: model unreachable");
         EXPECT_EQ(f.app.shown().messages.back().meta, "failed");
         ASSERT_EQ(f.rec.saves.size(), 1u);
         // The failed mark must travel with the saved message, otherwise the session would look
         // like a completed one when loaded again.
         EXPECT_EQ(f.rec.saves[0].messages.back().completion_meta, "failed") << "saved as failed";
       }},
      {"background failure: error toast", "B", StreamMessage::Failed{"boom"},
       [](TwoSessions& f) {
         EXPECT_EQ(f.bg().back().content, "Error: boom");
         ASSERT_TRUE(f.app.toast);
         // The toast uses the session's name and the raw failure text, while the message in the
         // transcript carries the "Error: " prefix.
         EXPECT_EQ(f.app.toast->text, "Session 'Bee' failed: boom");
         EXPECT_EQ(f.app.toast->level, ToastLevel::Error);
         EXPECT_EQ(f.app.background_tasks.at("B").status, BackgroundStatus::Failed);
         ASSERT_EQ(f.rec.saves.size(), 1u);
         EXPECT_EQ(f.rec.saves[0].thread, "B");
         EXPECT_TRUE(f.app.shown().streaming) << "the shown session streams on";
       }},
      {"background session finished: info toast, log, completion line", "B", StreamMessage::Finished{},
       [](TwoSessions& f) {
         // No "done" event came before this end of stream, so closing the pending answer, writing
         // its completion line and saving all have to happen here.
         ASSERT_TRUE(f.app.toast);
         EXPECT_EQ(f.app.toast->text, "Session 'Bee' completed");
         EXPECT_EQ(f.app.toast->level, ToastLevel::Info);
         EXPECT_TRUE(has_log(f.app, "bg > chat done for B", LogLevel::Warn));
         EXPECT_EQ(f.app.background_tasks.at("B").status, BackgroundStatus::Done);
         EXPECT_FALSE(f.bg().back().pending);
         EXPECT_EQ(f.bg().back().meta, "gpt-test - 1s");
         ASSERT_EQ(f.rec.saves.size(), 1u);
         EXPECT_EQ(f.rec.saves[0].thread, "B");
         EXPECT_EQ(f.loop.stream_tasks().count("B"), 0u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TwoSessions f;
    // The result tells whether the message belonged to the thread's running turn and was applied.
    // A dropped message would return false and leave the case nothing to check.
    EXPECT_TRUE(f.loop.handle_stream_message(f.msg(c.thread, c.body)));
    c.check(f);
  }
}

// Showing a session of this run shows its live transcript: nothing is
// fetched, and its running answer streams on in view.
TEST(StreamRouting, ASessionStreamingInTheBackgroundCanBeShownMidAnswer) {
  TwoSessions f;
  // This text exists in the live transcript alone. If showing "B" replaced the transcript with a
  // stored one, the later "done" token would have nothing to continue.
  f.event("B", Token{"half "});
  f.run(f.loop.dispatch(command::LoadSessionHistory{"B"}));
  EXPECT_EQ(f.app.current_thread, "B");
  EXPECT_EQ(f.app.current_session_name, "Bee");
  EXPECT_TRUE(f.app.shown().streaming);
  // The fixture has no stored history for "B", and a failed load writes an error to the log, so an
  // empty log proves that no load was tried.
  EXPECT_TRUE(f.app.logs.empty()) << "no history was fetched (it would have failed)";

  f.now += std::chrono::milliseconds(100);
  EXPECT_TRUE(f.event("B", Token{"done"}));
  EXPECT_EQ(f.app.shown().messages.back().content, "half done");
  // A "done" event with empty text keeps what the tokens have built up. Taking its text as it is
  // would wipe the answer.
  f.event("B", Done{"", std::nullopt});
  EXPECT_EQ(f.app.shown().messages.back().content, "half done");
  ASSERT_EQ(f.rec.saves.size(), 1u) << "the shown answer is saved when it is done";
  EXPECT_EQ(f.rec.saves[0].thread, "B");

  // "A" went on in the background meanwhile, and comes back the same way.
  f.event("A", Token{"for A"});
  f.run(f.loop.dispatch(command::LoadSessionHistory{"A"}));
  EXPECT_EQ(f.app.shown().messages.back().content, "for A");
  EXPECT_TRUE(f.app.shown().streaming);
}

// The end of a stream saves when the answer is not yet stored. In the third case "done" came while
// "A" was in the background and did not save, so the end must; in the first, "done" saved and the
// end adds nothing.
TEST(StreamRouting, TheEndOfAStreamSavesTheShownAnswerOnlyWhenItsDoneEventLeftSomethingUnsaved) {
  struct Case {
    const char* what;
    bool done_first;         // a "done" event arrives before the stream ends
    bool switched_before;    // the session was in the background when its "done" arrived
    std::size_t saves;       // saves of "A" in all
  };
  const Case cases[] = {
      {"done then end: saved once, at done", true, false, 1},
      {"end without done: saved at the end", false, false, 1},
      {"done in the background, end while shown: saved at the end", true, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TwoSessions f;
    // Showing "B" moves "A" to the background, where its token and "done" event then arrive. Line
    // order matters: the switch back follows the "done" event and comes before the end of the
    // stream.
    if (c.switched_before) f.run(f.loop.dispatch(command::LoadSessionHistory{"B"}));
    f.event("A", Token{"answer"});
    if (c.done_first) f.event("A", Done{"answer", std::nullopt});
    if (c.switched_before) f.run(f.loop.dispatch(command::LoadSessionHistory{"A"}));
    f.loop.handle_stream_message(f.msg("A", StreamMessage::Finished{}));
    std::size_t saves_of_a = 0;
    // Counts the saves of "A" alone, so a save of another thread cannot hide a missing or doubled
    // one.
    for (const auto& s : f.rec.saves) saves_of_a += s.thread == "A" ? 1 : 0;
    EXPECT_EQ(saves_of_a, c.saves);
    ASSERT_FALSE(f.rec.saves.empty());
    EXPECT_EQ(f.rec.saves.back().messages.back().content, "answer");
    EXPECT_FALSE(f.app.transcript("A").streaming);
  }
}

// The completion line is written at the "done" event, seven seconds into the turn. The end of the
// stream handles the same answer again and must leave that line as it is.
TEST(StreamRouting, BackgroundAnswerKeepsTheDurationItsFinalEventWrote) {
  TwoSessions f;
  f.now += std::chrono::seconds(7);
  f.event("B", Done{"answer", std::nullopt});
  f.loop.handle_stream_message(f.msg("B", StreamMessage::Finished{}));
  EXPECT_EQ(f.bg().back().meta, "gpt-test - 7s");
}

// A message counts just when both its thread and its generation match the running turn. This keeps
// late output of turn 1 out of the answer of turn 2, although both belong to thread "A".
TEST(StreamRouting, MessagesOfAnOlderTurnOrAnUnknownThreadAreDropped) {
  LoopFixture f;
  f.start_shown("A", "first");
  f.app.queue_message("A", "second");
  f.event("A", Done{"one", std::nullopt});  // the queued message starts turn 2 at once
  ASSERT_EQ(f.rec.chats.size(), 2u);
  EXPECT_EQ(f.rec.chats[1].generation, 2u);
  EXPECT_EQ(f.rec.chats[1].message, "second");
  // The history handed to the core ends with the new question; the pending answer that is already
  // in the transcript is left out.
  EXPECT_EQ(f.rec.chats[1].history.back().content, "second");
  // A copy, not a reference, so that a change made by a message that should have been dropped
  // shows up in the comparison.
  const auto before = f.app.shown().messages;
  const auto saves = f.rec.saves.size();

  struct Case {
    std::string thread;
    std::uint64_t generation;
    bool applied;
  };
  // The matching message comes last because it closes the turn, and the ones before it are
  // compared with the state from before. Generation 3 is refused too: a number from the future is
  // no more valid than an old one.
  const Case cases[] = {{"A", 1, false}, {"Z", 1, false}, {"A", 3, false}, {"A", 2, true}};
  for (const auto& c : cases) {
    StreamMessage m{c.thread, c.generation, StreamMessage::Finished{}};
    EXPECT_EQ(f.loop.handle_stream_message(m), c.applied) << c.thread << "#" << c.generation;
    if (!c.applied) {
      EXPECT_EQ(f.app.shown().messages, before);
      EXPECT_EQ(f.rec.saves.size(), saves);
    }
  }
  EXPECT_FALSE(f.app.shown().streaming);
  EXPECT_FALSE(f.app.shown().messages.back().pending) << "a turn closed without its final event still ends its answer";
}

// Revisions are counted per thread and start at 1. The store uses them to tell a newer save from
// an older one when they arrive out of order.
TEST(Saving, EverySaveOfAThreadCarriesTheNextRevision) {
  LoopFixture f;
  f.start_shown("A");
  f.event("A", Done{"x", std::nullopt});
  f.loop.handle_stream_message(f.msg("A", StreamMessage::Finished{}));
  // Sending saved the question, "done" the answer; the end of the stream
  // changed nothing, so it saved nothing.
  ASSERT_EQ(f.rec.saves.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(f.rec.saves[i].thread, "A");
    EXPECT_EQ(f.rec.saves[i].revision, i + 1);
    EXPECT_EQ(f.rec.saves[i].limit, kSaveLimit);
  }
  EXPECT_EQ(f.rec.saves[0].messages.size(), 1u) << "the pending answer is left out";
  EXPECT_EQ(f.rec.saves[1].messages.size(), 2u);
  EXPECT_EQ(f.rec.saves[1].messages[1].content, "x");

  // Nothing reaches the recorder for an empty list, so a session without messages cannot overwrite
  // what is stored.
  f.loop.save_chat_history("A", {}, kSaveLimit);
  EXPECT_EQ(f.rec.saves.size(), 2u) << "an empty list is not saved";
}

// Builds the store's answer to a recorded save by echoing its thread, revision and limit. Here
// stored is the revision the store holds now, and stale means that the save was refused in favour
// of it.
SaveAnswered answered(const SaveRequest& sent, std::uint64_t stored, bool stale) {
  return SaveAnswered{sent.thread, sent.revision, sent.limit, wire::SaveChatHistoryResponse{true, stored, stale}};
}

// Thread "A" after one finished turn, as in a run started after an earlier
// one left revision 10 in the store: this run sent revisions 1 and 2, each
// refused as stale. A fresh run's counter starts at 1, so without a repeat
// the turn would never be stored.
struct RestartedRun : LoopFixture {
  // The two saves of the finished turn in the order they were sent: index 0 has revision 1 and
  // ends with the question, index 1 has revision 2 and holds the answer too.
  std::vector<SaveRequest> sent;
  // The old history is loaded before the turn, so the transcript ends up with four messages. The
  // saves are moved aside at the end, and whatever is recorded later is a repeat or a new turn.
  RestartedRun() {
    app.current_thread = "A";
    app.load_history({said("user", "old question"), said("assistant", "old answer")});
    send("new question");
    event("A", Done{"new answer", std::nullopt});
    loop.handle_stream_message(msg("A", StreamMessage::Finished{}));
    sent = rec.saves;
    rec.saves.clear();
  }
  // Any role other than "user" becomes the assistant. The fixed timestamp keeps the messages
  // independent of the clock.
  static wire::ChatMessageData said(const std::string& role, const std::string& text) {
    wire::ChatMessageData m;
    m.role = role == "user" ? ChatRole::user : ChatRole::assistant;
    m.content = text;
    m.timestamp = 1;
    return m;
  }
};

std::vector<std::string> contents(const std::vector<wire::ChatMessageData>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.content);
  return out;
}

// A refusal is taken as coming from an earlier run when the stored revision is above everything
// this run has sent. The repeat then uses the stored revision plus one, 10 + 1 = 11, and later
// saves count on from there.
TEST(Saving, ARefusalInFavourOfAnEarlierRunsRevisionIsRepeatedAboveIt) {
  RestartedRun f;
  ASSERT_EQ(f.sent.size(), 2u);
  // The answers arrive in any order; the first one that names the earlier
  // run's revision repeats the transcript as it is now.
  f.loop.handle_action_result(answered(f.sent[1], 10, true));
  ASSERT_EQ(f.rec.saves.size(), 1u);
  EXPECT_EQ(f.rec.saves[0].thread, "A");
  EXPECT_EQ(f.rec.saves[0].revision, 11u);
  EXPECT_EQ(f.rec.saves[0].limit, kSaveLimit);
  EXPECT_EQ(contents(f.rec.saves[0].messages),
            (std::vector<std::string>{"old question", "old answer", "new question", "new answer"}))
      << "the newest transcript, not the one of the refused save";
  EXPECT_FALSE(f.loop.action_running()) << "a save's answer is not a provider action";

  // The other refusal names the repeat's 11: nothing above what this run
  // sent, so nothing is repeated again.
  f.loop.handle_action_result(answered(f.sent[0], 11, true));
  EXPECT_EQ(f.rec.saves.size(), 1u);

  // The next turn goes on above the stored revision.
  f.send("next");
  // Index 0 is still the repeat. Sending adds the save of the new question, which would be refused
  // again if the counter had gone on from 2 instead of 11.
  ASSERT_EQ(f.rec.saves.size(), 2u);
  EXPECT_EQ(f.rec.saves[1].revision, 12u);
}

// Three things are needed for a repeat: the save was refused, the stored revision is above the
// highest one sent, here 2, and the transcript still exists. A stored 2 is this run's own newer
// save; a stored 3 can't be, so the repeat goes out as 4.
TEST(Saving, OnlyARefusalAboveEverythingThisRunSentIsRepeated) {
  struct Case {
    const char* what;
    std::size_t refused;  // index of the answered save (revisions 1, 2)
    std::uint64_t stored;
    bool stale;
    bool drop_transcript;
    // Revision the repeat must carry, or nothing when no repeat may go out.
    std::optional<std::uint64_t> repeat;
  };
  const Case cases[] = {
      {"accepted", 1, 2, false, false, std::nullopt},
      // Saves of one run arrive out of order: the store kept the newer one.
      {"older save of this run refused for a newer one", 0, 2, true, false, std::nullopt},
      {"earlier run stored just above this run", 1, 3, true, false, 4},
      {"earlier run stored far above", 0, 1000, true, false, 1001},
      {"session deleted before the answer came", 0, 10, true, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RestartedRun f;
    // The session is deleted while its save is still on the way. Repeating from here would bring
    // the deleted session back into the store.
    if (c.drop_transcript) f.app.drop_transcript("A");
    f.loop.handle_save_answer(answered(f.sent[c.refused], c.stored, c.stale));
    if (!c.repeat) {
      EXPECT_TRUE(f.rec.saves.empty());
      continue;
    }
    ASSERT_EQ(f.rec.saves.size(), 1u);
    EXPECT_EQ(f.rec.saves[0].revision, *c.repeat);
    // All four messages are repeated even when the refused save was revision 1, which held three:
    // a repeat takes the transcript of this moment, not the content of the refused request.
    EXPECT_EQ(f.rec.saves[0].messages.size(), 4u);
  }
}

// A session shown although its stored history could not be loaded holds
// only this run's turns: repeating them above the stored revision would drop
// the stored ones. Nothing is repeated and the log says so once.
TEST(Saving, ASessionWhoseStoredHistoryIsUnknownIsNotRepeatedOverIt) {
  RestartedRun f;
  f.app.transcript("A").stored_history_unknown = true;
  // Both saves are refused, so the condition is met twice, but the log line may appear once.
  for (const auto& sent : f.sent) f.loop.handle_save_answer(answered(sent, 10, true));
  EXPECT_TRUE(f.rec.saves.empty());
  const std::string line = "session > not saved: the stored history of this session could not be loaded";
  const auto logs = log_texts(f.app);
  EXPECT_EQ(std::count(logs.begin(), logs.end(), line), 1) << ::testing::PrintToString(logs);
  EXPECT_TRUE(has_log(f.app, line, LogLevel::Error));

  // A stale answer for a save of this run is no news: nothing is logged.
  f.app.transcript("B").stored_history_unknown = true;
  // Uses up revision 1 for "B" without a real save, so a stored revision of 1 counts as this run's
  // own and not as an earlier run's.
  f.app.transcript("B").next_save_revision();
  f.loop.handle_save_answer(SaveAnswered{"B", 1, kSaveLimit, wire::SaveChatHistoryResponse{true, 1, true}});
  EXPECT_EQ(log_texts(f.app).size(), logs.size());

  // Loaded again, the history is known and a later refusal is repeated.
  f.app.transcript("A").load({RestartedRun::said("user", "q"), RestartedRun::said("assistant", "a")}, f.app.clock);
  f.loop.handle_save_answer(answered(f.sent[1], 10, true));
  // Loading cleared the unknown mark, and the two refusals before it had not raised the counter's
  // outcome: the repeat is again 10 + 1.
  ASSERT_EQ(f.rec.saves.size(), 1u);
  EXPECT_EQ(f.rec.saves[0].revision, 11u);
}

// The two saves sent on quitting have different time limits, one for the shown and one for the
// background session. A repeat must keep the limit of the save it replaces.
TEST(Quitting, ARefusedQuitSaveIsRepeatedWithItsTimeLimit) {
  LoopFixture f;
  f.start_background("B", "Bee");
  f.start_shown("A");
  f.rec.saves.clear();
  f.loop.quit([] { return true; });
  ASSERT_EQ(f.rec.saves.size(), 2u);
  // Iterates over a copy, because each answer makes the loop append a repeat to the recorded
  // saves, which could invalidate iterators into that list.
  for (const auto& quit_save : std::vector<SaveRequest>(f.rec.saves)) {
    f.loop.handle_save_answer(answered(quit_save, 7, true));
    const SaveRequest& repeat = f.rec.saves.back();
    EXPECT_EQ(repeat.thread, quit_save.thread);
    // Each thread has its own counter, so both repeats get the stored 7 plus one, independent of
    // each other.
    EXPECT_EQ(repeat.revision, 8u);
    EXPECT_EQ(repeat.limit, quit_save.limit);
    EXPECT_EQ(contents(repeat.messages), contents(quit_save.messages));
  }
  EXPECT_EQ(f.rec.saves.size(), 4u);
}

// Quitting runs in a fixed order: stop the turns, show the Quitting overlay, draw one frame, then
// save. The checks below depend on it, such as the stop text that must already be in the saved
// transcript.
TEST(Quitting, StopsEveryTurnAndSavesShownAndBackgroundSessions) {
  LoopFixture f;
  f.start_background("B", "Bee");
  f.start_background("C", "Sea");
  f.start_shown("A");
  f.rec.saves.clear();
  int draws = 0;
  // Stands for drawing a frame. The overlay must be set before the call, otherwise the user would
  // not see why the interface no longer reacts while the saves run.
  f.loop.quit([&] {
    ++draws;
    EXPECT_EQ(f.app.overlay, Overlay::Quitting);
    return true;
  });
  EXPECT_EQ(draws, 1);
  for (const auto& h : f.rec.handles) EXPECT_TRUE(h.aborted());
  EXPECT_TRUE(f.loop.stream_tasks().empty());
  EXPECT_EQ(f.app.shown().messages.back().content, "Stopped by user");
  EXPECT_EQ(f.app.shown().messages.back().meta, "stopped");

  // Maps each thread to the time limit of its save. A repeated thread would merely overwrite its
  // entry, so the number of saves is checked on its own below.
  std::map<std::string, std::chrono::milliseconds> limits;
  for (const auto& s : f.rec.saves) limits[s.thread] = s.limit;
  EXPECT_EQ(limits, (std::map<std::string, std::chrono::milliseconds>{
                        {"A", kSaveLimit}, {"B", kQuitBackgroundSaveLimit}, {"C", kQuitBackgroundSaveLimit}}));
  EXPECT_EQ(f.rec.saves.size(), 3u);
  for (const auto& s : f.rec.saves) {
    if (s.thread == "A") {
      // Shows that the stop came before the save: the stored answer is the stop text and not a
      // pending placeholder.
      EXPECT_EQ(s.messages.back().content, "Stopped by user");
    }
  }
}

// When the callback returns false no save is started, but the turns are aborted all the same,
// since stopping them comes before the draw.
TEST(Quitting, AFailedDrawSkipsTheSaves) {
  LoopFixture f;
  f.start_background("B", "Bee");
  f.start_shown("A");
  f.rec.saves.clear();
  f.loop.quit([] { return false; });
  EXPECT_TRUE(f.rec.saves.empty());
  for (const auto& h : f.rec.handles) EXPECT_TRUE(h.aborted());
}

TEST(Sending, ANewSessionIsCreatedForTheFirstMessage) {
  LoopFixture f;
  // Sets what the fixture's core answers to a request for a new session. Without it the creation
  // fails, which the next test relies on.
  f.rec.next_session = wire::SessionInfo{"T1", "New chat", 5, 0};
  f.send("hello");
  EXPECT_EQ(f.app.current_thread, "T1");
  EXPECT_EQ(f.app.current_session_name, "New chat");
  ASSERT_EQ(f.app.sessions.size(), 1u);
  ASSERT_EQ(f.rec.chats.size(), 1u);
  EXPECT_EQ(f.rec.chats[0].thread, "T1");
  EXPECT_EQ(f.rec.chats[0].generation, 1u);
  EXPECT_EQ(f.rec.chats[0].address, "127.0.0.1:1");
  // The transcript already holds a pending answer, but the history sent to the core contains just
  // the question.
  ASSERT_EQ(f.rec.chats[0].history.size(), 1u);
  EXPECT_EQ(f.rec.chats[0].history[0].content, "hello");
  ASSERT_EQ(f.rec.saves.size(), 1u);
  EXPECT_EQ(f.rec.saves[0].revision, 1u);

  // The next message of the same session creates nothing and sends the
  // whole conversation, the new message last.
  f.event("T1", Done{"hi there", std::nullopt});
  f.send("again");
  // Still one creation: the second message finds the current thread and reuses it.
  EXPECT_EQ(f.rec.create_calls, 1);
  ASSERT_EQ(f.rec.chats.size(), 2u);
  EXPECT_EQ(f.rec.chats[1].generation, 2u);
  ASSERT_EQ(f.rec.chats[1].history.size(), 3u);
  EXPECT_EQ(f.rec.chats[1].history[1].content, "hi there");
  EXPECT_EQ(f.rec.chats[1].history[2].content, "again");
  EXPECT_EQ(f.app.sessions.size(), 1u);
}

// No next_session is set, so the creation is refused. The pending answer must turn into the error
// and streaming must end, otherwise the user would wait for a turn that never started.
TEST(Sending, AFailedSessionCreationShowsTheErrorInsteadOfWaiting) {
  LoopFixture f;
  f.send("hello");
  EXPECT_TRUE(f.rec.chats.empty());
  EXPECT_FALSE(f.app.current_thread);
  EXPECT_FALSE(f.app.shown().streaming);
  EXPECT_EQ(f.app.shown().messages.back().content, "Error: connection refused");
}

// The first session data arrive after the first frames; a message sent
// before them waits and goes to the core's current session.
TEST(FirstSession, AMessageSentBeforeTheSessionIsKnownGoesToTheCoresCurrentSession) {
  LoopFixture f;
  // From here until the first session data arrive, messages are held back. Creating a session for
  // them now would split the conversation from the one the core already has.
  f.loop.start_first_session_load();
  EXPECT_EQ(f.rec.first_session_loads, 1);
  f.send("typed early");
  f.send("and a second");
  EXPECT_TRUE(f.rec.chats.empty());
  EXPECT_EQ(f.rec.create_calls, 0);
  // Nothing else lets them go.
  f.run(f.loop.send_waiting_messages());
  EXPECT_TRUE(f.rec.chats.empty());

  // The three parts are optional, and an absent one means that it could not be fetched. Here all
  // of them are present.
  FirstSessionLoaded loaded;
  loaded.current = wire::SessionInfo{"C", "Current", 1, 0};
  loaded.history = std::vector<wire::ChatMessageData>{{wire::ChatRole::user, "stored question", 10},
                                                      {wire::ChatRole::assistant, "stored answer", 11}};
  loaded.sessions = std::vector<wire::SessionInfo>{{"C", "Current", 1, 0}, {"D", "Other", 2, 0}};
  // Applies the session, its history and the list and ends the waiting state. It does not send the
  // held messages; that takes the separate call below.
  f.loop.handle_action_result(loaded);
  EXPECT_FALSE(f.loop.first_session_pending());
  EXPECT_EQ(f.app.current_thread, "C");
  EXPECT_EQ(f.app.current_session_name, "Current");
  EXPECT_EQ(f.app.sessions.size(), 2u);
  EXPECT_FALSE(f.app.shown().stored_history_unknown);

  f.run(f.loop.send_waiting_messages());
  EXPECT_EQ(f.rec.create_calls, 0);
  ASSERT_EQ(f.rec.chats.size(), 1u);
  EXPECT_EQ(f.rec.chats[0].thread, "C");
  // Two stored messages and the first typed one. The typed text must come after the stored
  // history, although it was entered before that history arrived.
  ASSERT_EQ(f.rec.chats[0].history.size(), 3u);
  EXPECT_EQ(f.rec.chats[0].history[0].content, "stored question");
  EXPECT_EQ(f.rec.chats[0].history[2].content, "typed early");
  // The second waits behind the first turn, as any message sent while an
  // answer streams.
  f.event("C", Done{"first answer", std::nullopt});
  ASSERT_EQ(f.rec.chats.size(), 2u);
  EXPECT_EQ(f.rec.chats[1].thread, "C");
  EXPECT_EQ(f.rec.chats[1].history.back().content, "and a second");
}

// The three parts fail independently. In each case the held message must still be sent exactly
// once, to the current session if there is one and otherwise to a newly created one.
TEST(FirstSession, AFailedPartLeavesTheInterfaceWithoutIt) {
  struct Case {
    const char* name;
    bool current;
    bool history;
    bool sessions;
  };
  for (const Case c : {Case{"no current session", false, false, true}, Case{"history failed", true, false, true},
                       Case{"session list failed", true, true, false}}) {
    SCOPED_TRACE(c.name);
    LoopFixture f;
    // Set in all cases but needed just in the first; in the others create_calls must stay at 0
    // although a creation would succeed.
    f.rec.next_session = wire::SessionInfo{"N", "New chat", 3, 0};
    f.loop.start_first_session_load();
    f.send("hello");
    FirstSessionLoaded loaded;
    if (c.current) loaded.current = wire::SessionInfo{"C", "Current", 1, 0};
    if (c.history) loaded.history = std::vector<wire::ChatMessageData>{{wire::ChatRole::user, "stored", 10}};
    if (c.sessions) loaded.sessions = std::vector<wire::SessionInfo>{{"D", "Other", 2, 0}};
    f.loop.handle_action_result(loaded);
    f.run(f.loop.send_waiting_messages());

    ASSERT_EQ(f.rec.chats.size(), 1u);
    if (c.current) {
      EXPECT_EQ(f.rec.create_calls, 0);
      EXPECT_EQ(f.rec.chats[0].thread, "C");
      // A history that failed to load is never saved over.
      EXPECT_EQ(f.app.shown().stored_history_unknown, !c.history);
      // With the history loaded the core gets "stored" and "hello", without it "hello" alone. The
      // message goes out either way.
      EXPECT_EQ(f.rec.chats[0].history.size(), c.history ? 2u : 1u);
    } else {
      // The core has no session: the first message creates one, as always.
      EXPECT_EQ(f.rec.create_calls, 1);
      EXPECT_EQ(f.rec.chats[0].thread, "N");
    }
    // Looks for "D" instead of comparing the size, because the list may also gain the session the
    // message goes to.
    const bool listed_other = std::any_of(f.app.sessions.begin(), f.app.sessions.end(),
                                          [](const wire::SessionInfo& s) { return s.thread_id == "D"; });
    EXPECT_EQ(listed_other, c.sessions);
  }
}

TEST(FirstSession, ItsArrivalDoesNotClearARunningAction) {
  LoopFixture f;
  f.run(f.loop.dispatch(command::SwitchProvider{"openai", "gpt-x"}));
  f.loop.start_first_session_load();
  // The first session data pass through the same handler as the results of provider actions, so
  // the handler has to tell them apart. Clearing the flag here would allow a second action while
  // the switch still runs.
  f.loop.handle_action_result(FirstSessionLoaded{});
  // The switch's own result is still what ends it.
  EXPECT_TRUE(f.loop.action_running());
}

TEST(Keys, StopAbortsTheShownTurn) {
  LoopFixture f;
  f.start_shown("A");
  EXPECT_FALSE(f.key(term::KeyEvent{term::Key::Esc}));
  EXPECT_TRUE(f.rec.handles[0].aborted());
  // The task is forgotten at the moment of the stop, without waiting for the stream to end. That
  // is why the messages still on their way find no running turn.
  EXPECT_TRUE(f.loop.stream_tasks().empty());
  EXPECT_FALSE(f.app.shown().streaming);
  EXPECT_EQ(f.app.shown().messages.back().content, "Stopped by user");

  // Messages of the stopped turn that were already on their way are dropped.
  StreamMessage late{"A", 1, StreamMessage::Event{Token{"late"}}};
  EXPECT_FALSE(f.loop.handle_stream_message(late));
  EXPECT_FALSE(f.loop.handle_stream_message(StreamMessage{"A", 1, StreamMessage::Finished{}}));
  EXPECT_EQ(f.app.shown().messages.back().content, "Stopped by user");
  EXPECT_FALSE(f.app.shown().messages.back().pending);

  f.send("next");
  // The next turn gets a higher generation, so leftovers of the stopped one cannot match it
  // either.
  EXPECT_GT(f.rec.chats.back().generation, 1u);
}

// The commands of a case run in order on one fixture, so the second meets the state the first has
// left behind. This is how the cases with a running provider switch come about.
TEST(Dispatch, CommandsStartTheirTasks) {
  struct Case {
    const char* what;
    std::vector<KeyOutcome> commands;
    std::function<void(LoopFixture&)> check;
  };
  const Case cases[] = {
      {"provider switch; a second one while it runs is refused",
       {command::SwitchProvider{"openai", "gpt-4o"}, command::SwitchProvider{"anthropic", "claude"}},
       [](LoopFixture& f) {
         // Just the first switch reaches the service. The second is refused with a toast while the
         // first one's result is outstanding.
         EXPECT_EQ(f.rec.switches, (std::vector<std::pair<std::string, std::string>>{{"openai", "gpt-4o"}}));
         EXPECT_TRUE(f.loop.action_running());
         EXPECT_TRUE(has_log(f.app, "provider > switching model/provider...", LogLevel::Warn));
         ASSERT_TRUE(f.app.toast);
         EXPECT_EQ(f.app.toast->text, "Please wait, model switch in progress");
       }},
      {"API key while a switch runs", {command::SwitchProvider{"openai", "m"}, command::SetApiKey{"openai", "sk-1"}},
       [](LoopFixture& f) {
         // A switch and an API key share one running flag. The refused key is not kept for later,
         // and the toast is worded differently from that of a second switch.
         EXPECT_TRUE(f.rec.key_saves.empty());
         EXPECT_EQ(f.app.toast->text, "Please wait, another action is running");
       }},
      {"API key, colons and all, never reaches the log", {command::SetApiKey{"openai", "sk:1"}},
       [](LoopFixture& f) {
         EXPECT_EQ(f.rec.key_saves, (std::vector<std::pair<std::string, std::string>>{{"openai", "sk:1"}}));
         // Compares the whole log instead of searching for a line, so any extra entry, such as one
         // that contains the key, makes the case fail.
         EXPECT_EQ(log_texts(f.app), std::vector<std::string>{"apikey > saving API key..."});
       }},
      {"trade decisions",
       {command::SubmitTradeDecision{"a1", true}, command::SubmitTradeDecision{"a2", false}},
       [](LoopFixture& f) {
         EXPECT_EQ(f.rec.decisions, (std::vector<std::pair<std::string, bool>>{{"a1", true}, {"a2", false}}));
         EXPECT_TRUE(has_log(f.app, "trade > approved a1", LogLevel::Ok));
         EXPECT_TRUE(has_log(f.app, "trade > rejected a2", LogLevel::Warn));
       }},
      {"deletion is logged at once", {command::DeleteSession{"T9"}},
       [](LoopFixture& f) {
         EXPECT_EQ(f.rec.deletions, std::vector<std::string>{"T9"});
         // The line is written on dispatch, before any answer about the deletion has been handled.
         EXPECT_TRUE(has_log(f.app, "session > deleted", LogLevel::Warn));
       }},
      {"history of a session: loaded and shown", {command::LoadSessionHistory{"H"}},
       [](LoopFixture& f) {
         EXPECT_EQ(f.app.current_thread, "H");
         EXPECT_EQ(f.app.shown().messages.at(0).content, "stored");
       }},
      {"history of a session: failure is logged", {command::LoadSessionHistory{"missing"}},
       [](LoopFixture& f) {
         // The recorder has no history named "missing", so the load fails. The session's
         // transcript stays empty and the reason goes to the log.
         EXPECT_TRUE(f.app.shown().messages.empty());
         EXPECT_TRUE(has_log(f.app, "session > failed to load history: nope", LogLevel::Error));
       }},
      {"nothing does nothing", {command::None{}},
       [](LoopFixture& f) {
         EXPECT_TRUE(f.rec.chats.empty());
         EXPECT_TRUE(f.app.logs.empty());
         EXPECT_FALSE(f.loop.action_running());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoopFixture f;
    wire::ChatMessageData stored;
    stored.content = "stored";
    f.rec.histories["H"] = {stored};
    // Each command is run to its end before the next is dispatched. The running flag stays set all
    // the same, because it is cleared by the action's result, which is not delivered here.
    for (const auto& command : c.commands) f.run(f.loop.dispatch(command));
    c.check(f);
  }
}

// Whatever the user types is a chat message: lines shaped like the commands
// of the dialogs go to the model and start nothing else.
TEST(Dispatch, TypedCommandLookalikesAreSentAsChatMessages) {
  const char* lines[] = {"__delete_session__:A", "__submit_trade_approval__:x:true",
                         "__switch_provider__:openai:gpt-4o", "__set_api_key__:openai:sk-1",
                         "__load_session_history__:B"};
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    LoopFixture f;
    // With a current thread the line goes out without creating a session, and the unchanged thread
    // afterwards shows that the load lookalike switched nothing.
    f.app.current_thread = "A";
    f.app.input = line;
    f.app.input_cursor = tui::char_count(line);
    EXPECT_FALSE(f.key(term::KeyEvent{term::Key::Enter}));
    ASSERT_EQ(f.rec.chats.size(), 1u);
    EXPECT_EQ(f.rec.chats[0].message, line);
    EXPECT_EQ(f.rec.chats[0].thread, "A");
    // Each of these lists records one kind of service call a lookalike could have set off, so one
    // wrongly parsed line fails at the call it caused.
    EXPECT_TRUE(f.rec.deletions.empty());
    EXPECT_TRUE(f.rec.decisions.empty());
    EXPECT_TRUE(f.rec.switches.empty());
    EXPECT_TRUE(f.rec.key_saves.empty());
    EXPECT_FALSE(f.loop.action_running());
    EXPECT_EQ(f.app.current_thread, "A");
    EXPECT_EQ(f.app.shown().messages.front().content, line);
  }
}

// Results are handed over directly, without a service. A result clears the running flag and then
// updates the interface, whether or not the action succeeded.
TEST(Dispatch, ActionResultsClearTheRunningFlag) {
  LoopFixture f;
  f.run(f.loop.dispatch(command::SetApiKey{"openai", "k"}));
  ASSERT_TRUE(f.loop.action_running());
  // The result brings a fresh provider list along. The interface takes it over and opens the model
  // choice at the provider whose key was set, here the single entry at index 0.
  f.loop.handle_action_result(ApiKeySet{true, "openai", std::nullopt, std::vector<wire::ProviderInfo>{{"openai", "OpenAI", {"m"}, true}}});
  EXPECT_FALSE(f.loop.action_running());
  EXPECT_EQ(f.app.overlay, Overlay::Model);
  EXPECT_EQ(f.app.model_selection, 0u);
  EXPECT_EQ(f.app.providers.size(), 1u);
  EXPECT_TRUE(has_log(f.app, "apikey > API key set for openai", LogLevel::Ok));

  // A failure without an error text still needs a readable line in the log, so a fixed text takes
  // its place.
  f.loop.handle_action_result(ProviderSwitched{false, "openai", "m", std::nullopt, std::nullopt});
  EXPECT_TRUE(has_log(f.app, "provider > Unknown error", LogLevel::Error));
  // On success the provider and model named in the result become the current ones, whatever was
  // selected before.
  f.loop.handle_action_result(ProviderSwitched{true, "anthropic", "claude", std::nullopt, std::nullopt});
  EXPECT_EQ(f.app.current_provider, "anthropic");
  EXPECT_EQ(f.app.current_model, "claude");
  EXPECT_TRUE(has_log(f.app, "provider > switched to anthropic / claude", LogLevel::Ok));
}

}  // namespace
}  // namespace zarno::tui::loop

#include "tui/loop/run.hpp"

namespace zarno::tui::loop {
namespace {

// The period is 1000 divided by the rate, with the fraction dropped: 60 gives 16 and not 16.67,
// and rates above 1000 give 0. A rate of zero has no period and is refused with an Error instead
// of being divided by.
TEST(EventSource, TickPeriodIsWholeMillisecondsOfTheRate) {
  const std::pair<unsigned, long> cases[] = {{60, 16}, {1, 1000}, {1000, 1}, {1001, 0}};
  for (const auto& [rate, ms] : cases) EXPECT_EQ(tick_period(rate).count(), ms) << rate;
  EXPECT_THROW(tick_period(0), Error);
}

}  // namespace
}  // namespace zarno::tui::loop
