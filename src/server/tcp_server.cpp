#include "server/tcp_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <deque>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/logger.hpp"

namespace zarno::server {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;

namespace {
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// A write buffer larger than this (after a large answer) is let go once written.
constexpr std::size_t kKeptWriteBuffer = 64 * 1024;

void log_task_failure(std::exception_ptr e) {
  if (e) root_logger().error("connection task failed", Json{{"error", failure_text(e)}});
}

Json stream_line(const rpc::RequestId& id, Json event) {
  Json result = Json::object();
  result["stream"] = true;
  result["event"] = std::move(event);
  return rpc::make_result(id, std::move(result));
}

// A stream line is this head, the event's text and kStreamLineTail: the
// line of a null event with its "null}}" cut off, so that the envelope is
// written by the one rule above.
std::string stream_line_head(const rpc::RequestId& id) {
  constexpr std::string_view null_event_end = "null}}";
  std::string line = rpc::to_line(stream_line(id, nullptr));
  line.resize(line.size() - null_event_end.size());
  return line;
}
constexpr std::string_view kStreamLineTail = "}}";

Json final_line(const rpc::RequestId& id) {
  Json result = Json::object();
  result["stream"] = false;
  result["done"] = true;
  return rpc::make_result(id, std::move(result));
}

// Whether `line` is the authenticating notification carrying `token`.
bool authenticates(std::string_view line, std::string_view token) {
  rpc::DecodedLine decoded = rpc::decode_line(line);
  if (decoded.kind != rpc::DecodedLine::Kind::single) return false;
  std::optional<rpc::Request> request = rpc::check_request(decoded.value);
  if (!request || request->method != "rpc.authenticate" || !request->is_notification()) return false;
  const Json* sent = rpc::param(*request, "token");
  if (!sent || !sent->is_string()) return false;
  return equal_in_constant_time(sent->get_ref<const std::string&>(), token);
}

using Clock = std::chrono::steady_clock;
}  // namespace

bool equal_in_constant_time(std::string_view a, std::string_view b) {
  const std::size_t n = std::max(a.size(), b.size());
  unsigned difference = a.size() == b.size() ? 0u : 1u;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    difference |= static_cast<unsigned>(x ^ y);
  }
  return difference == 0;
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, rpc::RpcEngine& engine, const ListenerLimits& limits,
             std::shared_ptr<std::size_t> open)
      : socket_(std::move(socket)),
        engine_(engine),
        limits_(limits),
        open_(std::move(open)),
        drained_(socket_.get_executor()),
        watch_timer_(socket_.get_executor()),
        authenticated_(!limits.access_token) {
    ++*open_;
  }

  ~Connection() {
    if (bytes_moved_ >= limits_.large_connection_bytes && limits_.after_large_connection)
      limits_.after_large_connection();
  }

  void start() {
    boost::system::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(socket_.get_executor(), [self = shared_from_this()] { return self->read_loop(); },
                   log_task_failure);
    asio::co_spawn(socket_.get_executor(), [self = shared_from_this()] { return self->watch(); },
                   log_task_failure);
  }

 private:
  std::size_t backlog() const { return outbox_.size() + in_flight_; }

  awaitable<void> read_loop() {
    std::string chunk(64 * 1024, '\0');
    for (;;) {
      // A peer that does not take its answers gets no more of them made:
      // its requests wait until the queued output falls below the mark.
      while (backlog() > limits_.max_queued_output && !closed_) {
        drained_.expires_at(Clock::time_point::max());
        co_await drained_.async_wait(tuple_awaitable);
      }
      if (closed_) co_return;
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(chunk), tuple_awaitable);
      if (ec || closed_) {
        // End of the peer's side, a reset or any other failure: running
        // streams are cancelled and the connection goes away.
        close();
        co_return;
      }
      bytes_moved_ += n;
      std::vector<std::string> lines = splitter_.feed(std::string_view(chunk.data(), n));
      if (splitter_.pending() == 0) {
        partial_since_.reset();
      } else if (!partial_since_ || !lines.empty()) {
        partial_since_ = Clock::now();  // a new line began in this read
      }
      if (!first_line_checked_ && !lines.empty()) {
        first_line_checked_ = true;
        if (rpc::looks_like_http(lines.front())) {
          close();
          co_return;
        }
      }
      if (!authenticated_) {
        if (lines.empty()) {
          if (splitter_.pending() > kMaxUnauthenticatedLineBytes) {
            close();
            co_return;
          }
          continue;
        }
        if (!authenticates(lines.front(), *limits_.access_token)) {
          close();
          co_return;
        }
        authenticated_ = true;
        lines.erase(lines.begin());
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

  // Closes a connection whose peer has taken none of its waiting output, or
  // has left a line unfinished, for longer than the limits allow.
  awaitable<void> watch() {
    const auto shortest = std::min(limits_.write_stall_timeout, limits_.partial_line_timeout);
    const auto tick = std::clamp(shortest / 4, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
    while (!closed_) {
      watch_timer_.expires_after(tick);
      co_await watch_timer_.async_wait(tuple_awaitable);
      if (closed_) co_return;
      const auto now = Clock::now();
      if (writing_ && backlog() > 0 && now - last_write_progress_ > limits_.write_stall_timeout) {
        root_logger().warn("connection closed: peer took no output", Json{{"queued_bytes", backlog()}});
        close();
      } else if (partial_since_ && now - *partial_since_ > limits_.partial_line_timeout) {
        root_logger().warn("connection closed: unfinished line timed out",
                           Json{{"pending_bytes", splitter_.pending()}});
        close();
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
    responder.send = [weak, head = stream_line_head(id)](const rpc::EventText& event) {
      if (auto self = weak.lock()) self->send_text({head, event.json, kStreamLineTail});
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
  void send(const Json& value) { send_text({rpc::to_line(value)}); }

  // Queues one line written in parts.
  void send_text(std::initializer_list<std::string_view> parts) {
    if (closed_) return;
    for (const std::string_view part : parts) outbox_.append(part);
    outbox_.push_back('\n');
    if (writing_) return;
    writing_ = true;
    last_write_progress_ = Clock::now();
    asio::co_spawn(socket_.get_executor(), [self = shared_from_this()] { return self->write_loop(); },
                   log_task_failure);
  }

  // Writes in pieces so that every byte the peer takes counts as progress.
  awaitable<void> write_loop() {
    while (!outbox_.empty() && !closed_) {
      // The two buffers trade places, so that a stream of small lines
      // reuses them instead of allocating one per line.
      std::string& batch = batch_;
      batch.swap(outbox_);
      outbox_.clear();
      std::size_t done = 0;
      in_flight_ = batch.size();
      while (done < batch.size() && !closed_) {
        auto [ec, n] = co_await socket_.async_write_some(asio::buffer(batch.data() + done, batch.size() - done),
                                                         tuple_awaitable);
        if (ec) {
          close();
          break;
        }
        done += n;
        bytes_moved_ += n;
        in_flight_ = batch.size() - done;
        last_write_progress_ = Clock::now();
        if (backlog() <= limits_.max_queued_output) drained_.cancel();
      }
      in_flight_ = 0;
      batch.clear();
      if (batch.capacity() > kKeptWriteBuffer) std::string().swap(batch);
    }
    writing_ = false;
    if (close_after_flush_) close();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    --*open_;
    outbox_.clear();
    auto streams = std::move(streams_);
    streams_.clear();
    for (const auto& s : streams) s->cancel();
    drained_.cancel();
    watch_timer_.cancel();
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  tcp::socket socket_;
  rpc::RpcEngine& engine_;
  const ListenerLimits limits_;
  std::shared_ptr<std::size_t> open_;
  asio::steady_timer drained_;
  asio::steady_timer watch_timer_;
  rpc::LineSplitter splitter_;
  bool authenticated_;
  bool first_line_checked_ = false;
  bool closed_ = false;
  bool writing_ = false;
  bool close_after_flush_ = false;
  std::string outbox_;
  std::string batch_;  // the lines being written
  std::size_t in_flight_ = 0;
  std::size_t bytes_moved_ = 0;  // read and written
  Clock::time_point last_write_progress_ = Clock::now();
  std::optional<Clock::time_point> partial_since_;
  std::set<CancelSignalPtr> streams_;
};

TcpServer::TcpServer(asio::io_context& io, rpc::RpcEngine& engine, ListenerLimits limits)
    : io_(io), engine_(engine), limits_(std::move(limits)), acceptor_(io) {}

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
      // Out of descriptors or memory: retrying at once would only spin.
      root_logger().warn("accept failed", Json{{"error", ec.message()}});
      asio::steady_timer pause(io_, limits_.accept_backoff);
      co_await pause.async_wait(tuple_awaitable);
      continue;
    }
    if (*open_ >= limits_.max_connections) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    std::make_shared<Connection>(std::move(socket), engine_, limits_, open_)->start();
  }
}

}  // namespace zarno::server
