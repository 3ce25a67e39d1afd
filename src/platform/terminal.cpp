/*
 * Switches a terminal into raw, full-screen mode and back, and reads and writes its bytes.
 * TerminalSession enters raw mode through its RawMode member, sends kEnter, then fills g_emergency
 * and arms it. From then on either restore() or the crash handler disarms it and sends kLeave.
 * g_emergency is one global record, so it describes a single session at a time.
 */
#include "platform/terminal.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <stdexcept>

namespace zarno::platform {

namespace {

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The two strings belong together: a mode switched on here must be switched off in kLeave. The
// cursor runs the other way, hidden by 25l and shown by 25h.
constexpr char kEnter[] = "\x1b[?1049h\x1b[?1000h\x1b[?1002h\x1b[?1006h\x1b[?2004h\x1b[?25l";
constexpr char kLeave[] = "\x1b[?2004l\x1b[?1006l\x1b[?1002l\x1b[?1000l\x1b[?1049l\x1b[?25h";

// State for the signal-time restore: plain data only.
struct EmergencyState {
  // Guards the plain fields below: it is set after they are filled, and the restore reads them
  // only after clearing it.
  std::atomic<bool> armed{false};
  int in_fd = -1;
  int out_fd = -1;
  termios original{};
};
EmergencyState g_emergency;

void crash_handler(int sig) {
  // The terminal is restored first, then the signal is raised again with its default action, so
  // the process still ends by the original signal.
  emergency_restore_terminal();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void install_crash_handlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    struct sigaction sa {};
    sa.sa_handler = crash_handler;
    sigemptyset(&sa.sa_mask);
    // The handler is dropped on entry, so a repeat of the same signal takes the default action.
    sa.sa_flags = SA_RESETHAND;
    ::sigaction(sig, &sa, nullptr);
  }
}

}  // namespace

struct RawMode::Saved {
  termios original{};
};

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

TerminalSize terminal_size(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) throw std::runtime_error(errno_text("failed to read the terminal size"));
  return TerminalSize{ws.ws_col, ws.ws_row};
}

RawMode::RawMode(int fd) : fd_(fd), saved_(new Saved) {
  if (::tcgetattr(fd_, &saved_->original) != 0) {
    // A throwing constructor skips the destructor, so saved_ is freed here.
    delete saved_;
    saved_ = nullptr;
    throw std::runtime_error(errno_text("failed to enable raw mode"));
  }
  // Only the copy is made raw; saved_ keeps the attributes that restore() goes back to.
  termios raw = saved_->original;
  ::cfmakeraw(&raw);
  if (::tcsetattr(fd_, TCSANOW, &raw) != 0) {
    delete saved_;
    saved_ = nullptr;
    throw std::runtime_error(errno_text("failed to enable raw mode"));
  }
  active_ = true;
}

RawMode::~RawMode() {
  restore();
  delete saved_;
}

std::optional<std::string> RawMode::restore() {
  if (!active_) return std::nullopt;
  // Cleared before the attempt, so a failed restore is reported once and not tried again by the
  // destructor.
  active_ = false;
  if (::tcsetattr(fd_, TCSANOW, &saved_->original) != 0) return errno_text("failed to disable raw mode");
  return std::nullopt;
}

// raw_ is initialised before the body runs, so the terminal is already raw at this point.
TerminalSession::TerminalSession(int in_fd, int out_fd) : out_fd_(out_fd), raw_(in_fd) {
  termios original{};
  ::tcgetattr(in_fd, &original);
  // raw_ already changed the attributes; the saved copy is what it restores.
  try {
    write_all(out_fd_, kEnter);
  } catch (...) {
    raw_.restore();
    throw;
  }
  g_emergency.in_fd = in_fd;
  g_emergency.out_fd = out_fd;
  // Keep the attributes that restore() goes back to.
  g_emergency.original = original;
  install_crash_handlers();
  // Armed last, so a crash handler never acts on half-filled fields.
  g_emergency.armed = true;
}

TerminalSession::~TerminalSession() { restore(); }

std::optional<std::string> TerminalSession::restore() {
  if (!active_) return std::nullopt;
  active_ = false;
  // Disarmed first, so that a crash during the steps below does not run the emergency restore as
  // well.
  g_emergency.armed = false;
  std::optional<std::string> first = raw_.restore();
  try {
    write_all(out_fd_, kLeave);
  } catch (const std::exception& e) {
    // A raw mode failure does not stop kLeave from being sent, and its text takes precedence over
    // this one.
    if (!first) first = e.what();
  }
  return first;
}

void emergency_restore_terminal() {
  // exchange lets one caller through; a second call, or one with no session armed, returns at
  // once.
  if (!g_emergency.armed.exchange(false)) return;
  // tcsetattr and write are async-signal-safe. The saved attributes are the
  // raw ones (TerminalSession records them after entering raw mode), so
  // switch the line discipline back to canonical mode with echo.
  termios t = g_emergency.original;
  t.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
  t.c_iflag |= ICRNL;
  t.c_oflag |= OPOST;
  ::tcsetattr(g_emergency.in_fd, TCSANOW, &t);
  // The size leaves out the terminating zero.
  ssize_t ignored = ::write(g_emergency.out_fd, kLeave, sizeof kLeave - 1);
  (void)ignored;
}

std::optional<std::string> read_input(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  int r = ::poll(&p, 1, timeout_ms);
  if (r < 0) {
    // A signal ends the wait early and looks like a time-out to the caller, which gets control
    // back.
    if (errno == EINTR) return std::string();
    throw std::runtime_error(errno_text("failed to read input"));
  }
  if (r == 0) return std::string();
  // One call returns at most 4096 bytes and the rest waits for the next, so an escape sequence or
  // a UTF-8 character may be split between calls.
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return std::string();
    throw std::runtime_error(errno_text("failed to read input"));
  }
  // End of input gives nullopt, distinct from the empty string that means nothing has arrived yet.
  if (n == 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

void write_all(int fd, const std::string& bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(errno_text("failed to write to the terminal"));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace zarno::platform
