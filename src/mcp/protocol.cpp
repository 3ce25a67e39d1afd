/*
 * Turns JSON-RPC text into Incoming values and builds outgoing messages as Json, keeping no state
 * between calls. Damage is reported in two ways: decode_messages turns a broken message into an
 * entry of kind invalid and carries on, whereas decode_initialize, decode_tool_page and
 * decode_call_result throw ProtocolError. Those three take the result value of an answer that has
 * already been matched to its request, not the enclosing message.
 */
#include "mcp/protocol.hpp"

#include <algorithm>
#include <climits>

namespace zarno::mcp {

namespace {

Incoming invalid(std::string problem) {
  Incoming m;
  m.kind = Incoming::Kind::invalid;
  m.problem = std::move(problem);
  return m;
}

bool valid_id(const Json& id) { return id.is_string() || id.is_number_integer() || id.is_number_unsigned(); }

// The method member decides first: with it the message is a request or a notification, whatever
// else it holds; without it the message must be an answer. Given the right version, method "ping"
// with id 7 is a request, the same without an id is a notification, and id 7 with a result is a
// response.
Incoming decode_one(const Json& v) {
  if (!v.is_object()) return invalid("a message is not a JSON object");
  auto version = v.find("jsonrpc");
  if (version == v.end() || *version != "2.0") return invalid("the message lacks \"jsonrpc\": \"2.0\"");
  auto method = v.find("method");
  auto id = v.find("id");
  if (method != v.end()) {
    if (!method->is_string()) return invalid("\"method\" is not a string");
    Incoming m;
    m.method = method->get<std::string>();
    if (auto p = v.find("params"); p != v.end()) m.params = *p;
    if (id == v.end()) {
      m.kind = Incoming::Kind::notification;
      return m;
    }
    // An explicit null id is refused here instead of being read as a notification; the id has to
    // be absent for that.
    if (!valid_id(*id)) return invalid("a request id is neither a string nor a whole number");
    m.kind = Incoming::Kind::request;
    m.id = *id;
    return m;
  }
  if (id == v.end()) return invalid("the message is neither a request, a notification nor an answer");
  auto result = v.find("result");
  auto error = v.find("error");
  // The two tests are equal when neither or both members are present. A result of null still
  // counts as present, so it makes a valid answer.
  if ((result != v.end()) == (error != v.end())) return invalid("an answer holds neither or both of result and error");
  Incoming m;
  m.kind = Incoming::Kind::response;
  // The id of an answer is taken unchecked; one that is null or a string finds no waiting request
  // later.
  m.id = *id;
  if (result != v.end()) {
    m.result = *result;
    return m;
  }
  if (!error->is_object()) return invalid("an answer's error is not an object");
  auto code = error->find("code");
  // error_code is set even when the server's code is missing or not a whole number, because its
  // presence is what tells the session that the request failed. Left unset, such an answer would
  // pass for a success with a null result.
  m.error_code = code != error->end() && code->is_number_integer() ? code->get<std::int64_t>() : -32603;
  auto message = error->find("message");
  m.error_message = message != error->end() && message->is_string() ? message->get<std::string>() : "no message";
  return m;
}

// A member of the wrong type reads like a missing one. Callers that need the value test for the
// empty string.
std::string string_member(const Json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

const std::vector<std::string>& supported_protocol_versions() {
  static const std::vector<std::string> versions{"2025-06-18", "2025-03-26", "2024-11-05"};
  return versions;
}

std::vector<Incoming> decode_messages(std::string_view text) {
  // The last argument turns parse exceptions off, so bad text comes back as a discarded value.
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return {invalid("the text is not JSON")};
  return decode_messages(value);
}

// Batch items are decoded independently, in order, so a bad one gives its own invalid entry and
// its neighbours survive. An array inside a batch is invalid, as it is not an object. The returned
// vector has at least one entry.
std::vector<Incoming> decode_messages(const Json& value) {
  std::vector<Incoming> out;
  if (value.is_array()) {
    if (value.empty()) out.push_back(invalid("an empty batch"));
    for (const auto& item : value) out.push_back(decode_one(item));
    return out;
  }
  out.push_back(decode_one(value));
  return out;
}

Json make_request(std::int64_t id, const std::string& method, Json params) {
  Json out{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  // Null means no params member at all; an empty object is still written as {}.
  if (!params.is_null()) out["params"] = std::move(params);
  return out;
}

Json make_notification(const std::string& method, Json params) {
  Json out{{"jsonrpc", "2.0"}, {"method", method}};
  if (!params.is_null()) out["params"] = std::move(params);
  return out;
}

Json make_result(const Json& id, Json result) { return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}; }

Json make_error(const Json& id, int code, const std::string& message) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

std::optional<std::int64_t> request_id(const Json& id) {
  if (id.is_number_integer()) return id.get<std::int64_t>();
  if (id.is_number_unsigned() && id.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(id.get<std::uint64_t>());
  return std::nullopt;
}

Json initialize_params(const std::string& client_name, const std::string& client_version) {
  return Json{{"protocolVersion", supported_protocol_versions().front()},
              {"capabilities", Json::object()},
              {"clientInfo", {{"name", client_name}, {"version", client_version}}}};
}

ServerInfo decode_initialize(const Json& result) {
  if (!result.is_object()) throw ProtocolError("The initialize answer is not an object");
  ServerInfo info;
  info.protocol_version = string_member(result, "protocolVersion");
  if (info.protocol_version.empty()) throw ProtocolError("The initialize answer names no protocol version");
  const auto& known = supported_protocol_versions();
  // A listed version other than the one asked for is accepted too: a server may answer 2024-11-05
  // to an offer of 2025-06-18.
  if (std::find(known.begin(), known.end(), info.protocol_version) == known.end())
    throw ProtocolError("The server speaks protocol version " + info.protocol_version + ", which this client does not");
  if (auto server = result.find("serverInfo"); server != result.end() && server->is_object()) {
    info.name = string_member(*server, "name");
    info.version = string_member(*server, "version");
  }
  return info;
}

ToolPage decode_tool_page(const Json& result) {
  if (!result.is_object()) throw ProtocolError("The tools/list answer is not an object");
  auto tools = result.find("tools");
  if (tools == result.end() || !tools->is_array()) throw ProtocolError("The tools/list answer holds no tools array");
  ToolPage page;
  // One bad tool throws and loses the whole page, while a missing description merely stays empty.
  for (const auto& t : *tools) {
    if (!t.is_object()) throw ProtocolError("A listed tool is not an object");
    ToolInfo info;
    info.name = string_member(t, "name");
    if (info.name.empty()) throw ProtocolError("A listed tool has no name");
    info.description = string_member(t, "description");
    auto schema = t.find("inputSchema");
    if (schema == t.end() || !schema->is_object())
      throw ProtocolError("Tool " + info.name + " has no input schema object");
    info.input_schema = *schema;
    page.tools.push_back(std::move(info));
  }
  auto cursor = result.find("nextCursor");
  if (cursor != result.end() && !cursor->is_null()) {
    // A cursor of another type throws; treating it as the last page would silently cut the tool
    // list short.
    if (!cursor->is_string()) throw ProtocolError("The tools/list cursor is not a string");
    if (!cursor->get<std::string>().empty()) page.next_cursor = cursor->get<std::string>();
  }
  return page;
}

CallOutcome decode_call_result(const Json& result) {
  if (!result.is_object()) throw ProtocolError("The tools/call answer is not an object");
  CallOutcome out;
  // A missing or non-boolean isError leaves the outcome a success.
  if (auto e = result.find("isError"); e != result.end() && e->is_boolean()) out.is_error = e->get<bool>();
  auto content = result.find("content");
  std::vector<std::string> parts;
  if (content != result.end()) {
    // Content may be absent, but if present it must be an array; null throws as well.
    if (!content->is_array()) throw ProtocolError("The tools/call content is not an array");
    for (const auto& item : *content) {
      const std::string type = item.is_object() ? string_member(item, "type") : std::string();
      if (type == "text") {
        parts.push_back(string_member(item, "text"));
      } else if (type == "image" || type == "audio") {
        parts.push_back("[" + type + ": " + string_member(item, "mimeType") + "]");
      } else if (type == "resource_link") {
        // A non-empty type implies that item is an object, and contains must come before the const
        // operator[], which may not be used with an absent key.
        parts.push_back("[resource: " + string_member(item, "uri") + "]");
      } else if (type == "resource" && item.contains("resource") && item["resource"].is_object()) {
        const Json& r = item["resource"];
        if (r.contains("text") && r["text"].is_string()) parts.push_back(r["text"].get<std::string>());
        else parts.push_back("[resource: " + string_member(r, "uri") + "]");
      } else {
        // Unfamiliar items leave a trace in the text: type "video" gives "[video content]", and an
        // item that is no object gives "[unknown content]".
        parts.push_back("[" + (type.empty() ? std::string("unknown") : type) + " content]");
      }
    }
  }
  // This tests the parts, not the joined text: a single text item holding an empty string counts
  // as content and keeps structuredContent out.
  if (parts.empty()) {
    if (auto s = result.find("structuredContent"); s != result.end() && !s->is_null()) parts.push_back(s->dump());
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.text += "\n";
    out.text += parts[i];
  }
  return out;
}

}  // namespace zarno::mcp
