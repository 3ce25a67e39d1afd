#pragma once
// The front end's JSON-RPC client: one request line, one answer line, over a
// TCP connection of its own to the core address ("host:port").
//
// A client is a plain value owned by one task; calls on it are sequential.
// It connects on the first call with retry, keeps the connection while calls
// succeed or fail for good, and drops it only before a retry.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"
#include "wire/records.hpp"

namespace zarno::tui {

// An operating-system input/output failure; the message is the system's text.
// Its fault: timed out -> timeout; connection reset or aborted, not
// connected, broken pipe, end of file -> connection; others unspecified.
class IoError : public Error {
 public:
  explicit IoError(boost::system::error_code code);
  const boost::system::error_code& code() const noexcept { return code_; }

 private:
  boost::system::error_code code_;
};

// Whether the retry rule may try again after this failure: its fault is
// retryable. The client sets the fault where it forms the error: from the
// socket's error code, "empty response from RPC server" (connection), and for
// an error answer of the core from the words of its message, the only record
// of the failure that crosses the process boundary ("timed out" timeout;
// "empty response", "connection reset", "broken pipe", "eof" connection).
bool is_transient(const std::exception& e);

// The fault of an error answer of the core, from its message (see above).
Fault answer_fault(std::string_view message);

// The launched core's access token. The launcher sets it once, before the
// first connection; empty (a developer's core) sends no authentication.
void set_core_access_token(std::string token);
const std::string& core_access_token();

// The line that authenticates a connection with `token` (with its LF).
std::string authenticate_line(std::string_view token);

// Opens a connection to the core at "host:port" and, when a token is set,
// writes the authenticating line first. Every connection the front end makes
// to the core goes through here. Throws IoError.
boost::asio::awaitable<boost::asio::ip::tcp::socket> open_core_connection(std::string address);

// The request line for a call (compact, members in ascending byte order, LF).
std::string request_line(std::uint64_t id, std::string_view method, const Json& params);

class RpcClient {
 public:
  explicit RpcClient(std::string address);
  ~RpcClient();
  RpcClient(RpcClient&&) noexcept;
  RpcClient& operator=(RpcClient&&) noexcept;

  // Opens a new connection (dropping any previous one). Throws IoError.
  boost::asio::awaitable<void> connect();

  // One attempt: returns the answer's `result`.
  boost::asio::awaitable<Json> call(std::string_view method, const Json& params);

  // Up to three attempts with the retry rule; returns the raw `result`.
  boost::asio::awaitable<Json> call_with_retry_json(std::string_view method, const Json& params);

  // Up to three attempts, then decodes the result (decoding is not retried).
  template <typename R>
  boost::asio::awaitable<R> call_with_retry(std::string_view method, const Json& params) {
    Json result = co_await call_with_retry_json(method, params);
    co_return wire::decode<R>(result);
  }

  void drop_connection();
  bool connected() const noexcept { return connected_; }
  std::uint64_t next_id() const noexcept { return next_id_; }
  const std::string& address() const noexcept { return address_; }

 private:
  std::string address_;
  std::optional<boost::asio::ip::tcp::socket> socket_;
  std::string buffer_;
  std::uint64_t next_id_ = 0;
  bool connected_ = false;
};

// Splits "host:port" (the port after the last colon).
boost::asio::ip::tcp::endpoint parse_address(const std::string& address);

}  // namespace zarno::tui
