#pragma once
// The protocol's records, used by both programs: the core builds every answer
// and stream event from them with `encode` (members in the order, spelling
// and nulls the core has always written), the front end reads them with
// strict decoding: required members must be present, a member may not
// appear twice, integers must be whole and not negative and within their
// range, enumerations take only their listed values. Members that are not
// listed are ignored; optional members accept absence and null.
//
// Decoding failures throw zarno::Error with the messages
//   "missing field `name`", "duplicate field `name`",
//   "invalid type: <found>, expected <expected>",
//   "invalid value: <found>, expected <expected>".
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/json.hpp"

namespace zarno::wire {

struct AgentStatus {
  bool connected = false;
  std::uint32_t tools_count = 0;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::optional<std::string> init_error;
  std::optional<std::vector<std::string>> mcp_servers;
  bool mcp_enabled = false;  // absent in old lines: false
  // The core cannot write its order audit log (written only when true).
  bool order_log_unavailable = false;
};

struct AssetBalance {
  std::string symbol;
  double amount = 0;
  double value_usd = 0;
  std::string network;
  std::optional<std::string> exchange;
  std::optional<double> change_24h;
};

struct PortfolioResponse {
  double total_usd = 0;
  std::vector<AssetBalance> assets;
  // The exchanges whose account is simulated (paper trading); written as
  // "paperTrading" only when there are any.
  std::vector<std::string> paper_trading;
};

struct PerpsPosition {
  std::string symbol;
  std::string side;
  std::string exchange;
  double size = 0, entry_price = 0, mark_price = 0, pnl = 0, pnl_percent = 0, leverage = 0;
};

struct PerpsResponse {
  std::vector<PerpsPosition> positions;
  double total_pnl = 0;
  double usdm_total_usd = 0;
  double coinm_total_usd = 0;
};

struct WatchlistTicker {
  std::string symbol;
  double last = 0, change_24h = 0, volume = 0;
};

struct WatchlistResponse {
  std::vector<WatchlistTicker> tickers;
};

struct LlmConfigResponse {
  std::string provider;
  std::string model;
  std::uint32_t max_tokens = 0;
};

struct ProviderInfo {
  std::string name;
  std::string display_name;
  std::vector<std::string> models;
  bool has_api_key = false;
};

struct ListProvidersResponse {
  std::vector<ProviderInfo> providers;
};

struct SwitchProviderResponse {
  bool success = false;
  std::string provider;
  std::string model;
  std::optional<std::string> error;
};

struct SetApiKeyResponse {
  bool success = false;
  std::string provider;
  std::optional<std::string> error;
};

struct SessionInfo {
  std::string thread_id;
  std::string name;
  std::uint64_t created_at = 0;
  std::uint32_t message_count = 0;
};

struct ListSessionsResponse {
  bool success = false;
  std::vector<SessionInfo> sessions;
};

struct CreateSessionResponse {
  bool success = false;
  SessionInfo session;
};

struct SwitchSessionResponse {
  bool success = false;
  std::string thread_id;
};

struct DeleteSessionResponse {
  bool success = false;
  std::string thread_id;
};

struct CurrentSessionResponse {
  bool success = false;
  std::optional<SessionInfo> session;
};

enum class ChatRole { user, assistant, tool };

struct TokenUsage {
  std::optional<std::uint32_t> input_tokens;
  std::optional<std::uint32_t> output_tokens;
  std::optional<std::uint32_t> total_tokens;
  bool operator==(const TokenUsage&) const = default;
};

struct ChatMessageData {
  ChatRole role = ChatRole::user;
  std::string content;
  std::uint64_t timestamp = 0;
  std::optional<std::string> tool_name;
  std::optional<std::string> tool_call_id;
  std::optional<bool> is_reasoning;
  std::optional<std::string> completion_meta;
  std::optional<TokenUsage> token_usage;
  bool operator==(const ChatMessageData&) const = default;
};

struct GetChatHistoryResponse {
  bool success = false;
  std::vector<ChatMessageData> messages;
};

struct SaveChatHistoryResponse {
  bool success = false;
  std::uint64_t saved_revision = 0;
  bool ignored_as_stale = false;
};

// The batch (collected) form of agent.chatStream: the run as transcript
// entries, then the answer's text.
struct CollectedChatResponse {
  bool success = false;
  std::vector<ChatMessageData> messages;
  std::string final_response;
};

struct ResumeTradeApprovalResponse {
  bool success = false;
  std::string approval_id;
  bool approved = false;
};

struct TradeApprovalRequest {
  std::string approval_id;
  std::string exchange;
  std::string symbol;
  std::string side;                 // "buy" / "sell"; empty (left out) where there is none: cancels, settings
  double amount = 0;
  std::string order_type;
  std::optional<double> price;
  std::optional<std::string> contract_type;
  std::optional<double> leverage;
  std::optional<double> estimated_usd;
  std::string tool_name;            // empty when absent
  std::vector<std::string> risks;   // empty when absent
  std::optional<std::string> order_id;       // the order a cancellation cancels
  std::optional<double> trigger_price;       // a stop-loss or take-profit trigger
  std::optional<std::string> position_side;  // the position acted on: "long" / "short"
  std::optional<std::string> arguments;      // an external tool's arguments, whole (JSON text)
  bool operator==(const TradeApprovalRequest&) const = default;
};

// One event of a streamed chat answer (the `event` member of a stream line).
// The member `type` selects the variant; names are accepted in snake_case and
// camelCase.
namespace stream {
struct ToolStart {
  std::string tool_name;
  std::string tool_call_id;
  std::string args;
  bool operator==(const ToolStart&) const = default;
};
struct ToolEnd {
  std::string tool_name;
  std::string tool_call_id;
  std::string result;
  bool operator==(const ToolEnd&) const = default;
};
struct Token {
  std::string content;
  bool operator==(const Token&) const = default;
};
struct Message {
  ChatMessageData message;
  bool operator==(const Message&) const = default;
};
struct Done {
  std::string final_response;
  std::optional<TokenUsage> token_usage;  // absent or null: none
  bool operator==(const Done&) const = default;
};
struct SessionTitleUpdated {
  std::string thread_id;
  std::string title;
  bool operator==(const SessionTitleUpdated&) const = default;
};
struct TradeApprovalRequest {
  wire::TradeApprovalRequest request;
  bool operator==(const TradeApprovalRequest&) const = default;
};
}  // namespace stream

using StreamEvent = std::variant<stream::ToolStart, stream::ToolEnd, stream::Token, stream::Message, stream::Done,
                                 stream::SessionTitleUpdated, stream::TradeApprovalRequest>;

// decode<T>(value) for every record above, StreamEvent included (an unknown
// or missing `type` fails like a missing member).
template <typename T>
T decode(const Json& value);

const char* chat_role_name(ChatRole role);

// The record as the front end sends it: members in ascending byte order of
// their names, optional members only when they hold a value. (The core writes
// token usage the same way.)
Json encode(const TokenUsage& usage);
Json encode(const ChatMessageData& message);

// A transcript entry as the core writes it in the collected chat answer:
// role, content, timestamp, then toolName, toolCallId, isReasoning,
// completionMeta and tokenUsage when they hold a value.
Json encode_collected_entry(const ChatMessageData& message);

// The records as the core writes them. Optional members the core always
// writes are null when empty (AgentStatus' model, provider and init_error,
// AssetBalance's exchange and change_24h, CurrentSessionResponse's session);
// the `error` of the two provider answers is left out when empty.
Json encode(const AgentStatus& status);  // mcp_servers: [] when empty
Json encode(const AssetBalance& asset);
Json encode(const PortfolioResponse& portfolio);
Json encode(const PerpsPosition& position);
Json encode(const PerpsResponse& perps);
Json encode(const WatchlistTicker& ticker);
Json encode(const WatchlistResponse& watchlist);
Json encode(const LlmConfigResponse& config);
Json encode(const ProviderInfo& provider);
Json encode(const ListProvidersResponse& providers);
Json encode(const SwitchProviderResponse& answer);
Json encode(const SetApiKeyResponse& answer);
Json encode(const SessionInfo& session);
Json encode(const ListSessionsResponse& answer);
Json encode(const CreateSessionResponse& answer);
Json encode(const SwitchSessionResponse& answer);
Json encode(const DeleteSessionResponse& answer);
Json encode(const CurrentSessionResponse& answer);
Json encode(const SaveChatHistoryResponse& answer);
Json encode(const ResumeTradeApprovalResponse& answer);
Json encode(const CollectedChatResponse& answer);
// camelCase members; price, contractType, leverage and estimatedUsd only
// when they hold a value.
Json encode(const TradeApprovalRequest& request);
// The `event` of a stream line: `type` first, then the members in camelCase
// (tokenUsage only when there is one).
Json encode(const StreamEvent& event);
// The same event as the compact JSON text the core writes (peer_json_text of
// encode(event)); a token is written without building a JSON value.
std::string encode_text(const StreamEvent& event);

}  // namespace zarno::wire
