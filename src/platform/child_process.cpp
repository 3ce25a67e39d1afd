#include "platform/child_process.hpp"

#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <system_error>

extern char** environ;

namespace zarno::platform {

namespace {

ExitStatus from_wait_status(int st) {
  if (WIFSIGNALED(st)) return ExitStatus{true, WTERMSIG(st)};
  return ExitStatus{false, WEXITSTATUS(st)};
}

}  // namespace

std::string ExitStatus::describe() const {
  if (!signaled) return "exit status: " + std::to_string(value);
  std::string text = "signal: " + std::to_string(value);
  if (const char* abbrev = ::sigabbrev_np(value)) text += std::string(" (SIG") + abbrev + ")";
  return text;
}

Child Child::spawn(const SpawnOptions& o) {
  // The environment: ours, then the extra variables in order (later wins).
  std::vector<std::string> entries;
  std::map<std::string, std::size_t> index;
  for (char** e = environ; *e; ++e) {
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
  for (auto& s : entries) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{o.program};
  args.insert(args.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (o.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, o.stdout_fd, 1);
  if (o.stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, o.stderr_fd, 2);
  // The child starts with default signal dispositions and an empty mask.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, o.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::system_error(rc, std::generic_category());
  Child child;
  child.pid_ = pid;
  return child;
}

Child::Child(Child&& other) noexcept : pid_(other.pid_), status_(other.status_) { other.pid_ = -1; }

Child& Child::operator=(Child&& other) noexcept {
  pid_ = other.pid_;
  status_ = other.status_;
  other.pid_ = -1;
  return *this;
}

std::optional<ExitStatus> Child::try_wait() {
  if (status_ || pid_ < 0) return status_;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r < 0) throw std::system_error(errno, std::generic_category());
  if (r == 0) return std::nullopt;
  status_ = from_wait_status(st);
  return status_;
}

void Child::kill() {
  if (status_ || pid_ < 0) return;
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

}  // namespace zarno::platform
