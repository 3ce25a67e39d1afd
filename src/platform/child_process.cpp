/*
 * Starts programs with posix_spawn and follows them to their end. Child::spawn builds the
 * environment, arguments and pipes, then queues the descriptor work that the child carries out
 * before the program starts. The returned Child holds the process id and this process's pipe ends.
 * Once try_wait or wait has reaped the process, status_ keeps the result, and signal and kill do
 * nothing, since the id may by then belong to another process. The readiness functions serve the
 * other side: a started process uses them to tell its parent that it is up.
 */
#include "platform/child_process.hpp"

#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>

extern char** environ;

namespace zarno::platform {

namespace {

ExitStatus from_wait_status(int st) {
  if (WIFSIGNALED(st)) return ExitStatus{true, WTERMSIG(st)};
  return ExitStatus{false, WEXITSTATUS(st)};
}

// A pipe whose two ends are close-on-exec; the child's end is dup'ed onto
// its standard descriptor, which clears the flag there.
std::array<int, 2> cloexec_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
  return {fds[0], fds[1]};
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Directories can pass the X_OK check too, hence the test for a regular file.
bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> find_program(const std::string& name, const std::string& path_value) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) return name;
  std::size_t start = 0;
  // An empty entry means the current directory: "/a::/b" tries /a, then ., then /b. The <= also
  // admits the empty entry after a trailing colon.
  while (start <= path_value.size()) {
    std::size_t end = path_value.find(':', start);
    if (end == std::string::npos) end = path_value.size();
    std::string dir = path_value.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

void ignore_broken_pipe_signal() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
  });
}

std::string ExitStatus::describe() const {
  if (!signaled) return "exit status: " + std::to_string(value);
  std::string text = "signal: " + std::to_string(value);
  if (const char* abbrev = ::sigabbrev_np(value)) text += std::string(" (SIG") + abbrev + ")";
  return text;
}

Child Child::spawn(const SpawnOptions& o) {
  // The environment: ours (unless left out), then the extra variables in
  // order (later wins).
  std::vector<std::string> entries;
  // Maps a name to its position in entries, so that a later value replaces the earlier one in
  // place: an inherited A=1 and an extra A=2 leave just A=2.
  std::map<std::string, std::size_t> index;
  for (char** e = environ; o.inherit_env && *e; ++e) {
    std::string kv(*e);
    std::string name = kv.substr(0, kv.find('='));
    index[name] = entries.size();
    entries.push_back(std::move(kv));
  }
  for (const auto& [name, value] : o.env) {
    std::string kv = name + "=" + value;
    if (auto it = index.find(name); it != index.end()) {
      entries[it->second] = std::move(kv);
    } else {
      index[name] = entries.size();
      entries.push_back(std::move(kv));
    }
  }
  std::vector<char*> envp;
  // Pointers are taken only once entries is complete, because growth of the vector could move the
  // characters they point to.
  for (auto& s : entries) envp.push_back(s.data());
  envp.push_back(nullptr);
  // The program is looked up on the child's PATH, not ours.
  std::string path_value;
  // Skips the five characters of "PATH=".
  if (auto it = index.find("PATH"); it != index.end()) path_value = entries[it->second].substr(5);
  std::optional<std::string> program = find_program(o.program, path_value);
  if (!program) throw std::system_error(ENOENT, std::generic_category());
  // The program sees the name as it was given in argv[0], not the path that was found.
  std::vector<std::string> args{o.program};
  args.insert(args.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  ChildPipes ours;   // this process's ends
  ChildPipes theirs; // the child's ends, closed here after the spawn
  auto close_all = [&] {
    for (int* fd : {&ours.stdin_fd, &ours.stdout_fd, &ours.stderr_fd, &theirs.stdin_fd, &theirs.stdout_fd,
                    &theirs.stderr_fd})
      close_fd(*fd);
  };
  if (o.pipes) {
    try {
      auto in = cloexec_pipe();
      // Each end is recorded as soon as it exists, so that when a later pipe fails, close_all also
      // closes the earlier ones.
      ours.stdin_fd = in[1];
      theirs.stdin_fd = in[0];
      auto out = cloexec_pipe();
      ours.stdout_fd = out[0];
      theirs.stdout_fd = out[1];
      auto err = cloexec_pipe();
      ours.stderr_fd = err[0];
      theirs.stderr_fd = err[1];
    } catch (...) {
      close_all();
      throw;
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (o.pipes) {
    posix_spawn_file_actions_adddup2(&actions, theirs.stdin_fd, 0);
    posix_spawn_file_actions_adddup2(&actions, theirs.stdout_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, theirs.stderr_fd, 2);
  } else {
    if (o.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, o.stdout_fd, 1);
    if (o.stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, o.stderr_fd, 2);
  }
  // A descriptor handed over as 3 that is itself one of 0 to 3 is first
  // copied above them, so that no earlier dup2 replaces it and dup2 onto 3
  // always makes a copy without close-on-exec.
  OwnedFd moved_3;
  int source_3 = o.descriptor_3;
  if (source_3 >= 0 && source_3 <= 3) {
    // With pipes set and descriptor_3 at 1, the dup2 onto 1 queued above would otherwise put the
    // child's own output pipe on 3.
    moved_3 = OwnedFd(::fcntl(source_3, F_DUPFD_CLOEXEC, 10));
    if (moved_3.get() < 0) {
      // Saved first, as the cleanup calls may change errno.
      const int err = errno;
      posix_spawn_file_actions_destroy(&actions);
      close_all();
      throw std::system_error(err, std::generic_category());
    }
    source_3 = moved_3.get();
  }
  if (source_3 >= 0) posix_spawn_file_actions_adddup2(&actions, source_3, 3);
  // The actions run in the order they were added, so this must follow the dup2 calls, whose
  // sources may be among the descriptors it closes.
  if (o.close_other_descriptors) posix_spawn_file_actions_addclosefrom_np(&actions, source_3 >= 0 ? 4 : 3);
  if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, o.cwd.c_str());
  // The child starts with default signal dispositions and an empty mask.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // An ignored signal stays ignored across exec, so without this the child would inherit the
  // SIGPIPE setting made by ignore_broken_pipe_signal.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (o.own_process_group) {
    // Group 0 makes the child's own id the group id, which is why signal can reach the group as
    // -pid_.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program->c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // If this process kept the write ends, reading the child's output would never come to an end.
  for (int* fd : {&theirs.stdin_fd, &theirs.stdout_fd, &theirs.stderr_fd}) close_fd(*fd);
  // posix_spawn gives its error as the return value, not in errno.
  if (rc != 0) {
    close_all();
    throw std::system_error(rc, std::generic_category());
  }
  Child child;
  child.pid_ = pid;
  child.group_ = o.own_process_group;
  child.pipes_ = ours;
  return child;
}

// The source gives up the id and the pipes, so its destructor closes nothing that now belongs
// here.
Child::Child(Child&& other) noexcept
    : pid_(other.pid_), group_(other.group_), pipes_(other.pipes_), status_(other.status_) {
  other.pid_ = -1;
  other.pipes_ = {};
}

Child& Child::operator=(Child&& other) noexcept {
  if (this == &other) return *this;
  for (int* fd : {&pipes_.stdin_fd, &pipes_.stdout_fd, &pipes_.stderr_fd}) close_fd(*fd);
  pid_ = other.pid_;
  group_ = other.group_;
  pipes_ = other.pipes_;
  status_ = other.status_;
  other.pid_ = -1;
  other.pipes_ = {};
  return *this;
}

Child::~Child() {
  for (int* fd : {&pipes_.stdin_fd, &pipes_.stdout_fd, &pipes_.stderr_fd}) close_fd(*fd);
}

ChildPipes Child::take_pipes() {
  ChildPipes out = pipes_;
  pipes_ = {};
  return out;
}

void Child::signal(int sig) {
  if (status_ || pid_ < 0) return;
  const pid_t target = group_ ? -pid_ : pid_;
  // A target that is already gone (ESRCH) counts as success.
  if (::kill(target, sig) != 0 && errno != ESRCH) throw std::system_error(errno, std::generic_category());
}

std::optional<ExitStatus> Child::try_wait() {
  // A second waitpid on a reaped child would fail, so later calls get the stored result; a Child
  // that was never started gives nothing.
  if (status_ || pid_ < 0) return status_;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r < 0) throw std::system_error(errno, std::generic_category());
  if (r == 0) return std::nullopt;
  status_ = from_wait_status(st);
  return status_;
}

std::optional<ExitStatus> Child::peek_exit() {
  if (status_ || pid_ < 0) return status_;
  // waitid also succeeds while the child still runs; si_pid, zeroed here, then stays 0.
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) break;
    if (errno != EINTR) throw std::system_error(errno, std::generic_category());
  }
  if (info.si_pid == 0) return std::nullopt;
  // The result is not stored in status_, because that would make signal do nothing while the group
  // can still be reached.
  if (info.si_code == CLD_EXITED) return ExitStatus{false, info.si_status};
  return ExitStatus{true, info.si_status};
}

void Child::kill() {
  if (status_ || pid_ < 0) return;
  // Reaches the child alone, even when it leads a group, unlike signal.
  if (::kill(pid_, SIGKILL) != 0) throw std::system_error(errno, std::generic_category());
}

ExitStatus Child::wait() {
  if (status_) return *status_;
  int st = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &st, 0);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category());
  }
  status_ = from_wait_status(st);
  return *status_;
}

PipeEnds open_pipe() {
  auto fds = cloexec_pipe();
  return PipeEnds{OwnedFd(fds[0]), OwnedFd(fds[1])};
}

OwnedFd adopt_readiness_pipe(int fd) noexcept {
  struct stat st {};
  // Numbers below 3 are the standard descriptors and are not adopted. A descriptor that fails
  // these tests is left open and unchanged.
  if (fd < 3 || ::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return OwnedFd();
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return OwnedFd();
  return OwnedFd(fd);
}

void announce_ready(OwnedFd pipe) noexcept {
  if (pipe.get() < 0) return;
  ignore_broken_pipe_signal();  // a parent that stopped waiting must not end us
  // sizeof counts the closing NUL, so the write sends six bytes.
  static constexpr char kReady[] = "ready\n";
  ssize_t n;
  do {
    n = ::write(pipe.get(), kReady, sizeof kReady - 1);
  } while (n < 0 && errno == EINTR);
}

}  // namespace zarno::platform
