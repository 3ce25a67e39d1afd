// Strict decoding of the protocol records, and the encoders the core writes them with.
#include <gtest/gtest.h>

#include "common/error.hpp"
#include "common/json_text.hpp"
#include "wire/records.hpp"
#include "wire/strict_json.hpp"

namespace zarno::wire {
namespace {

// Parsing and decoding share the try block, so an Error from either step ends up as the returned
// text. A record that is wrongly accepted yields "<decoded>", which matches no expected message
// and so fails the comparison.
template <typename T>
std::string decode_error(const std::string& text) {
  try {
    decode<T>(parse_strict(text));
  } catch (const Error& e) {
    return e.message();
  }
  return "<decoded>";
}

// Holding the decoder as a plain function pointer lets one table mix record types: each row names
// its own instantiation of decode_error.
struct Refusal {
  const char* what;
  std::string (*decoder)(const std::string&);
  const char* json;
  const char* message;
};

TEST(Records, RefusesMalformedRecordsWithTheirMessage) {
  // The messages are compared word for word, so rewording one in the decoder breaks its row here.
  // Fields are named in snake case even when the input used the other spelling: approvalId
  // followed by approval_id is reported as a duplicate of `approval_id`. Integer members refuse
  // any number written with a fraction, 4096.0 included, and 4294967296 is 2^32, one more than a
  // u32 can hold.
  const Refusal cases[] = {
      {"required member missing", decode_error<AgentStatus>, R"({"connected":true})", "missing field `tools_count`"},
      {"member given twice", decode_error<SessionInfo>,
       R"({"thread_id":"a","thread_id":"b","name":"n","created_at":1,"message_count":0})",
       "duplicate field `thread_id`"},
      {"fractional integer", decode_error<SessionInfo>,
       R"({"thread_id":"a","name":"n","created_at":1.5,"message_count":0})",
       "invalid type: floating point `1.5`, expected u64"},
      {"whole number written with a fraction", decode_error<LlmConfigResponse>,
       R"({"provider":"p","model":"m","max_tokens":4096.0})", "invalid type: floating point `4096.0`, expected u32"},
      {"negative integer", decode_error<SessionInfo>,
       R"({"thread_id":"a","name":"n","created_at":1,"message_count":-1})",
       "invalid value: integer `-1`, expected u32"},
      {"above u32", decode_error<AgentStatus>, R"({"connected":true,"tools_count":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"wrong type", decode_error<AgentStatus>, R"({"connected":"yes","tools_count":1})",
       "invalid type: string \"yes\", expected a boolean"},
      {"null for a required member", decode_error<SwitchSessionResponse>, R"({"success":true,"thread_id":null})",
       "invalid type: null, expected a string"},
      {"unknown role", decode_error<ChatMessageData>, R"({"role":"system","content":"x","timestamp":1})",
       "unknown variant `system`, expected one of `user`, `assistant`, `tool`"},
      {"nested record checked too", decode_error<ListSessionsResponse>,
       R"({"success":true,"sessions":[{"thread_id":"a","name":"n","created_at":1}]})",
       "missing field `message_count`"},
      {"trade request without any spelling of order_type", decode_error<TradeApprovalRequest>,
       R"({"approvalId":"x","exchange":"binance","symbol":"BTC/USDT","side":"buy","amount":1})",
       "missing field `order_type`"},
      {"trade request with both spellings", decode_error<TradeApprovalRequest>,
       R"({"approvalId":"x","approval_id":"y","exchange":"e","symbol":"s","side":"buy","amount":1,"orderType":"market"})",
       "duplicate field `approval_id`"},
      {"not an object", decode_error<WatchlistResponse>, R"([1])", "invalid type: sequence, expected struct WatchlistResponse"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.decoder(c.json), c.message) << c.what;
}

TEST(Records, AcceptsBoundsOptionalsAndNulls) {
  // A null and an absent optional member both end up without a value, as model and mcp_servers
  // show. Unknown members are skipped whole: the repeated "x" inside one is no error, although a
  // repeated known member is.
  auto status = decode<AgentStatus>(parse_strict(R"({"connected":false,"tools_count":4294967295,"model":null,
      "mcp_enabled":false,"init_error":"boom","unknown":{"x":1,"x":2}})"));
  EXPECT_EQ(status.tools_count, 4294967295u);
  EXPECT_FALSE(status.model.has_value());
  EXPECT_EQ(status.init_error, "boom");
  EXPECT_FALSE(status.mcp_servers.has_value());

  // The value is 2^64 - 1, the largest u64. Passing it through a signed integer or a double on the
  // way would change it.
  auto session = decode<SessionInfo>(
      parse_strict(R"({"thread_id":"t","name":"n","created_at":18446744073709551615,"message_count":0})"));
  EXPECT_EQ(session.created_at, 18446744073709551615ull);

  // A successful answer may carry no session; null is the way to say so and must not be taken for
  // a wrong type.
  auto current = decode<CurrentSessionResponse>(parse_strict(R"({"success":true,"session":null})"));
  EXPECT_FALSE(current.session.has_value());
}

TEST(Records, TradeApprovalRequestTakesBothSpellings) {
  // Both lines carry the same values and differ only in the spelling of their member names, so one
  // set of expectations serves for both. Whole numbers such as 50 are accepted for floating point
  // members and read as 50.0.
  auto camel = decode<TradeApprovalRequest>(parse_strict(
      R"({"approvalId":"a1","exchange":"binance","symbol":"BTC/USDT","side":"buy","amount":0.5,"orderType":"limit",
          "price":100,"contractType":"spot","estimatedUsd":50,"toolName":"place_order","risks":["big"]})"));
  auto snake = decode<TradeApprovalRequest>(parse_strict(
      R"({"approval_id":"a1","exchange":"binance","symbol":"BTC/USDT","side":"buy","amount":0.5,"order_type":"limit",
          "price":100,"contract_type":"spot","estimated_usd":50,"tool_name":"place_order","risks":["big"]})"));
  for (const auto& r : {camel, snake}) {
    EXPECT_EQ(r.approval_id, "a1");
    EXPECT_EQ(r.order_type, "limit");
    EXPECT_EQ(r.contract_type, "spot");
    EXPECT_EQ(r.estimated_usd, 50.0);
    EXPECT_EQ(r.tool_name, "place_order");
    EXPECT_EQ(r.risks, std::vector<std::string>{"big"});
  }
  // Holds just what a request with a side needs. The members left out fall back in two ways:
  // tool_name and risks become empty, while price has no value at all, which keeps "no price"
  // apart from a price of 0.
  auto bare = decode<TradeApprovalRequest>(parse_strict(
      R"({"approvalId":"a","exchange":"e","symbol":"s","side":"sell","amount":0,"orderType":"market"})"));
  EXPECT_EQ(bare.tool_name, "");
  EXPECT_TRUE(bare.risks.empty());
  EXPECT_FALSE(bare.price.has_value());
}

// A cancellation names the order and has no side; a protective order its
// trigger and the position; an external call its arguments. What has no
// value stays out of the line, and the line reads back the same.
TEST(Records, TradeApprovalRequestWithoutASideRoundTrips) {
  // side is left at its empty default, which the encoder takes as having none.
  TradeApprovalRequest cancel;
  cancel.approval_id = "a";
  cancel.exchange = "binance-futures";
  cancel.symbol = "BTC/USDT:USDT";
  cancel.order_type = "cancel";
  cancel.order_id = "8812";
  cancel.position_side = "short";
  cancel.trigger_price = 55000;
  // The arguments are JSON text kept as a string. They are written as an escaped string, not as a
  // nested object, so the text comes back character for character.
  cancel.arguments = R"({"qty":1})";
  const Json line = encode(cancel);
  // The lookup is for the exact key, so "positionSide" in the same object does not count as
  // "side".
  EXPECT_FALSE(line.contains("side")) << line;
  EXPECT_EQ(line["orderId"], "8812");
  EXPECT_EQ(line["positionSide"], "short");
  EXPECT_EQ(line["triggerPrice"], 55000);
  EXPECT_EQ(line["arguments"], R"({"qty":1})");
  EXPECT_EQ(decode<TradeApprovalRequest>(parse_strict(line.dump())), cancel);
  // The newer members are read in snake case as well, and a missing side decodes to an empty
  // string instead of raising a missing field error.
  auto snake = decode<TradeApprovalRequest>(parse_strict(
      R"({"approval_id":"a","exchange":"e","symbol":"s","amount":0,"order_type":"cancel","order_id":"9",
          "trigger_price":1,"position_side":"long"})"));
  EXPECT_EQ(snake.side, "");
  EXPECT_EQ(snake.order_id, "9");
  EXPECT_EQ(snake.trigger_price, 1.0);
  EXPECT_EQ(snake.position_side, "long");
}

TEST(Records, ChatMessageRoundTripsWithSortedMembersAndNoNulls) {
  ChatMessageData m;
  m.role = ChatRole::tool;
  m.content = "result";
  m.timestamp = 1700000000000;
  m.tool_name = "get_ticker";
  m.tool_call_id = "c1";
  // The first count has no value, so its key is missing from the nested object in the text below;
  // the same goes for the message members not set here. Keys come out in alphabetical order, which
  // puts tokenUsage before toolCallId.
  m.token_usage = TokenUsage{std::nullopt, 9, 10};
  std::string text = encode(m).dump();
  EXPECT_EQ(text,
            R"({"content":"result","role":"tool","timestamp":1700000000000,"tokenUsage":{"outputTokens":9,"totalTokens":10},"toolCallId":"c1","toolName":"get_ticker"})");
  EXPECT_EQ(decode<ChatMessageData>(parse_strict(text)), m);
}

// What the core writes, the front end reads back unchanged: every stream
// event and a record of each method, encoded, decoded strictly and encoded
// again give the same text.
template <typename T>
std::string round_trip(const T& record) {
  const std::string text = encode(record).dump();
  return encode(decode<T>(parse_strict(text))).dump();
}

TEST(Records, WhatTheCoreWritesDecodesBackToTheSameRecord) {
  TradeApprovalRequest trade;
  trade.approval_id = "ap-1";
  trade.exchange = "binance";
  trade.symbol = "BTC/USDT";
  trade.side = "buy";
  trade.amount = 0.5;
  trade.order_type = "limit";
  trade.price = 50000;
  trade.leverage = 3;
  trade.tool_name = "place_order";
  trade.risks = {"large order"};
  // Filled by position: role, content, timestamp, tool name, call id, reasoning flag, completion
  // meta, token usage. A member added in the middle of the struct would shift the later values
  // here and in the other tests that build one this way.
  ChatMessageData tool_entry{ChatRole::tool, "{}", 5, "get_ticker", "run-1", true, std::nullopt, std::nullopt};
  // The tool input is JSON text with line breaks and quotes, which must survive as an escaped
  // string. Done appears with and without token usage because the latter is optional.
  const StreamEvent events[] = {
      stream::Token{"Hi"},
      stream::ToolStart{"get_ticker", "run-1", "{\n  \"symbol\": \"BTC\"\n}"},
      stream::ToolEnd{"get_ticker", "run-1", "42"},
      stream::Done{"Hi", TokenUsage{812, 9, 821}},
      stream::Done{"", std::nullopt},
      stream::SessionTitleUpdated{"t-1", "Bitcoin"},
      stream::TradeApprovalRequest{trade},
      stream::Message{tool_entry},
  };
  for (const auto& e : events) {
    // Events are compared as values, so a member lost in decoding shows up even if encoding it
    // again would hide the loss.
    EXPECT_EQ(decode<StreamEvent>(parse_strict(encode(e).dump())), e) << encode(e).dump();
  }

  AgentStatus status;
  status.connected = true;
  status.tools_count = 12;
  status.model = "claude";
  status.mcp_enabled = true;
  status.mcp_servers = std::vector<std::string>{"files"};
  AssetBalance asset{"BTC", 0.5, 25000, "BSC", "binance", std::nullopt};
  PerpsPosition position{"BTC/USDT:USDT", "long", "binance", 0.1, 48000, 50000, 200, 4.1, 10};
  CollectedChatResponse collected{true, {tool_entry}, "done"};
  // The second entry has token usage but no tool members, the reverse of the first, so both shapes
  // of a collected message pass through the same array.
  collected.messages.push_back(ChatMessageData{ChatRole::assistant, "done", 6, std::nullopt, std::nullopt,
                                               std::nullopt, std::nullopt, TokenUsage{1, 2, 3}});
  // Paired by index with the array "written" below: a record added to one needs the same record at
  // the same place in the other. The portfolio is listed twice, without and with its third member,
  // as the encoder writes different keys for the two.
  const std::string round_trips[] = {
      round_trip(status),
      round_trip(PortfolioResponse{25000, {asset}}),
      round_trip(PortfolioResponse{25000, {asset}, {"binance"}}),
      round_trip(PerpsResponse{{position}, 200, 250, 0}),
      round_trip(WatchlistResponse{{WatchlistTicker{"BTC/USDT", 50000, 2.5, 1e9}}}),
      round_trip(ListProvidersResponse{{ProviderInfo{"anthropic", "Anthropic", {"claude"}, true}}}),
      round_trip(LlmConfigResponse{"anthropic", "claude", 4096}),
      round_trip(SwitchProviderResponse{true, "openai", "gpt-4o", std::nullopt}),
      round_trip(SetApiKeyResponse{true, "openai", std::nullopt}),
      round_trip(ListSessionsResponse{true, {SessionInfo{"t-1", "Chat", 17, 2}}}),
      round_trip(CreateSessionResponse{true, SessionInfo{"t-2", "New", 18, 0}}),
      round_trip(CurrentSessionResponse{true, std::nullopt}),
      round_trip(SaveChatHistoryResponse{true, 4, false}),
      round_trip(ResumeTradeApprovalResponse{true, "ap-1", true}),
      round_trip(collected),
  };
  const std::string written[] = {
      encode(status).dump(),
      encode(PortfolioResponse{25000, {asset}}).dump(),
      encode(PortfolioResponse{25000, {asset}, {"binance"}}).dump(),
      encode(PerpsResponse{{position}, 200, 250, 0}).dump(),
      encode(WatchlistResponse{{WatchlistTicker{"BTC/USDT", 50000, 2.5, 1e9}}}).dump(),
      encode(ListProvidersResponse{{ProviderInfo{"anthropic", "Anthropic", {"claude"}, true}}}).dump(),
      encode(LlmConfigResponse{"anthropic", "claude", 4096}).dump(),
      encode(SwitchProviderResponse{true, "openai", "gpt-4o", std::nullopt}).dump(),
      encode(SetApiKeyResponse{true, "openai", std::nullopt}).dump(),
      encode(ListSessionsResponse{true, {SessionInfo{"t-1", "Chat", 17, 2}}}).dump(),
      encode(CreateSessionResponse{true, SessionInfo{"t-2", "New", 18, 0}}).dump(),
      encode(CurrentSessionResponse{true, std::nullopt}).dump(),
      encode(SaveChatHistoryResponse{true, 4, false}).dump(),
      encode(ResumeTradeApprovalResponse{true, "ap-1", true}).dump(),
      encode(collected).dump(),
  };
  // The bound comes from "written" and indexes both arrays, so they must have the same length.
  for (std::size_t i = 0; i < std::size(written); ++i) EXPECT_EQ(round_trips[i], written[i]);
}

// Only a core with a simulated account names it; a live one writes the
// portfolio as it always has.
TEST(Records, StreamEventTextIsTheCompactFormOfTheEncodedEvent) {
  // The contents are chosen for string escaping: multi-byte characters and DEL, quotes with a line
  // break, a backslash, a control character without a short escape, and a three-byte character cut
  // after its second byte. An encoder that builds the text directly has to treat each of them as
  // the general one does.
  const StreamEvent events[] = {
      stream::Token{"Hi"},
      stream::Token{""},
      stream::Token{"caf\xC3\xA9 \xF0\x9F\x9A\x80 ~\x7F"},
      stream::Token{"say \"hi\"\n"},
      stream::Token{"back\\slash"},
      stream::Token{"bell\x07"},
      stream::Token{"cut \xE2\x82"},  // invalid UTF-8 is replaced
      stream::Done{"Hi", TokenUsage{812, 9, 821}},
      stream::ToolStart{"get_ticker", "run-1", "{}"},
  };
  for (const auto& e : events) {
    const std::string text = encode_text(e);
    // Ties the two ways of writing an event together: encode_text must give byte for byte what
    // encoding to a JSON value and then printing it gives. A change to one has to be made in the
    // other.
    EXPECT_EQ(text, peer_json_text(encode(e))) << text;
    // Only the kind of event is compared. The token with the cut character comes back with a
    // replacement character, so its content no longer equals the original.
    EXPECT_EQ(decode<StreamEvent>(parse_strict(text)).index(), e.index()) << text;
  }
  // A literal expectation, so that a change shared by both writers is noticed too. It fixes the
  // type as the first member, no spaces between members, and the token's own trailing space kept.
  EXPECT_EQ(encode_text(stream::Token{"tok "}), R"({"type":"token","content":"tok "})");
}

TEST(Records, PaperTradingIsWrittenOnlyWhenThereIsSome) {
  // An empty list leaves the key out altogether instead of writing []. The total is floating
  // point, so 5 is written as 5.0.
  EXPECT_EQ(encode(PortfolioResponse{5, {}}).dump(), R"({"total_usd":5.0,"assets":[]})");
  EXPECT_EQ(encode(PortfolioResponse{5, {}, {"binance"}}).dump(),
            R"({"total_usd":5.0,"assets":[],"paperTrading":["binance"]})");
  // Reading mirrors the writing: an absent key gives an empty list, not an error.
  EXPECT_EQ(decode<PortfolioResponse>(Json::parse(R"({"total_usd":5,"assets":[]})")).paper_trading.size(), 0u);
}

TEST(Records, CoreMemberOrderAndNulls) {
  // A default status shows how missing values are written: model, provider and init_error as null,
  // but mcp_servers as an empty array. Members follow a fixed order that is not alphabetical.
  AgentStatus starting;
  EXPECT_EQ(encode(starting).dump(), R"({"connected":false,"model":null,"provider":null,"tools_count":0,)"
                                     R"("mcp_enabled":false,"mcp_servers":[],"init_error":null})");
  EXPECT_EQ(encode(AssetBalance{"SOL", 2, 300, "SOL", std::nullopt, std::nullopt}).dump(),
            R"({"symbol":"SOL","amount":2.0,"value_usd":300.0,"network":"SOL","exchange":null,"change_24h":null})");
  // Token counts without a value are left out here, unlike the nulls of the two records above.
  EXPECT_EQ(encode(StreamEvent{stream::Done{"ok", TokenUsage{std::nullopt, 9, std::nullopt}}}).dump(),
            R"({"type":"done","finalResponse":"ok","tokenUsage":{"outputTokens":9}})");
  ChatMessageData reasoning{ChatRole::tool, "{}", 5, "t", "run-1", true, "meta", std::nullopt};
  // The same entry has two layouts. This one starts with role and content and follows a fixed
  // order, while encode sorts the keys; both leave out the unset token usage.
  EXPECT_EQ(encode_collected_entry(reasoning).dump(),
            R"({"role":"tool","content":"{}","timestamp":5,"toolName":"t","toolCallId":"run-1","isReasoning":true,)"
            R"("completionMeta":"meta"})");
  // The front end's form of the same entry stays sorted.
  EXPECT_EQ(encode(reasoning).dump(),
            R"({"completionMeta":"meta","content":"{}","isReasoning":true,"role":"tool","timestamp":5,)"
            R"("toolCallId":"run-1","toolName":"t"})");
}

// The session store builds its records in memory with signed counts.
TEST(Records, CountsHeldAsSignedIntegersDecodeWhenInRange) {
  // The casts matter: they store signed numbers in the JSON value, so decoding has to accept that
  // kind for an unsigned member and check the range itself.
  Json session{{"thread_id", "t"}, {"name", "n"}, {"created_at", std::int64_t{1797196729383}},
               {"message_count", std::int64_t{2}}};
  EXPECT_EQ(decode<SessionInfo>(session).created_at, 1797196729383u);
  session["message_count"] = std::int64_t{-1};
  EXPECT_THROW(decode<SessionInfo>(session), Error);
  // 2^40 is far above the u32 limit, and its low 32 bits are all zero. Narrowing without a range
  // check would turn it into a believable count of 0.
  session["message_count"] = std::int64_t{1} << 40;
  EXPECT_THROW(decode<SessionInfo>(session), Error);
}

TEST(Records, AgentStatusOfOlderCoresDecodesWithoutMcpEnabled) {
  // A missing mcp_enabled reads as false, whereas a missing tools_count is refused. Making the
  // flag required would reject the whole status line of such a core.
  const AgentStatus old = decode<AgentStatus>(parse_strict(R"({"connected":true,"tools_count":3})"));
  EXPECT_FALSE(old.mcp_enabled);
  EXPECT_TRUE(decode<AgentStatus>(parse_strict(R"({"connected":true,"tools_count":3,"mcp_enabled":true})")).mcp_enabled);
}

}  // namespace
}  // namespace zarno::wire
