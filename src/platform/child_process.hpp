#pragma once
// Child processes: start one with extra environment variables (or only the
// given ones) and its output sent to given files or to pipes, ask whether it
// has ended, end it.
//
// A child started with `close_other_descriptors` keeps only its standard
// descriptors: none of this process's sockets, log files or databases leak
// into it. The pipes this process keeps are close-on-exec, so no later child
// inherits them either.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.hpp"

namespace zarno::platform {

struct ExitStatus {
  bool signaled = false;
  int value = 0;  // exit code, or the signal number when signaled
  // "exit status: 1" or "signal: 9 (SIGKILL)".
  std::string describe() const;
  bool operator==(const ExitStatus&) const = default;
};

struct SpawnOptions {
  std::string program;                                   // path of the executable, or a name looked up on PATH
  std::vector<std::string> args;                         // after the program name
  std::vector<std::pair<std::string, std::string>> env;  // added to this process's environment, in order
  bool inherit_env = true;                               // false: the child's environment is `env` alone
  std::string cwd;                                       // empty: this process's working directory
  int stdout_fd = -1;                                    // -1: inherited
  int stderr_fd = -1;
  bool pipes = false;                   // standard input, output and error become pipes to this process
  bool close_other_descriptors = false; // the child keeps only descriptors 0, 1 and 2
  bool own_process_group = false;       // the child leads a new process group; signals reach the group
  // Given to the child as its descriptor 3 (kept by close_other_descriptors),
  // for example the write end of a pipe it announces its readiness on; -1: none.
  int descriptor_3 = -1;
};

// Both ends of a pipe, close-on-exec.
struct PipeEnds {
  OwnedFd read;
  OwnedFd write;
};
// Throws std::system_error.
PipeEnds open_pipe();

// A child's side of a readiness pipe (see SpawnOptions::descriptor_3): the
// descriptor `fd` when it is a pipe, made close-on-exec so that this
// process's own children do not hold it; an empty one otherwise.
OwnedFd adopt_readiness_pipe(int fd) noexcept;
// Says "ready" on that pipe and closes it, so that the parent waiting on the
// other end goes on at once. Errors are ignored (a parent that stopped
// waiting gives EPIPE, not SIGPIPE): the parent has other ways to find out.
void announce_ready(OwnedFd pipe) noexcept;

// This process's ends of a child's standard pipes (close-on-exec, owned by
// whoever takes them); -1 where there is none.
struct ChildPipes {
  int stdin_fd = -1;   // write end
  int stdout_fd = -1;  // read end
  int stderr_fd = -1;  // read end
};

// The program a name stands for: a name holding '/' as it is, otherwise the
// first executable file of that name in the directories of `path_value`
// (colon-separated). Nothing when none is found.
std::optional<std::string> find_program(const std::string& name, const std::string& path_value);

// Writes to a pipe whose reader has gone fail with EPIPE instead of ending
// this process. Idempotent.
void ignore_broken_pipe_signal();

class Child {
 public:
  // Starts the program; throws std::system_error with the system's reason
  // (ENOENT for a program not found on PATH).
  static Child spawn(const SpawnOptions& options);

  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();  // closes pipes not taken; the owner decides how the child ends

  int pid() const { return pid_; }
  // The pipes of a child started with `pipes`, handed over once.
  ChildPipes take_pipes();
  // The exit status when the child has ended, nothing while it runs (no wait).
  std::optional<ExitStatus> try_wait();
  // The same without reaping it: until try_wait() or wait() the child's id
  // stays taken, so its process group can still be signalled safely.
  std::optional<ExitStatus> peek_exit();
  // Ends the child at once (SIGKILL). Throws std::system_error.
  void kill();
  // Sends a signal to the child, or to its whole group when it leads one.
  // Does nothing once the child has been waited for. Throws std::system_error.
  void signal(int sig);
  // Waits for the end. Throws std::system_error.
  ExitStatus wait();

 private:
  int pid_ = -1;
  bool group_ = false;
  ChildPipes pipes_;
  std::optional<ExitStatus> status_;
};

}  // namespace zarno::platform
