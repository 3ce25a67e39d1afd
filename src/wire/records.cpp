/*
 * Turns the protocol's JSON objects into C++ records and back. On the way in, each decode
 * specialisation wraps its object in Fields, which looks members up by name and hands the values
 * to the read_ helpers; the first mismatch throws Error, so a caller gets a whole record or none.
 * On the way out, encode builds an object by assigning members in the order they are to be
 * written, and nested records go through their own encode. StreamEvent is chosen by its `type`
 * member when read and by std::visit when written. The two directions share no state, so a renamed
 * or added member must be changed in both.
 */
#include "wire/records.hpp"

#include <limits>
#include <set>
#include <string_view>

#include "common/error.hpp"
#include "common/json_text.hpp"
#include "wire/strict_json.hpp"

namespace zarno::wire {

namespace {

// Words the `<found>` part of an "invalid type" message. Scalars show their value, so true gives
// "boolean `true`" and 7 gives "integer `7`", while arrays and objects are named by kind and their
// contents stay out of the message.
std::string describe_found(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::string: return "string " + v.dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "unknown value";
  }
}

// Being [[noreturn]] lets callers use it as a guard, or as the last statement of a function that
// returns a value, as read_unsigned does.
[[noreturn]] void invalid_type(const Json& v, const std::string& expected) {
  throw Error("invalid type: " + describe_found(v) + ", expected " + expected);
}

// Does no conversion: the number 5 is an error here, not the text "5".
std::string read_string(const Json& v) {
  if (!v.is_string()) invalid_type(v, "a string");
  return v.get<std::string>();
}

bool read_bool(const Json& v) {
  if (!v.is_boolean()) invalid_type(v, "a boolean");
  return v.get<bool>();
}

// Accepts integers as well as fractions, so a price written as 5 reads as 5.0. Integers beyond
// 2^53 may be rounded, since a double cannot hold them all exactly.
double read_number(const Json& v) {
  if (!v.is_number()) invalid_type(v, "f64");
  return v.get<double>();
}

// Reads a whole number from 0 to max, both included; `expected` serves just the error text. A
// value with a fraction part is a type error even when it is whole: 3.0 gives "invalid type:
// floating point `3.0`, expected u32", while -1 gives "invalid value: integer `-1`, expected u32".
std::uint64_t read_unsigned(const Json& v, std::uint64_t max, const char* expected) {
  // Must come before the signed test, because is_number_integer is also true for unsigned values.
  // Read as int64_t, a count above 2^63 - 1 would turn negative and be refused.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > max) throw Error("invalid value: integer `" + v.dump() + "`, expected " + expected);
    return n;
  }
  if (v.is_number_integer()) {
    // Parsed text holds only negative values as signed integers; values the
    // core builds in memory may hold any count that way.
    const auto n = v.get<std::int64_t>();
    // The sign is tested before the cast: -1 cast to uint64_t is 2^64 - 1, which would pass the
    // range test when max is the full 64-bit range.
    if (n < 0 || static_cast<std::uint64_t>(n) > max) {
      throw Error("invalid value: integer `" + v.dump() + "`, expected " + expected);
    }
    return static_cast<std::uint64_t>(n);
  }
  invalid_type(v, expected);
}

// The narrowing cast loses nothing, since read_unsigned has already refused anything above
// 4294967295.
std::uint32_t read_u32(const Json& v) {
  return static_cast<std::uint32_t>(read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32"));
}
std::uint64_t read_u64(const Json& v) {
  return read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
}

// One element that is not a string fails the whole list; null elements are not skipped. An empty
// array gives an empty vector.
std::vector<std::string> read_strings(const Json& v) {
  if (!v.is_array()) invalid_type(v, "a sequence");
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(read_string(e));
  return out;
}

// Decodes an array element by element, keeping its order, and lets the first bad element's error
// through. The decode specialisation for T has to be declared before the first function that uses
// read_records<T>, as C++ requires of explicit specialisations; that is why AssetBalance stands
// before PortfolioResponse below.
template <typename T>
std::vector<T> read_records(const Json& v) {
  if (!v.is_array()) invalid_type(v, "a sequence");
  std::vector<T> out;
  for (const auto& e : v) out.push_back(decode<T>(e));
  return out;
}

// The match is exact and case-sensitive, so "User" is refused. The accepted words are those
// chat_role_name writes; a new role has to be added to both.
ChatRole read_role(const Json& v) {
  std::string s = read_string(v);
  if (s == "user") return ChatRole::user;
  if (s == "assistant") return ChatRole::assistant;
  if (s == "tool") return ChatRole::tool;
  throw Error("unknown variant `" + s + "`, expected one of `user`, `assistant`, `tool`");
}

// Member access for one record object.
class Fields {
 public:
  // Checks the shape before any member is looked up. `record` appears just in the error, for
  // example "invalid type: null, expected struct SessionInfo" when a nested session is null.
  Fields(const Json& object, const char* record) : object_(object) {
    if (!object.is_object()) invalid_type(object, std::string("struct ") + record);
    // A lookup yields one value per name, so a repeated member has to be noticed through this
    // list. The names are kept here and raise an error in find, when a decoder asks for one of
    // them; repeats of unlisted members are therefore ignored like the members themselves.
    for (auto& d : duplicate_members(object)) duplicates_.insert(d);
  }

  // The member under `name` (or its other spelling), or nullptr when absent.
  const Json* find(const char* name, const char* alias = nullptr) const {
    // Holds the first spelling found, so that a hit on the second can be recognised as a conflict.
    // A member whose value is null still counts as found; telling null from absence is left to the
    // callers.
    const Json* found = nullptr;
    for (const char* n : {name, alias}) {
      // Without an alias the second entry is nullptr and is skipped.
      if (!n) continue;
      // The error gives the primary name even if the alias was the one repeated, so `approvalId`
      // given twice is reported as "duplicate field `approval_id`".
      if (duplicates_.count(n)) throw Error(std::string("duplicate field `") + name + "`");
      auto it = object_.find(n);
      if (it == object_.end()) continue;
      // Both spellings in one object count as a duplicate, even when their values agree; neither
      // takes precedence.
      if (found) throw Error(std::string("duplicate field `") + name + "`");
      found = &*it;
    }
    return found;
  }

  // A null value passes here and is then refused by the typed reader, so an absent member reports
  // "missing field" and a null one "invalid type: null". The reference points into the object
  // given to the constructor.
  const Json& required(const char* name, const char* alias = nullptr) const {
    const Json* v = find(name, alias);
    if (!v) throw Error(std::string("missing field `") + name + "`");
    return *v;
  }

  // Absent or null: nothing.
  const Json* optional(const char* name, const char* alias = nullptr) const {
    // Going through find means a repeated member is an error here too, even if its value is null.
    const Json* v = find(name, alias);
    return (v && !v->is_null()) ? v : nullptr;
  }

  // The typed accessors below pair a lookup with a reader. The plain ones fail on absence and
  // null; the opt_ ones return nullopt for both, but still throw when a value of the wrong type is
  // present.
  std::string str(const char* n, const char* alias = nullptr) const { return read_string(required(n, alias)); }
  bool boolean(const char* n) const { return read_bool(required(n)); }
  double number(const char* n) const { return read_number(required(n)); }
  std::uint32_t u32(const char* n) const { return read_u32(required(n)); }
  std::uint64_t u64(const char* n) const { return read_u64(required(n)); }

  std::optional<std::string> opt_str(const char* n, const char* alias = nullptr) const {
    if (auto* v = optional(n, alias)) return read_string(*v);
    return std::nullopt;
  }
  std::optional<bool> opt_bool(const char* n) const {
    if (auto* v = optional(n)) return read_bool(*v);
    return std::nullopt;
  }
  std::optional<double> opt_number(const char* n, const char* alias = nullptr) const {
    if (auto* v = optional(n, alias)) return read_number(*v);
    return std::nullopt;
  }
  std::optional<std::uint32_t> opt_u32(const char* n) const {
    if (auto* v = optional(n)) return read_u32(*v);
    return std::nullopt;
  }

 private:
  // A reference, not a copy: the Json must outlive this object and the pointers it hands out. The
  // decoders keep to this by using Fields as a local and copying values into the record.
  const Json& object_;
  std::set<std::string> duplicates_;
};

}  // namespace

template <>
AgentStatus decode<AgentStatus>(const Json& v) {
  Fields f(v, "AgentStatus");
  AgentStatus r;
  r.connected = f.boolean("connected");
  r.tools_count = f.u32("tools_count");
  r.model = f.opt_str("model");
  r.provider = f.opt_str("provider");
  r.init_error = f.opt_str("init_error");
  // Absence and null leave the optional empty, while [] gives an engaged, empty list. The
  // distinction exists just in memory, as encode writes [] for both.
  if (auto* s = f.optional("mcp_servers")) r.mcp_servers = read_strings(*s);
  // Absence and null both mean false, but a value that is not a boolean, such as 0, is still an
  // error.
  r.mcp_enabled = f.opt_bool("mcp_enabled").value_or(false);
  r.order_log_unavailable = f.opt_bool("order_log_unavailable").value_or(false);
  return r;
}

template <>
AssetBalance decode<AssetBalance>(const Json& v) {
  Fields f(v, "AssetBalance");
  AssetBalance r;
  r.symbol = f.str("symbol");
  r.amount = f.number("amount");
  r.value_usd = f.number("value_usd");
  r.network = f.str("network");
  r.exchange = f.opt_str("exchange");
  r.change_24h = f.opt_number("change_24h");
  return r;
}

template <>
PortfolioResponse decode<PortfolioResponse>(const Json& v) {
  Fields f(v, "PortfolioResponse");
  PortfolioResponse r;
  r.total_usd = f.number("total_usd");
  r.assets = read_records<AssetBalance>(f.required("assets"));
  // This member is camelCase on the wire while its neighbours use snake_case. Absent, null and []
  // all give the same empty vector.
  if (auto* p = f.optional("paperTrading")) r.paper_trading = read_strings(*p);
  return r;
}

template <>
PerpsPosition decode<PerpsPosition>(const Json& v) {
  Fields f(v, "PerpsPosition");
  PerpsPosition r;
  r.symbol = f.str("symbol");
  r.side = f.str("side");
  r.exchange = f.str("exchange");
  r.size = f.number("size");
  r.entry_price = f.number("entry_price");
  r.mark_price = f.number("mark_price");
  r.pnl = f.number("pnl");
  r.pnl_percent = f.number("pnl_percent");
  r.leverage = f.number("leverage");
  return r;
}

template <>
PerpsResponse decode<PerpsResponse>(const Json& v) {
  Fields f(v, "PerpsResponse");
  PerpsResponse r;
  r.positions = read_records<PerpsPosition>(f.required("positions"));
  r.total_pnl = f.number("total_pnl");
  r.usdm_total_usd = f.number("usdm_total_usd");
  r.coinm_total_usd = f.number("coinm_total_usd");
  return r;
}

template <>
WatchlistTicker decode<WatchlistTicker>(const Json& v) {
  Fields f(v, "WatchlistTicker");
  WatchlistTicker r;
  r.symbol = f.str("symbol");
  r.last = f.number("last");
  r.change_24h = f.number("change_24h");
  r.volume = f.number("volume");
  return r;
}

template <>
WatchlistResponse decode<WatchlistResponse>(const Json& v) {
  Fields f(v, "WatchlistResponse");
  // Braces fill the struct by position, so the values must follow the order in which its members
  // are declared.
  return WatchlistResponse{read_records<WatchlistTicker>(f.required("tickers"))};
}

template <>
LlmConfigResponse decode<LlmConfigResponse>(const Json& v) {
  Fields f(v, "LlmConfigResponse");
  LlmConfigResponse r;
  r.provider = f.str("provider");
  r.model = f.str("model");
  r.max_tokens = f.u32("max_tokens");
  return r;
}

template <>
ProviderInfo decode<ProviderInfo>(const Json& v) {
  Fields f(v, "ProviderInfo");
  ProviderInfo r;
  r.name = f.str("name");
  r.display_name = f.str("display_name");
  r.models = read_strings(f.required("models"));
  r.has_api_key = f.boolean("has_api_key");
  return r;
}

template <>
ListProvidersResponse decode<ListProvidersResponse>(const Json& v) {
  Fields f(v, "ListProvidersResponse");
  return ListProvidersResponse{read_records<ProviderInfo>(f.required("providers"))};
}

template <>
SwitchProviderResponse decode<SwitchProviderResponse>(const Json& v) {
  Fields f(v, "SwitchProviderResponse");
  SwitchProviderResponse r;
  r.success = f.boolean("success");
  r.provider = f.str("provider");
  r.model = f.str("model");
  r.error = f.opt_str("error");
  return r;
}

template <>
SetApiKeyResponse decode<SetApiKeyResponse>(const Json& v) {
  Fields f(v, "SetApiKeyResponse");
  SetApiKeyResponse r;
  r.success = f.boolean("success");
  r.provider = f.str("provider");
  r.error = f.opt_str("error");
  return r;
}

template <>
SessionInfo decode<SessionInfo>(const Json& v) {
  Fields f(v, "SessionInfo");
  SessionInfo r;
  r.thread_id = f.str("thread_id");
  r.name = f.str("name");
  r.created_at = f.u64("created_at");
  r.message_count = f.u32("message_count");
  return r;
}

template <>
ListSessionsResponse decode<ListSessionsResponse>(const Json& v) {
  Fields f(v, "ListSessionsResponse");
  ListSessionsResponse r;
  r.success = f.boolean("success");
  r.sessions = read_records<SessionInfo>(f.required("sessions"));
  return r;
}

template <>
CreateSessionResponse decode<CreateSessionResponse>(const Json& v) {
  Fields f(v, "CreateSessionResponse");
  CreateSessionResponse r;
  r.success = f.boolean("success");
  // The session is required here: null is refused by the nested decode. CurrentSessionResponse
  // below differs in accepting null as "no session".
  r.session = decode<SessionInfo>(f.required("session"));
  return r;
}

template <>
SwitchSessionResponse decode<SwitchSessionResponse>(const Json& v) {
  Fields f(v, "SwitchSessionResponse");
  return SwitchSessionResponse{f.boolean("success"), f.str("thread_id")};
}

template <>
DeleteSessionResponse decode<DeleteSessionResponse>(const Json& v) {
  Fields f(v, "DeleteSessionResponse");
  return DeleteSessionResponse{f.boolean("success"), f.str("thread_id")};
}

template <>
CurrentSessionResponse decode<CurrentSessionResponse>(const Json& v) {
  Fields f(v, "CurrentSessionResponse");
  CurrentSessionResponse r;
  r.success = f.boolean("success");
  if (auto* s = f.optional("session")) r.session = decode<SessionInfo>(*s);
  return r;
}

template <>
TokenUsage decode<TokenUsage>(const Json& v) {
  Fields f(v, "TokenUsage");
  TokenUsage r;
  // All three counts are independent and may be missing, so {} is a valid usage. It decodes to a
  // present TokenUsage with empty counts, which is not equal to having no usage at all.
  r.input_tokens = f.opt_u32("inputTokens");
  r.output_tokens = f.opt_u32("outputTokens");
  r.total_tokens = f.opt_u32("totalTokens");
  return r;
}

// The optional members are looked up under their camelCase names without an alias; any other
// spelling counts as an unlisted member and leaves the field empty.
template <>
ChatMessageData decode<ChatMessageData>(const Json& v) {
  Fields f(v, "ChatMessageData");
  ChatMessageData r;
  r.role = read_role(f.required("role"));
  r.content = f.str("content");
  r.timestamp = f.u64("timestamp");
  r.tool_name = f.opt_str("toolName");
  r.tool_call_id = f.opt_str("toolCallId");
  r.is_reasoning = f.opt_bool("isReasoning");
  r.completion_meta = f.opt_str("completionMeta");
  if (auto* u = f.optional("tokenUsage")) r.token_usage = decode<TokenUsage>(*u);
  return r;
}

template <>
GetChatHistoryResponse decode<GetChatHistoryResponse>(const Json& v) {
  Fields f(v, "GetChatHistoryResponse");
  GetChatHistoryResponse r;
  r.success = f.boolean("success");
  r.messages = read_records<ChatMessageData>(f.required("messages"));
  return r;
}

template <>
SaveChatHistoryResponse decode<SaveChatHistoryResponse>(const Json& v) {
  Fields f(v, "SaveChatHistoryResponse");
  SaveChatHistoryResponse r;
  r.success = f.boolean("success");
  r.saved_revision = f.u64("savedRevision");
  r.ignored_as_stale = f.boolean("ignoredAsStale");
  return r;
}

template <>
CollectedChatResponse decode<CollectedChatResponse>(const Json& v) {
  Fields f(v, "CollectedChatResponse");
  CollectedChatResponse r;
  r.success = f.boolean("success");
  r.messages = read_records<ChatMessageData>(f.required("messages"));
  r.final_response = f.str("final_response");
  return r;
}

template <>
ResumeTradeApprovalResponse decode<ResumeTradeApprovalResponse>(const Json& v) {
  Fields f(v, "ResumeTradeApprovalResponse");
  ResumeTradeApprovalResponse r;
  r.success = f.boolean("success");
  r.approval_id = f.str("approval_id");
  r.approved = f.boolean("approved");
  return r;
}

// Members with two-word names are read in either spelling, and one object may mix them, such as
// `order_id` beside `toolName`; giving both spellings of the same member is an error.
template <>
TradeApprovalRequest decode<TradeApprovalRequest>(const Json& v) {
  Fields f(v, "TradeApprovalRequest");
  TradeApprovalRequest r;
  r.approval_id = f.str("approval_id", "approvalId");
  r.exchange = f.str("exchange");
  r.symbol = f.str("symbol");
  // Absence, null and "" all become an empty string, which encode then leaves out again.
  r.side = f.opt_str("side").value_or("");
  r.amount = f.number("amount");
  r.order_type = f.str("order_type", "orderType");
  r.price = f.opt_number("price");
  r.contract_type = f.opt_str("contract_type", "contractType");
  r.leverage = f.opt_number("leverage");
  r.estimated_usd = f.opt_number("estimated_usd", "estimatedUsd");
  r.tool_name = f.opt_str("tool_name", "toolName").value_or("");
  if (auto* risks = f.optional("risks")) r.risks = read_strings(*risks);
  r.order_id = f.opt_str("order_id", "orderId");
  r.trigger_price = f.opt_number("trigger_price", "triggerPrice");
  r.position_side = f.opt_str("position_side", "positionSide");
  r.arguments = f.opt_str("arguments");
  return r;
}

template <>
StreamEvent decode<StreamEvent>(const Json& v) {
  Fields f(v, "StreamEvent");
  // The type is read first because it decides which other members matter. Members that belong to
  // another variant are not looked up, so a "token" event carrying a `result` of any type still
  // decodes.
  const Json& type_value = f.required("type");
  if (!type_value.is_string()) invalid_type(type_value, "a string");
  const std::string type = type_value.get<std::string>();
  // The braces fill three strings by position: swapping two of them would still compile and put
  // the call id where the name belongs. Keep them in the order of the struct's declaration; the
  // same holds for tool_end and session_title_updated.
  if (type == "tool_start")
    return stream::ToolStart{f.str("tool_name", "toolName"), f.str("tool_call_id", "toolCallId"), f.str("args")};
  if (type == "tool_end")
    return stream::ToolEnd{f.str("tool_name", "toolName"), f.str("tool_call_id", "toolCallId"), f.str("result")};
  if (type == "token") return stream::Token{f.str("content")};
  if (type == "message") return stream::Message{decode<ChatMessageData>(f.required("message"))};
  if (type == "done") {
    stream::Done d;
    d.final_response = f.str("final_response", "finalResponse");
    // The alias covers just this outer member; inside it, decode<TokenUsage> looks for camelCase
    // names.
    if (auto* u = f.optional("token_usage", "tokenUsage")) d.token_usage = decode<TokenUsage>(*u);
    return d;
  }
  if (type == "session_title_updated")
    return stream::SessionTitleUpdated{f.str("thread_id", "threadId"), f.str("title")};
  // The unqualified name in the decode call is the wire record with the order's details.
  // stream::TradeApprovalRequest is the thin wrapper that makes it an alternative of the variant.
  if (type == "trade_approval_request")
    return stream::TradeApprovalRequest{decode<TradeApprovalRequest>(f.required("request"))};
  // Reached for any string not matched above, the empty one included. A new event type needs a
  // branch and a place in this list.
  throw Error("unknown variant `" + type +
              "`, expected one of `tool_start`, `tool_end`, `token`, `message`, `done`, `session_title_updated`, "
              "`trade_approval_request`");
}

// Returns string literals, so the pointer stays valid for the program's whole run and needs no
// freeing.
const char* chat_role_name(ChatRole role) {
  switch (role) {
    case ChatRole::user: return "user";
    case ChatRole::assistant: return "assistant";
    case ChatRole::tool: return "tool";
  }
  // Reached just for a value outside the enumerators, for example one made by a cast; it keeps the
  // function from ending without a return.
  return "user";
}

Json encode(const TokenUsage& u) {
  // Starting from an explicit object matters: a default Json is null, so a usage without counts
  // would be written as null instead of {}.
  Json j = Json::object();
  if (u.input_tokens) j["inputTokens"] = *u.input_tokens;
  if (u.output_tokens) j["outputTokens"] = *u.output_tokens;
  if (u.total_tokens) j["totalTokens"] = *u.total_tokens;
  return j;
}

// The assignments are in sorted order, so a new member must go in at its sorted place, not at the
// end. For instance completionMeta comes before content because "com" sorts before "con", and
// tokenUsage before toolCallId because "tok" sorts before "too".
Json encode(const ChatMessageData& m) {
  Json j = Json::object();
  if (m.completion_meta) j["completionMeta"] = *m.completion_meta;
  j["content"] = m.content;
  if (m.is_reasoning) j["isReasoning"] = *m.is_reasoning;
  j["role"] = chat_role_name(m.role);
  j["timestamp"] = m.timestamp;
  if (m.token_usage) j["tokenUsage"] = encode(*m.token_usage);
  if (m.tool_call_id) j["toolCallId"] = *m.tool_call_id;
  if (m.tool_name) j["toolName"] = *m.tool_name;
  return j;
}

namespace {

// Both arms are wrapped in Json so that the conditional has one type. These helpers serve members
// that stay present when empty; members that are to disappear use an `if` at the assignment
// instead.
Json or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json or_null(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

// Keeps the order of the records and picks the encode overload by T. Starting from Json::array()
// makes an empty vector come out as [] rather than null.
template <typename T>
Json encode_all(const std::vector<T>& records) {
  Json out = Json::array();
  for (const auto& r : records) out.push_back(encode(r));
  return out;
}

// The visitor for StreamEvent, with one overload for each alternative. std::visit needs them all,
// so adding an alternative without an overload here fails to compile; the matching branch in
// decode<StreamEvent> is not checked that way and must be remembered.
struct StreamEventEncoder {
  Json operator()(const stream::ToolStart& e) const {
    Json j = typed("tool_start");
    j["toolName"] = e.tool_name;
    j["toolCallId"] = e.tool_call_id;
    j["args"] = e.args;
    return j;
  }
  Json operator()(const stream::ToolEnd& e) const {
    Json j = typed("tool_end");
    j["toolName"] = e.tool_name;
    j["toolCallId"] = e.tool_call_id;
    j["result"] = e.result;
    return j;
  }
  Json operator()(const stream::Token& e) const {
    Json j = typed("token");
    j["content"] = e.content;
    return j;
  }
  Json operator()(const stream::Message& e) const {
    Json j = typed("message");
    // Uses the message form with sorted members, not the order of encode_collected_entry.
    j["message"] = encode(e.message);
    return j;
  }
  Json operator()(const stream::Done& e) const {
    Json j = typed("done");
    j["finalResponse"] = e.final_response;
    // Tests whether there is a usage, not whether it holds counts, so one with three empty counts
    // is written as {}.
    if (e.token_usage) j["tokenUsage"] = encode(*e.token_usage);
    return j;
  }
  Json operator()(const stream::SessionTitleUpdated& e) const {
    Json j = typed("session_title_updated");
    j["threadId"] = e.thread_id;
    j["title"] = e.title;
    return j;
  }
  Json operator()(const stream::TradeApprovalRequest& e) const {
    Json j = typed("trade_approval_request");
    j["request"] = encode(e.request);
    return j;
  }
  // Puts `type` in before the caller adds anything, which is what makes it the first member of the
  // event.
  static Json typed(const char* type) {
    Json j = Json::object();
    j["type"] = type;
    return j;
  }
};

}  // namespace

// Writes the same members under the same conditions as encode(const ChatMessageData&), differing
// just in their order. A new message member has to be added to both, and to the decoder.
Json encode_collected_entry(const ChatMessageData& m) {
  Json j = Json::object();
  j["role"] = chat_role_name(m.role);
  j["content"] = m.content;
  j["timestamp"] = m.timestamp;
  if (m.tool_name) j["toolName"] = *m.tool_name;
  if (m.tool_call_id) j["toolCallId"] = *m.tool_call_id;
  if (m.is_reasoning) j["isReasoning"] = *m.is_reasoning;
  if (m.completion_meta) j["completionMeta"] = *m.completion_meta;
  if (m.token_usage) j["tokenUsage"] = encode(*m.token_usage);
  return j;
}

Json encode(const AgentStatus& s) {
  Json j = Json::object();
  j["connected"] = s.connected;
  j["model"] = or_null(s.model);
  j["provider"] = or_null(s.provider);
  j["tools_count"] = s.tools_count;
  j["mcp_enabled"] = s.mcp_enabled;
  // An empty optional and an empty list both give [], so a record that had no list reads back with
  // an empty one.
  j["mcp_servers"] = s.mcp_servers ? Json(*s.mcp_servers) : Json::array();
  j["init_error"] = or_null(s.init_error);
  // Leaving it out loses nothing, since the decoder takes absence as false.
  if (s.order_log_unavailable) j["order_log_unavailable"] = true;
  return j;
}

Json encode(const AssetBalance& a) {
  Json j = Json::object();
  j["symbol"] = a.symbol;
  j["amount"] = a.amount;
  j["value_usd"] = a.value_usd;
  j["network"] = a.network;
  // An empty value stays visible as null, which the decoder reads back as nullopt.
  j["exchange"] = or_null(a.exchange);
  j["change_24h"] = or_null(a.change_24h);
  return j;
}

Json encode(const PortfolioResponse& p) {
  Json j = Json::object();
  j["total_usd"] = p.total_usd;
  j["assets"] = encode_all(p.assets);
  // The decoder restores the empty vector from the missing member, so the record survives the
  // round trip.
  if (!p.paper_trading.empty()) j["paperTrading"] = p.paper_trading;
  return j;
}

Json encode(const PerpsPosition& p) {
  Json j = Json::object();
  j["symbol"] = p.symbol;
  j["side"] = p.side;
  j["size"] = p.size;
  j["entry_price"] = p.entry_price;
  j["mark_price"] = p.mark_price;
  j["pnl"] = p.pnl;
  j["pnl_percent"] = p.pnl_percent;
  j["leverage"] = p.leverage;
  // Written last, although the struct declares it third; the order of the assignments counts, not
  // that of the declaration.
  j["exchange"] = p.exchange;
  return j;
}

Json encode(const PerpsResponse& p) {
  Json j = Json::object();
  j["positions"] = encode_all(p.positions);
  j["total_pnl"] = p.total_pnl;
  j["usdm_total_usd"] = p.usdm_total_usd;
  j["coinm_total_usd"] = p.coinm_total_usd;
  return j;
}

Json encode(const WatchlistTicker& t) {
  Json j = Json::object();
  j["symbol"] = t.symbol;
  j["last"] = t.last;
  j["change_24h"] = t.change_24h;
  j["volume"] = t.volume;
  return j;
}

Json encode(const WatchlistResponse& w) {
  Json j = Json::object();
  j["tickers"] = encode_all(w.tickers);
  return j;
}

Json encode(const LlmConfigResponse& c) {
  Json j = Json::object();
  j["provider"] = c.provider;
  j["model"] = c.model;
  j["max_tokens"] = c.max_tokens;
  return j;
}

Json encode(const ProviderInfo& p) {
  Json j = Json::object();
  j["name"] = p.name;
  j["display_name"] = p.display_name;
  j["models"] = p.models;
  j["has_api_key"] = p.has_api_key;
  return j;
}

Json encode(const ListProvidersResponse& r) {
  Json j = Json::object();
  j["providers"] = encode_all(r.providers);
  return j;
}

Json encode(const SwitchProviderResponse& r) {
  Json j = Json::object();
  j["success"] = r.success;
  j["provider"] = r.provider;
  j["model"] = r.model;
  // Left out rather than null when there is no error. The decoder takes either form as nullopt.
  if (r.error) j["error"] = *r.error;
  return j;
}

Json encode(const SetApiKeyResponse& r) {
  Json j = Json::object();
  j["success"] = r.success;
  j["provider"] = r.provider;
  if (r.error) j["error"] = *r.error;
  return j;
}

Json encode(const SessionInfo& s) {
  Json j = Json::object();
  j["thread_id"] = s.thread_id;
  j["name"] = s.name;
  j["created_at"] = s.created_at;
  j["message_count"] = s.message_count;
  return j;
}

Json encode(const ListSessionsResponse& r) {
  Json j = Json::object();
  j["success"] = r.success;
  j["sessions"] = encode_all(r.sessions);
  return j;
}

Json encode(const CreateSessionResponse& r) {
  Json j = Json::object();
  j["success"] = r.success;
  j["session"] = encode(r.session);
  return j;
}

Json encode(const SwitchSessionResponse& r) {
  Json j = Json::object();
  j["success"] = r.success;
  j["thread_id"] = r.thread_id;
  return j;
}

Json encode(const DeleteSessionResponse& r) {
  Json j = Json::object();
  j["success"] = r.success;
  j["thread_id"] = r.thread_id;
  return j;
}

Json encode(const CurrentSessionResponse& r) {
  Json j = Json::object();
  j["success"] = r.success;
  // The member stays in place as null when there is no session, unlike the `error` members above,
  // which vanish.
  j["session"] = r.session ? encode(*r.session) : Json(nullptr);
  return j;
}

Json encode(const SaveChatHistoryResponse& r) {
  Json j = Json::object();
  j["success"] = r.success;
  j["savedRevision"] = r.saved_revision;
  j["ignoredAsStale"] = r.ignored_as_stale;
  return j;
}

Json encode(const ResumeTradeApprovalResponse& r) {
  Json j = Json::object();
  j["success"] = r.success;
  j["approval_id"] = r.approval_id;
  j["approved"] = r.approved;
  return j;
}

Json encode(const CollectedChatResponse& r) {
  Json j = Json::object();
  j["success"] = r.success;
  Json messages = Json::array();
  // encode_all would not do here: it would call encode for the message and give the sorted member
  // order instead of the transcript's.
  for (const auto& m : r.messages) messages.push_back(encode_collected_entry(m));
  // Moves the finished array into the object instead of copying every entry.
  j["messages"] = std::move(messages);
  j["final_response"] = r.final_response;
  return j;
}

// Writes camelCase names alone, though the decoder also takes snake_case, so a request read in the
// other spelling comes out changed in its names but not in its values.
Json encode(const TradeApprovalRequest& r) {
  Json j = Json::object();
  j["approvalId"] = r.approval_id;
  j["exchange"] = r.exchange;
  j["symbol"] = r.symbol;
  if (!r.side.empty()) j["side"] = r.side;
  j["amount"] = r.amount;
  j["orderType"] = r.order_type;
  if (r.price) j["price"] = *r.price;
  if (r.contract_type) j["contractType"] = *r.contract_type;
  if (r.leverage) j["leverage"] = *r.leverage;
  if (r.estimated_usd) j["estimatedUsd"] = *r.estimated_usd;
  // Written even when empty, as "", in contrast to side above; risks likewise comes out as [].
  // Both read back as the same empty values.
  j["toolName"] = r.tool_name;
  j["risks"] = r.risks;
  if (r.order_id) j["orderId"] = *r.order_id;
  if (r.trigger_price) j["triggerPrice"] = *r.trigger_price;
  if (r.position_side) j["positionSide"] = *r.position_side;
  if (r.arguments) j["arguments"] = *r.arguments;
  return j;
}

Json encode(const StreamEvent& event) { return std::visit(StreamEventEncoder{}, event); }

std::string encode_text(const StreamEvent& event) {
  // Tokens are nearly every line of a turn; those whose content needs no
  // escaping are written as they are.
  if (const auto* token = std::get_if<stream::Token>(&event); token != nullptr && is_plain_json_string(token->content)) {
    // The two pieces frame the content and must give the same text as the general path: `type`
    // first, then `content`, with no spaces. A change to the token encoder above has to be
    // repeated here.
    constexpr std::string_view head = R"({"type":"token","content":")";
    constexpr std::string_view tail = R"("})";
    std::string text;
    // Sizes the buffer once so the appends need not grow it. For the content "Hi" that is 27 + 2 +
    // 2 = 31 bytes, giving {"type":"token","content":"Hi"}.
    text.reserve(head.size() + token->content.size() + tail.size());
    text.append(head).append(token->content).append(tail);
    return text;
  }
  // Takes the other event types, and tokens whose content is_plain_json_string refuses.
  return peer_json_text(encode(event));
}

}  // namespace zarno::wire
