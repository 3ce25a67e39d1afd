/*
 * Reads the parameters of a request into typed records and applies the rules for missing, null and
 * mistyped values. Missing or out-of-range fields throw RpcError with the invalid-params code,
 * while wrong types throw an Error of kind TypeError. Most decoders read named members through
 * param(), so an array of params looks like missing fields to them; the chat decoder also accepts
 * an array.
 */
#include "server/rpc_params.hpp"

#include <cmath>
#include <optional>
#include <utility>

#include "common/error.hpp"
#include "common/text.hpp"
#include "server/rpc_engine.hpp"

namespace zarno::server {

using rpc::param;
using rpc::Request;
using rpc::RpcError;

namespace {

Error type_error(const std::string& name, const char* expected) {
  // Not an RpcError, so the engine answers with -32000 and a text such as "TypeError: thread_id
  // must be a string".
  return Error(name + " must be " + expected, "TypeError");
}

std::string required_trimmed(const Request& req, const char* name) {
  const Json* v = param(req, name);
  if (!v || v->is_null()) throw RpcError{rpc::kInvalidParams, std::string("Missing required field: ") + name};
  if (!v->is_string()) throw type_error(name, "a string");
  // Trimmed before the empty test, so a blank string counts as missing and " abc " becomes "abc".
  std::string value = trim(v->get_ref<const std::string&>());
  if (value.empty()) throw RpcError{rpc::kInvalidParams, std::string("Missing required field: ") + name};
  return value;
}

// A thread id names a session row and its files of state: at most
// kMaxThreadIdChars characters.
void check_thread_id_length(const std::string& id, const char* name) {
  std::size_t chars = 0;
  // Adds 1 per code point, so "é" counts once although it takes two bytes. An id of exactly the
  // limit passes.
  for (unsigned char c : id) chars += (c & 0xC0) != 0x80;
  if (chars > kMaxThreadIdChars) {
    throw RpcError{rpc::kInvalidParams, std::string("Invalid ") + name + ": longer than " +
                                            std::to_string(kMaxThreadIdChars) + " characters"};
  }
}

std::string required_thread_id(const Request& req) {
  std::string id = required_trimmed(req, "thread_id");
  check_thread_id_length(id, "thread_id");
  return id;
}

std::pair<std::string, std::string> required_pair(const Request& req, const char* a, const char* b) {
  auto read = [&](const char* name) -> std::optional<std::string> {
    const Json* v = param(req, name);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) throw type_error(name, "a string");
    // Empty counts as missing, but nothing is trimmed: a single space is accepted as sent.
    if (v->get_ref<const std::string&>().empty()) return std::nullopt;
    return v->get<std::string>();
  };
  auto first = read(a);
  // Both are read before either is reported missing. With no provider and a model of 5, the answer
  // is the type error for model.
  auto second = read(b);
  if (!first || !second) throw RpcError{rpc::kInvalidParams, std::string("Missing required fields: ") + a + ", " + b};
  return {*first, *second};
}

std::int64_t read_revision(const Request& req) {
  const Json* v = param(req, "revision");
  if (!v || !v->is_number()) return 0;
  double d = v->get<double>();
  // Converting a value that is not finite to an integer would be undefined.
  if (!std::isfinite(d)) return 0;
  double t = std::trunc(d);
  // Tested after truncation: -0.5 becomes zero and passes, -1.2 becomes -1 and is refused, 2.9
  // becomes 2.
  if (t < 0) throw RpcError{rpc::kInvalidParams, "Invalid revision"};
  // This is 2^53 - 1, up to which a double holds every whole number exactly. Larger values are
  // lowered to it, which also keeps the cast in range.
  if (t > 9007199254740991.0) t = 9007199254740991.0;
  return static_cast<std::int64_t>(t);
}

// The parameter object of agent.chatStream: the first element of an array,
// the object itself, or nothing.
const Json* chat_stream_params(const Request& req) {
  if (!req.has_params) return nullptr;
  // Further array elements are ignored.
  if (req.params.is_array()) return req.params.empty() ? nullptr : &req.params[0];
  if (req.params.is_object()) return &req.params;
  return nullptr;
}

}  // namespace

// Whatever params were sent are ignored, not refused.
template <>
NoParams decode_params<NoParams>(const Request&) {
  return {};
}

template <>
ThreadIdParams decode_params<ThreadIdParams>(const Request& req) {
  return ThreadIdParams{required_thread_id(req)};
}

template <>
ProviderChoiceParams decode_params<ProviderChoiceParams>(const Request& req) {
  auto [provider, model] = required_pair(req, "provider", "model");
  return ProviderChoiceParams{std::move(provider), std::move(model)};
}

template <>
ApiKeyParams decode_params<ApiKeyParams>(const Request& req) {
  auto [provider, key] = required_pair(req, "provider", "api_key");
  return ApiKeyParams{std::move(provider), std::move(key)};
}

template <>
SaveHistoryParams decode_params<SaveHistoryParams>(const Request& req) {
  SaveHistoryParams p;
  p.thread_id = required_thread_id(req);
  if (const Json* m = param(req, "messages"); m && !m->is_null()) {
    if (!m->is_array()) throw type_error("messages", "an array");
    p.messages = *m;
  }
  p.revision = read_revision(req);
  return p;
}

template <>
TradeDecisionParams decode_params<TradeDecisionParams>(const Request& req) {
  TradeDecisionParams p;
  p.approval_id = required_trimmed(req, "approval_id");
  const Json* a = param(req, "approved");
  // Anything but a literal true, such as "true", 1 or a missing member, counts as not approved.
  p.approved = a && a->is_boolean() && a->get<bool>();
  return p;
}

template <>
WatchlistParams decode_params<WatchlistParams>(const Request& req) {
  WatchlistParams p;
  const Json* v = param(req, "symbols");
  if (!v || !v->is_array()) return p;
  for (const auto& s : *v) {
    // Unusable entries are dropped without an error. If none remain, as with [" ", 5], the list is
    // empty, which the gateway takes as the whole market.
    if (s.is_string() && !is_blank(s.get_ref<const std::string&>())) p.symbols.push_back(s.get<std::string>());
  }
  return p;
}

template <>
ChatTurn decode_params<ChatTurn>(const Request& req) {
  ChatTurn turn;
  const Json* params = chat_stream_params(req);
  // A first array element that is not an object is treated like absent params and ends in the
  // missing message refusal.
  const Json* p = params && params->is_object() ? params : nullptr;
  auto member = [&](const char* name) -> const Json* {
    if (!p) return nullptr;
    auto it = p->find(name);
    // A null member counts as absent, so optional fields keep their defaults.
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
    // Taken as sent, without the trimming that thread_id gets in the other methods.
    turn.thread_id = t->get<std::string>();
    check_thread_id_length(turn.thread_id, "threadId");
  }
  return turn;
}

}  // namespace zarno::server
