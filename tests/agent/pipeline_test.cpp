/*
 * Feeds tables of inputs to the text and history steps of the agent pipeline and compares whole
 * results. The first half covers text: spotting list and heading markers, passing streamed pieces
 * on, cleaning output, and rendering tool arguments, tool results and token counts. The second
 * half follows a conversation as it is converted from stored entries, split into an old part to
 * summarise and a recent window, trimmed to a token limit and joined into the input of a run.
 * Message contents are numbered or sized so that each expected split can be worked out by hand.
 */
#include <gtest/gtest.h>

#include "agent/pipeline/history_window.hpp"
#include "agent/pipeline/stream_rules.hpp"

namespace zarno::agent {
namespace {

// A marker counts when whitespace follows it, be it a space, a tab or a line break. That separates
// "- item" from "-5%" and "12. step" from "1.5 BTC". Seven hashes are one too many for a heading,
// and a numbered item needs a digit before its dot, so ". x" is plain text.
TEST(BlockMarker, Table) {
  struct Case {
    const char* text;
    bool marker;
  };
  const Case cases[] = {
      {"# Title", true},  {"###### six", true}, {"####### seven", false}, {"#tag", false},   {"- item", true},
      {"* item", true},   {"+ item", true},     {"-5%", false},           {"12. step", true}, {"1.5 BTC", false},
      {". x", false},     {"#\tTab", true},     {"-\nnext", true},        {"", false},        {"word", false},
  };
  for (const auto& c : cases) EXPECT_EQ(starts_with_block_marker(c.text), c.marker) << c.text;
}

TEST(VisibleText, Table) {
  struct Step {
    const char* piece;
    bool tool_active;
    // The pieces accept must hand back for this step, in order; an empty list means nothing is
    // shown.
    std::vector<std::string> sent;
  };
  struct Case {
    const char* label;
    std::vector<Step> steps;
    const char* final_response;
  };
  // A piece that opens with a marker gets a line break sent ahead of it when the text so far ends
  // without whitespace. After "Prices", the piece "- BTC" yields "\n" and "- BTC" as two sends;
  // after "Prices " or "Prices\n" it yields just itself.
  const Case cases[] = {
      {"plain", {{"Hello", false, {"Hello"}}, {" world", false, {" world"}}}, "Hello world"},
      {"empty_ignored", {{"", false, {}}, {"a", false, {"a"}}}, "a"},
      {"bullet_after_letter", {{"Prices", false, {"Prices"}}, {"- BTC", false, {"\n", "- BTC"}}}, "Prices\n- BTC"},
      {"bullet_after_blank", {{"Prices ", false, {"Prices "}}, {"- BTC", false, {"- BTC"}}}, "Prices - BTC"},
      {"bullet_after_newline", {{"Prices\n", false, {"Prices\n"}}, {"## Next", false, {"## Next"}}}, "Prices\n## Next"},
      {"marker_first_piece", {{"# Title", false, {"# Title"}}}, "# Title"},
      {"numbered_item", {{"Steps:", false, {"Steps:"}}, {"1. buy", false, {"\n", "1. buy"}}}, "Steps:\n1. buy"},
      {"hidden_while_tool_runs",
       {{"Let me check", false, {"Let me check"}}, {"sub-agent text", true, {}}, {" Done", false, {" Done"}}},
       "Let me check Done"},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh object, because accept decides by what earlier steps left behind.
    // The final response joins the sent pieces, so text hidden during a tool run is missing there
    // too.
    VisibleText v;
    for (const auto& s : c.steps) EXPECT_EQ(v.accept(s.piece, s.tool_active), s.sent) << c.label << ": " << s.piece;
    EXPECT_EQ(v.final_response(), c.final_response) << c.label;
  }
}

TEST(CleanText, Table) {
  struct Case {
    const char* label;
    std::string in;
    std::string out;
  };
  // A break goes in after the blank that precedes a marker, so "x * y" becomes "x \n* y" with the
  // blank kept. Carriage returns must count as line feeds before runs are folded, or three "\r\n"
  // pairs would not shrink to two line feeds. The control case appends '\0' to a std::string
  // because a C string would end there.
  const Case cases[] = {
      {"ansi_colours", "\x1b[31mred\x1b[0m text", "red text"},
      {"ansi_with_intermediate", "a\x1b[1;2 qb", "ab"},
      {"controls_removed_tab_kept", std::string("a\x01\x08\tb\x7f") + '\0' + "c", "a\tbc"},
      {"crlf_and_cr", "a\r\nb\rc", "a\nb\nc"},
      {"heading_broken_out", "intro## Title", "intro\n## Title"},
      {"heading_at_line_start_kept", "x\n## Title", "x\n## Title"},
      {"seven_hashes_are_no_heading", "a####### b", "a####### b"},
      {"heading_after_blank", "Summary ### Risks", "Summary \n### Risks"},
      {"hash_without_space", "price#1", "price#1"},
      {"bullets_broken_out", "items: - a - b", "items: \n- a \n- b"},
      {"star_bullet", "x * y", "x \n* y"},
      {"negative_number_kept", "change -5%", "change -5%"},
      {"three_newlines_folded", "a\n\n\n\nb", "a\n\nb"},
      {"trimmed", "  \n text \n ", "text"},
      {"crlf_runs_fold", "a\r\n\r\n\r\nb", "a\n\nb"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_text(c.in), c.out) << c.label;
}

TEST(ArgumentsText, Table) {
  struct Case {
    const char* label;
    Json invocation;
    std::string text;
  };
  // Json built from a raw string holds text and does not parse it, so the first case checks that
  // arguments_text parses such text itself and keeps the member order. Text that is no JSON, or is
  // blank, comes back unchanged.
  const Case cases[] = {
      {"record_text_indented", Json(R"({"name":"get_ticker","args":{"symbol":"BTC/USDT"},"id":"c1","type":"tool_call"})"),
       "{\n  \"name\": \"get_ticker\",\n  \"args\": {\n    \"symbol\": \"BTC/USDT\"\n  },\n  \"id\": \"c1\",\n  \"type\": "
       "\"tool_call\"\n}"},
      {"input_member_used", Json{{"input", Json{{"symbol", "ETH/USDT"}}}}, "{\n  \"symbol\": \"ETH/USDT\"\n}"},
      {"input_member_json_text", Json{{"input", R"({"a":1})"}}, "{\n  \"a\": 1\n}"},
      {"plain_text_kept", Json("just words"), "just words"},
      {"json_string_text_unquoted", Json(R"("quoted")"), "quoted"},
      {"blank_text_kept", Json("  "), "  "},
      {"number", Json(5), "5"},
  };
  for (const auto& c : cases) EXPECT_EQ(arguments_text(c.invocation), c.text) << c.label;
}

TEST(ResultText, Table) {
  const std::string envelope = R"({"success":true,"tool":"get_ticker","data":{"last":1.5}})";
  const std::string indented_envelope =
      "{\n  \"success\": true,\n  \"tool\": \"get_ticker\",\n  \"data\": {\n    \"last\": 1.5\n  }\n}";
  struct Case {
    const char* label;
    Json result;
    std::string text;
  };
  // The text is looked for in "content" first, then in "kwargs"; blank content counts as absent,
  // and a number there makes the whole object the output. Cleaning runs after JSON is indented,
  // which is why "a - b" inside a value ends up with a raw line break and the output is for
  // display, not for parsing again.
  const Case cases[] = {
      {"message_with_envelope", Json{{"content", envelope}, {"name", "get_ticker"}}, indented_envelope},
      {"envelope_text_itself", Json(envelope), indented_envelope},
      {"message_with_text", Json{{"content", "Price:\r\n\r\n\r\nok"}}, "Price:\n\nok"},
      {"serialised_message", Json{{"lc", 1}, {"kwargs", {{"content", "from kwargs"}}}}, "from kwargs"},
      {"blank_content_falls_to_kwargs", Json{{"content", " "}, {"kwargs", {{"content", "k"}}}}, "k"},
      {"array_content", Json{{"content", R"([1,2])"}}, "[\n  1,\n  2\n]"},
      {"number_content_shows_whole", Json{{"content", 7}}, "{\n  \"content\": 7\n}"},
      {"bullets_inside_json_split", Json{{"content", R"({"note":"a - b"})"}}, "{\n  \"note\": \"a \n- b\"\n}"},
      {"plain_text", Json("  done  "), "done"},
  };
  for (const auto& c : cases) EXPECT_EQ(result_text(c.result), c.text) << c.label;
}

TEST(Usage, ReportedCountsTable) {
  struct Case {
    const char* label;
    llm::TokenUsage reported;
    std::optional<UsageCounts> usage;
  };
  // A reported total wins over the sum: 10 and 5 with 99 stay at 99. The total is computed only
  // when both parts are known, as in 7 + 3 = 10, and a lone part leaves it unset.
  const Case cases[] = {
      {"all_three_as_reported", {10, 5, 99}, UsageCounts{10, 5, 99}},
      {"total_computed_from_both_parts", {7, 3, std::nullopt}, UsageCounts{7, 3, 10}},
      {"input_only", {9, std::nullopt, std::nullopt}, UsageCounts{9, std::nullopt, std::nullopt}},
      {"total_only", {std::nullopt, std::nullopt, 4}, UsageCounts{std::nullopt, std::nullopt, 4}},
      {"nothing_known", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(usage_counts(c.reported), c.usage) << c.label;
}

// The filler is ASCII, so chars equals the UTF-16 length and the estimate is chars / 4 rounded up.
WindowMessage msg(const char* role, std::size_t chars) { return WindowMessage{role, std::string(chars, 'x')}; }

// Four units make one token and a remainder costs a full one: 9 units give 3 tokens, and empty
// content gives 0.
TEST(Window, EstimateCountsUtf16UnitsRoundedUp) {
  EXPECT_EQ(estimate_tokens(msg("user", 0)), 0u);
  EXPECT_EQ(estimate_tokens(msg("user", 1)), 1u);
  EXPECT_EQ(estimate_tokens(msg("user", 8)), 2u);
  EXPECT_EQ(estimate_tokens(msg("user", 9)), 3u);
  // Counting bytes would give 2 here, since each emoji takes four bytes in UTF-8 but two units in
  // UTF-16.
  EXPECT_EQ(estimate_tokens(WindowMessage{"user", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80"}), 1u);  // two emoji: 4 units
  EXPECT_EQ(estimate_tokens(WindowMessage{"user", Json{{"a", 1}}}), 2u);                     // {"a":1}: 7 units
}

TEST(Window, TrimTable) {
  using W = std::vector<WindowMessage>;
  struct Case {
    const char* label;
    W window;
    W expected;
  };
  // At 2000 + 2000 tokens the window equals the limit and stays whole, even though it ends with an
  // answer. One token more and the result must both start and end with a user message. In the
  // fourth case the estimates are 100, 3000, 1000 and 1000: the last two fit, the 3000 would make
  // 5000, and the start then moves past the assistant message.
  const Case cases[] = {
      {"exactly_4000_kept_whole", {msg("user", 8000), msg("assistant", 8000)}, {msg("user", 8000), msg("assistant", 8000)}},
      {"4001_drops_last_answer", {msg("user", 8000), msg("assistant", 8004)}, {msg("user", 8000)}},
      {"4001_rest_fits",
       {msg("user", 4000), msg("assistant", 4000), msg("user", 4000), msg("assistant", 4004)},
       {msg("user", 4000), msg("assistant", 4000), msg("user", 4000)}},
      {"start_moves_to_a_user_message",
       {msg("assistant", 400), msg("user", 12000), msg("assistant", 4000), msg("user", 4000)},
       {msg("user", 4000)}},
      {"newest_user_too_large", {msg("assistant", 100), msg("user", 16004)}, {}},
      {"no_user_message", {msg("assistant", 10000), msg("assistant", 10000)}, {}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_window(c.window, 4000), c.expected) << c.label;
}

// Entry i holds "m" plus i; even entries are the user's and odd ones the assistant's, unless a
// tool entry takes the place. The default of 0 stops the test before the remainder is taken, which
// would otherwise divide by zero.
Json history_of(int entries, int tool_every = 0) {
  Json h = Json::array();
  for (int i = 0; i < entries; ++i) {
    const bool tool = tool_every && (i + 1) % tool_every == 0;
    h.push_back(Json{{"role", tool ? "tool" : (i % 2 ? "assistant" : "user")}, {"content", "m" + std::to_string(i)}});
  }
  return h;
}

// With a tool entry at each third place, m2 and m5 drop out and m0, m1, m3, m4 remain, so index 2
// holds m3.
TEST(Window, HistoryConversionDropsToolEntries) {
  const auto converted = history_messages(history_of(6, 3));
  ASSERT_EQ(converted.size(), 4u);
  EXPECT_EQ(converted[0], (WindowMessage{"user", "m0"}));
  EXPECT_EQ(converted[2], (WindowMessage{"assistant", "m3"}));
}

TEST(Window, SummaryThresholdTable) {
  const WindowSettings settings;
  struct Case {
    const char* label;
    Json history;
    std::size_t summarised;
    const char* first_kept;
  };
  // The threshold counts raw entries, but the split counts converted messages. Ten plain entries
  // give 10 - 6 = 4 to summarise; with m4 and m9 as tool entries, eight messages remain and 8 - 6
  // = 2 are summarised, leaving m2 as the first kept.
  const Case cases[] = {
      {"nine_entries_never", history_of(9), 0, nullptr},
      {"ten_entries_first_four", history_of(10), 4, "m4"},
      {"tool_entries_count_toward_threshold", history_of(10, 5), 2, "m2"},
  };
  for (const auto& c : cases) {
    const auto converted = history_messages(c.history);
    const auto part = messages_to_summarise(c.history, converted, settings);
    EXPECT_EQ(part.size(), c.summarised) << c.label;
    if (c.first_kept) {
      const auto window = window_before_trim(converted, true, settings);
      ASSERT_EQ(window.size(), 6u) << c.label;
      EXPECT_EQ(window.front().content, c.first_kept) << c.label;
    }
  }
  // With no summary the whole history is the window; with recent 0 and a summary, nothing.
  const auto converted = history_messages(history_of(10));
  EXPECT_EQ(window_before_trim(converted, false, settings).size(), 10u);
  EXPECT_TRUE(window_before_trim(converted, true, WindowSettings{4000, 10, 0}).empty());
}

// The summary travels as a system message under a fixed heading, ahead of the window. Without a
// summary and a window, the new message is the entire input.
TEST(Window, RunInputPutsTheSummaryFirstAndTheMessageLastOnce) {
  const auto input = run_input(std::string("user holds BTC"), {WindowMessage{"user", "hi"}}, "and now?");
  ASSERT_EQ(input.size(), 3u);
  EXPECT_EQ(input[0], (WindowMessage{"system", "[Conversation summary so far]\nuser holds BTC"}));
  EXPECT_EQ(input[2], (WindowMessage{"user", "and now?"}));
  EXPECT_EQ(run_input(std::nullopt, {}, "x").size(), 1u);
  // A window cut from the turn's conversation already ends with the message.
  const auto cut = run_input(std::nullopt, conversation_with({WindowMessage{"user", "hi"}}, "x"), "x");
  EXPECT_EQ(cut, (std::vector<WindowMessage>{{"user", "hi"}, {"user", "x"}}));
}

TEST(Window, FoldingSkipsWhatTheSummaryAlreadyHoldsTable) {
  const WindowSettings settings;  // threshold 10, recent 6
  const Json history = history_of(14);
  const auto conversation = history_messages(history);
  struct Case {
    std::size_t already_folded;
    std::vector<std::string> expected;
  };
  // Fourteen messages less the recent six leave m0 to m7 as the old part. A count of 6 already
  // folded skips m0 to m5; a count at or past 8 gives nothing instead of running beyond the end.
  const Case cases[] = {
      {0, {"m0", "m1", "m2", "m3", "m4", "m5", "m6", "m7"}},
      {6, {"m6", "m7"}},
      {8, {}},
      {20, {}},  // a history shorter than what was folded (another client's): nothing
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& m : messages_to_summarise(history, conversation, settings, c.already_folded)) {
      got.push_back(m.content.get<std::string>());
    }
    EXPECT_EQ(got, c.expected) << c.already_folded;
  }
  // This is the count to remember after folding: 14 - 6 = 8. Four messages are fewer than the
  // recent six, so the result must stop at 0 and not wrap round as an unsigned value.
  EXPECT_EQ(folded_after(conversation, settings), 8u);
  EXPECT_EQ(folded_after(history_messages(history_of(4)), settings), 0u);
}

TEST(Summary, InstructionJoinsItsPartsWithBlanks) {
  const std::string extend = summary_instruction(std::string("S"));
  // A find result of 0 means the instruction starts with this text, so the old summary has to come
  // before the request to extend it.
  EXPECT_EQ(extend.rfind("Existing summary:\nS\n Extend the summary with the new messages below. Keep it under", 0), 0u);
  EXPECT_NE(extend.find("trades executed, tokens discussed"), std::string::npos);
  const std::string create = summary_instruction(std::nullopt);
  EXPECT_NE(create.find("(max 200 words). Focus on:"), std::string::npos);
  EXPECT_NE(create.find("tokens discussed, user preferences"), std::string::npos);
  // Content that is not a string is written as compact JSON, and a system message is labelled
  // Assistant as well.
  EXPECT_EQ(conversation_text({WindowMessage{"user", "a"}, WindowMessage{"assistant", Json{{"k", 1}}},
                               WindowMessage{"system", "s"}}),
            "User: a\nAssistant: {\"k\":1}\nAssistant: s");
}

}  // namespace
}  // namespace zarno::agent
