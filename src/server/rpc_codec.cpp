/*
 * Turns received bytes into checked requests and builds the JSON answers to them. Bytes become
 * lines in LineSplitter, decode_line parses and classifies a line, and check_request tests one
 * value against the envelope rules. Bad input is reported through return values, so the caller
 * chooses the answer. LineSplitter alone keeps state between calls.
 */
#include "server/rpc_codec.hpp"

#include <algorithm>

#include "common/json_text.hpp"
#include "common/text.hpp"

namespace zarno::rpc {

// An unfinished tail stays in buffer_ for the next call: feeding "a\nb" returns "a", and feeding
// "c\n" after it returns "bc". A line over the limit is still returned, so the caller has to check
// overflowed() as well; that flag is not reset.
std::vector<std::string> LineSplitter::feed(std::string_view chunk) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < chunk.size()) {
    auto nl = chunk.find('\n', start);
    if (nl == std::string_view::npos) {
      buffer_.append(chunk.substr(start));
      break;
    }
    buffer_.append(chunk.substr(start, nl - start));
    start = nl + 1;
    if (buffer_.size() > kMaxLineBytes) overflowed_ = true;
    std::string_view t = trim_view(buffer_);
    // The view points into buffer_, so the text is copied out before the buffer is cleared.
    if (!t.empty()) lines.emplace_back(t);
    buffer_.clear();
  }
  // Catches a line that has grown past the limit without a line feed.
  if (buffer_.size() > kMaxLineBytes) overflowed_ = true;
  return lines;
}

bool looks_like_http(std::string_view line) {
  line = trim_view(line);
  // Request line: METHOD SP target SP HTTP/1.x
  auto last_space = line.rfind(' ');
  if (last_space != std::string_view::npos) {
    std::string_view version = line.substr(last_space + 1);
    if (version.size() == 8 && version.substr(0, 7) == "HTTP/1." && version[7] >= '0' && version[7] <= '9') {
      return true;
    }
  }
  // Header line: token ":" ...
  auto colon = line.find(':');
  // JSON objects contain colons too, but their opening brace is no token character, so the loop
  // below rejects them.
  if (colon == std::string_view::npos || colon == 0) return false;
  for (char c : line.substr(0, colon)) {
    bool token = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!token) return false;
  }
  return true;
}

std::optional<Request> check_request(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto jsonrpc = value.find("jsonrpc");
  if (jsonrpc == value.end() || !jsonrpc->is_string() || jsonrpc->get_ref<const std::string&>() != "2.0") {
    return std::nullopt;
  }
  auto method = value.find("method");
  if (method == value.end() || !method->is_string()) return std::nullopt;
  Request req;
  req.method = method->get<std::string>();
  if (auto params = value.find("params"); params != value.end()) {
    // Params that are present but null are refused too, unlike a null id.
    if (!params->is_object() && !params->is_array()) return std::nullopt;
    req.has_params = true;
    req.params = *params;
  }
  if (auto id = value.find("id"); id != value.end()) {
    if (!id->is_string() && !id->is_number() && !id->is_null()) return std::nullopt;
    if (id->is_string() && id->get_ref<const std::string&>().size() > kMaxIdBytes) return std::nullopt;
    req.id.present = true;
    req.id.value = *id;
  }
  return req;
}

int json_nesting_depth(std::string_view text) {
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    // Brackets inside strings do not count, and an escaped quote does not end a string. The text
    // {"a":[1,"]"]} gives 2.
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
    else if (c == ']' || c == '}') --depth;
  }
  return deepest;
}

DecodedLine decode_line(std::string_view line) {
  DecodedLine out;
  // Measured on the raw text before any value is built. Depth 512 passes and 513 is refused.
  if (json_nesting_depth(line) > kMaxJsonDepth) {
    out.kind = DecodedLine::Kind::parse_error;
    return out;
  }
  Json value = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    out.kind = DecodedLine::Kind::parse_error;
    return out;
  }
  if (value.is_array()) {
    out.kind = value.empty() ? DecodedLine::Kind::empty_batch : DecodedLine::Kind::batch;
  } else {
    out.kind = DecodedLine::Kind::single;
  }
  out.value = std::move(value);
  return out;
}

namespace {
Json envelope(const RequestId& id) {
  Json j = Json::object();
  j["jsonrpc"] = "2.0";
  if (id.present) j["id"] = id.value;
  return j;
}
}  // namespace

// Present with a null value, so the answer carries "id":null; an absent id would drop the member.
RequestId null_id() { return RequestId{true, nullptr}; }

Json make_result(const RequestId& id, Json result) {
  Json j = envelope(id);
  j["result"] = std::move(result);
  return j;
}

Json make_error(const RequestId& id, int code, std::string_view message) {
  Json j = envelope(id);
  Json err = Json::object();
  err["code"] = code;
  err["message"] = message;
  j["error"] = std::move(err);
  return j;
}

Json make_parse_error() {
  Json j = make_error(null_id(), kParseError, "Parse Error");
  j["error"]["data"] = Json::object();
  return j;
}

std::string to_line(const Json& value) { return peer_json_text(value); }

const Json* param(const Request& request, std::string_view name) {
  if (!request.has_params || !request.params.is_object()) return nullptr;
  auto it = request.params.find(std::string(name));
  // The pointer refers into the request and lives no longer than it. A member sent as null gives a
  // pointer to a JSON null, not nullptr.
  return it == request.params.end() ? nullptr : &*it;
}

}  // namespace zarno::rpc
