// The launcher: port search, written files, environment, log file, stopping.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <thread>

#include <openssl/sha.h>

#include "common/error.hpp"
#include "support/loopback.hpp"
#include "test_env.hpp"
#include "tui/core_process.hpp"

namespace zarno::tui {
namespace {

using namespace std::chrono_literals;
using testing::read_file;

// Launches shell scripts in place of the core through launch_core and checks the ports, files,
// environment, log, ready pipe and process end from outside. Launch supplies a home, a
// configuration and a one-entry asset table whose hash is computed here; a test chooses how the
// script ends, launches it and examines what it left. The script runs concurrently with the test,
// so child_env and wait_exited poll before its results are used. The port search and the asset
// table are also tested without a child.
std::array<std::uint8_t, 32> sha256_of(std::string_view bytes) {
  std::array<std::uint8_t, 32> out{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
  return out;
}

// A listener that keeps a port taken; -1 when the port was not free.
int take_port(int port) { return zarno::testing::listen_on_loopback(port, 1); }

// A stand-in core: records its environment, prints a line, then behaves as told.
std::string fake_core(const std::string& then) {
  // The environment goes to a temporary name and is then renamed, so a test polling for env.txt
  // never reads half a file. The two echo lines use different streams to show that both reach the
  // log.
  return "#!/bin/sh\nenv > \"$ZARNO_RUNTIME_DIR/env.txt.tmp\" && mv \"$ZARNO_RUNTIME_DIR/env.txt.tmp\" "
         "\"$ZARNO_RUNTIME_DIR/env.txt\"\necho \"core run\"\necho \"to stderr\" >&2\n" + then + "\n";
}

// Members are initialised in declaration order, and the table's initialiser reads script, so
// script has to stay above table. Tests declare Launch before the CoreProcess, which releases the
// child while its configuration still exists.
struct Launch {
  testing::TempHome home;
  LaunchConfig config;
  std::string script;
  AssetTable table;
  std::ostringstream out;

  explicit Launch(const std::string& then)
      : script(fake_core(then)),
        table({Asset{kCoreAssetName, script, sha256_of(script)}}) {
    config.settings_path = home.home + "/custom/settings.json";
    config.data_dir = home.data_dir();
    config.runtime_dir = home.home + "/app/runtime";
    config.logs_dir = home.data_dir() + "/logs";
    config.core_env = {{"BINANCE_API_KEY", "key-from-settings"}, {"AGENT_TEMPERATURE", "0.7"}};
  }
  std::string program() const { return config.runtime_dir + "/zarno-core"; }
  std::string log() const { return config.logs_dir + "/core.log"; }

  // Waits up to 500 times 10 ms, about 5 s, for the script's renamed file.
  std::map<std::string, std::string> child_env() {
    std::string path = config.runtime_dir + "/env.txt";
    for (int i = 0; i < 500 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(10ms);
    std::map<std::string, std::string> env;
    std::istringstream lines(read_file(path));
    for (std::string line; std::getline(lines, line);) {
      // Splitting at the first '=' keeps later ones in the value: "A=b=c" gives A the value "b=c".
      // A line without '=' is dropped.
      auto eq = line.find('=');
      if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return env;
  }
};

// Polls has_exited for about 10 s. An empty result means the child was still running, so callers
// must check it before reading the status.
std::optional<platform::ExitStatus> wait_exited(CoreProcess& core) {
  for (int i = 0; i < 1000; ++i) {
    if (auto st = core.has_exited()) return st;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

TEST(Launcher, SkipsTakenPortsAndPassesTheLaunchEnvironment) {
  // Find four free ports in a row and take the first three.
  int base = 0;
  std::vector<int> held;
  for (int attempt = 0; attempt < 50 && base == 0; ++attempt) {
    int candidate = testing::free_port();
    // Leaves room for the three ports after the candidate, which must stay within 65535.
    if (candidate > 65000) continue;
    // The descriptors of a failed attempt are already closed; forgetting them here prevents a
    // second close of numbers that may have been reused.
    held.clear();
    for (int p = candidate; p < candidate + 3; ++p) {
      int fd = take_port(p);
      if (fd < 0) break;
      held.push_back(fd);
    }
    // With candidate 40000, ports 40000 to 40002 are held and 40003 is probed. The probe is closed
    // again at once so that the search can find that port free.
    int probe = held.size() == 3 ? take_port(candidate + 3) : -1;
    if (probe >= 0) {
      ::close(probe);
      base = candidate;
    } else {
      for (int fd : held) ::close(fd);
    }
  }
  ASSERT_NE(base, 0);
  std::uint16_t port = find_free_port(kCoreHost, static_cast<std::uint16_t>(base));
  EXPECT_EQ(port, base + 3);

  // exec replaces the shell with sleep, so the pid the launcher holds is the long-running process
  // itself and killing it leaves no grandchild behind.
  Launch l("exec sleep 30");
  CoreProcess core = launch_core(l.config, kCoreHost, port, l.table, l.out);
  EXPECT_EQ(l.out.str(), "[zarno] spawned bundled core, logs at ~/.zarno/logs/core.log\n");
  auto env = l.child_env();
  EXPECT_EQ(env["ZARNO_RPC_PORT"], std::to_string(base + 3));
  EXPECT_EQ(env["ZARNO_RPC_HOST"], "127.0.0.1");
  EXPECT_EQ(env["ZARNO_EMBEDDED"], "1");
  EXPECT_EQ(env["ZARNO_CONFIG_PATH"], l.config.settings_path);
  EXPECT_EQ(env["ZARNO_RUNTIME_DIR"], l.config.runtime_dir);
  EXPECT_EQ(env["NODE_PATH"], l.config.runtime_dir + "/node_modules");
  EXPECT_EQ(env["BINANCE_API_KEY"], "key-from-settings");
  EXPECT_EQ(env["AGENT_TEMPERATURE"], "0.7");
  EXPECT_EQ(env["HOME"], l.home.home) << "the front end's own environment is inherited";
  // A fresh access token from the system's random source: 32 bytes in hex.
  EXPECT_EQ(env["ZARNO_RPC_TOKEN"], core.access_token());
  EXPECT_EQ(core.access_token().size(), 64u);
  EXPECT_EQ(core.access_token().find_first_not_of("0123456789abcdef"), std::string::npos);
  // The second launch needs its own home, because both would otherwise share the program, log and
  // env.txt paths. Sharing the port is harmless, as the script never opens it.
  Launch second("exec sleep 30");
  CoreProcess other = launch_core(second.config, kCoreHost, port, second.table, second.out);
  EXPECT_NE(other.access_token(), core.access_token());
  for (int fd : held) ::close(fd);
}

TEST(Launcher, RewritesTheProgramAndEmptiesTheLog) {
  Launch l("exec sleep 30");
  // Both files are planted before the launch, so the checks below can tell replacing from keeping
  // or appending.
  l.home.write(l.program(), "stale program from a crashed run");
  l.home.write(l.log(), "output of the previous run\n");
  CoreProcess core = launch_core(l.config, kCoreHost, 9999, l.table, l.out);
  EXPECT_EQ(read_file(l.program()), l.script);
  struct stat st {};
  ASSERT_EQ(::stat(l.program().c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  l.child_env();  // the script has run its first lines
  // env.txt is in place before the echo lines run, so its presence does not mean the log is
  // complete. Waiting for the last text does.
  for (int i = 0; i < 500 && read_file(l.log()).find("to stderr") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(read_file(l.log()), "core run\nto stderr\n");
}

TEST(Launcher, StoppingEndsTheChildAndRemovesTheProgram) {
  Launch l("exec sleep 30");
  CoreProcess core = launch_core(l.config, kCoreHost, 9999, l.table, l.out);
  // Taken before shutdown, for the check on the pid afterwards.
  int pid = core.pid();
  EXPECT_FALSE(core.has_exited().has_value());
  std::ostringstream out;
  core.shutdown(out);
  EXPECT_EQ(out.str(), "[zarno] core shutdown\n");
  EXPECT_FALSE(std::filesystem::exists(l.program()));
  // Signal 0 delivers nothing and just tests the pid. It would still succeed on a zombie, so -1
  // also shows that the child was waited for.
  EXPECT_EQ(::kill(pid, 0), -1) << "the child was ended and reaped";
}

TEST(Launcher, StoppingAChildThatAlreadyExitedStillCleansUp) {
  Launch l("exit 3");
  CoreProcess core = launch_core(l.config, kCoreHost, 9999, l.table, l.out);
  // The status is collected before shutdown runs, which then finds no child to stop but still has
  // the program file to remove.
  auto status = wait_exited(core);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->describe(), "exit status: 3");
  std::ostringstream out;
  core.shutdown(out);
  EXPECT_EQ(out.str(), "[zarno] core shutdown\n");
  EXPECT_FALSE(std::filesystem::exists(l.program()));
}

TEST(Launcher, ReleaseWithoutStopKillsTheChildAndRemovesTheProgram) {
  Launch l("exec sleep 30");
  int pid = 0;
  {
    // The scope ends without shutdown, leaving the cleanup to the destructor. The pid is copied
    // out because core no longer exists when the child's end is examined.
    CoreProcess core = launch_core(l.config, kCoreHost, 9999, l.table, l.out);
    pid = core.pid();
  }
  EXPECT_FALSE(std::filesystem::exists(l.program()));
  // The releaser does not wait; reaping here shows how the child ended.
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
}

// The core is written once per build: later launches link the kept copy,
// and a launch of another build replaces it.
TEST(Launcher, LaterLaunchesOfOneBuildReuseTheKeptCopy) {
  // Equal inodes show that two names are hard links to one file. A missing file gives 0, so two
  // missing files would compare equal; the copy's existence is therefore asserted before the first
  // comparison.
  auto inode = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  Launch l("exit 0");
  // The copy's name ends in the 64 hex digits of the script's hash, so different contents get
  // different names. The buffer holds two digits and the terminator: byte 10 becomes "0a".
  const std::string copy = l.config.runtime_dir + "/cores/zarno-core-" + [&] {
    std::string h;
    char b[3];
    for (auto byte : sha256_of(l.script)) {
      std::snprintf(b, sizeof b, "%02x", byte);
      h += b;
    }
    return h;
  }();
  {
    CoreProcess core = launch_core(l.config, kCoreHost, 9999, l.table, l.out);
    ASSERT_TRUE(std::filesystem::exists(copy));
    EXPECT_EQ(inode(l.program()), inode(copy));
    core.shutdown(l.out);
  }
  // Shutdown removes one of the two names; the contents live on under the other.
  EXPECT_FALSE(std::filesystem::exists(l.program()));
  const ino_t kept = inode(copy);
  // Rewriting in place would keep the inode but change the time, and replacing the file would
  // change the inode, so both are recorded.
  const auto written = std::filesystem::last_write_time(copy);
  {
    CoreProcess core = launch_core(l.config, kCoreHost, 9999, l.table, l.out);
    EXPECT_EQ(inode(copy), kept) << "the copy was written again";
    EXPECT_EQ(std::filesystem::last_write_time(copy), written);
    EXPECT_EQ(inode(l.program()), kept);
    EXPECT_EQ(read_file(l.program()), l.script);
    core.shutdown(l.out);
  }

  // A copy cut short is written again.
  std::filesystem::resize_file(copy, 10);
  {
    // The shortened file still bears the right hash in its name, so its presence alone must not be
    // enough for reuse.
    CoreProcess core = launch_core(l.config, kCoreHost, 9999, l.table, l.out);
    EXPECT_EQ(read_file(l.program()), l.script);
    core.shutdown(l.out);
  }

  // Another build: its own copy, the old one removed.
  const std::string other = fake_core("exit 1");
  // A different script has a different hash, and so stands for another build.
  AssetTable next({Asset{kCoreAssetName, other, sha256_of(other)}});
  CoreProcess core = launch_core(l.config, kCoreHost, 9999, next, l.out);
  EXPECT_EQ(read_file(l.program()), other);
  EXPECT_FALSE(std::filesystem::exists(copy));
  std::size_t copies = 0;
  // A leftover from the old build would fail the inode check or raise the count above 1.
  for (const auto& e : std::filesystem::directory_iterator(l.config.runtime_dir + "/cores")) {
    EXPECT_EQ(inode(e.path().string()), inode(l.program()));
    ++copies;
  }
  EXPECT_EQ(copies, 1u);
  core.shutdown(l.out);
}

TEST(Launcher, FailuresNameWhatWentWrong) {
  {
    Launch l("");
    AssetTable empty({});
    // FAIL is reached when launch_core throws nothing. It returns from the whole test, so the
    // later cases are then skipped.
    try {
      launch_core(l.config, kCoreHost, 9999, empty, l.out);
      FAIL();
    } catch (const Error& e) {
      EXPECT_EQ(e.message(),
                "embedded zarno-core not found; run `cmake --build build --target zarno-core` to build the core "
                "before building zarno");
    }
  }
  {
    Launch l("");
    // The literal is split because a hex escape takes in every hex digit that follows, and the E
    // of ELF is one. The hash matches these bytes, so the launch gets as far as executing them.
    std::string junk = "\x7f" "ELF but not really";
    AssetTable bad({Asset{kCoreAssetName, junk, sha256_of(junk)}});
    try {
      launch_core(l.config, kCoreHost, 9999, bad, l.out);
      FAIL();
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "failed to spawn core process (can " + l.program() + " be executed?)");
      EXPECT_EQ(e.causes(), std::vector<std::string>{"Exec format error (os error 8)"});
    }
    EXPECT_EQ(l.out.str(), "") << "no start line without a start";
  }
  {
    Launch l("");
    // A directory cannot be created below a regular file, whatever the user's rights, so this case
    // also holds when the tests run as root.
    l.home.write(l.home.home + "/blocker", "a file where a directory should be");
    l.config.runtime_dir = l.home.home + "/blocker/runtime";
    try {
      launch_core(l.config, kCoreHost, 9999, l.table, l.out);
      FAIL();
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "failed to create " + l.config.runtime_dir);
    }
  }
}

TEST(Launcher, TheCoreSaysReadyOnThePipeItIsGiven) {
  {
    Launch l("echo ready >&3\nexec sleep 30");
    CoreProcess core = launch_core(l.config, kCoreHost, 9999, l.table, l.out);
    EXPECT_EQ(l.child_env()["ZARNO_READY_FD"], "3");
    platform::OwnedFd pipe = core.take_ready_pipe();
    ASSERT_GE(pipe.get(), 0);
    EXPECT_LT(core.take_ready_pipe().get(), 0) << "handed over once";
    // Zero-filled and longer than the 6 bytes of "ready\n", so the text read is terminated for the
    // string comparison.
    char line[16] = {};
    EXPECT_EQ(::read(pipe.get(), line, sizeof line), 6);
    EXPECT_STREQ(line, "ready\n");
    core.shutdown(l.out);
  }
  {
    // The pipe's end comes with the child's end: no other copy of its write
    // end is left open, in this process or in the child's log handles.
    Launch l("exit 3");
    CoreProcess core = launch_core(l.config, kCoreHost, 9999, l.table, l.out);
    platform::OwnedFd pipe = core.take_ready_pipe();
    char byte;
    // Reading gives 0 once the last write end is closed. A stray open copy would make this call
    // hang instead of returning a wrong value.
    EXPECT_EQ(::read(pipe.get(), &byte, 1), 0);
  }
}

TEST(Launcher, NoFreePortIsReportedWithoutTrying65535) {
  // A result of -1 means another process holds the port, which serves the test equally well; there
  // is then nothing to close at the end.
  int held = take_port(65534);
  try {
    find_free_port(kCoreHost, 65534);
    FAIL() << "65535 must not be tried";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "failed to find available TCP port");
  }
  if (held >= 0) ::close(held);
}

TEST(AssetTable, LooksUpByNameWithEitherSlash) {
  AssetTable t({Asset{"a.txt", "A", {}}, Asset{"native/pkg/lib.so", "L", {}}, Asset{"zarno-core", "Z", {}}});
  // Backslashes in the requested name match the slashes of the stored one. As the checks below
  // show, letter case counts, and a leading part of a path is not an entry.
  ASSERT_NE(t.find("native\\pkg\\lib.so"), nullptr);
  EXPECT_EQ(t.find("native\\pkg\\lib.so")->contents, "L");
  EXPECT_EQ(t.find("zarno-core")->contents, "Z");
  EXPECT_EQ(t.find("Zarno-core"), nullptr);
  EXPECT_EQ(t.find("native/pkg"), nullptr);
}

TEST(AssetTable, EmbeddedCoreMatchesItsHash) {
  const AssetTable& t = embedded_assets();
  const Asset* core = t.find(kCoreAssetName);
  // Stops the test here, since the lines below dereference the pointer.
  ASSERT_NE(core, nullptr);
  EXPECT_GT(core->contents.size(), 1000u);
  EXPECT_EQ(core->contents.substr(0, 4), "\x7f" "ELF");
  EXPECT_EQ(sha256_of(core->contents), core->sha256);
}

}  // namespace
}  // namespace zarno::tui
