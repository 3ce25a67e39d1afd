// The HTTP chat clients against the fake model server on 127.0.0.1.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "support/async_run.hpp"
#include "fakes/models/fake_model_server.hpp"
#include "llm/chat_clients.hpp"
#include "llm/provider_error.hpp"

namespace zarno::llm {
namespace {

using fakes::Reply;
using zarno::testing::run_task;

// One key for all flavours, so a test can search an error text for it and show that it does not
// leak.
constexpr const char* kKey = "test-key-7f3a";

enum class Api { anthropic, openai, openrouter };

// The path is what the fake must receive in full: the base URL chosen in model() plus the part the
// client appends, for example "/v1" and "/chat/completions". Change the two together.
struct Flavour {
  Api api;
  const char* display;
  const char* path;
};
const Flavour kFlavours[] = {{Api::anthropic, "Anthropic", "/v1/messages"},
                             {Api::openai, "OpenAI", "/v1/chat/completions"},
                             {Api::openrouter, "OpenRouter", "/api/v1/chat/completions"}};

// Stream pieces in the flavour's format; after piece i the stream holds
// until the test releases "seen-i" (unless `gated` is false).
Reply text_stream(Api api, const std::vector<std::string>& pieces, bool gated) {
  // Tests cut or extend this script by step number, so its layout matters. Without gates,
  // Anthropic has two opening steps, two per piece (delta, ping) and three closing ones. OpenAI
  // has one opening step and one per piece; OpenRouter has one opening step and two per piece
  // (comment, chunk). Adding a step here shifts the numbers used in the resize and insert calls
  // below.
  Reply r = Reply::stream();
  if (api == Api::anthropic) {
    r.sse("message_start", {{"type", "message_start"}, {"message", {{"usage", {{"input_tokens", 11}}}}}});
    r.sse("content_block_start",
          {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
  } else {
    // The opening chunk carries a role but no content; a client that reported it as text would add
    // an empty piece and fail the comparison of pieces.
    r.data({{"choices", Json::array({{{"index", 0}, {"delta", {{"role", "assistant"}}}}})}});
  }
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (api == Api::anthropic) {
      r.sse("content_block_delta",
            {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", pieces[i]}}}});
      // Pings sit between the deltas to show that events without output are skipped and do not end
      // the stream.
      r.sse("ping", {{"type", "ping"}});
    } else {
      // A line starting with a colon is a comment in the event stream format, so it must yield no
      // event.
      if (api == Api::openrouter) r.comment("OPENROUTER PROCESSING");
      r.data({{"choices", Json::array({{{"index", 0}, {"delta", {{"content", pieces[i]}}}}})}});
    }
    if (gated) r.wait("seen-" + std::to_string(i));
  }
  if (api == Api::anthropic) {
    r.sse("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
    // Output tokens come only here, while the input tokens came in message_start. The client has
    // to keep the first number and add the second: 11 + 5 = 16.
    r.sse("message_delta",
          {{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}, {"usage", {{"output_tokens", 5}}}});
    r.sse("message_stop", {{"type", "message_stop"}});
  } else {
    r.data({{"choices", Json::array({{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "stop"}}})}});
    // The usage chunk has an empty choices array, so reading the first choice without a check
    // would break on it.
    r.data({{"choices", Json::array()}, {"usage", {{"prompt_tokens", 11}, {"completion_tokens", 5}, {"total_tokens", 16}}}});
    r.done();
  }
  return r;
}

class ClientTest : public ::testing::Test {
 protected:
  // Retries are off unless a test asks for them, so that each scripted
  // failure is seen as it is.
  std::unique_ptr<ChatModel> model(Api api, std::string base_url = {}, int retries = 0) {
    ClientSettings s;
    s.max_retries = retries;
    // A base of 1 ms keeps the pauses between retries negligible in tests that turn retries on.
    s.retry_base_ms = 1;
    s.model = "model-under-test";
    s.max_tokens = 300;
    s.api_key = kKey;
    switch (api) {
      case Api::anthropic:
        s.provider = "anthropic";
        s.display_name = "Anthropic";
        // An empty base_url selects the fixture's own fake. This base has no version part, because
        // the Anthropic client adds "/v1/messages" itself, whereas the other two bases end in
        // "/v1".
        s.base_url = base_url.empty() ? fake.url() : base_url;
        return make_anthropic_model(http, s);
      case Api::openai:
        s.provider = "openai";
        s.display_name = "OpenAI";
        s.base_url = base_url.empty() ? fake.url() + "/v1" : base_url;
        return make_openai_compatible_model(http, s);
      case Api::openrouter:
        s.provider = "openrouter";
        s.display_name = "OpenRouter";
        s.base_url = base_url.empty() ? fake.url() + "/api/v1" : base_url;
        return make_openai_compatible_model(http, s);
    }
    return nullptr;
  }

  // The system message is there because the two wire formats place it differently, which the
  // request checks look at.
  static ChatRequest hello() { return ChatRequest{{ChatMessage::system("sys"), ChatMessage::user("hello")}, {}}; }

  // Runs a stream and returns the error it ends with (nullopt on success).
  std::optional<Error> stream_error(ChatModel& m, std::vector<ChatEvent>* events = nullptr,
                                    CancelSignalPtr cancel = nullptr, std::function<void(const ChatEvent&)> extra = {}) {
    // The answer is dropped, as callers want only the error and the events. Just Error is caught:
    // an exception of another type escapes and fails the test.
    try {
      run_task(io, m.stream(hello(), [&](const ChatEvent& e) {
        // The event is stored before the extra callback runs, so one that cancels the stream still
        // leaves its trigger in the list.
        if (events) events->push_back(e);
        if (extra) extra(e);
      }, cancel));
    } catch (const Error& e) {
      return e;
    }
    return std::nullopt;
  }

  // Order matters: http is built on io, so io must be declared first, and it is destroyed last.
  boost::asio::io_context io;
  net::HttpClient http{io};
  fakes::FakeModelServer fake;
};

TEST_F(ClientTest, PiecesArriveAsTheyAreSentAndTheRequestIsWellFormed) {
  for (const auto& f : kFlavours) {
    SCOPED_TRACE(f.display);
    const std::vector<std::string> pieces = {"Hel", "lo, ", "trader"};
    // The reply is gated, so the script goes on only when the callback below has seen the piece
    // just sent.
    fake.enqueue(f.path, text_stream(f.api, pieces, true));
    auto m = model(f.api);
    std::vector<std::string> seen;
    std::optional<TokenUsage> usage;
    // Each piece releases the next one: a client that buffered the body
    // would leave the fake waiting at its first gate.
    ChatAnswer answer = run_task(io, m->stream(hello(), [&](const ChatEvent& e) {
      if (e.kind == ChatEvent::Kind::text) {
        // The size before the push is the index of the current piece, so piece 0 releases
        // "seen-0". Pushing first would release "seen-1" and leave the fake waiting at gate 0.
        fake.release("seen-" + std::to_string(seen.size()));
        seen.push_back(e.text);
      }
      if (e.kind == ChatEvent::Kind::usage) usage = e.usage;
    }, nullptr));
    // The content checks that follow say nothing about timing; a client that held pieces back
    // shows up here, through a gate that gave up.
    EXPECT_FALSE(fake.gate_timed_out());
    EXPECT_EQ(seen, pieces);
    EXPECT_EQ(answer.text, "Hello, trader");
    EXPECT_EQ(usage, (TokenUsage{11, 5, 16}));

    // The fake is shared by all three rounds, so the requests are filtered by path to find the one
    // this round sent.
    auto requests = fake.requests_to(f.path);
    ASSERT_EQ(requests.size(), 1u);
    const auto& req = requests[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.header("content-type"), "application/json");
    Json body = req.json();
    EXPECT_EQ(body["model"], "model-under-test");
    EXPECT_EQ(body["stream"], true);
    if (f.api == Api::anthropic) {
      // The key must travel in the header this API expects and must not appear in the one used by
      // the other format.
      EXPECT_EQ(req.header("x-api-key"), kKey);
      EXPECT_EQ(req.header("anthropic-version"), "2023-06-01");
      EXPECT_EQ(req.header("authorization"), "");
      // Anthropic takes the system prompt as a top-level field, not as a message with a system
      // role.
      EXPECT_EQ(body["system"], "sys");
    } else {
      EXPECT_EQ(req.header("authorization"), std::string("Bearer ") + kKey);
      EXPECT_EQ(req.header("x-api-key"), "");
      // OpenAI-style streams report usage only when asked, so without this option the final usage
      // chunk would not come from a real server.
      EXPECT_EQ(body["stream_options"], (Json{{"include_usage", true}}));
    }
  }
}

TEST_F(ClientTest, ToolCallsReassembledFromManyChunks) {
  // Anthropic: arguments split over several input_json_delta events.
  Reply a = Reply::stream();
  a.sse("message_start", {{"type", "message_start"}, {"message", {{"usage", {{"input_tokens", 30}}}}}});
  a.sse("content_block_start", {{"type", "content_block_start"},
                                {"index", 0},
                                {"content_block", {{"type", "tool_use"}, {"id", "toolu_9"}, {"name", "place_order"}}}});
  // The cuts fall inside a key, a string and the number ("0." then "5}"), so no fragment is valid
  // JSON alone. Joined they read {"symbol":"BTC/USDT","side":"buy","amount":0.5}, which can be
  // parsed only after the last one.
  for (std::string part : {"{\"sym", "bol\":\"BTC/USDT\",", "\"side\":\"b", "uy\",\"amount\":0.", "5}"}) {
    a.sse("content_block_delta", {{"type", "content_block_delta"},
                                  {"index", 0},
                                  {"delta", {{"type", "input_json_delta"}, {"partial_json", part}}}});
  }
  a.sse("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
  a.sse("message_delta",
        {{"type", "message_delta"}, {"delta", {{"stop_reason", "tool_use"}}}, {"usage", {{"output_tokens", 9}}}});
  a.sse("message_stop", {{"type", "message_stop"}});
  fake.enqueue("/v1/messages", a);

  // OpenAI: fragments by index, id and name only in the first.
  Reply o = Reply::stream();
  // Wraps one call fragment in a full chunk. The repeated index 0 is what ties the later
  // fragments, which have no id, to the first.
  auto frag = [](Json call) {
    return Json{{"choices", Json::array({{{"index", 0}, {"delta", {{"tool_calls", Json::array({call})}}}}})}};
  };
  o.data(frag({{"index", 0}, {"id", "call_9"}, {"type", "function"}, {"function", {{"name", "place_order"}, {"arguments", ""}}}}));
  for (std::string part : {"{\"sym", "bol\":\"BTC/USDT\",", "\"side\":\"b", "uy\",\"amount\":0.", "5}"})
    o.data(frag({{"index", 0}, {"function", {{"arguments", part}}}}));
  o.data({{"choices", Json::array({{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "tool_calls"}}})}});
  o.data({{"choices", Json::array()}, {"usage", {{"prompt_tokens", 30}, {"completion_tokens", 9}, {"total_tokens", 39}}}});
  o.done();
  fake.enqueue("/v1/chat/completions", o);

  const Json args = {{"symbol", "BTC/USDT"}, {"side", "buy"}, {"amount", 0.5}};
  // Both replies are already queued, but on different paths, so each model can only take its own.
  for (auto [api, id] : {std::pair{Api::anthropic, "toolu_9"}, std::pair{Api::openai, "call_9"}}) {
    auto m = model(api);
    std::vector<ChatEvent> events;
    ChatAnswer answer = run_task(io, m->stream(hello(), [&](const ChatEvent& e) { events.push_back(e); }, nullptr));
    ASSERT_EQ(answer.tool_calls.size(), 1u);
    // Arguments are compared as parsed JSON, so the amount has to arrive as the number 0.5 and the
    // order of members does not matter.
    EXPECT_EQ(answer.tool_calls[0], (ToolCall{id, "place_order", args}));
    EXPECT_EQ(answer.usage, (TokenUsage{30, 9, 39}));
    // The fragments must not surface as events: five parts give a single tool_call, followed by
    // the usage.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, ChatEvent::Kind::tool_call);
    EXPECT_EQ(events[1].kind, ChatEvent::Kind::usage);
  }
}

TEST_F(ClientTest, HttpFailuresNameTheProviderAndCarryItsMessage) {
  // One failing reply with the error expected from it. The message is compared in full, so its
  // layout (provider, status, type, text) is fixed by these rows.
  struct Case {
    Api api;
    int status;
    Json body;
    const char* kind;
    const char* message;
  };
  auto anthropic_body = [](const char* type, const char* msg) {
    return Json{{"type", "error"}, {"error", {{"type", type}, {"message", msg}}}};
  };
  auto openai_body = [](const char* type, const char* msg) {
    return Json{{"error", {{"message", msg}, {"type", type}, {"param", nullptr}, {"code", nullptr}}}};
  };
  // The kind follows the status, not the type in the body: invalid_request_error gives
  // AuthenticationError with 401 but BadRequestError with 400. Statuses 500 and 503 share a kind,
  // while 529 has its own. The OpenAI 401 row echoes the key, which must come out as "***". The
  // OpenRouter body has no type, so its message shows just "(402)".
  const Case cases[] = {
      {Api::anthropic, 401, anthropic_body("authentication_error", "invalid x-api-key"), "AuthenticationError",
       "Anthropic API error (401 authentication_error): invalid x-api-key"},
      {Api::anthropic, 403, anthropic_body("permission_error", "no access to model"), "PermissionDeniedError",
       "Anthropic API error (403 permission_error): no access to model"},
      {Api::anthropic, 429, anthropic_body("rate_limit_error", "slow down"), "RateLimitError",
       "Anthropic API error (429 rate_limit_error): slow down"},
      {Api::anthropic, 500, anthropic_body("api_error", "internal"), "InternalServerError",
       "Anthropic API error (500 api_error): internal"},
      {Api::anthropic, 529, anthropic_body("overloaded_error", "Overloaded"), "OverloadedError",
       "Anthropic API error (529 overloaded_error): Overloaded"},
      {Api::anthropic, 400, anthropic_body("invalid_request_error", "messages: empty"), "BadRequestError",
       "Anthropic API error (400 invalid_request_error): messages: empty"},
      {Api::openai, 401, openai_body("invalid_request_error", "Incorrect API key provided: test-key-7f3a"),
       "AuthenticationError", "OpenAI API error (401 invalid_request_error): Incorrect API key provided: ***"},
      {Api::openai, 400, openai_body("invalid_request_error", "Unsupported parameter"), "BadRequestError",
       "OpenAI API error (400 invalid_request_error): Unsupported parameter"},
      {Api::openai, 503, openai_body("server_error", "try later"), "InternalServerError",
       "OpenAI API error (503 server_error): try later"},
      {Api::openrouter, 402, Json{{"error", {{"code", 402}, {"message", "Insufficient credits"}}}},
       "PaymentRequiredError", "OpenRouter API error (402): Insufficient credits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const char* path = c.api == Api::anthropic ? "/v1/messages"
                       : c.api == Api::openai  ? "/v1/chat/completions"
                                               : "/api/v1/chat/completions";
    // One reply is enough because model() turns retries off here; a second request would find the
    // queue empty and get the fake's own 500 instead.
    fake.enqueue(path, Reply::json(c.status, c.body));
    auto m = model(c.api);
    auto err = stream_error(*m);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind(), c.kind);
    EXPECT_EQ(err->message(), c.message);
    // Checked for all rows, and on what() as well as message(), since either text may end up in a
    // log.
    EXPECT_EQ(std::string(err->what()).find(kKey), std::string::npos);
  }
}

TEST_F(ClientTest, ErrorsInsideTheStreamEndIt) {
  // One ungated piece makes seven steps. Keeping three drops the ping and the regular ending, so
  // the error event follows the text directly.
  Reply a = text_stream(Api::anthropic, {"partial"}, false);
  a.steps.resize(3);  // message_start, block start, the piece
  a.sse("error", {{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}});
  fake.enqueue("/v1/messages", a);

  Reply o = Reply::stream();
  o.comment("OPENROUTER PROCESSING");
  o.data({{"choices", Json::array({{{"index", 0}, {"delta", {{"content", "partial"}}}}})}});
  // The error sits beside a well-formed choices array, so the client must look for it before
  // treating the chunk as ordinary output.
  o.data({{"error", {{"code", "server_error"}, {"message", "Provider disconnected"}}},
          {"choices", Json::array({{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "error"}}})}});
  // Sent after the error to prove that reading stops there; if it were still processed, a second
  // event would appear below.
  o.data({{"choices", Json::array({{{"index", 0}, {"delta", {{"content", "never seen"}}}}})}});
  o.done();
  fake.enqueue("/api/v1/chat/completions", o);

  struct Case {
    Api api;
    const char* kind;
    const char* message;
  };
  const Case cases[] = {
      {Api::anthropic, "OverloadedError", "Anthropic stream error (overloaded_error): Overloaded"},
      {Api::openrouter, "InternalServerError", "OpenRouter stream error (server_error): Provider disconnected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto m = model(c.api, {}, 2);  // part of the answer was delivered: never tried again
    std::vector<ChatEvent> events;
    auto err = stream_error(*m, &events);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind(), c.kind);
    EXPECT_EQ(err->message(), c.message);
    // Exactly one event also means that no usage is reported for a failed stream.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text, "partial");
  }
  // Two cases and two requests: one attempt each, although two retries were allowed.
  EXPECT_EQ(fake.requests().size(), 2u);
}

TEST_F(ClientTest, RetriesTransientFailuresBeforeAnythingWasDelivered) {
  // A retry-after of 0 lets the next attempt start without a pause.
  auto overloaded = [] {
    return Reply::json(529, {{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}})
        .header("retry-after", "0");
  };
  // The status is 200 and message_start has been sent, yet no text has reached the caller, so
  // trying again cannot repeat any output.
  auto error_event_first = [] {
    Reply r = Reply::stream();
    r.sse("message_start", {{"type", "message_start"}, {"message", {{"usage", {{"input_tokens", 1}}}}}});
    r.sse("error", {{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}});
    return r;
  };
  // The error type "x" is meaningless on purpose: whether to retry, and which kind to report, must
  // come from the status.
  auto status = [](int code) { return Reply::json(code, {{"type", "error"}, {"error", {{"type", "x"}, {"message", "m"}}}}); };
  auto ok = [] { return text_stream(Api::anthropic, {"fine"}, false); };
  // The requests field counts all attempts, the first included, so with two retries it can be at
  // most 3.
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::size_t requests;
    const char* error_kind;  // nullptr: the answer arrives
  };
  // In the fourth row 503, 500 and 502 use up all three attempts, and the last failure is the one
  // reported. The dropped connection sends only an event name with no data, so nothing was
  // delivered before the cut. In the last row 120 s exceeds the 30 s limit, so the error is
  // returned at once instead of waiting.
  std::vector<Case> cases = {
      {"overload, rate limit, then success", {overloaded(), status(429), ok()}, 3, nullptr},
      {"error event before any output, then success", {error_event_first(), ok()}, 2, nullptr},
      {"dropped connection, then success", {Reply::stream().write("event: ping\n").cut(), ok()}, 2, nullptr},
      {"server errors until the retries run out", {status(503), status(500), status(502)}, 3, "InternalServerError"},
      {"authentication is final", {status(401)}, 1, "AuthenticationError"},
      {"bad request is final", {status(400)}, 1, "BadRequestError"},
      {"Retry-After beyond 30 s is final", {status(429).header("retry-after", "120")}, 1, "RateLimitError"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case starts the request count at zero and keeps unused replies from
    // reaching the next case.
    fakes::FakeModelServer own;
    for (auto& r : c.replies) own.enqueue("/v1/messages", r);
    auto m = model(Api::anthropic, own.url(), 2);
    std::vector<ChatEvent> events;
    auto err = stream_error(*m, &events);
    EXPECT_EQ(own.requests().size(), c.requests);
    if (c.error_kind) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->kind(), c.error_kind);
    } else {
      ASSERT_FALSE(err) << err->message();
      ASSERT_EQ(events.size(), 2u);  // the piece and the usage, delivered once
      EXPECT_EQ(events[0].text, "fine");
    }
  }
}

TEST_F(ClientTest, CancellingDuringTheWaitBeforeARetry) {
  // 25 s is under the 30 s limit, so the client agrees to wait, and long enough for the cancel at
  // 100 ms to fall inside that wait.
  fake.enqueue("/v1/messages", Reply::json(429, {{"error", {{"message", "slow down"}}}}).header("retry-after", "25"));
  auto m = model(Api::anthropic, {}, 2);
  auto cancel = std::make_shared<CancelSignal>();
  // The timer runs on the same io_context as the client, so it fires while the stream call is
  // driving that context.
  boost::asio::steady_timer timer(io, std::chrono::milliseconds(100));
  timer.async_wait([&](auto) { cancel->cancel(); });
  auto err = stream_error(*m, nullptr, cancel);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind(), "AbortError");
  // A single request shows that the cancel ended the wait and the second attempt was not sent.
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(ClientTest, CancellingMidStreamClosesTheConnection) {
  for (Api api : {Api::anthropic, Api::openai}) {
    SCOPED_TRACE(api == Api::anthropic ? "anthropic" : "openai");
    fakes::FakeModelServer own;  // a fresh fake, so the disconnect seen is this one's
    Reply r = text_stream(api, {"first"}, false);
    // Raw wire text, since the step is built by hand. It goes in right after the first piece:
    // index 4 for Anthropic (two opening steps, delta, ping) and 2 for OpenAI (role chunk, delta).
    // There are 500 writes 20 ms apart.
    std::string piece = api == Api::anthropic
                            ? "event: ping\ndata: {\"type\":\"ping\"}\n\n"
                            : "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\".\"}}]}\n\n";
    // After the first piece: 10 s of slow output unless the client leaves.
    r.steps.insert(r.steps.begin() + (api == Api::anthropic ? 4 : 2), fakes::Step{fakes::Step::Kind::repeat_slowly, piece, 20, 500, {}});
    std::string path = api == Api::anthropic ? "/v1/messages" : "/v1/chat/completions";
    own.enqueue(path, r);
    auto m = model(api, api == Api::anthropic ? own.url() : own.url() + "/v1");
    auto cancel = std::make_shared<CancelSignal>();
    auto err = stream_error(*m, nullptr, cancel, [&](const ChatEvent& e) {
      // The OpenAI filler also arrives as text events, so the check on "first" picks the intended
      // moment. The cancel is raised from inside the callback, while the stream is still being
      // read.
      if (e.kind == ChatEvent::Kind::text && e.text == "first") cancel->cancel();
    });
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind(), "AbortError");
    // The fake notices a closed connection only when a write fails, which may be a little after
    // the client has returned, hence the wait.
    EXPECT_TRUE(own.wait_for_disconnect(std::chrono::seconds(5)));
    // A limit of zero only reads the current state: the script must have been broken off, not
    // played to its end.
    EXPECT_FALSE(own.wait_for_streams_finished(1, std::chrono::milliseconds(0)));
  }
}

TEST_F(ClientTest, StreamCutInTheMiddleIsAConnectionError) {
  for (const auto& f : kFlavours) {
    SCOPED_TRACE(f.display);
    Reply r = text_stream(f.api, {"one", "two"}, false);
    // The counts keep everything up to "one": Anthropic has start, block start, delta and ping;
    // OpenRouter has role chunk, comment and chunk; OpenAI has role chunk and chunk. The piece
    // "two" is not sent.
    r.steps.resize(f.api == Api::anthropic ? 4 : (f.api == Api::openrouter ? 3 : 2));
    r.cut();
    fake.enqueue(f.path, r);
    auto m = model(f.api);
    std::vector<ChatEvent> events;
    auto err = stream_error(*m, &events);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind(), "APIConnectionError");
    // rfind with position 0 can match only at the start, so this asks whether the message begins
    // with the provider's name.
    EXPECT_EQ(err->message().rfind(f.display, 0), 0u) << err->message();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].text, "one");
  }
}

TEST_F(ClientTest, StreamEndingWithoutItsFinalEventIsIncomplete) {
  // Unlike the cut above, the body ends cleanly here, so the transport reports no error and the
  // client can tell only from the missing message_stop.
  Reply r = text_stream(Api::anthropic, {"one"}, false);
  r.steps.resize(4);  // the connection ends properly, but before message_delta/message_stop
  fake.enqueue("/v1/messages", r);
  auto m = model(Api::anthropic);
  auto err = stream_error(*m);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "Anthropic stream ended before the answer was complete");
}

TEST_F(ClientTest, UnreachableServerIsAConnectionError) {
  // The inner block destroys the fake before its address is used, which leaves a port that was
  // valid but no longer has a listener.
  std::string dead_url;
  {
    fakes::FakeModelServer gone;
    dead_url = gone.url();
  }
  auto m = model(Api::openai, dead_url + "/v1");
  auto err = stream_error(*m);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind(), "APIConnectionError");
  // Only the prefix is compared, because the rest is the system's own wording.
  EXPECT_EQ(err->message().rfind("OpenAI connection failed: ", 0), 0u) << err->message();
}

TEST_F(ClientTest, InvokeReturnsOneAnswer) {
  fake.enqueue("/v1/messages",
               Reply::json(200, {{"id", "msg_1"},
                                 {"type", "message"},
                                 {"content",
                                  {{{"type", "text"}, {"text", "BTC is"}},
                                   {{"type", "text"}, {"text", "up"}},
                                   {{"type", "tool_use"}, {"id", "tu"}, {"name", "get_ticker"}, {"input", {{"symbol", "BTC"}}}}}},
                                 {"stop_reason", "tool_use"},
                                 {"usage", {{"input_tokens", 8}, {"output_tokens", 4}}}}));
  fake.enqueue("/v1/chat/completions",
               Reply::json(200, {{"choices",
                                  {{{"index", 0},
                                    {"message", {{"role", "assistant"}, {"content", "Market is calm"}}},
                                    {"finish_reason", "stop"}}}},
                                 {"usage", {{"prompt_tokens", 8}, {"completion_tokens", 4}, {"total_tokens", 12}}}}));
  // The temporary model lives until the end of the full expression, so it outlasts the run of its
  // own coroutine.
  ChatAnswer a = run_task(io, model(Api::anthropic)->invoke(hello(), nullptr));
  // Separate text blocks are joined with a space, "BTC is" and "up", whereas streamed pieces are
  // joined with nothing between them.
  EXPECT_EQ(a.text, "BTC is up");
  EXPECT_EQ(a.tool_calls, (std::vector<ToolCall>{{"tu", "get_ticker", {{"symbol", "BTC"}}}}));
  // The Anthropic reply holds no total, so 12 has to be the sum of 8 and 4.
  EXPECT_EQ(a.usage, (TokenUsage{8, 4, 12}));
  ChatAnswer o = run_task(io, model(Api::openai)->invoke(hello(), nullptr));
  EXPECT_EQ(o.text, "Market is calm");
  EXPECT_EQ(o.usage, (TokenUsage{8, 4, 12}));
  // The field must be absent altogether; sending it as false would fail too.
  for (const auto& req : fake.requests()) EXPECT_FALSE(req.json().contains("stream")) << req.path;
}

}  // namespace
}  // namespace zarno::llm
