#pragma once
// Starts a program for a test with its own environment, working directory and
// output files; waits for it or signals it. The child is killed when the
// object goes away.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zarno::testing {

struct ChildOptions {
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;  // added to (or replacing) this process's environment
  std::vector<std::string> unset;          // removed from the environment
  std::string cwd;                         // empty: the current directory
  std::string stdout_path = "/dev/null";
  std::string stderr_path = "/dev/null";
};

class ChildProcess {
 public:
  explicit ChildProcess(const ChildOptions& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }
  void signal(int sig);
  // Exit status (or 128 + signal), or nothing when still running at the limit.
  std::optional<int> wait(std::chrono::milliseconds limit);
  bool running();

 private:
  int pid_ = -1;
  std::optional<int> status_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();
std::string read_file(const std::string& path);
// A fresh empty directory under /tmp.
std::string make_temp_dir();

}  // namespace zarno::testing
