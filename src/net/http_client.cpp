// libcurl's multi interface on the Asio event loop: curl tells us which
// sockets to watch and when its timer is due; Asio waits on them and hands
// readiness back with curl_multi_socket_action. Each transfer is awaited by
// its coroutine through a timer that is cancelled when the transfer ends.
#include "net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <mutex>

#include "common/text.hpp"
#include "platform/sockets.hpp"

namespace zarno::net {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::size_t kMaxBodyInError = 4000;

// libcurl's global setup must run once before other use. call_once keeps that true when several
// clients are created, even from different threads.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Gives the authority without user information but with its port: "user:pw@host:8080/a" becomes
// "host:8080". The path is cut off first, so an '@' in the path or query is not mistaken for the
// end of credentials.
std::string host_of(std::string_view url) {
  auto scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  auto end = rest.find_first_of("/?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);  // no credentials
  return std::string(rest);
}

// One watched descriptor. Pending waits hold it by shared_ptr, so it outlives its entry in the
// sockets map, and `closed` tells those waits to do nothing when they run.
struct SocketState {
  SocketState(asio::io_context& io, int fd, bool owned_fd) : sd(io, fd), owned(owned_fd) {}
  asio::posix::stream_descriptor sd;
  bool owned;  // opened by us (closed by us); otherwise only watched
  // The CURL_POLL_ mask libcurl asked for last. A wait may finish after the mask has changed, so
  // handlers check it again.
  int want = 0;
  bool reading = false;
  bool writing = false;
  bool closed = false;
};

}  // namespace

// Compares with lower-case keys, which is how on_header stores them. If a header came several
// times, the first value is returned.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  const std::string lower = to_lower_ascii(name);
  for (const auto& [k, v] : headers)
    if (k == lower) return v;
  return std::nullopt;
}

const char* failure_kind(HttpFailure failure) {
  switch (failure) {
    case HttpFailure::timeout: return "TimeoutError";
    case HttpFailure::dns: return "DnsError";
    case HttpFailure::refused: return "ConnectionError";
    case HttpFailure::tls: return "TlsError";
    case HttpFailure::status: return "HttpError";
    case HttpFailure::cancelled: return "CancelledError";
    case HttpFailure::network: return "NetworkError";
  }
  return "NetworkError";
}

// The single codes are tested before the range and the fallback. So 503 is unavailable, 408 a
// timeout, and 404 falls through to refused.
Fault status_fault(long status) {
  if (status == 429 || status == 418) return Fault::rate_limited;
  if (status == 408) return Fault::timeout;
  if (status >= 500) return Fault::unavailable;
  if (status == 401 || status == 403) return Fault::unauthorized;
  return Fault::refused;
}

namespace {

Fault failure_fault(HttpFailure failure, long status) {
  switch (failure) {
    case HttpFailure::timeout: return Fault::timeout;
    case HttpFailure::dns:
    case HttpFailure::refused:
    case HttpFailure::tls:
    case HttpFailure::network: return Fault::connection;
    case HttpFailure::status: return status_fault(status);
    case HttpFailure::cancelled: return Fault::cancelled;
  }
  return Fault::unspecified;
}

}  // namespace

HttpError::HttpError(HttpFailure failure, std::string message, long status, std::string body,
                     std::optional<std::string> retry_after)
    : Error(std::move(message), failure_kind(failure), failure_fault(failure, status)),
      failure_(failure),
      status_(status),
      body_(std::move(body)),
      retry_after_(std::move(retry_after)) {}

// Codes not listed become network failures. That includes CURLE_WRITE_ERROR, which is what libcurl
// reports when on_write stops a transfer, so callers look at the cancelled flag and chunk_error
// first.
HttpFailure classify_curl_result(int code) {
  switch (static_cast<CURLcode>(code)) {
    case CURLE_OPERATION_TIMEDOUT: return HttpFailure::timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return HttpFailure::dns;
    case CURLE_COULDNT_CONNECT: return HttpFailure::refused;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED: return HttpFailure::tls;
    case CURLE_ABORTED_BY_CALLBACK: return HttpFailure::cancelled;
    default: return HttpFailure::network;
  }
}

// Drops the query and fragment, which may carry keys, before the address goes into a message:
// "host/a?key=1" becomes "host/a". Without either, end is npos and the whole text is kept.
std::string url_for_errors(std::string_view url) {
  auto end = url.find_first_of("?#");
  return std::string(url.substr(0, end));
}

namespace {

// One request from start to result. libcurl holds raw pointers to it and to its errbuf, so it must
// stay alive while its handle is in the multi handle; the transfers map sees to that, and the
// awaiting coroutine holds it too.
struct Transfer {
  // The expiry is the furthest time possible, so in practice the wait ends only when finish()
  // cancels it.
  explicit Transfer(asio::io_context& io) : done(io, asio::steady_timer::time_point::max()) {}
  // The handle goes first because it refers to the header list.
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
  }
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  HttpRequest req;
  ChunkHandler on_chunk;
  HeadHandler on_head;
  HttpResponse response;
  bool decided = false;        // the current response's status was looked at
  bool streaming_body = false; // body goes to on_chunk
  // Set once the handle has left the multi handle. `cancelled` only says that a stop was asked
  // for, and can be true earlier.
  bool finished = false;
  bool cancelled = false;
  CURLcode result = CURLE_OK;
  std::exception_ptr chunk_error;
  char errbuf[CURL_ERROR_SIZE] = {};
  asio::steady_timer done;
};

// Returning fewer bytes than were given makes libcurl abort the transfer. Exceptions are stored
// instead of thrown, because they must not unwind through libcurl's C code; stream() rethrows them
// later.
std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  if (t->cancelled || (t->req.cancel && t->req.cancel->cancelled())) {
    t->cancelled = true;
    return 0;
  }
  if (!t->decided) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    // An error status sends the body to response.body even for a streaming request, so the text
    // can go into the HttpError and the chunk handler never sees it.
    t->streaming_body = t->on_chunk && code < 400;
    t->decided = true;
    // The head handler runs here, when the first body bytes arrive, so the headers are complete by
    // then.
    if (t->streaming_body && t->on_head) {
      try {
        t->on_head(code, t->response.headers);
      } catch (...) {
        t->chunk_error = std::current_exception();
        return 0;
      }
    }
  }
  if (t->streaming_body) {
    try {
      t->on_chunk(std::string_view(data, len));
    } catch (...) {
      t->chunk_error = std::current_exception();
      return 0;
    }
    // The chunk handler may itself have cancelled the request. Checking now avoids waiting for the
    // next bytes.
    if (t->req.cancel && t->req.cancel->cancelled()) {
      t->cancelled = true;
      return 0;
    }
    return len;
  }
  t->response.body.append(data, len);
  return len;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {  // a new response (redirect, 100 Continue)
    // Only the headers of the last response are kept, and its status is looked at afresh.
    t->response.headers.clear();
    t->decided = false;
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  // Split at the first colon, so a value may contain more of them. The status line was handled
  // above, and the blank line that ends the headers has no colon.
  t->response.headers.emplace_back(to_lower_ascii(line.substr(0, colon)), trim(line.substr(colon + 1)));
  return len;
}

}  // namespace

// Ties one multi handle to the event loop. libcurl calls on_socket and on_timer to say what to
// wait for; the waits lead to action(), which drives libcurl and then collects finished transfers.
// The sockets map must mirror the descriptors libcurl uses.
class HttpClient::Impl {
 public:
  explicit Impl(asio::io_context& io_ctx) : io(io_ctx), timer(io_ctx) {
    global_init();
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }

  ~Impl() {
    *alive = false;
    for (auto& [easy, t] : transfers) {
      // Handles must leave the multi handle before they are cleaned up, and before the multi
      // handle itself is.
      curl_multi_remove_handle(multi, easy);
      t->finished = true;
    }
    transfers.clear();
    curl_multi_cleanup(multi);  // closes cached connections through close_socket
    // What remains was not closed by libcurl. A descriptor that is not ours is released rather
    // than closed, since closing it here would take it from its owner.
    for (auto& [fd, st] : sockets) {
      st->closed = true;
      error_code ec;
      if (st->owned) st->sd.close(ec);
      else st->sd.release();
    }
    sockets.clear();
  }

  // Sets up the handle and adds it, without waiting. If anything throws before the transfer is in
  // the map, the local shared_ptr frees the handle and the header list.
  std::shared_ptr<Transfer> start(HttpRequest req, ChunkHandler on_chunk) {
    auto t = std::make_shared<Transfer>(io);
    t->req = std::move(req);
    t->on_chunk = std::move(on_chunk);
    CURL* e = t->easy = curl_easy_init();
    if (!e) throw Error("libcurl could not create a transfer");
    const HttpRequest& r = t->req;
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    // Keeps libcurl from using signals for its timeouts, which would affect the whole process.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Impl::open_socket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Impl::close_socket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    // Only web addresses, on the first request and on every redirect: a
    // "file:" URL (or a redirect to one) would read local files.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // Zero means no overall limit to libcurl, and failure_error reads it the same way.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout.count()));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_timeout.count()));
    if (r.idle_timeout.count() > 0) {
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
      // libcurl takes whole seconds here, so the value is rounded up: 1500 ms becomes 2 s, and 1
      // ms becomes 1 s rather than 0, which would turn the check off.
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>((r.idle_timeout.count() + 999) / 1000));
    }
    if (r.follow_redirects) {
      curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    }
    for (const auto& [k, v] : r.headers) t->header_list = curl_slist_append(t->header_list, (k + ": " + v).c_str());
    if (r.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (r.method == "HEAD") {
      // Tells libcurl not to expect a body, which a HEAD answer lacks even when it announces a
      // length.
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      // This only changes the method word. A PUT with a body is set up like a POST below and sent
      // as PUT, while a DELETE without a body skips that setup.
      if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
      if (r.method == "POST" || !r.body.empty()) {
        // The size must be set before COPYPOSTFIELDS, which copies that many bytes. Otherwise the
        // length would be taken from the first zero byte.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
        curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, r.body.c_str());
        // A header with no value removes libcurl's own, so a large body is sent without first
        // waiting for a 100 Continue.
        t->header_list = curl_slist_append(t->header_list, "Expect:");
      }
    }
    if (t->header_list) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

    if (CURLMcode mc = curl_multi_add_handle(multi, e); mc != CURLM_OK)
      throw Error(std::string("libcurl refused the transfer: ") + curl_multi_strerror(mc));
    transfers.emplace(e, t);
    ++started;
    return t;
  }

  // Takes a transfer out and wakes its coroutine. The flag is set before the cancel because the
  // coroutine checks it on waking, and a repeated call returns at once.
  void finish(const std::shared_ptr<Transfer>& t, CURLcode result) {
    if (t->finished) return;
    curl_multi_remove_handle(multi, t->easy);
    t->finished = true;
    t->result = result;
    transfers.erase(t->easy);
    t->done.cancel();
  }

  void process_done() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode result = msg->data.result;
      auto it = transfers.find(easy);
      if (it == transfers.end()) continue;
      // A copy, not a reference into the map: finish() erases that entry and still uses the
      // transfer afterwards.
      auto t = it->second;
      finish(t, result);
    }
  }

  // The entry for readiness and for the timer, with CURL_SOCKET_TIMEOUT as the socket. Finished
  // transfers are collected after each call, since that is when libcurl queues their results.
  void action(curl_socket_t s, int flags) {
    int running = 0;
    curl_multi_socket_action(multi, s, flags, &running);
    process_done();
  }

  // Keeps at most one wait per direction. Each wait fires once, so its handler arms again after
  // libcurl has run; a direction still waiting is skipped through its flag.
  void arm(const std::shared_ptr<SocketState>& st, curl_socket_t s) {
    auto keep = alive;
    if ((st->want & CURL_POLL_IN) && !st->reading) {
      st->reading = true;
      st->sd.async_wait(asio::posix::descriptor_base::wait_read, [this, st, s, keep](error_code ec) {
        st->reading = false;
        // *keep is tested before `this` is used, as the handler may run after the client is gone.
        // If libcurl no longer wants this direction, the wait lapses, and a later on_socket call
        // starts a new one.
        if (ec == asio::error::operation_aborted || st->closed || !*keep || !(st->want & CURL_POLL_IN)) return;
        // A failed wait (a refused connect reports an error) still goes to libcurl, which reads the cause.
        action(s, CURL_CSELECT_IN | (ec ? CURL_CSELECT_ERR : 0));
        // libcurl may have closed the socket during action(), so this is checked again.
        if (!st->closed && *keep) arm(st, s);
      });
    }
    if ((st->want & CURL_POLL_OUT) && !st->writing) {
      st->writing = true;
      st->sd.async_wait(asio::posix::descriptor_base::wait_write, [this, st, s, keep](error_code ec) {
        st->writing = false;
        if (ec == asio::error::operation_aborted || st->closed || !*keep || !(st->want & CURL_POLL_OUT)) return;
        // A failed wait (a refused connect reports an error) still goes to libcurl, which reads the cause.
        action(s, CURL_CSELECT_OUT | (ec ? CURL_CSELECT_ERR : 0));
        if (!st->closed && *keep) arm(st, s);
      });
    }
  }

  static int on_socket(CURL*, curl_socket_t s, int what, void* userp, void*) {
    auto* self = static_cast<Impl*>(userp);
    auto it = self->sockets.find(s);
    if (what == CURL_POLL_REMOVE) {
      if (it == self->sockets.end()) return 0;
      auto st = it->second;
      // A socket we opened stays in the map: libcurl may keep the connection for reuse and ask to
      // watch it again. close_socket removes it.
      st->want = 0;
      if (!st->owned) {  // a descriptor of libcurl's own (the resolver's): stop watching it
        st->closed = true;
        st->sd.release();
        self->sockets.erase(it);
      }
      return 0;
    }
    std::shared_ptr<SocketState> st;
    if (it == self->sockets.end()) {
      // Not created by open_socket, so it is watched but never closed here.
      st = std::make_shared<SocketState>(self->io, s, false);
      self->sockets.emplace(s, st);
    } else {
      st = it->second;
    }
    st->want = what;
    self->arm(st, s);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Impl*>(userp);
    self->timer.cancel();
    // A negative timeout means that libcurl wants no timer.
    if (timeout_ms < 0) return 0;
    self->timer.expires_after(std::chrono::milliseconds(timeout_ms));
    auto keep = self->alive;
    // Even a timeout of 0 goes through the event loop, because libcurl must not be re-entered from
    // inside its own callback. This is also how a newly added transfer gets going.
    self->timer.async_wait([self, keep](error_code ec) {
      if (ec || !*keep) return;
      self->action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  static curl_socket_t open_socket(void* clientp, curlsocktype purpose, curl_sockaddr* addr) {
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    auto* self = static_cast<Impl*>(clientp);
    int fd = platform::open_socket(addr->family, addr->socktype, addr->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    if (auto it = self->sockets.find(fd); it != self->sockets.end()) {  // a stale watch on a reused number
      it->second->closed = true;
      if (!it->second->owned) it->second->sd.release();
      self->sockets.erase(it);
    }
    try {
      // Registered as owned from the start, so on_socket finds this entry instead of creating a
      // watch-only one, and close_socket knows to close it through Asio.
      self->sockets.emplace(fd, std::make_shared<SocketState>(self->io, fd, true));
    } catch (...) {
      platform::close_descriptor(fd);
      return CURL_SOCKET_BAD;
    }
    return fd;
  }

  static int close_socket(void* clientp, curl_socket_t fd) {
    auto* self = static_cast<Impl*>(clientp);
    auto it = self->sockets.find(fd);
    if (it == self->sockets.end() || !it->second->owned) return platform::close_descriptor(fd);
    auto st = it->second;
    // Set before closing, so a wait that already succeeded but has not run yet is ignored too.
    // Closing through the stream descriptor also cancels its waits and removes it from Asio before
    // the number can be reused.
    st->closed = true;
    error_code ec;
    st->sd.close(ec);
    self->sockets.erase(it);
    return 0;
  }

  asio::io_context& io;
  CURLM* multi = nullptr;
  asio::steady_timer timer;
  std::map<curl_socket_t, std::shared_ptr<SocketState>> sockets;
  std::map<CURL*, std::shared_ptr<Transfer>> transfers;
  // Counts transfers libcurl accepted, and is never lowered when they end.
  std::size_t started = 0;
  // Copied into each pending handler. It outlives this object, so a late handler can tell that
  // `this` is no longer valid.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

namespace {

HttpError failure_error(const Transfer& t) {
  const HttpRequest& r = t.req;
  const std::string where = r.method + " " + url_for_errors(r.url);
  const std::string host = host_of(r.url);
  // Comes first because a cancel seen in on_write leaves CURLE_WRITE_ERROR as the result, which
  // would read as a network failure.
  if (t.cancelled) return HttpError(HttpFailure::cancelled, where + " was cancelled");
  HttpFailure kind = classify_curl_result(t.result);
  // The error buffer usually has more detail than the fixed text for the code, but libcurl may
  // leave it empty.
  std::string detail = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(t.result));
  switch (kind) {
    case HttpFailure::timeout: {
      double total_s = 0;
      curl_easy_getinfo(t.easy, CURLINFO_TOTAL_TIME, &total_s);
      // Both limits give the same libcurl code, so the elapsed time decides, with 50 ms of slack.
      // With a timeout of 30000 and an idle limit of 5000, ending at 12 s is below 29950 and
      // reported as idle; ending at 29.97 s is reported as the overall timeout.
      if (r.idle_timeout.count() > 0 && (r.timeout.count() == 0 || total_s * 1000 < r.timeout.count() - 50))
        return HttpError(kind, where + " timed out: nothing received for " + std::to_string(r.idle_timeout.count()) +
                                   " ms");
      return HttpError(kind, where + " timed out after " + std::to_string(r.timeout.count()) + " ms");
    }
    case HttpFailure::dns: return HttpError(kind, "Could not resolve host " + host + " (" + where + ")");
    case HttpFailure::refused: return HttpError(kind, "Connection refused by " + host + " (" + where + ")");
    case HttpFailure::tls: return HttpError(kind, "TLS failure with " + host + " (" + where + "): " + detail);
    case HttpFailure::cancelled: return HttpError(kind, where + " was cancelled");
    default: return HttpError(HttpFailure::network, "Network error on " + where + ": " + detail);
  }
}

}  // namespace

HttpClient::HttpClient(asio::io_context& io) : impl_(std::make_unique<Impl>(io)) {}
// Defined here, where Impl is a complete type, as unique_ptr needs to delete it.
HttpClient::~HttpClient() = default;

std::size_t HttpClient::transfers_started() const noexcept { return impl_->started; }

asio::awaitable<HttpResponse> HttpClient::request(HttpRequest request) {
  co_return co_await stream(std::move(request), nullptr);
}

asio::awaitable<HttpResponse> HttpClient::stream(HttpRequest request, ChunkHandler on_chunk) {
  co_return co_await stream(std::move(request), nullptr, std::move(on_chunk));
}

// The other overloads end up here. Waits for the transfer, then reports in a fixed order: a
// handler's exception, a cancel, a libcurl failure, an error status.
asio::awaitable<HttpResponse> HttpClient::stream(HttpRequest request, HeadHandler on_head, ChunkHandler on_chunk) {
  const std::string where = request.method + " " + url_for_errors(request.url);
  if (request.cancel && request.cancel->cancelled()) throw HttpError(HttpFailure::cancelled, where + " was cancelled");
  // Copied, as the request is moved away on the next line.
  CancelSignalPtr cancel = request.cancel;
  std::shared_ptr<Transfer> t = impl_->start(std::move(request), std::move(on_chunk));
  // Setting it after start() is early enough: adding a handle only asks for a timer, and body
  // bytes arrive in later event-loop callbacks.
  t->on_head = std::move(on_head);

  std::size_t token = 0;
  if (cancel) {
    // Weak, so the registered callback does not keep a finished transfer alive.
    std::weak_ptr<Transfer> weak = t;
    std::weak_ptr<bool> keep = impl_->alive;
    Impl* impl = impl_.get();
    token = cancel->on_cancel([weak, keep, impl] {
      // Never remove a transfer from inside one of libcurl's callbacks: post.
      auto t = weak.lock();
      if (!t) return;
      // Set at once, so on_write stops the transfer even if bytes arrive before the posted step
      // runs.
      t->cancelled = true;
      asio::post(impl->io, [weak, keep, impl] {
        auto t = weak.lock();
        auto k = keep.lock();
        // By the time this runs, the transfer may have ended or the client may be gone.
        if (!t || !k || !*k || t->finished) return;
        impl->finish(t, CURLE_ABORTED_BY_CALLBACK);
      });
    });
  }

  while (!t->finished) co_await t->done.async_wait(asio::as_tuple(asio::use_awaitable));
  if (cancel) cancel->remove(token);

  // The handler's own exception is the real cause; libcurl only saw a short write.
  if (t->chunk_error) std::rethrow_exception(t->chunk_error);
  // Checked apart from the result: a cancel that comes after a successful end but before this
  // coroutine resumes still counts as cancelled.
  if (t->cancelled) throw failure_error(*t);
  if (t->result != CURLE_OK) throw failure_error(*t);

  HttpResponse response = std::move(t->response);
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &response.status);
  // Without fail_on_status the caller gets the error response as a normal result and must look at
  // its status.
  if (t->req.fail_on_status && response.status >= 400) {
    std::string body = response.body;
    // Only the message is shortened, to 4000 bytes and "..."; the exception carries the whole
    // body.
    std::string shown = body.size() > kMaxBodyInError ? body.substr(0, kMaxBodyInError) + "..." : body;
    throw HttpError(HttpFailure::status, "HTTP " + std::to_string(response.status) + " from " + where + ": " + shown,
                    response.status, std::move(body), response.header("retry-after"));
  }
  co_return response;
}

}  // namespace zarno::net
