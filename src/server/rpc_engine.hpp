#pragma once
// The JSON-RPC 2.0 engine: a method table and the dispatch of one line
// (single request or batch) to the handlers. Methods are bound with typed
// parameters and results in rpc_methods.cpp; the table itself sees JSON.
//
// A streaming method has two handlers: the streaming one, which the transport
// runs for a single request and which answers through a StreamResponder, and
// the collected one, which answers a request inside a batch with one result.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/cancel.hpp"
#include "common/json.hpp"
#include "server/rpc_codec.hpp"

namespace zarno::rpc {

// A handler's refusal with a protocol code (-32602 and the "Agent
// unavailable" -32000). Any other exception becomes -32000 with the failure
// text ("Kind: message").
struct RpcError {
  int code;
  std::string message;
};

using Handler = std::function<boost::asio::awaitable<Json>(const Request&)>;

// One event of a stream as compact JSON text (as peer_json_text writes it),
// put into its stream line as it is.
struct EventText {
  std::string json;
};

// Where a streaming handler sends its answer while it runs: `send` writes one
// event (the `event` member of a stream line) at once, and may be kept and
// called after the handler returned (lines go out while the connection is
// open); `cancel` fires when the peer goes away. When the handler returns the
// transport writes the final line, when it throws one error line (RpcError as
// it is, anything else as -32000 with the failure text).
struct StreamResponder {
  std::function<void(const EventText& event)> send;
  CancelSignalPtr cancel;
};

using StreamHandler = std::function<boost::asio::awaitable<void>(const Request&, StreamResponder)>;

class MethodTable {
 public:
  // Registers a method; a second registration of the same name replaces it.
  void add(std::string name, Handler handler);
  // Registers a streaming method with its collected form (used in batches).
  void add_streaming(std::string name, Handler collected, StreamHandler stream);
  const Handler* find(std::string_view name) const;
  // The streaming handler, or null when the method does not stream.
  const StreamHandler* find_stream(std::string_view name) const;
  // Names in registration order.
  const std::vector<std::string>& names() const { return order_; }

 private:
  std::unordered_map<std::string, Handler> handlers_;
  std::unordered_map<std::string, StreamHandler> streams_;
  std::vector<std::string> order_;
};

class RpcEngine {
 public:
  explicit RpcEngine(MethodTable table) : table_(std::move(table)) {}

  // Handles one line; returns the response to write, or nothing (a
  // notification, or a batch made only of notifications).
  boost::asio::awaitable<std::optional<Json>> handle_line(std::string_view line);

  // Same for an already parsed value.
  boost::asio::awaitable<std::optional<Json>> handle_value(const Json& value);

  const MethodTable& table() const { return table_; }

 private:
  boost::asio::awaitable<std::optional<Json>> handle_single(const Json& value);

  MethodTable table_;
};

}  // namespace zarno::rpc
