#include "llm/chat_clients.hpp"

#include <boost/asio/this_coro.hpp>

#include "llm/anthropic_wire.hpp"
#include "llm/openai_wire.hpp"
#include "llm/provider_error.hpp"
#include "net/sse.hpp"

namespace zarno::llm {

namespace {

constexpr std::chrono::milliseconds kStreamIdleLimit{300000};
constexpr std::chrono::milliseconds kInvokeLimit{600000};
constexpr std::chrono::milliseconds kConnectLimit{15000};

// Turns a transport failure into the provider's error.
[[noreturn]] void rethrow_as_provider_error(const net::HttpError& e, const ClientSettings& s) {
  switch (e.failure()) {
    case net::HttpFailure::status:
      throw provider_http_error(s.display_name, static_cast<int>(e.status()), e.body(), s.api_key);
    case net::HttpFailure::cancelled:
      throw Error(s.display_name + " request was cancelled", "AbortError");
    case net::HttpFailure::timeout:
      throw ProviderError(redact(s.display_name + " request timed out: " + e.message(), s.api_key), "APITimeoutError",
                          0, "");
    default:
      throw ProviderError(redact(s.display_name + " connection failed: " + e.message(), s.api_key),
                          "APIConnectionError", 0, "");
  }
}

void check_not_cancelled(const CancelSignalPtr& cancel, const ClientSettings& s) {
  if (cancel && cancel->cancelled()) throw Error(s.display_name + " request was cancelled", "AbortError");
}

[[noreturn]] void throw_incomplete(const ClientSettings& s) {
  throw ProviderError(s.display_name + " stream ended before the answer was complete", "APIConnectionError", 0, "");
}

class HttpChatModel : public ChatModel {
 public:
  HttpChatModel(net::HttpClient& http, ClientSettings settings) : http_(http), settings_(std::move(settings)) {}
  const std::string& provider() const override { return settings_.provider; }
  const std::string& model() const override { return settings_.model; }

 protected:
  net::HttpRequest base_request(const Json& body, bool stream, CancelSignalPtr cancel) const {
    net::HttpRequest req;
    req.method = "POST";
    req.body = body.dump();
    req.headers = {{"content-type", "application/json"}};
    req.headers.emplace_back("accept", stream ? "text/event-stream" : "application/json");
    req.cancel = std::move(cancel);
    req.connect_timeout = kConnectLimit;
    if (stream) {
      req.timeout = std::chrono::milliseconds(0);
      req.idle_timeout = kStreamIdleLimit;
    } else {
      req.timeout = kInvokeLimit;
    }
    return req;
  }

  net::HttpClient& http_;
  ClientSettings settings_;
};

class AnthropicModel final : public HttpChatModel {
 public:
  using HttpChatModel::HttpChatModel;

  boost::asio::awaitable<ChatAnswer> stream(ChatRequest request, ChatEventSink on_event,
                                            CancelSignalPtr cancel) override {
    check_not_cancelled(cancel, settings_);
    auto req = make_request(anthropic::build_request(request, settings_, true), true, cancel);
    anthropic::StreamDecoder decoder(settings_.display_name, settings_.api_key);
    net::SseParser sse;
    std::vector<ChatEvent> events;
    auto on_sse = [&](const net::SseEvent& ev) {
      decoder.feed(ev.event, ev.data, events);
      for (const auto& e : events)
        if (on_event) on_event(e);
      events.clear();
    };
    try {
      co_await http_.stream(std::move(req), [&](std::string_view chunk) { sse.feed(chunk, on_sse); });
      sse.finish(on_sse);
    } catch (const net::HttpError& e) {
      rethrow_as_provider_error(e, settings_);
    }
    if (!decoder.complete()) throw_incomplete(settings_);
    co_return decoder.answer();
  }

  boost::asio::awaitable<ChatAnswer> invoke(ChatRequest request, CancelSignalPtr cancel) override {
    check_not_cancelled(cancel, settings_);
    auto req = make_request(anthropic::build_request(request, settings_, false), false, cancel);
    net::HttpResponse res;
    try {
      res = co_await http_.request(std::move(req));
    } catch (const net::HttpError& e) {
      rethrow_as_provider_error(e, settings_);
    }
    Json body = Json::parse(res.body, nullptr, false);
    if (body.is_discarded() || !body.is_object())
      throw ProviderError(settings_.display_name + " sent an answer that is not JSON", "APIError", 0, "");
    if (body.value("type", "") == "error") throw provider_stream_error(settings_.display_name, body, settings_.api_key);
    co_return anthropic::parse_response(body);
  }

 private:
  net::HttpRequest make_request(const Json& body, bool stream, CancelSignalPtr cancel) const {
    auto req = base_request(body, stream, std::move(cancel));
    req.url = settings_.base_url + "/v1/messages";
    req.headers.emplace_back("x-api-key", settings_.api_key);
    req.headers.emplace_back("anthropic-version", anthropic::kApiVersion);
    return req;
  }
};

class OpenAiCompatibleModel final : public HttpChatModel {
 public:
  using HttpChatModel::HttpChatModel;

  boost::asio::awaitable<ChatAnswer> stream(ChatRequest request, ChatEventSink on_event,
                                            CancelSignalPtr cancel) override {
    check_not_cancelled(cancel, settings_);
    auto req = make_request(openai::build_request(request, settings_, true), true, cancel);
    openai::StreamDecoder decoder(settings_.display_name, settings_.api_key);
    net::SseParser sse;
    std::vector<ChatEvent> events;
    auto deliver = [&] {
      for (const auto& e : events)
        if (on_event) on_event(e);
      events.clear();
    };
    // Comment lines (": OPENROUTER PROCESSING") are keep-alives: the parser
    // reports them separately and they are dropped here.
    auto on_sse = [&](const net::SseEvent& ev) {
      decoder.feed(ev.data, events);
      deliver();
    };
    try {
      co_await http_.stream(std::move(req), [&](std::string_view chunk) { sse.feed(chunk, on_sse); });
      sse.finish(on_sse);
    } catch (const net::HttpError& e) {
      rethrow_as_provider_error(e, settings_);
    }
    if (!decoder.complete()) throw_incomplete(settings_);
    decoder.finish(events);
    deliver();
    co_return decoder.answer();
  }

  boost::asio::awaitable<ChatAnswer> invoke(ChatRequest request, CancelSignalPtr cancel) override {
    check_not_cancelled(cancel, settings_);
    auto req = make_request(openai::build_request(request, settings_, false), false, cancel);
    net::HttpResponse res;
    try {
      res = co_await http_.request(std::move(req));
    } catch (const net::HttpError& e) {
      rethrow_as_provider_error(e, settings_);
    }
    Json body = Json::parse(res.body, nullptr, false);
    if (body.is_discarded() || !body.is_object())
      throw ProviderError(settings_.display_name + " sent an answer that is not JSON", "APIError", 0, "");
    co_return openai::parse_response(body, settings_.display_name, settings_.api_key);
  }

 private:
  net::HttpRequest make_request(const Json& body, bool stream, CancelSignalPtr cancel) const {
    auto req = base_request(body, stream, std::move(cancel));
    req.url = settings_.base_url + "/chat/completions";
    if (!settings_.api_key.empty()) req.headers.emplace_back("authorization", "Bearer " + settings_.api_key);
    if (settings_.provider == "openrouter") req.headers.emplace_back("x-title", "ZARNO");
    return req;
  }
};

}  // namespace

std::unique_ptr<ChatModel> make_anthropic_model(net::HttpClient& http, ClientSettings settings) {
  return std::make_unique<AnthropicModel>(http, std::move(settings));
}

std::unique_ptr<ChatModel> make_openai_compatible_model(net::HttpClient& http, ClientSettings settings) {
  return std::make_unique<OpenAiCompatibleModel>(http, std::move(settings));
}

}  // namespace zarno::llm
