/*
 * Sends chat requests over HTTP to Anthropic or OpenAI-compatible APIs and returns the decoded
 * answer, trying again after failures that may pass. HttpChatModel holds the shared flow: stream
 * and invoke build the JSON body once, run an attempt, and let retry_wait choose between another
 * try and rethrowing. Its two subclasses supply the body, URL, headers and decoding. In a stream,
 * received chunks go through an SSE parser into a StreamDecoding, and the resulting events go to
 * the caller's sink before the gathered answer is returned.
 */
#include "llm/chat_clients.hpp"

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>

#include "common/logger.hpp"
#include "llm/anthropic_wire.hpp"
#include "llm/openai_wire.hpp"
#include "llm/provider_error.hpp"
#include "net/sse.hpp"

namespace zarno::llm {

namespace {

constexpr std::chrono::milliseconds kStreamIdleLimit{300000};
constexpr std::chrono::milliseconds kInvokeLimit{600000};
constexpr std::chrono::milliseconds kConnectLimit{15000};
// Caps the doubling only. With a base of 500 ms the cap is reached at attempt index 4 (500 << 4 =
// 8000); a Retry-After may still lengthen the wait beyond it.
constexpr std::chrono::milliseconds kLongestBackoff{8000};
// A provider asking for more than this is not waited for: retry_wait then gives up instead of
// trying too early.
constexpr std::chrono::milliseconds kLongestRetryAfter{30000};

// Retry-After in whole seconds (the HTTP-date form is not used by these APIs).
std::optional<std::chrono::milliseconds> parse_retry_after(const std::optional<std::string>& header) {
  if (!header || header->empty()) return std::nullopt;
  char* end = nullptr;
  // Fractions are accepted, so "1.5" gives 1500 ms. When no number can be read, strtod leaves end
  // at the start of the text, and the header counts as absent.
  double seconds = std::strtod(header->c_str(), &end);
  if (end == header->c_str() || seconds < 0) return std::nullopt;
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

// A plain Error rather than a ProviderError, so the retry loops do not catch it and a cancellation
// ends the call.
Error cancelled_error(const ClientSettings& s) { return Error(s.display_name + " request was cancelled", "AbortError"); }

// Turns a transport failure into the provider's error.
[[noreturn]] void rethrow_as_provider_error(const net::HttpError& e, const ClientSettings& s) {
  switch (e.failure()) {
    case net::HttpFailure::status: {
      ProviderError err = provider_http_error(s.display_name, static_cast<int>(e.status()), e.body(), s.api_key);
      // The header has to be copied into the error here, because retry_wait sees only the
      // ProviderError and no longer the HTTP failure.
      err.set_retry_after(parse_retry_after(e.retry_after()));
      throw err;
    }
    case net::HttpFailure::cancelled:
      throw cancelled_error(s);
    case net::HttpFailure::timeout:
      // The transport's own message is passed through redact with the key before it becomes part
      // of the error text.
      throw ProviderError(redact(s.display_name + " request timed out: " + e.message(), s.api_key), "APITimeoutError",
                          0, "");
    default:
      throw ProviderError(redact(s.display_name + " connection failed: " + e.message(), s.api_key),
                          "APIConnectionError", 0, "");
  }
}

void check_not_cancelled(const CancelSignalPtr& cancel, const ClientSettings& s) {
  // A null signal means that the call cannot be cancelled.
  if (cancel && cancel->cancelled()) throw cancelled_error(s);
}

[[noreturn]] void throw_incomplete(const ClientSettings& s) {
  throw ProviderError(s.display_name + " stream ended before the answer was complete", "APIConnectionError", 0, "");
}

// Waits before the next attempt; a cancellation ends the wait at once.
boost::asio::awaitable<void> back_off(std::chrono::milliseconds wait, const CancelSignalPtr& cancel,
                                      const ClientSettings& s) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
  // The callback holds a reference to the local timer, so it must be removed before this coroutine
  // ends. Token 0 is just a filler for the case without a signal, where remove is not called.
  std::size_t token = cancel ? cancel->on_cancel([&timer] { timer.cancel(); }) : 0;
  boost::system::error_code ec;
  // Cancelling the timer completes the wait with an error code. Redirecting it into ec keeps that
  // from being thrown as a system error; the check below then reports the cancellation as an
  // AbortError.
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (cancel) cancel->remove(token);
  check_not_cancelled(cancel, s);
}

// One streamed answer being decoded; a fresh one per attempt, so that one
// model object can serve several calls at once.
class StreamDecoding {
 public:
  virtual ~StreamDecoding() = default;
  virtual void feed(const net::SseEvent& ev, std::vector<ChatEvent>& out) = 0;
  virtual void finish(std::vector<ChatEvent>& out) = 0;
  virtual bool complete() const = 0;
  virtual const ChatAnswer& answer() const = 0;
};

// Passes on the SSE event name as well as the data, unlike the OpenAI variant, which decodes from
// the data alone. Its finish adds no events.
class AnthropicDecoding final : public StreamDecoding {
 public:
  AnthropicDecoding(const ClientSettings& s) : d_(s.display_name, s.api_key) {}
  void feed(const net::SseEvent& ev, std::vector<ChatEvent>& out) override { d_.feed(ev.event, ev.data, out); }
  void finish(std::vector<ChatEvent>&) override {}
  bool complete() const override { return d_.complete(); }
  const ChatAnswer& answer() const override { return d_.answer(); }

 private:
  anthropic::StreamDecoder d_;
};

class OpenAiDecoding final : public StreamDecoding {
 public:
  OpenAiDecoding(const ClientSettings& s) : d_(s.display_name, s.api_key) {}
  void feed(const net::SseEvent& ev, std::vector<ChatEvent>& out) override { d_.feed(ev.data, out); }
  void finish(std::vector<ChatEvent>& out) override { d_.finish(out); }
  bool complete() const override { return d_.complete(); }
  const ChatAnswer& answer() const override { return d_.answer(); }

 private:
  openai::StreamDecoder d_;
};

// The calls only read settings_, and the hooks are const. Anything that changes during a call is
// kept in coroutine locals, which is what lets calls overlap on one object.
class HttpChatModel : public ChatModel {
 public:
  HttpChatModel(net::HttpClient& http, ClientSettings settings) : http_(http), settings_(std::move(settings)) {}
  const std::string& provider() const override { return settings_.provider; }
  const std::string& model() const override { return settings_.model; }

  boost::asio::awaitable<ChatAnswer> stream(ChatRequest request, ChatEventSink on_event,
                                            CancelSignalPtr cancel) override {
    const std::string body = build_body(request, true).dump();
    // Lives outside the loop because it must survive a failed attempt: once an event has gone out,
    // a second attempt would repeat text to the caller.
    bool delivered = false;
    // The index counts from 0, so max_retries = 2 allows attempts 0, 1 and 2, three requests in
    // all.
    for (int attempt = 0;; ++attempt) {
      check_not_cancelled(cancel, settings_);
      // Carries the decision out of the handler, since C++ does not allow co_await inside a catch
      // block.
      std::optional<std::chrono::milliseconds> wait;
      try {
        co_return co_await stream_once(body, on_event, cancel, delivered);
      } catch (const ProviderError& e) {
        wait = retry_wait(e, attempt, delivered);
        // The bare throw passes on the caught error unchanged, with its kind and Retry-After.
        if (!wait) throw;
        log_retry(e, attempt, *wait);
      }
      co_await back_off(*wait, cancel, settings_);
    }
  }

  boost::asio::awaitable<ChatAnswer> invoke(ChatRequest request, CancelSignalPtr cancel) override {
    const std::string body = build_body(request, false).dump();
    for (int attempt = 0;; ++attempt) {
      check_not_cancelled(cancel, settings_);
      std::optional<std::chrono::milliseconds> wait;
      try {
        co_return co_await invoke_once(body, cancel);
      } catch (const ProviderError& e) {
        // Nothing reaches the caller before an invoke succeeds, so delivered is always false here
        // and a retry cannot duplicate output.
        wait = retry_wait(e, attempt, false);
        if (!wait) throw;
        log_retry(e, attempt, *wait);
      }
      co_await back_off(*wait, cancel, settings_);
    }
  }

 protected:
  virtual Json build_body(const ChatRequest& request, bool stream) const = 0;
  virtual std::string url() const = 0;
  virtual void add_headers(net::HttpRequest& req) const = 0;
  virtual std::unique_ptr<StreamDecoding> make_decoding() const = 0;
  virtual ChatAnswer parse_answer(const Json& body) const = 0;

  net::HttpRequest make_request(const std::string& body, bool stream, const CancelSignalPtr& cancel) const {
    net::HttpRequest req;
    req.method = "POST";
    req.url = url();
    // Copied, not moved, because the same body text is sent again by later attempts.
    req.body = body;
    req.headers = {{"content-type", "application/json"}};
    req.headers.emplace_back("accept", stream ? "text/event-stream" : "application/json");
    // Must follow the assignment to headers above, which replaces the whole list and would discard
    // anything added earlier.
    add_headers(req);
    req.cancel = cancel;
    req.connect_timeout = kConnectLimit;
    if (stream) {
      // Zero stands for no overall limit, as a long answer may keep arriving; silence is bounded
      // by idle_timeout instead. The other branch leaves idle_timeout at the default of
      // HttpRequest.
      req.timeout = std::chrono::milliseconds(0);
      req.idle_timeout = kStreamIdleLimit;
    } else {
      req.timeout = kInvokeLimit;
    }
    return req;
  }

  net::HttpClient& http_;
  ClientSettings settings_;

 private:
  void log_retry(const ProviderError& e, int attempt, std::chrono::milliseconds wait) const {
    // The logged attempt is counted from 1: the first failed request appears as attempt 1.
    root_logger().child_module("llm").warn(
        "Model request failed, trying again",
        Json{{"provider", settings_.provider}, {"error", failure_text(e)}, {"attempt", attempt + 1}, {"waitMs", wait.count()}});
  }

  // The wait before trying again, or none when the failure is final.
  std::optional<std::chrono::milliseconds> retry_wait(const ProviderError& e, int attempt, bool delivered) const {
    // Any one of these makes the failure final: output already delivered, retries used up, or an
    // error that is not retryable.
    if (delivered || attempt >= settings_.max_retries || !e.retryable()) return std::nullopt;
    // With a base of 500 ms the waits are 500, 1000, 2000 and so on up to 8000. The widening to
    // long long and the shift limit of 20 keep a large max_retries from shifting out of range.
    std::chrono::milliseconds wait = std::min<std::chrono::milliseconds>(
        std::chrono::milliseconds(static_cast<long long>(settings_.retry_base_ms) << std::min(attempt, 20)), kLongestBackoff);
    if (e.retry_after()) {
      if (*e.retry_after() > kLongestRetryAfter) return std::nullopt;
      // Retry-After can lengthen the wait but not shorten it: 20 s at attempt 0 replaces 500 ms,
      // while 0 s leaves the 500 ms in place.
      wait = std::max(wait, *e.retry_after());
    }
    return wait;
  }

  // The reference parameters point into the frame of stream, which stays suspended until this
  // coroutine ends. Starting it without awaiting it there would leave them dangling.
  boost::asio::awaitable<ChatAnswer> stream_once(const std::string& body, const ChatEventSink& on_event,
                                                 const CancelSignalPtr& cancel, bool& delivered) {
    auto decoding = make_decoding();
    net::SseParser sse;
    std::vector<ChatEvent> events;
    auto deliver = [&] {
      for (const auto& e : events) {
        // Set before the sink is called, so an event counts as delivered even if the sink throws
        // or no sink was given.
        delivered = true;
        if (on_event) on_event(e);
      }
      // The buffer is reused for the next SSE event; without clearing, earlier events would be
      // delivered again.
      events.clear();
    };
    // Comment lines (": OPENROUTER PROCESSING") are keep-alives: the parser
    // reports them separately and they are dropped here.
    auto on_sse = [&](const net::SseEvent& ev) {
      decoding->feed(ev, events);
      deliver();
    };
    try {
      co_await http_.stream(make_request(body, true, cancel), [&](std::string_view chunk) { sse.feed(chunk, on_sse); });
      // Runs only after the transfer has ended without an HttpError, and before the completeness
      // check, so that events the parser still hands over are decoded first.
      sse.finish(on_sse);
    } catch (const net::HttpError& e) {
      rethrow_as_provider_error(e, settings_);
    }
    // A connection can close normally in the middle of an answer. This turns such a cut into an
    // error rather than returning partial text as if it were whole.
    if (!decoding->complete()) throw_incomplete(settings_);
    // The decoder may add last events here, hence the second deliver before the answer is read.
    decoding->finish(events);
    deliver();
    co_return decoding->answer();
  }

  boost::asio::awaitable<ChatAnswer> invoke_once(const std::string& body, const CancelSignalPtr& cancel) {
    net::HttpResponse res;
    try {
      res = co_await http_.request(make_request(body, false, cancel));
    } catch (const net::HttpError& e) {
      // Does not return, so res holds a real response whenever the parsing below is reached.
      rethrow_as_provider_error(e, settings_);
    }
    // The last argument turns off parse exceptions; malformed text gives a discarded value, which
    // is tested next together with valid JSON that is not an object.
    Json parsed = Json::parse(res.body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
      throw ProviderError(settings_.display_name + " sent an answer that is not JSON", "APIError", 0, "");
    co_return parse_answer(parsed);
  }
};

class AnthropicModel final : public HttpChatModel {
 public:
  using HttpChatModel::HttpChatModel;

 protected:
  Json build_body(const ChatRequest& request, bool stream) const override {
    return anthropic::build_request(request, settings_, stream);
  }
  std::string url() const override { return settings_.base_url + "/v1/messages"; }
  void add_headers(net::HttpRequest& req) const override {
    req.headers.emplace_back("x-api-key", settings_.api_key);
    req.headers.emplace_back("anthropic-version", anthropic::kApiVersion);
  }
  std::unique_ptr<StreamDecoding> make_decoding() const override {
    return std::make_unique<AnthropicDecoding>(settings_);
  }
  ChatAnswer parse_answer(const Json& body) const override {
    // An error record can also arrive as the body of a reply that raised no HttpError. It is
    // thrown here so that it is not parsed as an answer.
    if (body.value("type", "") == "error") throw provider_stream_error(settings_.display_name, body, settings_.api_key);
    return anthropic::parse_response(body);
  }
};

class OpenAiCompatibleModel final : public HttpChatModel {
 public:
  using HttpChatModel::HttpChatModel;

 protected:
  Json build_body(const ChatRequest& request, bool stream) const override {
    return openai::build_request(request, settings_, stream);
  }
  std::string url() const override { return settings_.base_url + "/chat/completions"; }
  void add_headers(net::HttpRequest& req) const override {
    // With an empty key the header is left out altogether, rather than sent as a bare "Bearer ".
    if (!settings_.api_key.empty()) req.headers.emplace_back("authorization", "Bearer " + settings_.api_key);
    if (settings_.provider == "openrouter") req.headers.emplace_back("x-title", "ZARNO");
  }
  std::unique_ptr<StreamDecoding> make_decoding() const override { return std::make_unique<OpenAiDecoding>(settings_); }
  ChatAnswer parse_answer(const Json& body) const override {
    return openai::parse_response(body, settings_.display_name, settings_.api_key);
  }
};

}  // namespace

// The concrete classes are local to the unnamed namespace, so callers depend only on ChatModel.
std::unique_ptr<ChatModel> make_anthropic_model(net::HttpClient& http, ClientSettings settings) {
  return std::make_unique<AnthropicModel>(http, std::move(settings));
}

std::unique_ptr<ChatModel> make_openai_compatible_model(net::HttpClient& http, ClientSettings settings) {
  return std::make_unique<OpenAiCompatibleModel>(http, std::move(settings));
}

}  // namespace zarno::llm
