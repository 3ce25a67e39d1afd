#include "server/rpc_methods.hpp"

#include <cmath>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/text.hpp"

namespace zarno::server {

using boost::asio::awaitable;
using rpc::param;
using rpc::Request;
using rpc::RpcError;

namespace {

constexpr const char* kNoExchangeLayer = "Exchange layer not available: no exchange adapters are built in";

AgentBackend& require_agent(AgentRuntime& runtime) {
  if (AgentBackend* service = runtime.service()) return *service;
  throw RpcError{rpc::kServerError, "Agent unavailable: " + runtime.unavailable_reason()};
}

Error type_error(const std::string& name, const char* expected) {
  return Error(std::string(name) + " must be " + expected, "TypeError");
}

// A string member that must be present and not blank once trimmed.
std::string required_trimmed(const Request& req, const char* name) {
  const Json* v = param(req, name);
  if (!v || v->is_null()) throw RpcError{rpc::kInvalidParams, std::string("Missing required field: ") + name};
  if (!v->is_string()) throw type_error(name, "a string");
  std::string value = trim(v->get_ref<const std::string&>());
  if (value.empty()) throw RpcError{rpc::kInvalidParams, std::string("Missing required field: ") + name};
  return value;
}

// Two string members that must both be present and non-empty (not trimmed).
std::pair<std::string, std::string> required_pair(const Request& req, const char* a, const char* b) {
  const std::string missing = std::string("Missing required fields: ") + a + ", " + b;
  auto read = [&](const char* name) -> std::optional<std::string> {
    const Json* v = param(req, name);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) throw type_error(name, "a string");
    if (v->get_ref<const std::string&>().empty()) return std::nullopt;
    return v->get<std::string>();
  };
  auto first = read(a);
  auto second = read(b);
  if (!first || !second) throw RpcError{rpc::kInvalidParams, missing};
  return {*first, *second};
}

// `revision`: a finite number truncated toward zero; anything else is 0.
std::int64_t read_revision(const Request& req) {
  const Json* v = param(req, "revision");
  if (!v || !v->is_number()) return 0;
  double d = v->get<double>();
  if (!std::isfinite(d)) return 0;
  double t = std::trunc(d);
  if (t < 0) throw RpcError{rpc::kInvalidParams, "Invalid revision"};
  if (t > 9007199254740991.0) t = 9007199254740991.0;
  return static_cast<std::int64_t>(t);
}

Json status_json(AgentRuntime& runtime) {
  Json out = Json::object();
  AgentBackend* service = runtime.service();
  AgentStatusInfo info;
  if (service) info = service->status();
  out["connected"] = service != nullptr;
  out["model"] = service ? Json(info.model) : Json(nullptr);
  out["provider"] = service ? Json(info.provider) : Json(nullptr);
  out["tools_count"] = service ? info.tools_count : 0;
  out["mcp_enabled"] = service && !info.mcp_servers.empty();
  out["mcp_servers"] = service ? Json(info.mcp_servers) : Json::array();
  out["init_error"] = runtime.init_error() ? Json(*runtime.init_error()) : Json(nullptr);
  return out;
}

Json success_with(std::initializer_list<std::pair<const char*, Json>> members) {
  Json out = Json::object();
  out["success"] = true;
  for (const auto& [k, v] : members) out[k] = v;
  return out;
}

// The batch form of agent.chatStream: the run collected into transcript entries.
awaitable<Json> collected_chat_stream(AgentBackend& agent, const Request& req) {
  ChatTurn turn = read_chat_turn(chat_stream_params(req));
  turn.thread_id = "default";
  SystemClock clock;
  Json messages = Json::array();
  std::string final_response;
  auto sink = [&](const Json& event) {
    const std::string type = event.value("type", "");
    if (type == "tool_start" || type == "tool_end") {
      Json m = Json::object();
      m["role"] = "tool";
      m["content"] = event.value(type == "tool_start" ? "args" : "result", "");
      m["timestamp"] = clock.now_ms();
      m["toolName"] = event.value("toolName", "");
      m["toolCallId"] = event.value("toolCallId", "");
      if (type == "tool_start") m["isReasoning"] = true;
      messages.push_back(std::move(m));
    } else if (type == "done") {
      final_response = event.value("finalResponse", "");
      Json m = Json::object();
      m["role"] = "assistant";
      m["content"] = final_response;
      m["timestamp"] = clock.now_ms();
      if (auto u = event.find("tokenUsage"); u != event.end()) m["tokenUsage"] = *u;
      messages.push_back(std::move(m));
    }
  };
  co_await agent.chat_stream(std::move(turn), sink, std::make_shared<CancelSignal>());
  if (final_response.empty()) final_response = "No response from agent";
  co_return success_with({{"messages", messages}, {"final_response", final_response}});
}

std::vector<std::string> watchlist_symbols(const Request& req) {
  std::vector<std::string> out;
  const Json* v = param(req, "symbols");
  if (!v || !v->is_array()) return out;
  for (const auto& s : *v) {
    if (s.is_string() && !is_blank(s.get_ref<const std::string&>())) out.push_back(s.get<std::string>());
  }
  return out;
}

}  // namespace

const Json* chat_stream_params(const Json& params) {
  if (params.is_array()) return params.empty() ? nullptr : &params[0];
  if (params.is_object()) return &params;
  return nullptr;
}

const Json* chat_stream_params(const Request& request) {
  return request.has_params ? chat_stream_params(request.params) : nullptr;
}

bool chat_message_has_wrong_type(const Json* params) {
  if (!params || !params->is_object()) return false;
  auto it = params->find("message");
  return it != params->end() && !it->is_null() && !it->is_string();
}

ChatTurn read_chat_turn(const Json* params) {
  ChatTurn turn;
  const Json* p = params && params->is_object() ? params : nullptr;
  auto member = [&](const char* name) -> const Json* {
    if (!p) return nullptr;
    auto it = p->find(name);
    return it == p->end() || it->is_null() ? nullptr : &*it;
  };
  if (const Json* m = member("message")) {
    if (!m->is_string()) throw type_error("message", "a string");
    turn.message = trim(m->get_ref<const std::string&>());
  }
  if (turn.message.empty()) throw RpcError{rpc::kInvalidParams, "Missing required field: message"};
  if (const Json* h = member("history")) {
    if (!h->is_array()) throw type_error("history", "an array");
    turn.history = *h;
  }
  if (const Json* t = member("threadId")) {
    if (!t->is_string()) throw type_error("threadId", "a string");
    turn.thread_id = t->get<std::string>();
  }
  return turn;
}

awaitable<Json> MissingPortfolioGateway::spot_portfolio() {
  throw Error(kNoExchangeLayer);
  co_return Json();
}
awaitable<Json> MissingPortfolioGateway::perps_portfolio() {
  throw Error(kNoExchangeLayer);
  co_return Json();
}
awaitable<Json> MissingPortfolioGateway::watchlist(std::vector<std::string>) {
  throw Error(kNoExchangeLayer);
  co_return Json();
}

rpc::MethodTable build_method_table(AgentRuntime& runtime, PortfolioGateway& portfolio) {
  rpc::MethodTable t;
  AgentRuntime* rt = &runtime;
  PortfolioGateway* pg = &portfolio;

  t.add("portfolio.getSpot", [pg](const Request&) -> awaitable<Json> { co_return co_await pg->spot_portfolio(); });
  t.add("portfolio.getPerps", [pg](const Request&) -> awaitable<Json> { co_return co_await pg->perps_portfolio(); });
  t.add("market.getWatchlist", [pg](const Request& req) -> awaitable<Json> {
    Json empty = Json::object();
    empty["tickers"] = Json::array();
    try {
      Json out = co_await pg->watchlist(watchlist_symbols(req));
      if (out.is_object() && out.contains("tickers") && out["tickers"].is_array()) co_return out;
    } catch (const std::exception&) {
      // Any failure answers the empty list.
    }
    co_return empty;
  });
  t.add("agent.status", [rt](const Request&) -> awaitable<Json> { co_return status_json(*rt); });
  t.add("agent.listProviders", [rt](const Request&) -> awaitable<Json> {
    AgentBackend& agent = require_agent(*rt);
    Json providers = co_await agent.list_providers();
    co_return Json{{"providers", providers}};
  });
  t.add("agent.getConfig", [rt](const Request&) -> awaitable<Json> { co_return require_agent(*rt).get_config(); });
  t.add("agent.switchProvider", [rt](const Request& req) -> awaitable<Json> {
    AgentBackend& agent = require_agent(*rt);
    auto [provider, model] = required_pair(req, "provider", "model");
    Json config = co_await agent.switch_provider(provider, model);
    co_return success_with({{"provider", config.value("provider", provider)}, {"model", config.value("model", model)}});
  });
  t.add("agent.setApiKey", [rt](const Request& req) -> awaitable<Json> {
    AgentBackend& agent = require_agent(*rt);
    auto [provider, key] = required_pair(req, "provider", "api_key");
    co_await agent.set_api_key(provider, key);
    co_return success_with({{"provider", provider}});
  });
  t.add("agent.listSessions", [rt](const Request&) -> awaitable<Json> {
    co_return success_with({{"sessions", require_agent(*rt).list_sessions()}});
  });
  t.add("agent.createSession", [rt](const Request&) -> awaitable<Json> {
    co_return success_with({{"session", require_agent(*rt).create_session()}});
  });
  t.add("agent.deleteSession", [rt](const Request& req) -> awaitable<Json> {
    AgentBackend& agent = require_agent(*rt);
    std::string id = required_trimmed(req, "thread_id");
    bool deleted = agent.delete_session(id);
    Json out = Json::object();
    out["success"] = deleted;
    out["thread_id"] = id;
    co_return out;
  });
  t.add("agent.switchSession", [rt](const Request& req) -> awaitable<Json> {
    AgentBackend& agent = require_agent(*rt);
    std::string id = required_trimmed(req, "thread_id");
    agent.switch_session(id);
    co_return success_with({{"thread_id", id}});
  });
  t.add("agent.getCurrentSession", [rt](const Request&) -> awaitable<Json> {
    co_return success_with({{"session", require_agent(*rt).current_session()}});
  });
  t.add("agent.chatStream", [rt](const Request& req) -> awaitable<Json> {
    AgentBackend& agent = require_agent(*rt);
    co_return co_await collected_chat_stream(agent, req);
  });
  t.add("agent.getChatHistory", [rt](const Request& req) -> awaitable<Json> {
    AgentBackend& agent = require_agent(*rt);
    std::string id = required_trimmed(req, "thread_id");
    co_return success_with({{"messages", agent.get_chat_history(id)}});
  });
  t.add("agent.saveChatHistory", [rt](const Request& req) -> awaitable<Json> {
    AgentBackend& agent = require_agent(*rt);
    std::string id = required_trimmed(req, "thread_id");
    Json messages = Json::array();
    if (const Json* m = param(req, "messages"); m && !m->is_null()) {
      if (!m->is_array()) throw type_error("messages", "an array");
      messages = *m;
    }
    std::int64_t revision = read_revision(req);
    SaveHistoryOutcome outcome = agent.save_chat_history(id, messages, revision);
    co_return success_with({{"savedRevision", outcome.saved_revision}, {"ignoredAsStale", outcome.ignored_as_stale}});
  });
  t.add("agent.resumeTradeApproval", [rt](const Request& req) -> awaitable<Json> {
    AgentBackend& agent = require_agent(*rt);
    std::string id = required_trimmed(req, "approval_id");
    const Json* a = param(req, "approved");
    bool approved = a && a->is_boolean() && a->get<bool>();
    agent.resume_trade_approval(id, approved);
    co_return success_with({{"approval_id", id}, {"approved", approved}});
  });
  return t;
}

}  // namespace zarno::server
