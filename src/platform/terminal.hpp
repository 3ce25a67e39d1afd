#pragma once
// Terminal modes and input for the full-screen interface and the wizard's
// masked prompts.
//
// A TerminalSession puts the terminal into raw mode, switches to the
// alternate screen, captures the mouse (SGR encoding), enables bracketed
// paste and hides the cursor; restore() undoes all of it in reverse order and
// is also run by the destructor and, as a last resort, from a handler of the
// crash signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT). Termination
// signals (SIGTERM, SIGHUP, SIGINT) are the caller's to handle so that it can
// shut down in order; see emergency_restore_terminal().
#include <optional>
#include <string>

namespace zarno::platform {

// The standard streams' descriptors.
inline constexpr int kStandardInput = 0;
inline constexpr int kStandardOutput = 1;

struct TerminalSize {
  int columns = 0;
  int rows = 0;
};

bool is_terminal(int fd);

// Size of the terminal on `fd`; throws std::runtime_error when it cannot be read.
TerminalSize terminal_size(int fd);

// Raw mode on `fd` for as long as the object lives. Throws std::runtime_error when
// the terminal attributes cannot be read or set.
class RawMode {
 public:
  explicit RawMode(int fd);
  ~RawMode();
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  // Returns the failure text, or nothing on success; later calls do nothing.
  std::optional<std::string> restore();

 private:
  int fd_;
  bool active_ = false;
  struct Saved;
  Saved* saved_ = nullptr;
};

class TerminalSession {
 public:
  // Input from `in_fd`, control sequences to `out_fd`. Throws std::runtime_error.
  TerminalSession(int in_fd, int out_fd);
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  // Leaves raw mode, leaves the alternate screen, stops mouse capture and
  // bracketed paste, shows the cursor. Returns the first failure's text.
  std::optional<std::string> restore();
  int out_fd() const { return out_fd_; }

 private:
  int out_fd_;
  RawMode raw_;
  bool active_ = true;
};

// Restores the terminal of the live TerminalSession, if any, using only
// async-signal-safe calls. For signal handlers and fatal paths.
void emergency_restore_terminal();

// Waits up to `timeout_ms` for input on `fd` and reads what is there.
// Returns "" on time-out, nothing at end of input; throws std::runtime_error on a
// read failure.
std::optional<std::string> read_input(int fd, int timeout_ms);

// Writes all bytes; throws std::runtime_error on failure.
void write_all(int fd, const std::string& bytes);

}  // namespace zarno::platform
