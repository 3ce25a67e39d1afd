#pragma once
// Child processes: start one with extra environment variables and its output
// sent to given files, ask whether it has ended, end it.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zarno::platform {

struct ExitStatus {
  bool signaled = false;
  int value = 0;  // exit code, or the signal number when signaled
  // "exit status: 1" or "signal: 9 (SIGKILL)".
  std::string describe() const;
  bool operator==(const ExitStatus&) const = default;
};

struct SpawnOptions {
  std::string program;                                   // path of the executable
  std::vector<std::string> args;                         // after the program name
  std::vector<std::pair<std::string, std::string>> env;  // added to this process's environment, in order
  int stdout_fd = -1;                                    // -1: inherited
  int stderr_fd = -1;
};

class Child {
 public:
  // Starts the program; throws std::system_error with the system's reason.
  static Child spawn(const SpawnOptions& options);

  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child() = default;  // the owner decides how the child ends

  int pid() const { return pid_; }
  // The exit status when the child has ended, nothing while it runs (no wait).
  std::optional<ExitStatus> try_wait();
  // Ends the child at once (SIGKILL). Throws std::system_error.
  void kill();
  // Waits for the end. Throws std::system_error.
  ExitStatus wait();

 private:
  int pid_ = -1;
  std::optional<ExitStatus> status_;
};

}  // namespace zarno::platform
