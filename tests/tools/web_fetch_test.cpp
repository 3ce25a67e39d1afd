// The webfetch tool against a loopback server with HTML and JSON pages,
// redirects, a 404, a slow answer and large bodies.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "support/async_run.hpp"
#include "tools/catalogue.hpp"
#include "tools/web_fetch.hpp"

namespace zarno::testing {
namespace {

using namespace std::chrono_literals;

// Loopback HTTP server that one test owns. The constructor registers the routes, binds a free port
// and starts the listening thread; the destructor ends that thread. Handlers and content providers
// capture `this`, so the object has to stay at one address while the server runs.
class PageServer {
 public:
  PageServer() {
    // Installing a callback replaces httplib's own, so the default options are applied by hand
    // first. TCP_NODELAY then sends small writes at once instead of holding them back to be
    // merged.
    server.set_socket_options([](socket_t sock) {
      httplib::default_socket_options(sock);
      int one = 1;
      setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    });
    server.Get("/page.html", [this](const httplib::Request& req, httplib::Response& res) {
      // Written on a server thread and read by the test once call() has returned the answer to
      // this request.
      last_user_agent = req.get_header_value("User-Agent");
      last_accept = req.get_header_value("Accept");
      res.set_content(
          "<html><head><title>T</title><script>alert('x')</script></head><body><nav>menu</nav>"
          "<h1>News</h1><p>Hello&amp;nbsp;world</p><ul><li>First</li><li class=\"b\">Second</li></ul>"
          "<p>Tom &amp; Jerry &lt;3</p><footer>foot</footer></body></html>",
          "text/html; charset=utf-8");
    });
    server.Get("/api.json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"a":1,"b":[true,null],"c":2.0})", "application/json");
    });
    server.Get("/broken.json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"a":)", "application/json");
    });
    server.Get("/long.html", [](const httplib::Request&, httplib::Response& res) {
      // 25000 characters lie above the default budget of 10000, so one page serves both the cut
      // case and the exact-fit case.
      res.set_content("<p>" + std::string(25000, 'x') + "</p>", "text/html");
    });
    server.Get("/emoji.txt", [](const httplib::Request&, httplib::Response& res) {
      // The literal is split before "cd" because a hex escape takes as many hex digits as follow
      // it, and c and d are hex digits.
      res.set_content("ab\xF0\x9F\x98\x80" "cd", "text/plain");
    });
    server.Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/page.html"); });
    server.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("file:///etc/passwd");
    });
    server.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no such page", "text/plain");
    });
    server.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      // Looks at `stopping` every 100 ms, so a test that gave up on the answer does not hold the
      // destructor for the rest of the 20 s.
      for (int i = 0; i < 200 && !stopping; ++i) std::this_thread::sleep_for(100ms);  // 20 s
      res.set_content("late", "text/plain");
    });
    // 50 MiB, declared up front.
    server.Get("/huge-declared", [this](const httplib::Request&, httplib::Response& res) {
      // httplib calls the provider again and again until the declared length is written; returning
      // false aborts the transfer.
      res.set_content_provider(kHuge, "text/plain", [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        const std::size_t n = std::min<std::size_t>(length, 64 * 1024);
        std::string chunk(n, 'z');
        // Counted before the write, so a chunk whose write fails is included in the total.
        served += n;
        (void)offset;
        return !stopping && sink.write(chunk.data(), chunk.size());
      });
    });
    // 50 MiB in chunks, without a length.
    server.Get("/huge-chunked", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](std::size_t offset, httplib::DataSink& sink) {
        // There is no declared length to end the body, so done() ends it, either after 50 MiB or
        // as soon as the server is shutting down.
        if (offset >= kHuge || stopping) {
          sink.done();
          return true;
        }
        std::string chunk(64 * 1024, 'z');
        served += chunk.size();
        return sink.write(chunk.data(), chunk.size());
      });
    });
    // Binding comes before the thread starts, so `port` is set by the time url() can be used. The
    // wait for is_running() then keeps a test from sending requests before the server listens.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);
  }
  // The flag goes first so that slow handlers and body providers end, then stop() makes
  // listen_after_bind() return, and join() waits for the thread. Destroying a std::thread that is
  // still joinable would terminate the process.
  ~PageServer() {
    stopping = true;
    server.stop();
    thread.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

  static constexpr std::size_t kHuge = 50 * 1024 * 1024;
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> served{0};
  std::string last_user_agent, last_accept;
};

// Pairs a fresh server with a client for each test. `io` is declared before `http` because the
// client is built from it; members are destroyed in reverse, so the fixture lets go of the client
// first.
class WebFetchTest : public ::testing::Test {
 protected:
  // Takes the webfetch tool from the catalogue, runs it to completion on `io` and parses the
  // string it returns, so tests see the same envelope of `success` with `data` or `error` that a
  // caller of run_tool gets.
  Json call(const Json& args, tools::WebFetchOptions options = {}) {
    tools::ToolServices services;
    services.http = http;
    tools::ToolPtr tool = tools::get_webfetch_tools(services).front();
    if (options.timeout != tools::WebFetchOptions{}.timeout || options.max_body_bytes != tools::WebFetchOptions{}.max_body_bytes)
      tool = tools::make_tool("webfetch", tool->description, tool->parameters,
                              tools::enveloped("webfetch", tools::webfetch_body(http, options)));
    tools::ToolContext ctx;
    return Json::parse(run_task(io, tools::run_tool(*tool, args, ctx)));
  }

  PageServer pages;
  boost::asio::io_context io{1};
  std::shared_ptr<net::HttpClient> http = std::make_shared<net::HttpClient>(io);
};

TEST_F(WebFetchTest, HtmlPageBecomesText) {
  const Json r = call({{"url", pages.url("/page.html")}});
  ASSERT_TRUE(r["success"]) << r.dump();
  const Json& d = r["data"];
  EXPECT_EQ(d["url"], pages.url("/page.html"));
  EXPECT_EQ(d["status"], 200);
  EXPECT_EQ(d["contentType"], "text/html; charset=utf-8");
  // Script, nav and footer text is gone, and a list item with attributes gets the same bullet as a
  // plain one. Entities are decoded once only: `&amp;nbsp;` becomes the literal text `&nbsp;`, not
  // a space.
  const std::string expected = "T \n\nNews\n\n Hello&nbsp;world\n\n - First\n- Second\n Tom & Jerry <3";
  EXPECT_EQ(d["content"], expected);
  EXPECT_EQ(d["contentLength"], expected.size());
  EXPECT_EQ(d["truncated"], false);
  EXPECT_EQ(pages.last_user_agent, "Zarno-Agent/1.0");
  EXPECT_EQ(pages.last_accept, "text/html,application/json,text/plain,text/markdown,*/*");
}

TEST_F(WebFetchTest, RedirectIsFollowed) {
  const Json r = call({{"url", pages.url("/redirect")}});
  ASSERT_TRUE(r["success"]) << r.dump();
  // The result names the address that was asked for, not the one the redirect led to.
  EXPECT_EQ(r["data"]["url"], pages.url("/redirect"));
  EXPECT_NE(r["data"]["content"].get<std::string>().find("- First\n- Second"), std::string::npos);
}

TEST_F(WebFetchTest, JsonIsIndentedWithTwoSpaces) {
  const Json r = call({{"url", pages.url("/api.json")}});
  ASSERT_TRUE(r["success"]) << r.dump();
  // The number 2.0 is printed as 2, without its fraction.
  EXPECT_EQ(r["data"]["content"], "{\n  \"a\": 1,\n  \"b\": [\n    true,\n    null\n  ],\n  \"c\": 2\n}");
  EXPECT_EQ(r["data"]["contentType"], "application/json");
}

TEST_F(WebFetchTest, TruncatesToTheBudget) {
  const Json r = call({{"url", pages.url("/long.html")}});
  ASSERT_TRUE(r["success"]) << r.dump();
  // contentLength is the length before the cut. The marker comes on top of the budget: 10000
  // characters are kept and 15 more are appended.
  EXPECT_EQ(r["data"]["contentLength"], 25000);
  EXPECT_EQ(r["data"]["truncated"], true);
  EXPECT_EQ(r["data"]["content"], std::string(10000, 'x') + "\n...[truncated]");

  // A text exactly as long as the budget is left whole and gets no marker.
  const Json exact = call({{"url", pages.url("/long.html")}, {"maxChars", 25000}});
  EXPECT_EQ(exact["data"]["truncated"], false);
  EXPECT_EQ(exact["data"]["content"], std::string(25000, 'x'));
}

TEST_F(WebFetchTest, CutNeverSplitsACharacter) {
  // "ab😀cd" is 6 UTF-16 units; a budget of 3 would split the emoji's pair.
  const Json r = call({{"url", pages.url("/emoji.txt")}, {"maxChars", 3}});
  ASSERT_TRUE(r["success"]) << r.dump();
  EXPECT_EQ(r["data"]["contentLength"], 6);
  // The third unit would be the first half of the pair, so the cut moves back to 2 units and the
  // emoji is dropped whole.
  EXPECT_EQ(r["data"]["content"], "ab\n...[truncated]");
}

TEST(WebFetchBudget, OddMaxCharsFallBackToTheDefaultOrTheCap) {
  struct Case {
    std::optional<double> requested;
    std::size_t budget;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Absent, zero, negative, NaN and infinite requests give the default of 10000. A finite but huge
  // value such as 1e300 is held at the cap, and 2.9 is rounded down to 2.
  for (const Case& c : {Case{std::nullopt, 10000}, Case{-5, 10000}, Case{0, 10000}, Case{std::nan(""), 10000},
                        Case{inf, 10000}, Case{-inf, 10000}, Case{1e300, tools::kMaxCharsCap}, Case{2.9, 2},
                        Case{50000, 50000}}) {
    EXPECT_EQ(tools::effective_max_chars(c.requested), c.budget) << (c.requested ? *c.requested : -1.0);
  }
}

TEST_F(WebFetchTest, FailuresComeBackAsEnvelopes) {
  struct Case {
    std::string path;
    std::string error;
  };
  // The 404 error carries the status line and not the page's body. The broken JSON arrives with
  // status 200 and still fails, because it cannot be parsed.
  for (const Case& c : {Case{"/missing", "HTTP 404: Not Found"},
                        Case{"/broken.json", "The JSON answer of " + pages.url("/broken.json") + " does not parse"}}) {
    const Json r = call({{"url", pages.url(c.path)}});
    EXPECT_EQ(r["success"], false) << c.path;
    EXPECT_EQ(r["error"], c.error) << c.path;
  }
}

TEST_F(WebFetchTest, OnlyWebSchemesAreRead) {
  const Json file = call({{"url", "file:///etc/passwd"}});
  EXPECT_EQ(file["success"], false);
  EXPECT_EQ(file["error"], "Only http and https URLs can be fetched: file:///etc/passwd");

  // The scheme check must not depend on letter case.
  const Json upper = call({{"url", "FILE:///etc/passwd"}});
  EXPECT_EQ(upper["success"], false);

  // A redirect to a local file is refused by the client before anything is read.
  const Json redirected = call({{"url", pages.url("/to-file")}});
  EXPECT_EQ(redirected["success"], false) << redirected.dump();
  const std::string error = redirected["error"];
  EXPECT_NE(error.find("file"), std::string::npos) << error;
  // "root:" would be expected in the error if the file's content had leaked into it.
  EXPECT_EQ(error.find("root:"), std::string::npos) << error;
}

TEST_F(WebFetchTest, LargeBodiesAreRefusedWithoutReadingThemAll) {
  // A declared length is refused at the first chunk; a body without one is
  // read up to the limit only (what the server produced beyond it sat in
  // socket buffers when the transfer was dropped).
  struct Case {
    const char* path;
    std::size_t served_below;
  };
  // The limit is 10 MiB of a 50 MiB body. The declared case must stop below 20 MiB; the chunked
  // one only has to stop short of the full size.
  for (const Case& c : {Case{"/huge-declared", 20u * 1024 * 1024}, Case{"/huge-chunked", PageServer::kHuge}}) {
    // The counter adds up over requests, so each case starts it from zero.
    pages.served = 0;
    const Json r = call({{"url", pages.url(c.path)}});
    EXPECT_EQ(r["success"], false) << c.path;
    EXPECT_EQ(r["error"], "Response body of " + pages.url(c.path) + " exceeds the 10485760 byte limit") << c.path;
    EXPECT_LT(pages.served.load(), c.served_below) << c.path;
  }
}

TEST_F(WebFetchTest, LargeHtmlPageConverts) {
  std::string page;
  while (page.size() < 5'000'000) page += "<div><span>cell</span> <b>x</b><!-- c --></div>\n";
  // The handler holds `page` by reference, so the string must outlive the request; call() returns
  // before it goes out of scope.
  pages.server.Get("/big.html", [&](const httplib::Request&, httplib::Response& res) { res.set_content(page, "text/html"); });
  const Json r = call({{"url", pages.url("/big.html")}, {"maxChars", 100}});
  ASSERT_TRUE(r["success"]) << r.dump();
  EXPECT_EQ(r["data"]["truncated"], true);
  // rfind with position 0 matches at the start only, which makes this a prefix test. The comment
  // inside each div leaves no trace in the text.
  EXPECT_EQ(r["data"]["content"].get<std::string>().rfind("cell x \n\n cell x \n\n", 0), 0u);
}

// The real 15 s bound against an answer that takes 20 s.
TEST_F(WebFetchTest, SlowAnswerTimesOutAtFifteenSeconds) {
  const auto start = std::chrono::steady_clock::now();
  const Json r = call({{"url", pages.url("/slow")}});
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["error"], "GET " + pages.url("/slow") + " timed out after 15000 ms");
  // The lower bound catches a request that fails early; the upper one lies below the 20 s answer,
  // so passing it means the timeout ended the wait.
  EXPECT_GE(waited, 14s);
  EXPECT_LT(waited, 19s);
}

}  // namespace
}  // namespace zarno::testing
