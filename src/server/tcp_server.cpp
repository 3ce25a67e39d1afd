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
#include "server/rpc_methods.hpp"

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
  Connection(tcp::socket socket, rpc::RpcEngine& engine, AgentRuntime& runtime)
      : socket_(std::move(socket)), engine_(engine), runtime_(runtime) {}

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

  // Serves the lines of one read in order; a streaming request holds back the
  // lines after it until its stream has ended.
  awaitable<void> serve_lines(std::vector<std::string> lines) {
    for (auto& line : lines) {
      if (closed_) co_return;
      rpc::DecodedLine decoded = rpc::decode_line(line);
      if (decoded.kind == rpc::DecodedLine::Kind::single && is_chat_stream(decoded.value)) {
        if (co_await stream(decoded.value)) continue;
      }
      asio::co_spawn(socket_.get_executor(),
                     [self = shared_from_this(), line = std::move(line)]() -> awaitable<void> {
                       std::optional<Json> response = co_await self->engine_.handle_line(line);
                       if (response) self->send(*response);
                     },
                     log_task_failure);
    }
  }

  static bool is_chat_stream(const Json& value) {
    if (!value.is_object()) return false;
    auto m = value.find("method");
    return m != value.end() && m->is_string() && m->get_ref<const std::string&>() == "agent.chatStream";
  }

  // The streaming writer. Returns false when the line must go to the engine
  // instead (a `message` of the wrong type, before anything was written).
  awaitable<bool> stream(const Json& request) {
    rpc::RequestId id;
    if (auto it = request.find("id"); it != request.end()) id = rpc::RequestId{true, *it};
    const Json* params = nullptr;
    if (auto it = request.find("params"); it != request.end()) params = chat_stream_params(*it);

    AgentBackend* agent = runtime_.service();
    if (!agent) {
      send(rpc::make_error(id, rpc::kServerError, "Agent unavailable: " + runtime_.unavailable_reason()));
      co_return true;
    }
    if (chat_message_has_wrong_type(params)) co_return false;

    ChatTurn turn;
    try {
      turn = read_chat_turn(params);
    } catch (const rpc::RpcError& e) {
      send(rpc::make_error(id, e.code, e.message));
      co_return true;
    } catch (const std::exception& e) {
      send(rpc::make_error(id, rpc::kServerError, failure_text(e)));
      co_return true;
    }

    auto cancel = std::make_shared<CancelSignal>();
    streams_.insert(cancel);
    std::weak_ptr<Connection> weak = weak_from_this();
    EventSink sink = [weak, id](const Json& event) {
      if (auto self = weak.lock()) self->send(stream_line(id, event));
    };
    std::optional<std::string> failure;
    try {
      co_await agent->chat_stream(std::move(turn), sink, cancel);
    } catch (const std::exception& e) {
      failure = failure_text(e);
    }
    streams_.erase(cancel);
    if (failure) {
      send(rpc::make_error(id, rpc::kServerError, *failure));
    } else {
      send(final_line(id));
    }
    co_return true;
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
  AgentRuntime& runtime_;
  rpc::LineSplitter splitter_;
  bool first_line_checked_ = false;
  bool closed_ = false;
  bool writing_ = false;
  bool close_after_flush_ = false;
  std::string outbox_;
  std::set<CancelSignalPtr> streams_;
};

TcpServer::TcpServer(asio::io_context& io, rpc::RpcEngine& engine, AgentRuntime& runtime)
    : io_(io), engine_(engine), runtime_(runtime), acceptor_(io) {}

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
    std::make_shared<Connection>(std::move(socket), engine_, runtime_)->start();
  }
}

}  // namespace zarno::server
