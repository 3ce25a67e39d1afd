#pragma once
// The launched core service: writing its files, choosing a free port,
// starting the child with its environment and log file, and stopping it.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "platform/child_process.hpp"
#include "tui/assets.hpp"
#include "tui/settings.hpp"

namespace zarno::tui {

inline constexpr const char* kCoreHost = "127.0.0.1";
inline constexpr std::uint16_t kBasePort = 9100;

// The first port from `first` upward (65535 is never tried) that a listener
// can bind on `host`. Throws "failed to find available TCP port".
std::uint16_t find_free_port(const std::string& host, std::uint16_t first);

class CoreProcess {
 public:
  CoreProcess() = default;  // a developer's core: no child, no file
  CoreProcess(platform::Child child, std::string script_path, std::string access_token = {},
              platform::OwnedFd ready_pipe = {});
  CoreProcess(CoreProcess&&) noexcept;
  CoreProcess& operator=(CoreProcess&&) noexcept;
  // Release without a stop: ends the child without waiting and removes the
  // written program file; errors are ignored.
  ~CoreProcess();

  bool has_child() const { return child_.has_value(); }
  int pid() const { return child_ ? child_->pid() : -1; }
  const std::string& script_path() const { return script_path_; }
  // The token the child requires of every connection (ZARNO_RPC_TOKEN);
  // empty for a developer's core.
  const std::string& access_token() const { return access_token_; }

  // The read end of the pipe the child says "ready" on once it listens, or
  // closes (by ending) before; handed over once (empty afterwards and for a
  // developer's core).
  platform::OwnedFd take_ready_pipe() { return std::move(ready_pipe_); }

  // The child's exit status when it has ended, nothing while it runs.
  // Throws std::system_error when the question fails.
  std::optional<platform::ExitStatus> has_exited();

  // Graceful stop: ends a running child and waits for it, removes the
  // program file and writes "[zarno] core shutdown". Throws on failure
  // (the line is then not written).
  void shutdown(std::ostream& out);

 private:
  void release() noexcept;

  std::optional<platform::Child> child_;
  std::string script_path_;
  std::string access_token_;
  platform::OwnedFd ready_pipe_;
};

// Writes the core's files below config.runtime_dir, empties the log file and
// starts the core with a fresh access token (32 random bytes, hex) in its
// environment and the write end of a readiness pipe as its descriptor 3. Writes the start line to `out`. Throws zarno::Error.
CoreProcess launch_core(const LaunchConfig& config, const std::string& host, std::uint16_t port,
                        const AssetTable& assets, std::ostream& out);

}  // namespace zarno::tui
