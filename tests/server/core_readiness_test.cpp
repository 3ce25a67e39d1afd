// The core's readiness pipe: the launcher hands it a pipe as descriptor 3
// and goes on when "ready" arrives, so the line must come only once the port
// accepts, and a core that cannot listen must end the pipe without it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "platform/child_process.hpp"
#include "server/core_run.hpp"
#include "support/line_client.hpp"
#include "support/loopback.hpp"

namespace zarno::testing {
namespace {

using namespace std::chrono_literals;

// Everything the pipe carries until its end, or what came within `limit`.
std::string read_until_end(int fd, std::chrono::milliseconds limit) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return got;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return got;
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

// Starts the core with the write end of a fresh pipe as descriptor 3.
struct ReadyRun {
  CoreRun run;
  platform::PipeEnds pipe = platform::open_pipe();
  platform::Child child;
  platform::OwnedFd out, err;

  void start() {
    out = platform::open_log_for_append(run.out, true);
    err = platform::open_log_for_append(run.err, true);
    platform::SpawnOptions o;
    o.program = ZARNO_CORE_PATH;
    const ChildOptions base = run.options();
    for (const auto& [name, value] : base.env) o.env.emplace_back(name, value);
    o.env.emplace_back("ZARNO_RPC_HOST", "127.0.0.1");
    o.env.emplace_back("ZARNO_READY_FD", "3");
    o.cwd = run.home;
    o.close_other_descriptors = true;
    o.descriptor_3 = pipe.write.get();
    o.stdout_fd = out.get();
    o.stderr_fd = err.get();
    child = platform::Child::spawn(o);
    pipe.write.reset();
  }
  ~ReadyRun() {
    if (child.pid() > 0 && !child.try_wait()) {
      child.kill();
      child.wait();
    }
  }
};

TEST(CoreReadiness, SaysReadyOnlyOnceThePortAcceptsAndThenClosesThePipe) {
  ReadyRun r;
  r.start();
  // The whole of what the pipe carries: the line, then its end (the core
  // keeps no copy of it, nor do its children).
  EXPECT_EQ(read_until_end(r.pipe.read.get(), 15000ms), "ready\n");
  EXPECT_TRUE(wait_for_port("127.0.0.1", r.run.port, 1ms)) << "one attempt: ready before the port accepts";
  EXPECT_FALSE(r.child.try_wait()) << "the core still serves";
}

TEST(CoreReadiness, ACoreThatCannotListenEndsThePipeWithoutTheLine) {
  ReadyRun r;
  const int blocker = listen_on_loopback(r.run.port, 1);
  ASSERT_GE(blocker, 0);
  r.start();
  EXPECT_EQ(read_until_end(r.pipe.read.get(), 15000ms), "");
  EXPECT_FALSE(r.child.try_wait()) << "the process stays up without serving, as before";
  ::close(blocker);
}

}  // namespace
}  // namespace zarno::testing
