/*
 * Runs the conversation with one server by parking each request in pending_ under its id until
 * something settles it. request stores the entry, starts the send as a separate coroutine and
 * sleeps on the entry's timer; an answer, a failed send, a cancellation or a lost connection
 * reaches it through complete, where the first outcome wins. initialize has to come first, since
 * it opens the transport and installs the handlers. The session must be owned by a shared_ptr and
 * outlive the coroutines awaited on it. Its state has no lock, so the handlers and coroutines must
 * not run concurrently.
 */
#include "mcp/session.hpp"

// GCC 12 pairs Asio's recycled coroutine-frame allocation with the wrong
// deallocation once it inlines both, and warns about a mismatch that is not
// there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>

#include "common/error.hpp"

namespace zarno::mcp {

namespace asio = boost::asio;
using std::chrono::milliseconds;

namespace {

constexpr const char* kClientName = "zarno";
constexpr const char* kClientVersion = "0.1.0";
constexpr std::size_t kMaxToolPages = 1000;
constexpr std::size_t kLoggedExcerpt = 300;

// Limits how much of a broken message reaches the log: 301 bytes become the first 300 and "...".
std::string excerpt(std::string_view text) {
  if (text.size() <= kLoggedExcerpt) return std::string(text);
  return std::string(text.substr(0, kLoggedExcerpt)) + "...";
}

// Never returns less than 1 ms, so a step begun at or after the deadline still gets a valid
// time-out and fails in the ordinary way.
milliseconds remaining(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? left : milliseconds(1);
}

}  // namespace

// Starts no I/O. The transport moves from a unique_ptr into a shared_ptr so that sends under way
// can keep it alive, and the handlers wait for initialize because weak_from_this does not work yet
// in a constructor.
Session::Session(asio::any_io_executor executor, std::string server, std::unique_ptr<Transport> transport,
                 Logger logger, Timeouts timeouts)
    : executor_(std::move(executor)),
      server_(std::move(server)),
      transport_(std::move(transport)),
      logger_(std::move(logger)),
      timeouts_(timeouts) {}

Session::~Session() = default;

asio::awaitable<ServerInfo> Session::initialize() {
  // One deadline covers all the steps: with 30000 ms allowed, an open that takes 12000 leaves
  // about 18000 for the initialize answer and the notification.
  const Clock::time_point deadline = Clock::now() + timeouts_.connect;
  std::weak_ptr<Session> weak = weak_from_this();
  TransportHandlers handlers;
  // The handlers hold the session weakly. The session owns the transport, so a strong capture
  // stored there would form a cycle and neither would be freed.
  handlers.on_message = [weak](std::string_view text) {
    if (auto self = weak.lock()) self->on_message(text);
  };
  handlers.on_closed = [weak](std::string reason) {
    if (auto self = weak.lock()) self->on_closed(std::move(reason));
  };
  // Set before the open, so that close still shuts the transport down when opening fails halfway.
  opened_ = true;
  co_await transport_->open(std::move(handlers), deadline);
  Json params = initialize_params(kClientName, kClientVersion);
  Json answer = co_await request("initialize", std::move(params), remaining(deadline), nullptr);
  ServerInfo info = decode_initialize(answer);
  // Must precede the next send, since HTTP requests after the handshake carry the agreed version.
  transport_->set_protocol_version(info.protocol_version);
  Json initialized = make_notification("notifications/initialized");
  try {
    co_await transport_->send(std::move(initialized), remaining(deadline));
  } catch (const std::exception& e) {
    throw Error("MCP server " + server_ + " did not take notifications/initialized", e);
  }
  logger_.info("MCP server initialized", Json{{"server", server_},
                                              {"protocolVersion", info.protocol_version},
                                              {"serverName", info.name},
                                              {"serverVersion", info.version}});
  co_return info;
}

asio::awaitable<std::vector<ToolInfo>> Session::list_tools() {
  const Clock::time_point deadline = Clock::now() + timeouts_.list;
  std::vector<ToolInfo> tools;
  // Holds each cursor seen, not just the last, so a server that goes from A to B and back to A is
  // caught on the second A instead of looping until the deadline.
  std::set<std::string> cursors;
  std::optional<std::string> cursor;
  for (std::size_t page_no = 0;; ++page_no) {
    // The check comes before the request, so 1000 pages are fetched and a 1001st is refused.
    if (page_no == kMaxToolPages) throw ProtocolError("MCP server " + server_ + " lists more than 1000 pages of tools");
    Json params = Json::object();
    if (cursor) params["cursor"] = *cursor;
    Json answer = co_await request("tools/list", std::move(params), remaining(deadline), nullptr);
    ToolPage page = decode_tool_page(answer);
    for (auto& t : page.tools) tools.push_back(std::move(t));
    if (!page.next_cursor) break;
    if (!cursors.insert(*page.next_cursor).second)
      throw ProtocolError("MCP server " + server_ + " repeats the tools/list cursor " + *page.next_cursor);
    cursor = page.next_cursor;
  }
  co_return tools;
}

asio::awaitable<CallOutcome> Session::call_tool(std::string name, Json arguments, CancelSignalPtr cancel) {
  // Null arguments are sent as an empty object.
  Json params{{"name", name}, {"arguments", arguments.is_null() ? Json::object() : std::move(arguments)}};
  Json answer = co_await request("tools/call", std::move(params), timeouts_.call, std::move(cancel));
  // A tool that reports failure through isError returns normally with is_error set; an error
  // answer to the call throws from request instead.
  co_return decode_call_result(answer);
}

asio::awaitable<void> Session::close() {
  // closed_ is set before the waiters are failed, so that they send no cancellation notice when
  // they wake, and the reason before closed_error puts it in its message. If the connection has
  // already ended, the earlier reason stays.
  if (!closed_) {
    closed_ = true;
    closed_reason_ = "the client closed the session";
    fail_all(closed_error());
  }
  if (!opened_) co_return;
  // Cleared before the wait, so a second close during it does not close the transport again. The
  // local pointer keeps the transport alive until its close finishes.
  opened_ = false;
  std::shared_ptr<Transport> transport = transport_;
  co_await transport->close();
}

asio::awaitable<Json> Session::request(std::string method, Json params, milliseconds timeout, CancelSignalPtr cancel) {
  if (closed_) std::rethrow_exception(closed_error());
  const std::int64_t id = ++next_id_;
  auto pending = std::make_shared<Pending>(executor_);
  // The expiry is set before anything can call complete; set later, it would overwrite the past
  // expiry that complete uses to wake the waiter.
  pending->wake.expires_after(timeout);
  // Registered before the send starts, because an answer that found no entry would be dropped.
  pending_[id] = pending;

  std::size_t cancel_token = 0;
  if (cancel) {
    std::weak_ptr<Session> weak = weak_from_this();
    const std::string where = method;
    // The callback holds the session weakly and finds the request by id, so it does nothing once
    // either has gone.
    cancel_token = cancel->on_cancel([weak, id, where] {
      if (auto self = weak.lock()) {
        auto error = std::make_exception_ptr(
            Error(where + " to MCP server " + self->server_ + " was cancelled", "CancelledError", Fault::cancelled));
        self->complete(id, nullptr, error);
      }
    });
  }

  Json message = make_request(id, method, std::move(params));
  logger_.debug("MCP request", Json{{"server", server_}, {"method", method}, {"id", id}});
  {
    std::shared_ptr<Session> self = shared_from_this();
    std::shared_ptr<Transport> transport = transport_;
    // The send runs apart from the wait, so an answer, a cancellation or the time-out can end the
    // request while the send is still going on. Its completion handler keeps the session alive
    // until then.
    asio::co_spawn(
        executor_,
        [transport, message = std::move(message), timeout]() mutable -> asio::awaitable<void> {
          co_await transport->send(std::move(message), timeout);
        },
        [self, id, method](std::exception_ptr e) {
          // A finished send proves nothing about the answer, so the request goes on waiting. A
          // failed one settles the request, unless an outcome has already arrived.
          if (!e) return;
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& cause) {
            self->complete(id, nullptr,
                           std::make_exception_ptr(Error("Could not send " + method + " to MCP server " + self->server_ +
                                                             ": " + error_message(cause),
                                                         cause)));
          }
        });
  }

  // The request may be settled before the wait begins. as_tuple returns the timer's error instead
  // of throwing it, and the error is ignored because done tells an early wake from a time-out.
  if (!pending->done) {
    auto [ec] = co_await pending->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
  // From here on a late answer matches nothing and is merely logged.
  pending_.erase(id);
  if (cancel && cancel_token) cancel->remove(cancel_token);
  // If the signal fires after a result has arrived, error is still null: the result is returned
  // and the server gets no notice.
  const bool cancelled = cancel && cancel->cancelled() && pending->error;
  if ((!pending->done || cancelled) && !closed_) {
    // The server may stop working on a request nobody waits for any more.
    Json note = make_notification("notifications/cancelled",
                                  Json{{"requestId", id}, {"reason", cancelled ? "cancelled" : "timed out"}});
    send_detached(std::move(note), "notifications/cancelled");
  }
  if (!pending->done) {
    throw Error("MCP server " + server_ + " did not answer " + method + " within " + std::to_string(timeout.count()) +
                    " ms",
                "TimeoutError", Fault::timeout);
  }
  if (pending->error) std::rethrow_exception(pending->error);
  co_return std::move(pending->result);
}

// Sends without anyone waiting, so a failure ends as a warning. It captures copies and the
// transport rather than the session, which may be gone by the time the send runs.
void Session::send_detached(Json message, std::string what) {
  std::shared_ptr<Transport> transport = transport_;
  const milliseconds timeout = timeouts_.call;
  auto executor = executor_;
  // Posted: this runs inside a transport's callback (libcurl's among them),
  // where a new transfer must not start.
  asio::post(executor, [executor, transport, message = std::move(message), timeout, logger = logger_,
                        server = server_, what]() mutable {
    asio::co_spawn(
        executor,
        [transport, message = std::move(message), timeout]() mutable -> asio::awaitable<void> {
          co_await transport->send(std::move(message), timeout);
        },
        [logger, server, what](std::exception_ptr e) {
          if (!e) return;
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& cause) {
            logger.warn("MCP message not delivered",
                        Json{{"server", server}, {"message", what}, {"error", failure_text(cause)}});
          }
        });
  });
}

// The first outcome stands: a later one, or one for an id no longer waiting, is dropped. The entry
// stays in pending_ until the waiting request wakes and erases it.
void Session::complete(std::int64_t id, Json result, std::exception_ptr error) {
  auto it = pending_.find(id);
  if (it == pending_.end() || it->second->done) return;
  auto& p = *it->second;
  p.done = true;
  p.result = std::move(result);
  p.error = std::move(error);
  // In the past: a wait under way ends now, and so would one still to start.
  p.wake.expires_at(asio::steady_timer::time_point::min());
}

void Session::on_message(std::string_view text) {
  for (Incoming& m : decode_messages(text)) {
    switch (m.kind) {
      case Incoming::Kind::response: {
        std::optional<std::int64_t> id = request_id(m.id);
        // A string id never matches, even "7" while request 7 is waiting, because our ids are
        // numbers.
        if (!id || !pending_.count(*id)) {
          logger_.warn("MCP answer to no waiting request", Json{{"server", server_}, {"id", m.id}});
          break;
        }
        if (m.error_code) {
          auto error = std::make_exception_ptr(Error("MCP server " + server_ + " answered with error " +
                                                         std::to_string(*m.error_code) + ": " + m.error_message,
                                                     "McpError", Fault::refused));
          complete(*id, nullptr, error);
        } else {
          complete(*id, std::move(m.result), nullptr);
        }
        break;
      }
      case Incoming::Kind::request: {
        if (m.method == "ping") {
          // The server's id is echoed as it came, string or number.
          send_detached(make_result(m.id, Json::object()), "ping answer");
        } else {
          logger_.info("MCP server request refused", Json{{"server", server_}, {"method", m.method}});
          send_detached(make_error(m.id, -32601, "Method not found: " + m.method), "refusal of " + m.method);
        }
        break;
      }
      case Incoming::Kind::notification: {
        if (m.method == "notifications/message" && m.params.is_object()) {
          logger_.info("MCP server log", Json{{"server", server_},
                                              {"level", m.params.value("level", "info")},
                                              {"data", m.params.contains("data") ? m.params["data"] : Json()}});
        } else {
          logger_.debug("MCP notification", Json{{"server", server_}, {"method", m.method}});
        }
        break;
      }
      case Incoming::Kind::invalid:
        // The excerpt is of the whole transport message, so a batch with two bad items logs the
        // same text twice with its separate problems.
        logger_.warn("MCP server sent an unreadable message",
                     Json{{"server", server_}, {"problem", m.problem}, {"text", excerpt(text)}});
        break;
    }
  }
}

void Session::on_closed(std::string reason) {
  // Once the session is closed, by either side, a further report from the transport changes
  // neither the reason nor the log.
  if (closed_) return;
  closed_ = true;
  closed_reason_ = std::move(reason);
  logger_.warn("MCP server connection ended", Json{{"server", server_}, {"reason", closed_reason_}});
  fail_all(closed_error());
}

void Session::fail_all(const std::exception_ptr& error) {
  // The ids are copied first so that no iterator into pending_ is held while complete runs. The
  // waiters share one exception object.
  std::vector<std::int64_t> ids;
  for (const auto& [id, p] : pending_) ids.push_back(id);
  for (std::int64_t id : ids) complete(id, nullptr, error);
}

// Builds the error without throwing it, so that it can be stored for waiters or rethrown to a new
// request. closed_reason_ must already be set.
std::exception_ptr Session::closed_error() const {
  return std::make_exception_ptr(
      Error("MCP server " + server_ + " is not connected: " + closed_reason_, "ConnectionError", Fault::connection));
}

}  // namespace zarno::mcp
