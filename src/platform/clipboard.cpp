/*
 * Copies text by handing it to the first clipboard helper that takes it. copy_to_clipboard tries
 * the listed programs in order; for each, run_with_input starts it, writes the text to its
 * standard input, closes the pipe and waits for its exit code. A helper that is not installed or
 * fails just leads to the next one.
 */
#include "platform/clipboard.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

extern char** environ;

namespace zarno::platform {

namespace {

// Runs argv with `input` on its standard input; true when it exits with 0.
bool run_with_input(std::vector<std::string> args, const std::string& input) {
  int fds[2];
  // Close-on-exec keeps the write end out of the helper, which would otherwise hold its own input
  // open and never see it end.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[0]);
  if (rc != 0) {
    ::close(fds[1]);
    return false;
  }
  // A helper that exits early must not kill us with SIGPIPE.
  struct sigaction ignore {}, old {};
  // Set only after the spawn, since an ignored signal would stay ignored in the helper.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  std::size_t done = 0;
  while (done < input.size()) {
    ssize_t n = ::write(fds[1], input.data() + done, input.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A helper that has closed its input gives EPIPE and ends the loop with done short of the
    // size, which the final test counts as a failure even when the exit code is 0.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fds[1]);
  ::sigaction(SIGPIPE, &old, nullptr);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return done == input.size() && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

}  // namespace


const std::vector<std::vector<std::string>>& clipboard_programs() {
#ifdef __APPLE__
  static const std::vector<std::vector<std::string>> programs = {{"pbcopy"}};
#else
  static const std::vector<std::vector<std::string>> programs = {
      {"wl-copy"}, {"xclip", "-selection", "clipboard"}, {"xsel", "--clipboard", "--input"}};
#endif
  return programs;
}

bool copy_to_clipboard(const std::string& text) {
  for (const auto& program : clipboard_programs())
    if (run_with_input(program, text)) return true;
  return false;
}

}  // namespace zarno::platform
