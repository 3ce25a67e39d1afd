#include "tui/core_process.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/error.hpp"
#include "platform/files.hpp"
#include "platform/process_info.hpp"
#include "platform/sockets.hpp"

namespace zarno::tui {

namespace fs = std::filesystem;

namespace {

Error os_error(int err) { return Error(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"); }

void create_dirs(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) throw Error("failed to create " + path, Error(ec.message()));
}

// Replaces `path` with `contents` through a temporary file and a rename, so
// that a program still running from the old file is not disturbed.
void write_file(const std::string& path, std::string_view contents, unsigned mode) {
  platform::ReplaceOptions options;
  options.mode = mode;
  try {
    platform::replace_file(path, contents, options);
  } catch (const platform::FileError& e) {
    throw Error("failed to write " + path, os_error(e.code().value()));
  }
}

std::string hex(const std::array<std::uint8_t, 32>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// The program file of this launch. The core is large, and writing it is most
// of a launch's time: one copy per build is kept in {runtime}/cores, named by
// its hash and written (in one step) only when missing or of the wrong size;
// copies of other builds are removed. Each launch links the program file to
// it, through a temporary name and a rename, so that a program still running
// from an old file is not disturbed; removing the program file at the stop
// leaves the copy. Where no link can be made, the program is written as is.
void place_program(const std::string& runtime_dir, const std::string& program, const Asset& core) {
  const fs::path cores = fs::path(runtime_dir) / "cores";
  const std::string name = std::string(kCoreAssetName) + "-" + hex(core.sha256);
  const fs::path copy = cores / name;
  create_dirs(cores.string());
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(cores, ec))
    if (entry.path().filename() != name) fs::remove(entry.path(), ec);
  ec.clear();
  const auto size = fs::file_size(copy, ec);
  if (ec || size != core.contents.size()) write_file(copy.string(), core.contents, 0755);

  const std::string linked = program + ".link";
  fs::remove(linked, ec);
  ec.clear();
  fs::create_hard_link(copy, linked, ec);
  if (!ec) fs::rename(linked, program, ec);
  if (ec) {
    fs::remove(linked, ec);
    write_file(program, core.contents, 0755);
  }
}

// The log file for one of the child's output streams; every handle appends.
platform::OwnedFd open_core_log(const std::string& path, bool truncate) {
  try {
    return platform::open_log_for_append(path, truncate);
  } catch (const platform::FileError& e) {
    throw Error("failed to open core log file", os_error(e.code().value()));
  }
}

}  // namespace

std::uint16_t find_free_port(const std::string& host, std::uint16_t first) {
  for (std::uint32_t port = first; port < 65535; ++port) {
    if (platform::can_listen_on(host, static_cast<std::uint16_t>(port))) return static_cast<std::uint16_t>(port);
  }
  throw Error("failed to find available TCP port");
}

CoreProcess::CoreProcess(platform::Child child, std::string script_path, std::string access_token,
                         platform::OwnedFd ready_pipe)
    : child_(std::move(child)),
      script_path_(std::move(script_path)),
      access_token_(std::move(access_token)),
      ready_pipe_(std::move(ready_pipe)) {}

CoreProcess::CoreProcess(CoreProcess&& o) noexcept
    : child_(std::move(o.child_)),
      script_path_(std::move(o.script_path_)),
      access_token_(std::move(o.access_token_)),
      ready_pipe_(std::move(o.ready_pipe_)) {
  o.child_.reset();
  o.script_path_.clear();
  o.access_token_.clear();
}

CoreProcess& CoreProcess::operator=(CoreProcess&& o) noexcept {
  if (this != &o) {
    release();
    child_ = std::move(o.child_);
    script_path_ = std::move(o.script_path_);
    access_token_ = std::move(o.access_token_);
    ready_pipe_ = std::move(o.ready_pipe_);
    o.child_.reset();
    o.script_path_.clear();
    o.access_token_.clear();
  }
  return *this;
}

CoreProcess::~CoreProcess() { release(); }

void CoreProcess::release() noexcept {
  if (child_) {
    try {
      child_->kill();
    } catch (...) {
    }
    child_.reset();
  }
  if (!script_path_.empty()) {
    std::error_code ec;
    fs::remove(script_path_, ec);
    script_path_.clear();
  }
}

std::optional<platform::ExitStatus> CoreProcess::has_exited() {
  if (!child_) return std::nullopt;
  return child_->try_wait();
}

void CoreProcess::shutdown(std::ostream& out) {
  if (child_) {
    auto status = child_->try_wait();
    if (!status) {
      child_->kill();
      child_->wait();
    }
    std::error_code ec;
    fs::remove(script_path_, ec);
  }
  out << "[zarno] core shutdown\n" << std::flush;
}

CoreProcess launch_core(const LaunchConfig& config, const std::string& host, std::uint16_t port,
                        const AssetTable& assets, std::ostream& out) {
  // 1. The core program.
  create_dirs(config.runtime_dir);
  const Asset* core = assets.find(kCoreAssetName);
  if (!core)
    throw Error("embedded zarno-core not found; run `cmake --build build --target zarno-core` to build the core "
                "before building zarno");
  std::string program = (fs::path(config.runtime_dir) / kCoreAssetName).string();
  place_program(config.runtime_dir, program, *core);

  // 2. Support files: "native/{path}" entries go below {runtime}/node_modules.
  std::string modules = (fs::path(config.runtime_dir) / "node_modules").string();
  create_dirs(modules);
  for (const Asset& a : assets.entries()) {
    if (a.name.size() < 7 || a.name.substr(0, 7) != "native/") continue;
    fs::path dest = fs::path(modules) / std::string(a.name.substr(7));
    std::error_code ec;
    fs::create_directories(dest.parent_path(), ec);
    if (ec) throw Error(ec.message());
    write_file(dest.string(), a.contents, 0644);
  }

  // 3. The log file, emptied, opened twice (standard output and error). Both
  // handles append, so that the two streams never write over each other.
  create_dirs(config.logs_dir);
  std::string log = (fs::path(config.logs_dir) / "core.log").string();
  platform::OwnedFd out_fd = open_core_log(log, true);
  platform::OwnedFd err_fd = open_core_log(log, false);

  // 4. The child.
  platform::SpawnOptions options;
  options.program = program;
  options.env = {
      {"ZARNO_RPC_HOST", host},
      {"ZARNO_RPC_PORT", std::to_string(port)},
      {"ZARNO_EMBEDDED", "1"},
      {"ZARNO_CONFIG_PATH", config.settings_path},
      {"ZARNO_RUNTIME_DIR", config.runtime_dir},
      {"NODE_PATH", modules},
  };
  for (const auto& [name, value] : config.core_env) options.env.emplace_back(name, value);
  // Only a peer holding this token may use the core; it is set last so that
  // nothing from the settings can replace it.
  std::string token;
  try {
    token = platform::random_hex(32);
  } catch (const std::system_error& e) {
    throw Error("failed to create the core's access token", os_error(e.code().value()));
  }
  options.env.emplace_back("ZARNO_RPC_TOKEN", token);
  // The core says "ready" on this pipe once it listens, so that start-up
  // goes on at once instead of polling the port.
  platform::PipeEnds ready;
  try {
    ready = platform::open_pipe();
  } catch (const std::system_error& e) {
    throw Error("failed to create the core's readiness pipe", os_error(e.code().value()));
  }
  options.descriptor_3 = ready.write.get();
  options.env.emplace_back("ZARNO_READY_FD", "3");
  options.stdout_fd = out_fd.get();
  options.stderr_fd = err_fd.get();
  platform::Child child;
  try {
    child = platform::Child::spawn(options);
  } catch (const std::system_error& e) {
    throw Error("failed to spawn core process (can " + program + " be executed?)", os_error(e.code().value()));
  }
  out_fd.reset();
  err_fd.reset();
  ready.write.reset();  // the child's end is the only one left: its end shows as the pipe's end

  // 5. Started.
  out << "[zarno] spawned bundled core, logs at ~/.zarno/logs/core.log\n" << std::flush;
  return CoreProcess(std::move(child), program, std::move(token), std::move(ready.read));
}

}  // namespace zarno::tui
