/*
 * Replays scripted replies over HTTP, each request using up one reply queued for its path. Tests
 * chain Reply calls that append steps, enqueue the result, and the handler then sends a plain body
 * or runs the steps one by one on the connection. Replies must be queued before the request
 * arrives, or it gets a 500. mutex_ guards the queues, the request log, the gates and the outcome
 * flags, and the one condition variable serves gate waits as well as tests waiting for a
 * disconnect or a finished stream.
 */
#include "fakes/models/fake_model_server.hpp"

#include <httplib.h>

#include <algorithm>
#include <csignal>
#include <stdexcept>

namespace zarno::fakes {

namespace {
// Bounds each gate wait, so a test that never releases a gate goes on after five seconds and can
// see it in gate_timed_out().
constexpr auto kGateLimit = std::chrono::seconds(5);

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

// The lookup is exact and names are stored in lower case, so "Content-Type" finds nothing. An
// absent header reads the same as an empty one.
std::string ModelRequest::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

Reply Reply::stream() {
  Reply r;
  r.streamed = true;
  return r;
}

Reply Reply::json(int status, const Json& body) { return text(status, body.dump(), "application/json"); }

Reply Reply::text(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

Reply& Reply::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// Writing turns any reply into a streamed one, after which its plain body is no longer sent.
Reply& Reply::write(std::string raw) {
  streamed = true;
  steps.push_back(Step{Step::Kind::write, std::move(raw), 0, 0, {}});
  return *this;
}
Reply& Reply::sse(const std::string& event, const Json& data) {
  return write("event: " + event + "\ndata: " + data.dump() + "\n\n");
}
Reply& Reply::data(const Json& d) { return write("data: " + d.dump() + "\n\n"); }
Reply& Reply::done() { return write("data: [DONE]\n\n"); }
Reply& Reply::comment(const std::string& text) { return write(": " + text + "\n\n"); }
// Unlike write(), this and the other step calls below leave streamed as it is; on a plain reply
// their steps are never run.
Reply& Reply::sleep(int ms) {
  steps.push_back(Step{Step::Kind::sleep, {}, ms, 0, {}});
  return *this;
}
Reply& Reply::wait(std::string gate) {
  steps.push_back(Step{Step::Kind::wait_gate, {}, 0, 0, std::move(gate)});
  return *this;
}
// The pause follows every write, the last included: count 3 at 100 ms takes about 300 ms.
Reply& Reply::slowly(std::string raw, int count, int interval_ms) {
  steps.push_back(Step{Step::Kind::repeat_slowly, std::move(raw), interval_ms, count, {}});
  return *this;
}
Reply& Reply::cut() {
  steps.push_back(Step{Step::Kind::cut, {}, 0, 0, {}});
  return *this;
}

// The input count is sent only in message_start. The output count starts as a placeholder 1 there,
// and message_delta carries the final number.
Reply anthropic_text_stream(const std::vector<std::string>& pieces, int input_tokens, int output_tokens) {
  Reply r = Reply::stream();
  r.sse("message_start", {{"type", "message_start"},
                          {"message",
                           {{"id", "msg_1"},
                            {"type", "message"},
                            {"role", "assistant"},
                            {"content", Json::array()},
                            {"usage", {{"input_tokens", input_tokens}, {"output_tokens", 1}}}}}});
  r.sse("content_block_start",
        {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
  r.sse("ping", {{"type", "ping"}});
  for (const auto& p : pieces) {
    r.sse("content_block_delta",
          {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", p}}}});
  }
  r.sse("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
  r.sse("message_delta", {{"type", "message_delta"},
                          {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                          {"usage", {{"output_tokens", output_tokens}}}});
  r.sse("message_stop", {{"type", "message_stop"}});
  return r;
}

// These chunks have no event names. The first holds the role with empty content, then come one
// chunk per piece, the finish reason, the usage and the [DONE] marker.
Reply openai_text_stream(const std::vector<std::string>& pieces, int prompt_tokens, int completion_tokens) {
  Reply r = Reply::stream();
  auto chunk = [](Json choices) {
    return Json{{"id", "chatcmpl-1"}, {"object", "chat.completion.chunk"}, {"choices", std::move(choices)}};
  };
  r.data(chunk(Json::array({{{"index", 0}, {"delta", {{"role", "assistant"}, {"content", ""}}}, {"finish_reason", nullptr}}})));
  for (const auto& p : pieces)
    r.data(chunk(Json::array({{{"index", 0}, {"delta", {{"content", p}}}, {"finish_reason", nullptr}}})));
  r.data(chunk(Json::array({{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "stop"}}})));
  // The usage chunk has an empty choices array, so a client that reads choices[0] unchecked fails
  // here. Counts of 10 and 5 give a total of 15.
  Json usage = chunk(Json::array());
  usage["usage"] = {{"prompt_tokens", prompt_tokens},
                    {"completion_tokens", completion_tokens},
                    {"total_tokens", prompt_tokens + completion_tokens}};
  r.data(usage);
  r.done();
  return r;
}

FakeModelServer::FakeModelServer() : server_(std::make_unique<httplib::Server>()) {
  // A client that goes away must fail our write, not kill the test process.
  std::signal(SIGPIPE, SIG_IGN);

  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    ModelRequest rec{req.method, req.path, {}, req.body};
    for (const auto& [k, v] : req.headers) rec.headers[lower(k)] = v;
    Reply reply;
    {
      // One lock covers logging and picking, so two requests at once cannot take the same reply.
      // It must end before the steps run, since wait_gate() and release() take the same mutex.
      std::lock_guard lock(mutex_);
      requests_.push_back(rec);
      auto& queue = replies_[req.path];
      auto& matching = matching_replies_[req.path];
      // Matching replies win over the plain queue, and among them the earliest queued whose text
      // occurs in the body.
      auto match = std::find_if(matching.begin(), matching.end(),
                                [&](const auto& m) { return req.body.find(m.first) != std::string::npos; });
      if (match != matching.end()) {
        reply = std::move(match->second);
        matching.erase(match);
      } else if (queue.empty()) {
        reply = Reply::json(500, {{"error", {{"message", "no scripted reply for " + req.path}}}});
      } else {
        reply = std::move(queue.front());
        queue.pop_front();
      }
    }
    cv_.notify_all();
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name.c_str(), value);
    if (!reply.streamed) {
      res.set_content(reply.body, reply.content_type.c_str());
      return;
    }
    // The provider runs after this handler has returned, so the steps need an owner that the
    // lambda can carry with it.
    auto steps = std::make_shared<std::vector<Step>>(std::move(reply.steps));
    res.set_chunked_content_provider(reply.content_type, [this, steps](std::size_t, httplib::DataSink& sink) {
      bool completed = true;
      bool cut = false;
      for (const auto& step : *steps) {
        bool ok = true;
        switch (step.kind) {
          case Step::Kind::write:
            ok = sink.write(step.text.data(), step.text.size());
            break;
          case Step::Kind::sleep:
            std::this_thread::sleep_for(std::chrono::milliseconds(step.ms));
            break;
          case Step::Kind::wait_gate:
            // The result is ignored: after a time-out the stream carries on with its next step.
            wait_gate(step.gate);
            break;
          case Step::Kind::repeat_slowly:
            for (int i = 0; i < step.count && ok; ++i) {
              ok = sink.write(step.text.data(), step.text.size());
              if (ok) std::this_thread::sleep_for(std::chrono::milliseconds(step.ms));
            }
            break;
          case Step::Kind::cut:
            // The break below leaves only the switch, so this flag is what ends the loop over the
            // steps.
            cut = true;
            break;
        }
        if (!ok) {
          std::lock_guard lock(mutex_);
          disconnected_ = true;
          completed = false;
        }
        if (!ok || cut) break;
      }
      // done() sends the closing chunk. A cut skips it and returns false, so the client sees the
      // connection end in the middle of the body.
      if (completed && !cut) sink.done();
      {
        std::lock_guard lock(mutex_);
        // A cut stream still counts as finished, because its script ran as far as it was meant to;
        // only a failed write keeps it out.
        if (completed) ++streams_finished_;
      }
      cv_.notify_all();
      return completed && !cut;
    });
  };
  // One request per connection: an idle kept-alive connection would hold
  // the server's stop() for its read time-out.
  server_->set_keep_alive_max_count(1);
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake model server: cannot bind a port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() before the loop runs would be lost and leave the thread listening.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeModelServer::~FakeModelServer() {
  {
    std::lock_guard lock(mutex_);
    // A gate being waited on is already in this map, since the wait's predicate inserts it as
    // false, so this frees every blocked stream before the join.
    for (auto& [name, released] : gates_) released = true;
  }
  cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeModelServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Replies for one path are served first in, first out; other paths have their own queues.
void FakeModelServer::enqueue(const std::string& path, Reply reply) {
  std::lock_guard lock(mutex_);
  replies_[path].push_back(std::move(reply));
}

void FakeModelServer::enqueue_matching(const std::string& path, std::string body_contains, Reply reply) {
  std::lock_guard lock(mutex_);
  matching_replies_[path].emplace_back(std::move(body_contains), std::move(reply));
}

std::vector<ModelRequest> FakeModelServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<ModelRequest> FakeModelServer::requests_to(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<ModelRequest> out;
  for (const auto& r : requests_)
    if (r.path == path) out.push_back(r);
  return out;
}

void FakeModelServer::release(const std::string& gate) {
  {
    std::lock_guard lock(mutex_);
    // The gate stays open, so a release that comes before the wait is not lost and later waits on
    // that name pass at once.
    gates_[gate] = true;
  }
  cv_.notify_all();
}

bool FakeModelServer::wait_gate(const std::string& gate) {
  std::unique_lock lock(mutex_);
  bool released = cv_.wait_for(lock, kGateLimit, [&] { return gates_[gate]; });
  if (!released) gate_timed_out_ = true;
  return released;
}

bool FakeModelServer::gate_timed_out() const {
  std::lock_guard lock(mutex_);
  return gate_timed_out_;
}

// A disconnect is noticed only when a write fails, so the script must keep writing after the
// client leaves. The flag is never reset: once set, this returns true at once.
bool FakeModelServer::wait_for_disconnect(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [&] { return disconnected_; });
}

bool FakeModelServer::client_disconnected() const {
  std::lock_guard lock(mutex_);
  return disconnected_;
}

// n is a total since construction, not a number of further streams. Plain replies do not add to
// it.
bool FakeModelServer::wait_for_streams_finished(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [&] { return streams_finished_ >= n; });
}

}  // namespace zarno::fakes
