#pragma once
// The JSON-RPC 2.0 engine: a method table and the dispatch of one line
// (single request or batch) to the handlers.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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

class MethodTable {
 public:
  // Registers a method; a second registration of the same name replaces it.
  void add(std::string name, Handler handler);
  const Handler* find(std::string_view name) const;
  // Names in registration order.
  const std::vector<std::string>& names() const { return order_; }

 private:
  std::unordered_map<std::string, Handler> handlers_;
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
