// The RPC client against a scripted local server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <mutex>
#include <thread>

#include "support/child_process.hpp"
#include "support/loopback.hpp"
#include "tui/rpc_client.hpp"

namespace zarno::tui {
namespace {

namespace asio = boost::asio;
const std::string kClose = "<close>";
const std::string kSilent = "<silent>";

// Accepts connections one after another on 127.0.0.1 and answers every
// request line with what the script returns for (connection number, line).
class ScriptedServer {
 public:
  using Script = std::function<std::string(int connection, const std::string& line)>;

  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    fd_ = zarno::testing::listen_on_loopback(0, 8);
    port_ = zarno::testing::bound_port(fd_);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::pair<int, std::string>> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  bool wait_readable(int fd) { return zarno::testing::wait_readable(fd, stop_); }
  void serve() {
    for (int connection = 1; wait_readable(fd_); ++connection) {
      int c = ::accept(fd_, nullptr, nullptr);
      std::string buffer;
      bool open = true;
      while (open && wait_readable(c)) {
        char chunk[4096];
        ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        for (auto nl = buffer.find('\n'); open && nl != std::string::npos; nl = buffer.find('\n')) {
          std::string line = buffer.substr(0, nl);
          buffer.erase(0, nl + 1);
          {
            std::lock_guard lock(mutex_);
            requests_.emplace_back(connection, line);
          }
          std::string reply = script_(connection, line);
          if (reply == kClose) {
            open = false;
          } else if (reply == kSilent) {
          } else {
            reply += "\n";
            ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
          }
        }
      }
      ::close(c);
    }
  }

  Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::pair<int, std::string>> requests_;
};

template <typename T>
T run(std::function<asio::awaitable<T>()> body) {
  asio::io_context io;
  auto future = asio::co_spawn(io, body(), asio::use_future);
  io.run();
  return future.get();
}

std::string failure(std::function<asio::awaitable<void>()> body) {
  try {
    run<void>(body);
  } catch (const std::exception& e) {
    return error_message(e);
  }
  return "<succeeded>";
}

std::string answer(const std::string& line, const std::string& result) {
  Json req = Json::parse(line);
  return R"({"jsonrpc":"2.0","id":)" + req["id"].dump() + R"(,"result":)" + result + "}";
}

TEST(RpcClient, NumbersRequestsAndReusesTheConnection) {
  ScriptedServer server([](int, const std::string& line) { return answer(line, R"({"success":true,"sessions":[]})"); });
  RpcClient client(server.address());
  run<void>([&]() -> asio::awaitable<void> {
    co_await client.call_with_retry<wire::ListSessionsResponse>("agent.listSessions", Json::object());
    Json params = Json::parse(R"({"thread_id":"t1","a_first":{"z":1,"b":2}})");
    co_await client.call_with_retry<wire::ListSessionsResponse>("agent.switchSession", params);
  });
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], std::make_pair(1, std::string(R"({"id":1,"jsonrpc":"2.0","method":"agent.listSessions","params":{}})")));
  EXPECT_EQ(requests[1], std::make_pair(1, std::string(R"({"id":2,"jsonrpc":"2.0","method":"agent.switchSession","params":{"a_first":{"b":2,"z":1},"thread_id":"t1"}})")));
  EXPECT_TRUE(client.connected());
}

TEST(RpcClient, WithATokenEveryConnectionAuthenticatesFirst) {
  const std::string auth = R"({"jsonrpc":"2.0","method":"rpc.authenticate","params":{"token":"t0k"}})";
  ScriptedServer server([&](int connection, const std::string& line) {
    if (line == auth) return kSilent;
    if (connection == 1) return kClose;  // the retry opens a second connection
    return answer(line, R"({"success":true,"sessions":[]})");
  });
  set_core_access_token("t0k");
  RpcClient client(server.address());
  run<void>([&]() -> asio::awaitable<void> {
    co_await client.call_with_retry<wire::ListSessionsResponse>("agent.listSessions", Json::object());
    client.drop_connection();  // the socket must not outlive the io_context
  });
  set_core_access_token("");
  const std::string request1 = R"({"id":1,"jsonrpc":"2.0","method":"agent.listSessions","params":{}})";
  const std::string request2 = R"({"id":2,"jsonrpc":"2.0","method":"agent.listSessions","params":{}})";
  EXPECT_EQ(server.requests(), (std::vector<std::pair<int, std::string>>{
                                   {1, auth}, {1, request1}, {2, auth}, {2, request2}}));
  EXPECT_EQ(authenticate_line("t0k"), auth + "\n");
}

TEST(RpcClient, EmptyResponseIsRetriedOnAFreshConnection) {
  // The server closes each connection after its first answer.
  ScriptedServer closing([](int connection, const std::string& line) -> std::string {
    if (connection == 1) return kClose;
    return answer(line, R"({"connected":true,"tools_count":3})");
  });
  RpcClient client(closing.address());
  auto status = run<wire::AgentStatus>([&]() -> asio::awaitable<wire::AgentStatus> {
    co_return co_await client.call_with_retry<wire::AgentStatus>("agent.status", Json::object());
  });
  EXPECT_EQ(status.tools_count, 3u);
  auto requests = closing.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].first, 1);
  EXPECT_EQ(requests[1].first, 2) << "the retry uses a new connection";
  EXPECT_EQ(Json::parse(requests[1].second)["id"], 2) << "the counter keeps running across connections";
}

TEST(RpcClient, AnswerProblemsFailWithoutRetry) {
  struct Case {
    const char* what;
    std::string reply;
    const char* message;
  };
  const Case cases[] = {
      {"error with message", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Missing required field: thread_id"}})",
       "Missing required field: thread_id"},
      {"error without message", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000}})", R"({"code":-32000})"},
      {"error that is not an object", R"({"jsonrpc":"2.0","id":1,"error":"bad"})", R"("bad")"},
      {"error with a null result beside it", R"({"jsonrpc":"2.0","id":1,"result":null,"error":{"message":5,"code":1}})",
       R"({"code":1,"message":5})"},
      {"neither result nor error", R"({"jsonrpc":"2.0","id":1})", "missing result field"},
      {"record does not fit", R"({"jsonrpc":"2.0","id":1,"result":{"success":true,"thread_id":7}})",
       "invalid type: integer `7`, expected a string"},
      {"duplicate member", R"({"jsonrpc":"2.0","id":1,"result":{"success":true,"success":false,"thread_id":"t"}})",
       "duplicate field `success`"},
  };
  for (const auto& c : cases) {
    ScriptedServer server([&](int, const std::string&) { return c.reply; });
    RpcClient client(server.address());
    std::string got = failure([&]() -> asio::awaitable<void> {
      Json params = Json::parse(R"({"thread_id":"t"})");
      co_await client.call_with_retry<wire::DeleteSessionResponse>("agent.deleteSession", params);
    });
    EXPECT_EQ(got, c.message) << c.what;
    EXPECT_EQ(server.requests().size(), 1u) << c.what << ": not retried";
  }
}

TEST(RpcClient, NotJsonFailsWithTheParserMessage) {
  ScriptedServer server([](int, const std::string&) { return "  hello"; });
  RpcClient client(server.address());
  std::string got = failure([&]() -> asio::awaitable<void> {
    co_await client.connect();
    co_await client.call("agent.status", Json::object());
  });
  EXPECT_NE(got.find("syntax error while parsing value - invalid literal; last read: 'h'"), std::string::npos) << got;
  EXPECT_NE(got.find("line 1, column 1"), std::string::npos) << got;
}

TEST(RpcClient, GivesUpAfterThreeTransientFailures) {
  ScriptedServer server([](int, const std::string&) { return ""; });  // an empty line each time
  RpcClient client(server.address());
  std::string got = failure([&]() -> asio::awaitable<void> {
    co_await client.call_with_retry<wire::AgentStatus>("agent.status", Json::object());
  });
  EXPECT_EQ(got, "empty response from RPC server");
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(RpcClient, RefusedConnectionIsFinalAtOnce) {
  int port = testing::free_port();
  RpcClient client("127.0.0.1:" + std::to_string(port));
  std::string got = failure([&]() -> asio::awaitable<void> {
    co_await client.call_with_retry<wire::AgentStatus>("agent.status", Json::object());
  });
  EXPECT_EQ(got, "Connection refused (os error 111)");
  EXPECT_FALSE(client.connected());
}

TEST(RpcClient, CallWithoutConnectionAndTransientClassification) {
  RpcClient client("127.0.0.1:1");
  EXPECT_EQ(failure([&]() -> asio::awaitable<void> { co_await client.call("agent.status", Json::object()); }),
            "no stream available");

  // The decision reads the fault the client attached where it formed the
  // error, never the words of a local error.
  struct Case {
    const char* what;
    std::exception_ptr error;
    bool transient;
  };
  auto io = [](boost::system::error_code c) { return std::make_exception_ptr(IoError(c)); };
  const Case cases[] = {
      {"reset", io(asio::error::connection_reset), true},
      {"aborted", io(asio::error::connection_aborted), true},
      {"not connected", io(asio::error::not_connected), true},
      {"broken pipe", io(asio::error::broken_pipe), true},
      {"end of file", io(asio::error::eof), true},
      {"timed out", io(asio::error::timed_out), true},
      {"refused", io(asio::error::connection_refused), false},
      {"unreachable", io(asio::error::host_unreachable), false},
      {"a wrapped reset keeps its fault", std::make_exception_ptr(Error("outer", IoError(asio::error::connection_reset))),
       true},
      {"local text alone decides nothing", std::make_exception_ptr(Error("connection reset")), false},
  };
  for (const auto& c : cases) {
    try {
      std::rethrow_exception(c.error);
    } catch (const std::exception& e) {
      EXPECT_EQ(is_transient(e), c.transient) << c.what;
    }
  }
}

// An error answer of the core carries only its message across the process
// boundary; its words give the fault.
TEST(RpcClient, ErrorAnswersOfTheCoreRetryByTheirWords) {
  struct Case {
    const char* message;
    Fault fault;
  };
  const Case cases[] = {
      {"Error: binance GET /api/v3/account timed out after 20000 ms", Fault::timeout},
      {"Empty Response from RPC server", Fault::connection},
      {"IoError: Connection Reset by peer (os error 104)", Fault::connection},
      {"write: Broken pipe", Fault::connection},
      {"read: EOF reached", Fault::connection},
      {"Agent unavailable: agent service is still initializing", Fault::unspecified},
      {"Missing required field: thread_id", Fault::unspecified},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(answer_fault(c.message), c.fault);
    ScriptedServer server([&](int, const std::string&) {
      return Json{{"jsonrpc", "2.0"}, {"id", 1}, {"error", Json{{"code", -32000}, {"message", c.message}}}}.dump();
    });
    RpcClient client(server.address());
    std::string got = failure([&]() -> asio::awaitable<void> {
      co_await client.call_with_retry<wire::AgentStatus>("agent.status", Json::object());
    });
    EXPECT_EQ(got, c.message);
    EXPECT_EQ(server.requests().size(), retryable(c.fault) ? 3u : 1u);
  }
}

}  // namespace
}  // namespace zarno::tui
