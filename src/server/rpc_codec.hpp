#pragma once
// JSON-RPC 2.0 framing and decoding, free of any I/O so that it can be fuzzed
// and tested on its own.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace zarno::rpc {

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kServerError = -32000;

// Longest line a connection may send; beyond it the line is refused and the
// connection closed, so a peer cannot make the buffer grow without bound.
inline constexpr std::size_t kMaxLineBytes = 16u * 1024u * 1024u;

// Deepest nesting of arrays and objects a line may hold. Deeper values would
// make the recursive serialiser overflow the stack when they are written back
// (stream lines copy the request's id) or stored; no real message nests that far.
inline constexpr int kMaxJsonDepth = 512;

// Deepest nesting of arrays and objects in JSON text (strings are skipped).
int json_nesting_depth(std::string_view text);

// Splits received bytes into lines. Lines are trimmed; empty lines skipped.
class LineSplitter {
 public:
  // Appends one chunk and returns the complete, non-empty lines it finished.
  std::vector<std::string> feed(std::string_view chunk);
  // Bytes waiting for their line feed.
  std::size_t pending() const { return buffer_.size(); }
  // True once a line (complete or still pending) went past kMaxLineBytes.
  bool overflowed() const { return overflowed_; }

 private:
  std::string buffer_;
  bool overflowed_ = false;
};

// True for lines an HTTP client sends first: a request line ending in
// "HTTP/1.x", or a header line such as "Host: ...".
bool looks_like_http(std::string_view line);

// Longest string id a request may carry. Every answer and every line of a
// stream repeats the id, so an unbounded one multiplies memory and output.
inline constexpr std::size_t kMaxIdBytes = 256;

// An `id` as sent: absent, or a JSON value (a string of at most kMaxIdBytes,
// a number or null).
struct RequestId {
  bool present = false;
  Json value;  // meaningful when present
};

// One request object, checked against the envelope rules.
struct Request {
  RequestId id;
  std::string method;
  bool has_params = false;
  Json params;  // object or array when has_params

  // A notification is executed but never answered: no id, or a null id.
  bool is_notification() const { return !id.present || id.value.is_null(); }
};

// Result of checking one JSON value as a request: the request, or nothing when
// it breaks an envelope rule (which answers "Invalid request" with a null id).
std::optional<Request> check_request(const Json& value);

// What one line decodes to.
struct DecodedLine {
  enum class Kind { parse_error, single, batch, empty_batch };
  Kind kind = Kind::parse_error;
  Json value;  // the parsed value (single object/other, or the batch array)
};

// Text that is not JSON, or nests deeper than kMaxJsonDepth, is a parse error.
DecodedLine decode_line(std::string_view line);

// Response lines (compact JSON, no line feed), members in the order
// jsonrpc, id, result/error. An absent id leaves the member out.
Json make_result(const RequestId& id, Json result);
Json make_error(const RequestId& id, int code, std::string_view message);
Json make_parse_error();  // id null, data {}
RequestId null_id();

// The text of a line: compact, whole numbers written as integers
// (common/json_text.hpp).
std::string to_line(const Json& value);

// Named parameter lookup: arrays and absent params have no members.
const Json* param(const Request& request, std::string_view name);

}  // namespace zarno::rpc
