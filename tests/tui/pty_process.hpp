#pragma once
// Runs a program on a pseudo-terminal for a test: type into it, collect what
// it writes, wait for text, inspect the terminal's modes after it ended.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zarno::testing {

class PtyProcess {
 public:
  PtyProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             int columns = 100, int rows = 30);
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  int pid() const { return pid_; }
  void type(const std::string& bytes);
  // Waits until the output (from `from` on) contains `text`; returns its offset or nothing.
  std::optional<std::size_t> wait_for(const std::string& text, std::chrono::milliseconds limit,
                                      std::size_t from = 0);
  // Exit status (or 128 + signal) once the program ended within the limit.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  const std::string& output();
  // Whether the terminal is back in line mode with echo (not raw).
  bool terminal_in_line_mode() const;

 private:
  void pump(int timeout_ms);

  int master_ = -1;
  int slave_ = -1;  // kept open so the modes can be read after the program ended
  int pid_ = -1;
  std::optional<int> status_;
  std::string output_;
};

}  // namespace zarno::testing
