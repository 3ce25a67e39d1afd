#include "server/tcp_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <deque>

#include "common/error.hpp"
#include "common/logger.hpp"

namespace zarno::server {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;

namespace {
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

void log_task_failure(std::exception_ptr e) {
  if (e) root_logger().error("connection task failed", Json{{"error", failure_text(e)}});
}

Json stream_line(const rpc::RequestId& id, const Json& event) {
  Json result = Json::object();
  result["stream"] = true;
  result["event"] = event;
  return rpc::make_result(id, std::move(result));
}

Json final_line(const rpc::RequestId& id) {
  Json result = Json::object();
  result["stream"] = false;
  result["done"] = true;
  return rpc::make_result(id, std::move(result));
}
}  // namespace

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, rpc::RpcEngine& engine) : socket_(std::move(socket)), engine_(engine) {}

  void start() {
    boost::system::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(socket_.get_executor(), [self = shared_from_this()] { return self->read_loop(); },
                   log_task_failure);
  }

 private:
  awaitable<void> read_loop() {
    std::string chunk(64 * 1024, '\0');
    for (;;) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(chunk), tuple_awaitable);
      if (ec || closed_) {
        // End of the peer's side, a reset or any other failure: running
        // streams are cancelled and the connection goes away.
        close();
        co_return;
      }
      std::vector<std::string> lines = splitter_.feed(std::string_view(chunk.data(), n));
      if (!first_line_checked_ && !lines.empty()) {
        first_line_checked_ = true;
        if (rpc::looks_like_http(lines.front())) {
          close();
          co_return;
        }
      }
      if (splitter_.overflowed()) {
        send(rpc::make_parse_error());
        close_after_flush_ = true;
        if (!writing_) close();
        co_return;
      }
      if (!lines.empty()) {
        asio::co_spawn(socket_.get_executor(),
                       [self = shared_from_this(), lines = std::move(lines)]() mutable {
                         return self->serve_lines(std::move(lines));
                       },
                       log_task_failure);
      }
    }
  }

  // Serves the lines of one read in order; a request of a streaming method
  // holds back the lines after it until its stream has ended. A line that
  // breaks the envelope is no stream: the engine answers it.
  awaitable<void> serve_lines(std::vector<std::string> lines) {
    for (auto& line : lines) {
      if (closed_) co_return;
      rpc::DecodedLine decoded = rpc::decode_line(line);
      if (decoded.kind == rpc::DecodedLine::Kind::single) {
        if (std::optional<rpc::Request> request = rpc::check_request(decoded.value)) {
          if (const rpc::StreamHandler* handler = engine_.table().find_stream(request->method)) {
            co_await stream(handler, std::move(*request));
            continue;
          }
        }
      }
      asio::co_spawn(socket_.get_executor(),
                     [self = shared_from_this(), line = std::move(line)]() -> awaitable<void> {
                       std::optional<Json> response = co_await self->engine_.handle_line(line);
                       if (response) self->send(*response);
                     },
                     log_task_failure);
    }
  }

  // The streaming writer: every event as a stream line at once (also after
  // the handler returned, while the connection is open), then the final line
  // or one error line.
  awaitable<void> stream(const rpc::StreamHandler* handler, rpc::Request request) {
    const rpc::RequestId id = request.id;
    auto cancel = std::make_shared<CancelSignal>();
    streams_.insert(cancel);
    std::weak_ptr<Connection> weak = weak_from_this();
    rpc::StreamResponder responder;
    responder.send = [weak, id](const Json& event) {
      if (auto self = weak.lock()) self->send(stream_line(id, event));
    };
    responder.cancel = cancel;
    std::optional<rpc::RpcError> failure;
    try {
      co_await (*handler)(request, std::move(responder));
    } catch (const rpc::RpcError& e) {
      failure = e;
    } catch (const std::exception& e) {
      failure = rpc::RpcError{rpc::kServerError, failure_text(e)};
    }
    streams_.erase(cancel);
    if (failure) {
      send(rpc::make_error(id, failure->code, failure->message));
    } else {
      send(final_line(id));
    }
  }

  // Queues one line; lines go out in the order they were queued. Writes to a
  // closed connection are dropped.
  void send(const Json& value) {
    if (closed_) return;
    outbox_ += rpc::to_line(value);
    outbox_.push_back('\n');
    if (writing_) return;
    writing_ = true;
    asio::co_spawn(socket_.get_executor(), [self = shared_from_this()] { return self->write_loop(); },
                   log_task_failure);
  }

  awaitable<void> write_loop() {
    while (!outbox_.empty() && !closed_) {
      std::string batch;
      batch.swap(outbox_);
      auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(batch), tuple_awaitable);
      if (ec) {
        close();
        break;
      }
    }
    writing_ = false;
    if (close_after_flush_) close();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    outbox_.clear();
    auto streams = std::move(streams_);
    streams_.clear();
    for (const auto& s : streams) s->cancel();
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  tcp::socket socket_;
  rpc::RpcEngine& engine_;
  rpc::LineSplitter splitter_;
  bool first_line_checked_ = false;
  bool closed_ = false;
  bool writing_ = false;
  bool close_after_flush_ = false;
  std::string outbox_;
  std::set<CancelSignalPtr> streams_;
};

TcpServer::TcpServer(asio::io_context& io, rpc::RpcEngine& engine) : io_(io), engine_(engine), acceptor_(io) {}

TcpServer::~TcpServer() = default;

void TcpServer::listen(const std::string& host, std::uint16_t port) {
  tcp::resolver resolver(io_);
  auto endpoints = resolver.resolve(host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service);
  if (endpoints.empty()) throw Error("cannot resolve " + host);
  tcp::endpoint endpoint = endpoints.begin()->endpoint();
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(asio::socket_base::max_listen_connections);
  asio::co_spawn(io_, accept_loop(), log_task_failure);
}

std::uint16_t TcpServer::port() const { return acceptor_.local_endpoint().port(); }

void TcpServer::stop_accepting() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

awaitable<void> TcpServer::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(tuple_awaitable);
    if (ec) {
      if (!acceptor_.is_open()) co_return;
      continue;
    }
    std::make_shared<Connection>(std::move(socket), engine_)->start();
  }
}

}  // namespace zarno::server
