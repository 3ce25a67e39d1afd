/*
 * Carries JSON-RPC calls over TCP as single lines, one request out and one answer back.
 * call_with_retry_json opens the connection when there is none, runs call, and after a retryable
 * failure closes the socket and tries again. Socket errors, empty answers and error answers become
 * errors with a Fault, and that fault decides whether another attempt is made. The access token is
 * process-wide state read at each new connection, so it has to be set before the first one is
 * opened.
 */
#include "tui/rpc_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "wire/strict_json.hpp"

namespace zarno::tui {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The number is added only for system and generic codes, whose values are operating-system error
// numbers: a refused connection on Linux gives "Connection refused (os error 111)". End of file
// belongs to a category of asio's own and gets a fixed text.
std::string io_message(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return "unexpected end of file";
  std::string text = ec.message();
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    text += " (os error " + std::to_string(ec.value()) + ")";
  return text;
}

Fault io_fault(const boost::system::error_code& c) {
  namespace err = asio::error;
  if (c == err::timed_out) return Fault::timeout;
  if (c == err::connection_reset || c == err::connection_aborted || c == err::not_connected || c == err::broken_pipe ||
      c == err::eof)
    return Fault::connection;
  return Fault::unspecified;
}

}  // namespace

IoError::IoError(boost::system::error_code code) : Error(io_message(code), "IoError", io_fault(code)), code_(code) {}

bool is_transient(const std::exception& e) { return retryable(fault_of(e)); }

Fault answer_fault(std::string_view message) {
  // The core's failure text is all the answer says about the failure; it
  // crossed a process boundary, so the words are its only record of the kind.
  const std::string text = to_lower_ascii(message);
  // Timeout words win over connection words: "Connection reset: request timed out" gives timeout.
  // The text is already in lower case, so new words must be added in lower case to match.
  if (text.find("timed out") != std::string::npos) return Fault::timeout;
  for (const char* word : {"empty response", "connection reset", "broken pipe", "eof"})
    if (text.find(word) != std::string::npos) return Fault::connection;
  return Fault::unspecified;
}

namespace {
// The token is built on first use, so start-up order between source files does not matter. No lock
// guards it and readers get a reference to it, so it must not be set while connections are being
// opened.
std::string& token_slot() {
  static std::string token;
  return token;
}
}  // namespace

void set_core_access_token(std::string token) { token_slot() = std::move(token); }
const std::string& core_access_token() { return token_slot(); }

// The message has no id, which makes it a JSON-RPC notification: no answer is awaited, and one
// would be read as the answer to the first call. The JSON escaping keeps a token with quotes or
// line breaks on one line.
std::string authenticate_line(std::string_view token) {
  nlohmann::json line = nlohmann::json::object();
  line["jsonrpc"] = "2.0";
  line["method"] = "rpc.authenticate";
  line["params"] = nlohmann::json{{"token", std::string(token)}};
  return line.dump() + "\n";
}

asio::awaitable<tcp::socket> open_core_connection(std::string address) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  boost::system::error_code ec;
  co_await socket.async_connect(parse_address(address), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw IoError(ec);
  // The error code is not looked at here because the connection works without the option, which
  // only stops small request lines from being held back.
  socket.set_option(tcp::no_delay(true), ec);
  if (const std::string& token = core_access_token(); !token.empty()) {
    // A named local is needed because asio::buffer only refers to the bytes, which must live until
    // the write has finished.
    const std::string line = authenticate_line(token);
    co_await asio::async_write(socket, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw IoError(ec);
  }
  co_return socket;
}

std::string request_line(std::uint64_t id, std::string_view method, const Json& params) {
  // nlohmann::json keeps object members in a std::map, i.e. sorted by bytes.
  nlohmann::json request = nlohmann::json::object();
  request["id"] = id;
  request["jsonrpc"] = "2.0";
  request["method"] = std::string(method);
  // Parsing the dumped params again sorts their nested members too: id 7, method "m" and params
  // {"b":1,"a":2} give {"id":7,"jsonrpc":"2.0","method":"m","params":{"a":2,"b":1}}.
  request["params"] = nlohmann::json::parse(params.dump());
  return request.dump() + "\n";
}

// Taking the last colon lets an IPv6 host keep its own: "::1:8080" becomes host ::1 and port 8080.
// The host must be a numeric address; a name such as "localhost" is refused, since nothing is
// resolved here.
tcp::endpoint parse_address(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) throw Error("invalid address " + address);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(address.substr(0, colon), ec);
  if (ec) throw Error("invalid address " + address);
  unsigned long port = std::stoul(address.substr(colon + 1));
  return tcp::endpoint(ip, static_cast<unsigned short>(port));
}

RpcClient::RpcClient(std::string address) : address_(std::move(address)) {}
RpcClient::~RpcClient() = default;
RpcClient::RpcClient(RpcClient&&) noexcept = default;
RpcClient& RpcClient::operator=(RpcClient&&) noexcept = default;

void RpcClient::drop_connection() {
  socket_.reset();
  // Part of an answer left from the old connection would otherwise be read as the start of the
  // next answer.
  buffer_.clear();
  connected_ = false;
}

asio::awaitable<void> RpcClient::connect() {
  drop_connection();
  socket_.emplace(co_await open_core_connection(address_));
  connected_ = true;
}

asio::awaitable<Json> RpcClient::call(std::string_view method, const Json& params) {
  if (!socket_) throw Error("no stream available");
  ++next_id_;
  std::string line = request_line(next_id_, method, params);
  boost::system::error_code ec;
  co_await asio::async_write(*socket_, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw IoError(ec);

  // The result n includes the line feed, and bytes after it stay in buffer_ for the next call. The
  // buffer is capped at 1 << 24 = 16777216 bytes; a longer answer ends in an IoError.
  std::size_t n = co_await asio::async_read_until(*socket_, asio::dynamic_buffer(buffer_, 1 << 24), '\n',
                                                  asio::redirect_error(asio::use_awaitable, ec));
  std::string answer;
  if (ec == asio::error::eof) {
    // The peer closed: whatever arrived without a line feed is the answer.
    answer = std::move(buffer_);
    buffer_.clear();
  } else if (ec) {
    throw IoError(ec);
  } else {
    answer = buffer_.substr(0, n);
    buffer_.erase(0, n);
  }
  std::string_view trimmed = trim_view(answer);
  if (trimmed.empty()) throw Error("empty response from RPC server", "Error", Fault::connection);

  Json value = wire::parse_strict(trimmed);
  if (value.is_object()) {
    if (auto err = value.find("error"); err != value.end()) {
      if (err->is_object()) {
        if (auto msg = err->find("message"); msg != err->end() && msg->is_string())
          throw Error(msg->get<std::string>(), "Error", answer_fault(msg->get<std::string>()));
      }
      std::string text = nlohmann::json::parse(err->dump()).dump();
      throw Error(text, "Error", answer_fault(text));
    }
    if (auto result = value.find("result"); result != value.end()) co_return *result;
  }
  throw Error("missing result field");
}

asio::awaitable<Json> RpcClient::call_with_retry_json(std::string_view method, const Json& params) {
  for (int attempt = 1;; ++attempt) {
    // co_await is not allowed inside a catch handler, so the failure is kept here and the waiting
    // happens after the handler.
    std::exception_ptr failure;
    bool transient = false;
    try {
      if (!socket_) co_await connect();
      co_return co_await call(method, params);
    } catch (const std::exception& e) {
      failure = std::current_exception();
      transient = is_transient(e);
    }
    // A final failure leaves the connection open for the next call. A retry waits 300 ms after the
    // first attempt and 600 ms after the second, then sends the request again under a new id, so
    // the core may receive it more than once.
    if (!transient || attempt == 3) std::rethrow_exception(failure);
    drop_connection();
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(300 * attempt));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace zarno::tui
