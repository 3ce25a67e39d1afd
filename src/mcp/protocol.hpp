#pragma once
// The Model Context Protocol's messages as this client reads and writes them
// (JSON-RPC 2.0; no I/O).
//
// Reading: one transport message (a stdio line, an SSE event's data, an HTTP
// answer body) decodes into the messages it holds (a batch holds several).
// Each is an answer to one of our requests, a request of the server or a
// notification; anything else is `invalid` with the problem named, so that a
// server's stray output is never mistaken for an answer.
//
// Results: `initialize` must name a protocol version this client speaks;
// `tools/list` yields tools with their input schema exactly as the server
// wrote it; `tools/call` yields the text of its content joined and the
// server's `isError`. Malformed results throw ProtocolError.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace zarno::mcp {

// A server broke the protocol: kind "McpProtocolError".
class ProtocolError : public Error {
 public:
  explicit ProtocolError(std::string message) : Error(std::move(message), "McpProtocolError") {}
};

// The versions this client speaks, newest first; the first is the one it asks for.
const std::vector<std::string>& supported_protocol_versions();

struct Incoming {
  enum class Kind { response, request, notification, invalid };
  Kind kind = Kind::invalid;
  Json id;               // response and request
  std::string method;    // request and notification
  Json params;           // request and notification (null when absent)
  Json result;           // response without error
  std::optional<int64_t> error_code;  // response with error
  std::string error_message;          // response with error
  std::string problem;   // invalid: what is wrong
};

// The messages one transport message holds. Text that is not JSON gives one
// invalid entry.
std::vector<Incoming> decode_messages(std::string_view text);
// The same for an already parsed value.
std::vector<Incoming> decode_messages(const Json& value);

Json make_request(std::int64_t id, const std::string& method, Json params);
Json make_notification(const std::string& method, Json params = nullptr);
Json make_result(const Json& id, Json result);
Json make_error(const Json& id, int code, const std::string& message);

// Our request id when `id` is one (a whole number), nothing otherwise.
std::optional<std::int64_t> request_id(const Json& id);

Json initialize_params(const std::string& client_name, const std::string& client_version);

struct ServerInfo {
  std::string protocol_version;
  std::string name;     // serverInfo.name, empty when absent
  std::string version;  // serverInfo.version, empty when absent
};
// Throws ProtocolError for a version this client does not speak.
ServerInfo decode_initialize(const Json& result);

struct ToolInfo {
  std::string name;
  std::string description;
  Json input_schema;  // as the server wrote it
};

struct ToolPage {
  std::vector<ToolInfo> tools;
  std::optional<std::string> next_cursor;  // absent, null or empty: the last page
};
ToolPage decode_tool_page(const Json& result);

struct CallOutcome {
  std::string text;  // the text items of the content joined by newlines
  bool is_error = false;
};
// Items that are not text are named in brackets ("[image: image/png]"); a
// result with no content but structured content gives that as compact JSON.
CallOutcome decode_call_result(const Json& result);

}  // namespace zarno::mcp
