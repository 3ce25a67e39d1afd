/*
 * Runs a server as a child process and carries messages over its pipes as one line of text each.
 * Opening spawns the child and starts two reader coroutines, one passing output lines to the
 * message handler and one logging error lines. Sending only queues text, and a single writer
 * coroutine drains the queue in order. All of them share one State object, held by shared_ptr, so
 * a coroutine still waiting can outlive the transport. Opening must come before sending, and after
 * a lost connection closing is still what ends and reaps the child.
 */
#include "mcp/stdio_transport.hpp"

// GCC 12 pairs Asio's recycled coroutine-frame allocation with the wrong
// deallocation once it inlines both, and warns about a mismatch that is not
// there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <system_error>

#include "common/error.hpp"
#include "common/json_text.hpp"
#include "platform/child_process.hpp"
#include "platform/process_info.hpp"

namespace zarno::mcp {

namespace asio = boost::asio;
using std::chrono::milliseconds;

namespace {

// Used as the capacity of both read buffers. A full buffer without a newline makes
// async_read_until report not_found, which ends the output reader but not the error reader.
constexpr std::size_t kMaxLine = 64 * 1024 * 1024;
constexpr std::size_t kLoggedStderr = 2000;
constexpr milliseconds kInputClosedGrace{500};
// Together with kInputClosedGrace, a child that ignores everything gets about 500 + 1500 = 2000 ms
// before SIGKILL.
constexpr milliseconds kTerminateGrace{1500};
constexpr milliseconds kPoll{20};

const char* const kMinimalVariables[] = {"HOME", "LOGNAME", "PATH", "SHELL", "TERM", "USER"};

struct State {
  State(asio::any_io_executor ex) : executor(ex), input(ex), output(ex), errors(ex) {}
  asio::any_io_executor executor;
  std::string server;
  StdioEntry entry;
  Logger logger;
  platform::Child child;
  bool started = false;
  asio::posix::stream_descriptor input;   // the child's standard input
  asio::posix::stream_descriptor output;  // its standard output
  asio::posix::stream_descriptor errors;  // its standard error
  std::deque<std::string> outbox;
  // True while a write_queue coroutine exists. Two at once could interleave their bytes on the
  // pipe.
  bool writing = false;
  bool ended = false;    // the connection is over (on its own or closed)
  bool closing = false;  // close() was called
  TransportHandlers handlers;

  // The first reason wins and later calls do nothing, so on_closed runs at most once. The child is
  // not touched here: started stays true, so close() or the destructor still has work to do.
  void end(std::string reason) {
    if (ended) return;
    ended = true;
    outbox.clear();
    if (!closing && handlers.on_closed) handlers.on_closed(std::move(reason));
  }
};

// Waits up to `limit` for the child to end; true when it has. The child is
// not reaped here (close() does that after signalling its group), so helpers
// it started can still be reached through the group.
asio::awaitable<bool> wait_for_exit(std::shared_ptr<State> s, milliseconds limit) {
  asio::steady_timer timer(s->executor);
  // The exit is checked before the limit, so a limit of 500 ms gives checks at 0, 20, ... 500, and
  // a limit of 0 still gives one check.
  for (milliseconds waited{0};; waited += kPoll) {
    try {
      if (s->child.peek_exit()) co_return true;
    } catch (const std::system_error&) {
      co_return true;  // already reaped elsewhere
    }
    if (waited >= limit) co_return false;
    timer.expires_after(kPoll);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Ends on a read error, end of file, an overlong line or a connection already over. Only the cases
// not caused by close() reach on_closed.
asio::awaitable<void> read_output(std::shared_ptr<State> s) {
  asio::streambuf buffer(kMaxLine);
  std::string reason;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(s->output, buffer, '\n', asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::not_found) reason = "the server wrote a line longer than 64 MiB";
      else if (ec != asio::error::eof) reason = "reading from the server failed: " + ec.message();
      break;
    }
    // n counts up to and including the newline, but the buffer may hold more. With "{}\n{"
    // buffered, n is 3 and the last brace stays for the next round.
    std::string line(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n);
    buffer.consume(n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    if (s->handlers.on_message) s->handlers.on_message(line);
    if (s->ended) co_return;
  }
  // close() closes this descriptor, which aborts the pending read. That must not be reported as a
  // failure.
  if (s->closing || s->ended) co_return;
  // An empty reason means end of file, the one error that sets no text above.
  if (reason.empty()) {
    // The output closed: usually the process ended; say how when it has.
    const bool exited = co_await wait_for_exit(s, milliseconds(500));
    std::optional<platform::ExitStatus> status;
    if (exited) {
      try {
        // Peeked again because wait_for_exit also returns true for a child already reaped. In that
        // case this throws and status stays empty.
        status = s->child.peek_exit();
      } catch (const std::system_error&) {
      }
    }
    reason = status ? "the server process ended (" + status->describe() + ")" : "the server closed its output";
  }
  s->end(reason);
}

// Reading goes on even if nobody needs the lines, since a child whose error pipe is full would
// block on its next write.
asio::awaitable<void> read_errors(std::shared_ptr<State> s) {
  asio::streambuf buffer(kMaxLine);
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(s->errors, buffer, '\n', asio::as_tuple(asio::use_awaitable));
    std::string line;
    if (ec == asio::error::not_found) {
      // An overlong line is taken as one full-buffer piece, which frees the buffer so that reading
      // can continue.
      n = buffer.size();
    } else if (ec) {
      n = buffer.size();  // a last line without its end
      if (n == 0) co_return;
    }
    line.assign(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n);
    buffer.consume(n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // A line of 2500 bytes is logged as its first 2000 followed by "...".
    if (line.size() > kLoggedStderr) line = line.substr(0, kLoggedStderr) + "...";
    if (!line.empty()) s->logger.info("MCP server stderr", Json{{"server", s->server}, {"line", line}});
    if (ec && ec != asio::error::not_found) co_return;
  }
}

asio::awaitable<void> write_queue(std::shared_ptr<State> s) {
  while (!s->outbox.empty() && !s->ended) {
    // Moved into the coroutine's own frame because the write refers to these bytes until it
    // completes, while end() or close() may clear the outbox in the meantime.
    std::string text = std::move(s->outbox.front());
    s->outbox.pop_front();
    auto [ec, n] = co_await asio::async_write(s->input, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) {
      s->end("writing to the server failed: " + ec.message());
      break;
    }
  }
  // There is no suspension between finding the queue empty and this line, so on the event loop a
  // send() either sees its text taken by this loop or starts a new writer.
  s->writing = false;
}

class StdioTransport final : public Transport {
 public:
  StdioTransport(asio::any_io_executor executor, std::string server, StdioEntry entry, Logger logger)
      : s_(std::make_shared<State>(executor)) {
    s_->server = std::move(server);
    s_->entry = std::move(entry);
    s_->logger = std::move(logger);
  }

  // Cannot await, so it skips the grace periods: SIGKILL, then a blocking wait to reap. Setting
  // closing first keeps the readers, which still hold State, from calling on_closed.
  ~StdioTransport() override {
    // A transport dropped without close() still leaves no process behind.
    if (s_->started && !s_->closing) {
      s_->closing = true;
      try {
        s_->child.signal(SIGKILL);
        s_->child.wait();
      } catch (const std::system_error&) {
      }
    }
  }

  asio::awaitable<void> open(TransportHandlers handlers, Clock::time_point) override {
    // Without this, writing to a child that has gone would raise SIGPIPE and end this process
    // instead of returning an error.
    platform::ignore_broken_pipe_signal();
    platform::SpawnOptions o;
    o.program = s_->entry.command;
    o.args = s_->entry.args;
    o.env = server_environment([](const char* name) { return platform::get_env(name); }, s_->entry.env);
    o.inherit_env = false;
    o.cwd = s_->entry.cwd;
    o.pipes = true;
    o.close_other_descriptors = true;
    // The group lets close() signal helpers the server started, not just the server.
    o.own_process_group = true;
    try {
      s_->child = platform::Child::spawn(o);
    } catch (const std::system_error& e) {
      throw Error("Could not start MCP server " + s_->server + " (" + s_->entry.command + "): " + e.code().message(),
                  "ConnectionError", Fault::connection);
    }
    // Set as soon as the child exists, so that if a later step throws, the destructor still kills
    // and reaps it. A failed spawn leaves it false, and close() then does nothing.
    s_->started = true;
    platform::ChildPipes pipes = s_->child.take_pipes();
    s_->input.assign(pipes.stdin_fd);
    s_->output.assign(pipes.stdout_fd);
    s_->errors.assign(pipes.stderr_fd);
    // Must be in place before the readers start, as they call the handlers.
    s_->handlers = std::move(handlers);
    s_->logger.info("MCP server process started",
                    Json{{"server", s_->server}, {"command", s_->entry.command}, {"pid", s_->child.pid()}});
    // Receives what escapes a reader, including an exception thrown by on_message. It copies the
    // logger and the name, so it needs nothing from the transport.
    auto log_end = [logger = s_->logger, server = s_->server](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        logger.error("MCP server reader failed", Json{{"server", server}, {"error", failure_text(ex)}});
      }
    };
    asio::co_spawn(s_->executor, read_output(s_), log_end);
    asio::co_spawn(s_->executor, read_errors(s_), log_end);
    co_return;
  }

  // Returns once the text is queued. A write that fails later is reported through on_closed, not
  // here.
  asio::awaitable<void> send(Json message, milliseconds) override {
    if (s_->ended || !s_->started) {
      throw Error("MCP server " + s_->server + " is not running", "ConnectionError", Fault::connection);
    }
    s_->outbox.push_back(peer_json_text(message) + "\n");
    if (!s_->writing) {
      s_->writing = true;
      asio::co_spawn(s_->executor, write_queue(s_), [](std::exception_ptr) {});
    }
    co_return;
  }

  asio::awaitable<void> close() override {
    if (!s_->started || s_->closing) co_return;
    s_->closing = true;
    // Set directly rather than through end(), as a requested close does not call on_closed.
    s_->ended = true;
    s_->outbox.clear();
    boost::system::error_code ignored;
    s_->input.close(ignored);  // most servers end when their input ends
    bool exited = co_await wait_for_exit(s_, kInputClosedGrace);
    try {
      // Sent even when the child has already exited: it is not reaped yet, so its group can still
      // be signalled.
      s_->child.signal(SIGTERM);  // the group: helpers the server started go too
      if (!exited) exited = co_await wait_for_exit(s_, kTerminateGrace);
      if (!exited) s_->child.signal(SIGKILL);
      s_->child.wait();
    } catch (const std::system_error& e) {
      s_->logger.warn("MCP server process not ended cleanly", Json{{"server", s_->server}, {"error", e.what()}});
    }
    // Closed only after the child is gone, so its last error lines can still be read while it
    // shuts down.
    s_->output.close(ignored);
    s_->errors.close(ignored);
    s_->logger.info("MCP server process ended", Json{{"server", s_->server}});
  }

 private:
  std::shared_ptr<State> s_;
};

}  // namespace

TextPairs server_environment(const std::function<std::optional<std::string>(const char*)>& get, const TextPairs& extra) {
  TextPairs out;
  for (const char* name : kMinimalVariables) {
    if (auto value = get(name)) out.emplace_back(name, *value);
  }
  for (const auto& [k, v] : extra) {
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& kv) { return kv.first == k; });
    // Replaced in place, so each name occurs once. With PATH taken from `get` and PATH=/x in
    // extra, the single PATH entry becomes /x.
    if (it != out.end()) it->second = v;
    else out.emplace_back(k, v);
  }
  return out;
}

std::unique_ptr<Transport> make_stdio_transport(asio::any_io_executor executor, std::string server, StdioEntry entry,
                                                Logger logger) {
  return std::make_unique<StdioTransport>(std::move(executor), std::move(server), std::move(entry), std::move(logger));
}

}  // namespace zarno::mcp
