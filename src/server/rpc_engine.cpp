/*
 * Maps method names to handlers and runs requests against them. A line is decoded, a batch is
 * split into its elements, and handle_single checks, looks up and runs one request. Handler
 * exceptions derived from std::exception and RpcError become error answers there, so one failing
 * element does not stop the rest of a batch.
 */
#include "server/rpc_engine.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "common/error.hpp"

namespace zarno::rpc {

void MethodTable::add(std::string name, Handler handler) {
  // Tested before the insertion below, so a replaced method keeps its first place in order_ and is
  // not listed twice.
  if (handlers_.find(name) == handlers_.end()) order_.push_back(name);
  // Without this, a plain method replacing a streaming one would still be found by find_stream.
  streams_.erase(name);
  handlers_[std::move(name)] = std::move(handler);
}

void MethodTable::add_streaming(std::string name, Handler collected, StreamHandler stream) {
  // Must come first, because add() erases the stream entry of this name.
  add(name, std::move(collected));
  streams_[std::move(name)] = std::move(stream);
}

const StreamHandler* MethodTable::find_stream(std::string_view name) const {
  auto it = streams_.find(std::string(name));
  return it == streams_.end() ? nullptr : &it->second;
}

const Handler* MethodTable::find(std::string_view name) const {
  auto it = handlers_.find(std::string(name));
  return it == handlers_.end() ? nullptr : &it->second;
}

boost::asio::awaitable<std::optional<Json>> RpcEngine::handle_line(std::string_view line) {
  DecodedLine decoded = decode_line(line);
  switch (decoded.kind) {
    case DecodedLine::Kind::parse_error:
      co_return make_parse_error();
    case DecodedLine::Kind::empty_batch:
      co_return make_error(null_id(), kInvalidRequest, "Invalid request");
    default:
      co_return co_await handle_value(decoded.value);
  }
}

boost::asio::awaitable<std::optional<Json>> RpcEngine::handle_value(const Json& value) {
  if (!value.is_array()) co_return co_await handle_single(value);
  if (value.empty()) co_return make_error(null_id(), kInvalidRequest, "Invalid request");
  Json responses = Json::array();
  // Elements run one after another, so answers keep the order of the requests. An array nested in
  // a batch is refused as an invalid request.
  for (const auto& element : value) {
    auto response = co_await handle_single(element);
    if (response) responses.push_back(std::move(*response));
  }
  if (responses.empty()) co_return std::nullopt;
  co_return responses;
}

boost::asio::awaitable<std::optional<Json>> RpcEngine::handle_single(const Json& value) {
  std::optional<Request> request = check_request(value);
  if (!request) co_return make_error(null_id(), kInvalidRequest, "Invalid request");

  const Handler* handler = table_.find(request->method);
  if (!handler) {
    if (request->is_notification()) co_return std::nullopt;
    co_return make_error(request->id, kMethodNotFound, "Method not found");
  }

  std::optional<Json> result;
  std::optional<RpcError> refusal;
  try {
    result = co_await (*handler)(*request);
  } catch (const RpcError& e) {
    // RpcError does not derive from std::exception and needs its own clause to keep its code.
    refusal = e;
  } catch (const std::exception& e) {
    refusal = RpcError{kServerError, failure_text(e)};
  }
  // Tested after the handler ran: a notification has its effect, but its result or failure is
  // dropped.
  if (request->is_notification()) co_return std::nullopt;
  if (refusal) co_return make_error(request->id, refusal->code, refusal->message);
  co_return make_result(request->id, std::move(*result));
}

}  // namespace zarno::rpc
