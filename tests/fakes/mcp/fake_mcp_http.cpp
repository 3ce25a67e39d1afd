/*
 * Runs an HTTP server on a background thread and plays an MCP server over two transports, with
 * answer() producing the JSON-RPC reply for both. POST /mcp returns that reply in its own
 * response, while POST /messages queues it in stream_outbox_ for the GET /sse stream to drain.
 * mutex_ guards the request log, the outbox and the stopping flag, and cv_ wakes handlers waiting
 * on the last two. The destructor sets that flag before it stops the server, so held requests and
 * open streams end and the thread can be joined.
 */
#include "fakes/mcp/fake_mcp_http.hpp"

#include <httplib.h>

#include <chrono>

namespace zarno::fakes {

namespace {

constexpr const char* kSession = "session-42";

Json text_result(const std::string& text) { return Json{{"content", Json::array({{{"type", "text"}, {"text", text}}})}}; }

Json tool(const std::string& name) {
  return Json{{"name", name}, {"description", name + " tool"}, {"inputSchema", {{"type", "object"}}}};
}

// The blank line ends the event. Data must be a single line, which dump() without an indent gives.
std::string sse_event(const std::string& event, const std::string& data) {
  return "event: " + event + "\ndata: " + data + "\n\n";
}

}  // namespace

FakeMcpHttp::FakeMcpHttp(bool answer_in_sse) : server_(std::make_unique<httplib::Server>()), answer_in_sse_(answer_in_sse) {
  server_->set_tcp_nodelay(true);
  server_->set_keep_alive_max_count(1);
  // Header names are lowered so tests can look them up in one spelling; of a repeated header the
  // last value stays.
  auto record = [this](const httplib::Request& req) {
    McpHttpRequest r{req.method, req.path, {}, req.body};
    for (const auto& [k, v] : req.headers) {
      std::string lower = k;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[lower] = v;
    }
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(r));
  };

  server_->Post("/mcp", [this, record](const httplib::Request& req, httplib::Response& res) {
    record(req);
    // With exceptions off, bad JSON becomes a discarded value, which fails is_object() and so
    // counts as "not initialize".
    Json message = Json::parse(req.body, nullptr, false);
    const bool initialize = message.is_object() && message.value("method", "") == "initialize";
    if (!initialize && req.get_header_value("Mcp-Session-Id") != kSession) {
      res.status = 400;
      res.set_content("missing session", "text/plain");
      return;
    }
    if (initialize) res.set_header("Mcp-Session-Id", kSession);
    if (message.is_object() && message.value("method", "") == "tools/call" && message["params"]["name"] == "broken") {
      res.set_content("{this is not json", "application/json");
      return;
    }
    Json reply = answer(message);
    if (reply.is_null()) {
      // A null reply has several causes: a notification has no id and a client's answer has no
      // method, so both get 202 at once. Only a call with both, such as hang, is held, for at most
      // three seconds.
      if (message.contains("id") && message.contains("method")) {  // hang: hold the request
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(3), [this] { return stopping_; });
      }
      res.status = 202;
      return;
    }
    if (!answer_in_sse_) {
      res.set_content(reply.dump(), "application/json");
      return;
    }
    std::string body;
    body += sse_event("message", Json{{"jsonrpc", "2.0"}, {"method", "notifications/message"},
                                      {"params", {{"level", "info"}, {"data", "working"}}}}.dump());
    // The client's answer to this ping arrives as another POST without a method, and ends in the
    // 202 branch above.
    body += sse_event("message", Json{{"jsonrpc", "2.0"}, {"id", "srv-1"}, {"method", "ping"}}.dump());
    body += ": a comment line\n\n";
    body += sse_event("message", reply.dump());
    res.set_content(body, "text/event-stream");
  });

  server_->Delete("/mcp", [record](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.status = 200;
  });

  server_->Get("/sse", [this, record](const httplib::Request& req, httplib::Response& res) {
    record(req);
    {
      // The endpoint event goes through the same outbox as the answers, so the provider below is
      // the only writer to the stream.
      std::lock_guard lock(mutex_);
      stream_outbox_.push_back(sse_event("endpoint", "/messages?sessionId=s1"));
    }
    res.set_chunked_content_provider("text/event-stream", [this](size_t, httplib::DataSink& sink) {
      std::unique_lock lock(mutex_);
      // The library calls the provider again after each true return, so an idle stream wakes every
      // 200 ms and writes nothing.
      cv_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stopping_ || !stream_outbox_.empty(); });
      if (stopping_) return false;
      while (!stream_outbox_.empty()) {
        std::string text = std::move(stream_outbox_.front());
        stream_outbox_.pop_front();
        if (!sink.write(text.data(), text.size())) return false;
      }
      return true;
    });
  });

  server_->Post("/messages", [this, record](const httplib::Request& req, httplib::Response& res) {
    record(req);
    if (req.get_param_value("sessionId") != "s1") {
      res.status = 404;
      return;
    }
    // A hang call yields null here too, so the client sees 202 but no event ever follows.
    Json reply = answer(Json::parse(req.body, nullptr, false));
    if (!reply.is_null()) {
      std::lock_guard lock(mutex_);
      stream_outbox_.push_back(sse_event("message", reply.dump()));
    }
    cv_.notify_all();
    res.status = 202;
    res.set_content("Accepted", "text/plain");
  });

  // Binding before the thread starts makes port_ known, so url() works as soon as the constructor
  // returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake MCP HTTP server: cannot bind a port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeMcpHttp::~FakeMcpHttp() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeMcpHttp::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<McpHttpRequest> FakeMcpHttp::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

Json FakeMcpHttp::answer(const Json& message) {
  if (!message.is_object() || !message.contains("method") || !message.contains("id")) return nullptr;
  const Json id = message["id"];
  const std::string method = message["method"];
  const Json params = message.value("params", Json::object());
  Json result;
  if (method == "initialize") {
    result = {{"protocolVersion", params.value("protocolVersion", "2025-06-18")},
              {"capabilities", {{"tools", Json::object()}}},
              {"serverInfo", {{"name", "fake-http"}, {"version", "1"}}}};
  } else if (method == "tools/list") {
    // Any cursor gets the second page; its value is not compared with "2".
    if (!params.contains("cursor")) result = {{"tools", Json::array({tool("echo")})}, {"nextCursor", "2"}};
    else result = {{"tools", Json::array({tool("hang"), tool("broken")})}};
  } else if (method == "tools/call") {
    const std::string name = params["name"];
    if (name == "hang") return nullptr;
    // Every name except hang echoes: {"message": "hi"} gives "Echo: hi".
    result = text_result("Echo: " + params["arguments"].value("message", ""));
  } else {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32601}, {"message", "Method not found"}}}};
  }
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}};
}

}  // namespace zarno::fakes
