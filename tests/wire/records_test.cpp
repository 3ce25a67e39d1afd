// Strict decoding of the protocol records.
#include <gtest/gtest.h>

#include "common/error.hpp"
#include "wire/records.hpp"
#include "wire/strict_json.hpp"

namespace zarno::wire {
namespace {

template <typename T>
std::string decode_error(const std::string& text) {
  try {
    decode<T>(parse_strict(text));
  } catch (const Error& e) {
    return e.message();
  }
  return "<decoded>";
}

struct Refusal {
  const char* what;
  std::string (*decoder)(const std::string&);
  const char* json;
  const char* message;
};

TEST(Records, RefusesMalformedRecordsWithTheirMessage) {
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
  auto status = decode<AgentStatus>(parse_strict(R"({"connected":false,"tools_count":4294967295,"model":null,
      "mcp_enabled":false,"init_error":"boom","unknown":{"x":1,"x":2}})"));
  EXPECT_EQ(status.tools_count, 4294967295u);
  EXPECT_FALSE(status.model.has_value());
  EXPECT_EQ(status.init_error, "boom");
  EXPECT_FALSE(status.mcp_servers.has_value());

  auto session = decode<SessionInfo>(
      parse_strict(R"({"thread_id":"t","name":"n","created_at":18446744073709551615,"message_count":0})"));
  EXPECT_EQ(session.created_at, 18446744073709551615ull);

  auto current = decode<CurrentSessionResponse>(parse_strict(R"({"success":true,"session":null})"));
  EXPECT_FALSE(current.session.has_value());
}

TEST(Records, TradeApprovalRequestTakesBothSpellings) {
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
  auto bare = decode<TradeApprovalRequest>(parse_strict(
      R"({"approvalId":"a","exchange":"e","symbol":"s","side":"sell","amount":0,"orderType":"market"})"));
  EXPECT_EQ(bare.tool_name, "");
  EXPECT_TRUE(bare.risks.empty());
  EXPECT_FALSE(bare.price.has_value());
}

TEST(Records, ChatMessageRoundTripsWithSortedMembersAndNoNulls) {
  ChatMessageData m;
  m.role = ChatRole::tool;
  m.content = "result";
  m.timestamp = 1700000000000;
  m.tool_name = "get_ticker";
  m.tool_call_id = "c1";
  m.token_usage = TokenUsage{std::nullopt, 9, 10};
  std::string text = encode(m).dump();
  EXPECT_EQ(text,
            R"({"content":"result","role":"tool","timestamp":1700000000000,"tokenUsage":{"outputTokens":9,"totalTokens":10},"toolCallId":"c1","toolName":"get_ticker"})");
  EXPECT_EQ(decode<ChatMessageData>(parse_strict(text)), m);
}

}  // namespace
}  // namespace zarno::wire
