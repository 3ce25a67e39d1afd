/*
 * Carries MCP messages over HTTP in two ways behind the same `Transport` interface.
 * `StreamableHttp` posts each message and takes the answer from that same response, as plain JSON
 * or as an event stream. `LegacySse` keeps one GET stream open for incoming messages and posts
 * outgoing ones to an endpoint the server announces on it, so `open` has to succeed before `send`.
 * Both hand raw message text to the `on_message` handler and tie their requests to one cancel
 * signal, which closing or destroying the transport triggers. The factories at the end choose the
 * class from the configuration entry.
 */
#include "mcp/http_transport.hpp"

// GCC 12 pairs Asio's recycled coroutine-frame allocation with the wrong
// deallocation once it inlines both, and warns about a mismatch that is not
// there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "common/error.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"
#include "mcp/protocol.hpp"
#include "mcp/stdio_transport.hpp"
#include "net/http_client.hpp"
#include "net/sse.hpp"

namespace zarno::mcp {

namespace asio = boost::asio;
using std::chrono::milliseconds;

namespace {

// Limits only answers collected as a plain body; event streams are handed on event by event and
// are not counted.
constexpr std::size_t kMaxBody = 64 * 1024 * 1024;
// Keeps `close` from waiting long on a server that does not respond.
constexpr milliseconds kDeleteTimeout{2000};

// Thrown from a chunk handler to end a stream whose answer has arrived.
struct AnswerArrived {};

// Never returns zero or less: a deadline already past, or under a millisecond away, gives 1 ms.
milliseconds remaining(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? left : milliseconds(1);
}

// The comparison is case-sensitive and the callers ask for lower-case names, so a header is found
// only if the client delivers its name in lower case.
std::optional<std::string> header(const std::vector<std::pair<std::string, std::string>>& headers,
                                  std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

// True when `text` holds the answer to request `id`.
bool answers(std::string_view text, const std::optional<std::int64_t>& id) {
  if (!id) return false;
  for (const auto& m : decode_messages(text)) {
    if (m.kind == Incoming::Kind::response && request_id(m.id) == id) return true;
  }
  return false;
}

// Only a message with both "method" and "id" is a request that gets an answer. Notifications have
// no id, and answers to the server's own requests have no method, so both give no value and `send`
// accepts an empty reply to them.
std::optional<std::int64_t> expected_answer(const Json& message) {
  if (!message.is_object() || !message.contains("method") || !message.contains("id")) return std::nullopt;
  return request_id(message["id"]);
}

// The session id and protocol version are learned during the handshake and then added to later
// requests by `base_request`.
class StreamableHttp final : public Transport {
 public:
  StreamableHttp(net::HttpClient& http, std::string server, HttpEntry entry, Logger logger)
      : http_(http), server_(std::move(server)), entry_(std::move(entry)), logger_(std::move(logger)),
        cancel_(std::make_shared<CancelSignal>()) {}

  ~StreamableHttp() override { cancel_->cancel(); }

  // No connection is made here; the first `send` is the first contact with the server.
  asio::awaitable<void> open(TransportHandlers handlers, Clock::time_point) override {
    handlers_ = std::move(handlers);
    co_return;
  }

  void set_protocol_version(const std::string& version) override { protocol_version_ = version; }

  asio::awaitable<void> send(Json message, milliseconds timeout) override {
    if (closed_) throw Error("MCP server " + server_ + " is closed", "ConnectionError", Fault::connection);
    net::HttpRequest r = base_request("POST", timeout);
    r.headers.emplace_back("Content-Type", "application/json");
    r.headers.emplace_back("Accept", "application/json, text/event-stream");
    r.body = peer_json_text(message);
    const std::optional<std::int64_t> expected = expected_answer(message);

    bool event_stream = false;
    bool answered = false;
    std::string body;
    net::SseParser sse;
    // The three handlers hold references to locals of this coroutine, which stay valid because its
    // frame lives until the awaited `stream` call ends.
    auto on_head = [&](long, const std::vector<std::pair<std::string, std::string>>& headers) {
      const std::string type = to_lower_ascii(header(headers, "content-type").value_or(""));
      event_stream = type.find("text/event-stream") != std::string::npos;
      // The first non-empty session id is kept, and later responses cannot replace it.
      if (auto id = header(headers, "mcp-session-id"); id && !id->empty() && session_id_.empty()) session_id_ = *id;
    };
    auto on_event = [&](const net::SseEvent& ev) {
      if (ev.event != "message" || is_blank(ev.data)) return;
      // Everything the server sends before the answer, such as notifications, is passed on too.
      // The message is delivered before `answered` is set, so the handler has seen the answer by
      // the time `send` returns.
      if (handlers_.on_message) handlers_.on_message(ev.data);
      if (answers(ev.data, expected)) answered = true;
    };
    auto on_chunk = [&](std::string_view chunk) {
      if (event_stream) {
        sse.feed(chunk, on_event);
        // A server may leave the stream open after answering, so throwing is what ends the read.
        // It happens after `feed` rather than in `on_event`, so that further events completed by
        // the same chunk are not lost.
        if (answered) throw AnswerArrived{};
        return;
      }
      if (body.size() + chunk.size() > kMaxBody) throw ProtocolError("MCP server " + server_ + " answered with more than 64 MiB");
      body.append(chunk);
    };
    net::HttpResponse response;
    try {
      response = co_await http_.stream(std::move(r), on_head, on_chunk);
    } catch (const AnswerArrived&) {
      co_return;
    }
    if (event_stream) {
      // Finishing the parser may still yield an event, so `answered` is checked only afterwards.
      sse.finish(on_event);
      if (expected && !answered)
        throw ProtocolError("MCP server " + server_ + " ended its event stream without the answer");
      co_return;
    }
    // An empty body is normal for a notification, but a request would be left waiting for an
    // answer that cannot come, so it fails.
    if (is_blank(body)) {
      if (expected) throw ProtocolError("MCP server " + server_ + " answered a request with an empty body (HTTP " +
                                        std::to_string(response.status) + ")");
      co_return;
    }
    // Parsing without exceptions returns a discarded value on bad input. The result is used only
    // for this check, and the handler gets the original text.
    if (Json::parse(body, nullptr, false).is_discarded())
      throw ProtocolError("MCP server " + server_ + " answered with text that is not JSON");
    if (handlers_.on_message) handlers_.on_message(body);
  }

  asio::awaitable<void> close() override {
    if (closed_) co_return;
    // Set before the first suspension, so a second `close` returns at once and a new `send` is
    // refused while the DELETE is under way.
    closed_ = true;
    cancel_->cancel();
    // Without a session id the server has given us nothing to end, so no request is sent.
    if (session_id_.empty()) co_return;
    net::HttpRequest r = base_request("DELETE", kDeleteTimeout);
    // `base_request` attached the signal that was cancelled just above, which would stop this
    // request as well.
    r.cancel = nullptr;
    r.fail_on_status = false;  // a server may refuse (405) to end sessions on request
    try {
      co_await http_.request(std::move(r));
    } catch (const std::exception& e) {
      // The session is finished on this side either way, so a failed DELETE is logged and not
      // thrown.
      logger_.debug("MCP session end not delivered", Json{{"server", server_}, {"error", failure_text(e)}});
    }
  }

 private:
  net::HttpRequest base_request(std::string method, milliseconds timeout) const {
    net::HttpRequest r;
    r.method = std::move(method);
    r.url = entry_.url;
    r.headers = entry_.headers;
    if (!session_id_.empty()) r.headers.emplace_back("Mcp-Session-Id", session_id_);
    if (!protocol_version_.empty()) r.headers.emplace_back("MCP-Protocol-Version", protocol_version_);
    r.timeout = timeout;
    // Connecting may take at most 10 s of the whole time-out: 30000 ms gives 10000, while the 2000
    // ms of a DELETE stays 2000.
    r.connect_timeout = std::min(timeout, milliseconds(10000));
    r.cancel = cancel_;
    return r;
  }

  net::HttpClient& http_;
  std::string server_;
  HttpEntry entry_;
  Logger logger_;
  CancelSignalPtr cancel_;
  TransportHandlers handlers_;
  std::string session_id_;
  std::string protocol_version_;
  bool closed_ = false;
};

// The state of the older transport's event stream, shared with the
// coroutine that reads it.
struct SseState {
  explicit SseState(asio::any_io_executor ex) : ready(ex) {}
  asio::steady_timer ready;  // woken when the endpoint is known or the stream failed first
  // Empty until the server has announced it; `open` and `send` use that as the test for being
  // connected.
  std::string endpoint;
  std::exception_ptr failure;
  bool ended = false;
  // Set before a deliberate cancel, so that `read_stream` does not report the resulting end
  // through `on_closed`.
  bool closing = false;
  TransportHandlers handlers;
};

// `send` returns once the POST is accepted. The matching answer comes later through `read_stream`,
// which runs as a separate coroutine and shares only `SseState` with this object.
class LegacySse final : public Transport {
 public:
  LegacySse(asio::any_io_executor executor, net::HttpClient& http, std::string server, HttpEntry entry, Logger logger)
      : executor_(std::move(executor)), http_(http), server_(std::move(server)), entry_(std::move(entry)),
        logger_(std::move(logger)), cancel_(std::make_shared<CancelSignal>()),
        state_(std::make_shared<SseState>(executor_)) {}

  // The reader may still be running at this point. It holds its own reference to the state, so it
  // can finish after this object is gone.
  ~LegacySse() override {
    state_->closing = true;
    cancel_->cancel();
  }

  asio::awaitable<void> open(TransportHandlers handlers, Clock::time_point deadline) override {
    state_->handlers = std::move(handlers);
    net::HttpRequest r;
    r.method = "GET";
    r.url = entry_.url;
    r.headers = entry_.headers;
    r.headers.emplace_back("Accept", "text/event-stream");
    // The stream must outlast `open` to carry later answers, so the deadline is applied to
    // connecting and to the wait on `ready` instead.
    r.timeout = milliseconds(0);
    r.connect_timeout = remaining(deadline);
    r.cancel = cancel_;
    state_->ready.expires_at(deadline);
    asio::co_spawn(executor_, read_stream(http_, std::move(r), state_, server_), asio::detached);
    // The wait ends when the reader cancels the timer or when the deadline passes. The timer's own
    // result is ignored, and the shared state tells what happened.
    co_await state_->ready.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!state_->endpoint.empty()) co_return;
    if (state_->failure) std::rethrow_exception(state_->failure);
    // Stops the reader, which would otherwise go on reading a stream that nobody uses.
    cancel_->cancel();
    throw Error("MCP server " + server_ + " announced no message endpoint in time", "TimeoutError", Fault::timeout);
  }

  asio::awaitable<void> send(Json message, milliseconds timeout) override {
    if (state_->ended || state_->endpoint.empty())
      throw Error("MCP server " + server_ + " is not connected", "ConnectionError", Fault::connection);
    net::HttpRequest r;
    r.method = "POST";
    r.url = state_->endpoint;
    r.headers = entry_.headers;
    r.headers.emplace_back("Content-Type", "application/json");
    if (!protocol_version_.empty()) r.headers.emplace_back("MCP-Protocol-Version", protocol_version_);
    r.body = peer_json_text(message);
    r.timeout = timeout;
    r.connect_timeout = std::min(timeout, milliseconds(10000));
    r.cancel = cancel_;
    co_await http_.request(std::move(r));  // answers arrive on the event stream
  }

  void set_protocol_version(const std::string& version) override { protocol_version_ = version; }

  asio::awaitable<void> close() override {
    // The order matters: the flag has to be up before the cancel makes the reader stop. Nothing is
    // sent to the server, and the reader's end is not awaited.
    state_->closing = true;
    cancel_->cancel();
    co_return;
  }

 private:
  // Static, with all it needs passed in, because the transport can be destroyed while this runs.
  // The HTTP client is held by reference and has to outlive the coroutine.
  static asio::awaitable<void> read_stream(net::HttpClient& http, net::HttpRequest r, std::shared_ptr<SseState> s,
                                           std::string server) {
    // Copied first because `r` is moved into the stream call, while the endpoint is resolved
    // against this address later.
    const std::string base = r.url;
    net::SseParser sse;
    auto on_event = [&](const net::SseEvent& ev) {
      if (ev.event == "endpoint") {
        // Only the first announcement counts, so a later one cannot redirect messages in
        // mid-session.
        if (s->endpoint.empty()) {
          s->endpoint = resolve_url(base, trim(ev.data));
          s->ready.cancel();
        }
        return;
      }
      if (ev.event == "message" && !is_blank(ev.data) && s->handlers.on_message) s->handlers.on_message(ev.data);
    };
    std::string reason = "the server ended its event stream";
    try {
      co_await http.stream(std::move(r), [&](std::string_view chunk) { sse.feed(chunk, on_event); });
      sse.finish(on_event);
    } catch (const std::exception& e) {
      reason = "the event stream failed: " + error_message(e);
      // Before the endpoint is known, `open` is still waiting and rethrows this. After that, the
      // failure is reported only as the reason given to `on_closed`.
      if (s->endpoint.empty())
        s->failure = std::make_exception_ptr(Error("Could not open the event stream of MCP server " + server, e));
    }
    // Set before `on_closed` runs, so a `send` made in response is refused. The cancel wakes an
    // `open` still waiting and does nothing if there is none.
    s->ended = true;
    s->ready.cancel();
    if (!s->closing && s->handlers.on_closed) s->handlers.on_closed(reason);
  }

  asio::any_io_executor executor_;
  net::HttpClient& http_;
  std::string server_;
  HttpEntry entry_;
  Logger logger_;
  CancelSignalPtr cancel_;
  std::shared_ptr<SseState> state_;
  std::string protocol_version_;
};

}  // namespace

std::string resolve_url(const std::string& base, const std::string& ref) {
  const std::string lower = to_lower_ascii(ref);
  if (lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0) return ref;
  const std::size_t scheme_end = base.find("://");
  const std::size_t host_start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  std::size_t path_start = base.find('/', host_start);
  if (path_start == std::string::npos) path_start = base.size();
  const std::string origin = base.substr(0, path_start);
  if (!ref.empty() && ref[0] == '/') return origin + ref;
  std::string path = base.substr(path_start);
  // The query goes first because it may contain slashes: in "/a/b?x=/c" the last slash would
  // otherwise be the one before "c".
  path = path.substr(0, path.find_first_of("?#"));
  const std::size_t last = path.rfind('/');
  const std::string dir = last == std::string::npos ? "/" : path.substr(0, last + 1);
  return origin + dir + ref;
}

std::unique_ptr<Transport> make_http_transport(asio::any_io_executor executor, net::HttpClient& http,
                                               std::string server, HttpEntry entry, Logger logger) {
  if (entry.kind == HttpEntry::Kind::legacy_sse)
    return std::make_unique<LegacySse>(std::move(executor), http, std::move(server), std::move(entry), std::move(logger));
  return std::make_unique<StreamableHttp>(http, std::move(server), std::move(entry), std::move(logger));
}

// A remote entry without an HTTP client throws here, which `Client::connect` catches, leaving out
// only that server.
std::unique_ptr<Transport> make_transport(asio::any_io_executor executor, net::HttpClient* http,
                                          const ServerEntry& entry, Logger logger) {
  if (const auto* stdio = std::get_if<StdioEntry>(&entry.connection))
    return make_stdio_transport(std::move(executor), entry.name, *stdio, std::move(logger));
  if (!http) throw Error("MCP server " + entry.name + " is remote, and no HTTP client was given");
  // The variant has just two alternatives and the local one was handled above, so this `get`
  // cannot fail.
  return make_http_transport(std::move(executor), *http, entry.name, std::get<HttpEntry>(entry.connection),
                             std::move(logger));
}

}  // namespace zarno::mcp
