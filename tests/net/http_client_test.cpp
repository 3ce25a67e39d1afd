// The HTTP client against a real server on 127.0.0.1.
#include "net/http_client.hpp"
#include "support/async_run.hpp"
#include "support/child_process.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <thread>

namespace zarno::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class LocalServer {
 public:
  LocalServer() {
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~LocalServer() {
    release_all();
    server.stop();
    thread.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  // Lets handlers that wait for the test go on.
  void release_all() {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    cv.notify_all();
  }
  bool wait_released(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return released; });
  }

  httplib::Server server;
  int port = 0;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
};

using zarno::testing::free_port;
using zarno::testing::run_task;

HttpError expect_failure(asio::io_context& io, HttpClient& http, HttpRequest req) {
  try {
    run_task(io, http.request(std::move(req)));
  } catch (const HttpError& e) {
    return e;
  }
  ADD_FAILURE() << "no failure";
  return HttpError(HttpFailure::network, "none");
}

class HttpClientTest : public ::testing::Test {
 protected:
  LocalServer server;
  asio::io_context io{1};
  HttpClient http{io};
};

TEST_F(HttpClientTest, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  server.server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Seen-Key", req.get_header_value("X-MBX-APIKEY"));
    res.set_content("post:" + req.body, "text/plain");
  });
  server.server.Delete("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("delete:" + req.get_param_value("orderId"), "text/plain");
  });
  HttpRequest post;
  post.method = "POST";
  post.url = server.url("/echo");
  post.headers = {{"X-MBX-APIKEY", "k1"}, {"Content-Type", "application/x-www-form-urlencoded"}};
  post.body = "symbol=BTCUSDT&quantity=0.3";
  HttpResponse a = run_task(io, http.request(post));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "post:symbol=BTCUSDT&quantity=0.3");
  EXPECT_EQ(a.header("x-seen-key"), std::optional<std::string>("k1"));

  HttpRequest del;
  del.method = "DELETE";
  del.url = server.url("/echo?orderId=42");
  EXPECT_EQ(run_task(io, http.request(del)).body, "delete:42");
}

TEST_F(HttpClientTest, ErrorStatusCarriesStatusBodyAndRetryAfter) {
  server.server.Get("/limited", [](const httplib::Request&, httplib::Response& res) {
    res.status = 429;
    res.set_header("Retry-After", "3");
    res.set_content(R"({"code":-1003,"msg":"Too many requests."})", "application/json");
  });
  HttpRequest req;
  req.url = server.url("/limited?signature=deadbeef");
  HttpError e = expect_failure(io, http, req);
  EXPECT_EQ(e.failure(), HttpFailure::status);
  EXPECT_EQ(e.kind(), "HttpError");
  EXPECT_EQ(e.status(), 429);
  EXPECT_EQ(e.retry_after(), std::optional<std::string>("3"));
  EXPECT_EQ(e.fault(), Fault::rate_limited);
  EXPECT_EQ(std::string(e.what()),
            "HTTP 429 from GET " + server.url("/limited") + R"(: {"code":-1003,"msg":"Too many requests."})");
  EXPECT_EQ(std::string(e.what()).find("deadbeef"), std::string::npos) << "query strings stay out of error texts";

  req.fail_on_status = false;
  HttpResponse r = run_task(io, http.request(req));
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, R"({"code":-1003,"msg":"Too many requests."})");
}

TEST_F(HttpClientTest, TimeoutRefusedAndTlsFailuresHaveTheirOwnKinds) {
  server.server.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    server.wait_released(5s);
    res.set_content("late", "text/plain");
  });
  HttpRequest slow;
  slow.url = server.url("/slow");
  slow.timeout = 200ms;
  HttpError t = expect_failure(io, http, slow);
  EXPECT_EQ(t.failure(), HttpFailure::timeout);
  EXPECT_EQ(std::string(t.what()), "GET " + server.url("/slow") + " timed out after 200 ms");
  EXPECT_EQ(t.fault(), Fault::timeout);

  const int closed_port = free_port();
  HttpRequest refused;
  refused.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/x";
  HttpError r = expect_failure(io, http, refused);
  EXPECT_EQ(r.failure(), HttpFailure::refused);
  EXPECT_EQ(r.kind(), "ConnectionError");
  EXPECT_EQ(r.fault(), Fault::connection);
  EXPECT_NE(std::string(r.what()).find("Connection refused by 127.0.0.1:" + std::to_string(closed_port)),
            std::string::npos);

  server.server.Get("/plain", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  HttpRequest tls;
  tls.url = "https://127.0.0.1:" + std::to_string(server.port) + "/plain";  // the server speaks plain HTTP
  tls.timeout = 3s;
  HttpError s = expect_failure(io, http, tls);
  EXPECT_EQ(s.failure(), HttpFailure::tls);
  EXPECT_EQ(s.kind(), "TlsError");
  EXPECT_EQ(s.fault(), Fault::connection);
}

TEST(HttpFailureClassification, StatusesMapToFaults) {
  const std::pair<long, Fault> table[] = {
      {429, Fault::rate_limited}, {418, Fault::rate_limited}, {408, Fault::timeout},
      {500, Fault::unavailable},  {503, Fault::unavailable},  {401, Fault::unauthorized},
      {403, Fault::unauthorized}, {400, Fault::refused},      {404, Fault::refused},
  };
  for (auto [status, fault] : table) {
    EXPECT_EQ(status_fault(status), fault) << status;
    EXPECT_EQ(HttpError(HttpFailure::status, "x", status).fault(), fault) << status;
  }
  EXPECT_EQ(HttpError(HttpFailure::cancelled, "x").fault(), Fault::cancelled);
}

TEST(HttpFailureClassification, CurlResultsMapToOneKindEach) {
  const std::pair<CURLcode, HttpFailure> table[] = {
      {CURLE_OPERATION_TIMEDOUT, HttpFailure::timeout},   {CURLE_COULDNT_RESOLVE_HOST, HttpFailure::dns},
      {CURLE_COULDNT_RESOLVE_PROXY, HttpFailure::dns},    {CURLE_COULDNT_CONNECT, HttpFailure::refused},
      {CURLE_PEER_FAILED_VERIFICATION, HttpFailure::tls}, {CURLE_SSL_CONNECT_ERROR, HttpFailure::tls},
      {CURLE_SSL_CACERT_BADFILE, HttpFailure::tls},       {CURLE_RECV_ERROR, HttpFailure::network},
      {CURLE_GOT_NOTHING, HttpFailure::network},
  };
  for (auto [code, failure] : table) EXPECT_EQ(classify_curl_result(code), failure) << curl_easy_strerror(code);
}

TEST_F(HttpClientTest, StreamDeliversChunksBeforeTheAnswerEnds) {
  std::atomic<bool> client_saw_first{false};
  server.server.Get("/sse", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [&](std::size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("data: one\n\n", 11);
        return true;
      }
      // The second event goes out only once the client has the first.
      for (int i = 0; i < 500 && !client_saw_first; ++i) std::this_thread::sleep_for(10ms);
      sink.write("data: two\n\n", 11);
      sink.done();
      return true;
    });
  });
  HttpRequest req;
  req.url = server.url("/sse");
  SseParser parser;
  std::vector<std::string> data;
  std::vector<bool> first_seen_before_event;
  HttpResponse r = run_task(io, http.stream(req, [&](std::string_view chunk) {
    parser.feed(chunk, [&](const SseEvent& e) {
      data.push_back(e.data);
      first_seen_before_event.push_back(client_saw_first.load());
      client_saw_first = true;
    });
  }));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "") << "a streamed body is not collected";
  EXPECT_EQ(data, (std::vector<std::string>{"one", "two"}));
  // "one" arrived while the server was still holding "two" back.
  EXPECT_EQ(first_seen_before_event, (std::vector<bool>{false, true}));
}

// A peer that answers in more than one form says which in its headers: the
// head handler sees them once, before the first chunk.
TEST_F(HttpClientTest, HeadHandlerSeesStatusAndHeadersBeforeTheFirstChunk) {
  server.server.Post("/mcp", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Mcp-Session-Id", "abc");
    res.set_content("data: {}\n\n", "text/event-stream");
  });
  HttpRequest req;
  req.method = "POST";
  req.url = server.url("/mcp");
  std::vector<std::string> seen;
  run_task(io, http.stream(
                   req,
                   [&](long status, const std::vector<std::pair<std::string, std::string>>& headers) {
                     std::string line = "head " + std::to_string(status);
                     for (const auto& [k, v] : headers)
                       if (k == "content-type" || k == "mcp-session-id") line += " " + k + "=" + v;
                     seen.push_back(line);
                   },
                   [&](std::string_view chunk) { seen.push_back("chunk " + std::string(chunk)); }));
  EXPECT_EQ(seen, (std::vector<std::string>{"head 200 content-type=text/event-stream mcp-session-id=abc",
                                            "chunk data: {}\n\n"}));
}

TEST_F(HttpClientTest, StreamWithErrorStatusCollectsTheBodyForTheError) {
  server.server.Post("/v1/messages", [](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_content(R"({"error":{"type":"authentication_error"}})", "application/json");
  });
  HttpRequest req;
  req.method = "POST";
  req.url = server.url("/v1/messages");
  req.body = "{}";
  int chunks = 0;
  try {
    run_task(io, http.stream(req, [&](std::string_view) { ++chunks; }));
    FAIL() << "no failure";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status(), 401);
    EXPECT_NE(std::string(e.what()).find("authentication_error"), std::string::npos);
  }
  EXPECT_EQ(chunks, 0);
}

TEST_F(HttpClientTest, CancelAbortsARunningStreamAtOnce) {
  server.server.Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [&](std::size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("data: first\n\n", 13);
        return true;
      }
      if (server.wait_released(10s)) return false;
      return true;
    });
  });
  HttpRequest req;
  req.url = server.url("/endless");
  req.timeout = 8s;  // a cancel that does not work ends as a time-out instead
  req.cancel = std::make_shared<CancelSignal>();
  std::string received;
  try {
    run_task(io, http.stream(req, [&](std::string_view chunk) {
      received.append(chunk);
      req.cancel->cancel();
    }));
    FAIL() << "no failure";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.failure(), HttpFailure::cancelled);
    EXPECT_EQ(e.kind(), "CancelledError");
  }
  EXPECT_EQ(received, "data: first\n\n");

  // Cancelling from outside while the transfer waits for an answer.
  server.server.Get("/hang", [&](const httplib::Request&, httplib::Response& res) {
    server.wait_released(10s);
    res.set_content("late", "text/plain");
  });
  HttpRequest hang;
  hang.url = server.url("/hang");
  hang.timeout = 8s;
  hang.cancel = std::make_shared<CancelSignal>();
  asio::steady_timer later(io, 50ms);
  later.async_wait([&](boost::system::error_code) { hang.cancel->cancel(); });
  HttpError e = expect_failure(io, http, hang);
  EXPECT_EQ(e.failure(), HttpFailure::cancelled);
}

TEST_F(HttpClientTest, ManyTransfersRunAtOnceOnOneThread) {
  constexpr int kCount = 6;
  std::atomic<int> arrived{0};
  server.server.new_task_queue = [] { return new httplib::ThreadPool(kCount + 2); };
  server.server.Get("/gather", [&](const httplib::Request&, httplib::Response& res) {
    ++arrived;
    // Answers only once every request is in: possible only when they all run at once.
    for (int i = 0; i < 500 && arrived < kCount; ++i) std::this_thread::sleep_for(10ms);
    res.set_content(std::to_string(arrived.load()), "text/plain");
  });
  auto all = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> bodies(kCount);
    int finished = 0;
    asio::steady_timer wake(io, asio::steady_timer::time_point::max());
    for (int i = 0; i < kCount; ++i) {
      asio::co_spawn(
          io,
          [&, i]() -> asio::awaitable<void> {
            HttpRequest req;
            req.url = server.url("/gather");
            bodies[i] = (co_await http.request(req)).body;
            if (++finished == kCount) wake.cancel();
          },
          asio::detached);
    }
    while (finished < kCount) co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return bodies;
  };
  for (const auto& body : run_task(io, all())) EXPECT_EQ(body, std::to_string(kCount));
}

TEST_F(HttpClientTest, RedirectsAreFollowedOnlyWhenAsked) {
  server.server.Get("/old", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/new"); });
  server.server.Get("/new", [](const httplib::Request&, httplib::Response& res) { res.set_content("moved", "text/plain"); });
  HttpRequest req;
  req.url = server.url("/old");
  HttpResponse stay = run_task(io, http.request(req));
  EXPECT_EQ(stay.status, 302);
  EXPECT_EQ(stay.header("location"), std::optional<std::string>("/new"));
  req.follow_redirects = true;
  HttpResponse follow = run_task(io, http.request(req));
  EXPECT_EQ(follow.status, 200);
  EXPECT_EQ(follow.body, "moved");
}

}  // namespace
}  // namespace zarno::net
