#pragma once
// A fake model provider on 127.0.0.1 for tests.
//
// It answers every GET and POST path (Anthropic "/v1/messages", OpenAI
// "/chat/completions" and "/models", ...) from replies the test queued for
// that path, in order, and records every request it received (method, path,
// headers, body). A reply is either a whole body with a status, or a script
// of steps written as a chunked stream:
//
//   fakes::FakeModelServer fake;
//   fake.enqueue("/v1/messages", fakes::Reply::stream()
//       .sse("message_start", {...})
//       .sse("content_block_delta", {...})
//       .wait("first-piece-seen")      // holds the stream until the test releases it
//       .sleep(20)
//       .cut());                       // drops the connection mid-stream
//
// While streaming, a failed write means the client went away: the server
// records it (client_disconnected) and stops the script.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"

namespace httplib {
class Server;
}

namespace zarno::fakes {

struct ModelRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string header(const std::string& lower_name) const;
  Json json() const { return Json::parse(body); }
};

struct Step {
  enum class Kind { write, sleep, wait_gate, cut, repeat_slowly };
  Kind kind = Kind::write;
  std::string text;  // write, repeat_slowly
  int ms = 0;        // sleep, repeat_slowly (interval)
  int count = 0;     // repeat_slowly
  std::string gate;  // wait_gate
};

struct Reply {
  int status = 200;
  std::string content_type = "text/event-stream";
  std::string body;         // used when there are no steps
  std::vector<Step> steps;  // a chunked stream when not empty
  bool streamed = false;
  std::vector<std::pair<std::string, std::string>> headers;

  static Reply stream();
  static Reply json(int status, const Json& body);
  static Reply text(int status, std::string body, std::string content_type = "text/plain");

  Reply& header(std::string name, std::string value);
  Reply& write(std::string raw);
  // "event: <event>\ndata: <json>\n\n"
  Reply& sse(const std::string& event, const Json& data);
  // "data: <json>\n\n"
  Reply& data(const Json& data);
  // "data: [DONE]\n\n"
  Reply& done();
  // ": <text>\n\n"
  Reply& comment(const std::string& text);
  Reply& sleep(int ms);
  // Waits (at most 5 s) until the test calls release(gate).
  Reply& wait(std::string gate);
  // Writes `raw` `count` times, `interval_ms` apart, stopping when the client leaves.
  Reply& slowly(std::string raw, int count, int interval_ms);
  // Ends the connection without finishing the chunked body.
  Reply& cut();
};

// Ready-made streams of the two wire formats.
// Anthropic: message_start (input usage), one text block with the pieces,
// message_delta (stop reason, output usage), message_stop.
Reply anthropic_text_stream(const std::vector<std::string>& pieces, int input_tokens, int output_tokens);
// OpenAI: one chunk per piece, a finishing chunk, a usage chunk with empty choices, [DONE].
Reply openai_text_stream(const std::vector<std::string>& pieces, int prompt_tokens, int completion_tokens);

class FakeModelServer {
 public:
  FakeModelServer();
  ~FakeModelServer();
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  int port() const noexcept { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>"

  // Queues the next reply for `path`; a path without one answers 500.
  void enqueue(const std::string& path, Reply reply);
  // Queues a reply only for a request to `path` whose body contains
  // `body_contains` (such a request takes it before any plain reply), so
  // that concurrent requests of different kinds get the right answers.
  void enqueue_matching(const std::string& path, std::string body_contains, Reply reply);
  std::vector<ModelRequest> requests() const;
  std::vector<ModelRequest> requests_to(const std::string& path) const;

  void release(const std::string& gate);
  // True when some wait() gave up after 5 s without a release.
  bool gate_timed_out() const;
  // Waits until a streaming client went away (true) or `limit` passed (false).
  bool wait_for_disconnect(std::chrono::milliseconds limit) const;
  bool client_disconnected() const;
  // Waits until `n` streamed replies finished writing all their steps.
  bool wait_for_streams_finished(int n, std::chrono::milliseconds limit) const;

 private:
  bool wait_gate(const std::string& gate);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::map<std::string, std::deque<Reply>> replies_;
  std::map<std::string, std::deque<std::pair<std::string, Reply>>> matching_replies_;
  std::vector<ModelRequest> requests_;
  std::map<std::string, bool> gates_;
  bool gate_timed_out_ = false;
  bool disconnected_ = false;
  int streams_finished_ = 0;
};

}  // namespace zarno::fakes
