// The running zarno-core against a hostile or careless local peer: no use
// without the launcher's token, bounded memory for a peer that does not read,
// a connection cap, unfinished lines dropped. Loopback only.
#include <gtest/gtest.h>

#include <signal.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "common/json.hpp"
#include "server/core_run.hpp"
#include "support/child_process.hpp"
#include "support/line_client.hpp"

namespace zarno::testing {
namespace {

using namespace std::chrono_literals;

// This one literal goes into the core's environment, into the authenticate line and into the
// search of the written files, so the three cannot drift apart.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr const char* kStatus = R"({"jsonrpc":"2.0","id":1,"method":"agent.status"})";

// The token is pasted into the JSON unescaped, so it must hold no quote or backslash. The message
// has no id and gets no answer, so callers do not read after it.
std::string authenticate(std::string_view token) {
  return R"({"jsonrpc":"2.0","method":"rpc.authenticate","params":{"token":")" + std::string(token) + "\"}}\n";
}

// Resident memory of a process in KiB (VmRSS), 0 when unknown.
long resident_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The prefix is six characters long, so substr(6) starts at the padding; stol skips that and
  // stops at the unit. "VmRSS:   5120 kB" gives 5120. For a process that is gone the file does not
  // open and the loop never runs.
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

class CoreHardening : public ::testing::Test {
 protected:
  void SetUp() override {
    ChildOptions options = run.options();
    // options() also lists this variable under unset, so these tests depend on the env entry being
    // what the child sees.
    options.env["ZARNO_RPC_TOKEN"] = kToken;
    options.env["ZARNO_RPC_LINE_TIMEOUT_MS"] = "300";
    // Both time-outs must stay well below the 5000ms that the tests allow for a close.
    options.env["ZARNO_RPC_WRITE_TIMEOUT_MS"] = "1500";
    core = std::make_unique<ChildProcess>(options);
    // A fatal failure in SetUp keeps the test body from running against a core that never
    // listened.
    ASSERT_TRUE(wait_for_port("127.0.0.1", run.port, 5000ms));
  }

  // Returns without knowing whether the core has handled the token; a caller that needs to be sure
  // follows up with answers_status.
  std::unique_ptr<LineClient> authenticated() {
    auto c = std::make_unique<LineClient>("127.0.0.1", run.port);
    c->send(authenticate(kToken));
    return c;
  }

  // Takes the next line as the answer, so no earlier reply may be outstanding on the connection. A
  // time-out gives false, and nothing is parsed then.
  bool answers_status(LineClient& c) {
    c.send(std::string(kStatus) + "\n");
    auto line = c.read_line(5000ms);
    return line && Json::parse(*line)["id"] == 1;
  }

  // Declared before core because members are destroyed in reverse order: the child process goes
  // first.
  CoreRun run;
  std::unique_ptr<ChildProcess> core;
};

TEST_F(CoreHardening, AnotherProcessWithoutTheTokenGetsNothing) {
  // In turn: no token, a wrong token of the right length (the first digit dropped, a 0 appended)
  // with a request behind it, and a request that would store a key if it ran.
  const std::vector<std::string> attempts = {
      std::string(kStatus) + "\n",
      authenticate(std::string(kToken).substr(1) + "0") + kStatus + "\n",
      R"({"jsonrpc":"2.0","id":1,"method":"agent.setApiKey","params":{"provider":"anthropic","api_key":"sk-x"}})" "\n",
  };
  for (const auto& attempt : attempts) {
    LineClient c("127.0.0.1", run.port);
    c.send(attempt);
    EXPECT_FALSE(c.read_line(500ms)) << attempt;
    EXPECT_TRUE(c.wait_closed()) << attempt;
  }
  auto owner = authenticated();
  EXPECT_TRUE(answers_status(*owner));

  // The token is in no file the core wrote, and no child inherits it.
  core->signal(SIGINT);
  // The files are read only after the exit, when nothing more can be written to them.
  ASSERT_TRUE(core->wait(5000ms));
  for (const auto& path : {run.log_path(), run.out, run.err})
    EXPECT_EQ(read_file(path).find(kToken), std::string::npos) << path;
  // If the file was never created the text stays empty, which passes too: a refused setApiKey need
  // not leave one.
  std::ifstream settings(run.home + "/.zarno/settings.json");
  std::string text((std::istreambuf_iterator<char>(settings)), {});
  EXPECT_EQ(text.find("sk-x"), std::string::npos);
}

TEST_F(CoreHardening, TheSixtyFifthConnectionIsClosedAndTheCoreStillAnswers) {
  std::vector<std::unique_ptr<LineClient>> open;
  for (int i = 0; i < 64; ++i) open.push_back(authenticated());
  ASSERT_TRUE(answers_status(*open.back()));  // all 64 accepted by now
  LineClient extra("127.0.0.1", run.port);
  // The token is the right one, so the close comes from the connection cap and not from failed
  // authentication.
  extra.send(authenticate(kToken));
  EXPECT_TRUE(extra.wait_closed());
  EXPECT_TRUE(answers_status(*open.front()));
}

TEST_F(CoreHardening, AnUnfinishedLineIsDroppedAfterTheTimeOut) {
  auto c = authenticated();
  // The answer shows the connection was accepted and served, so the later close is due to the
  // unfinished line.
  ASSERT_TRUE(answers_status(*c));
  c->send(R"({"jsonrpc":"2.0","id":2,"method":"agent.sta)");
  EXPECT_TRUE(c->wait_closed(5000ms));
  auto other = authenticated();
  EXPECT_TRUE(answers_status(*other));
}

TEST_F(CoreHardening, MemoryStaysBoundedForAPeerThatDoesNotReadAndForAHugeId) {
  auto idle = authenticated();
  ASSERT_TRUE(answers_status(*idle));
  // The baseline is taken after a first answered request, so that start-up is not counted as
  // growth.
  const long before = resident_kib(core->pid());
  ASSERT_GT(before, 0);

  // A huge id is refused before any stream starts, so it is never repeated.
  auto huge = authenticated();
  // The id is 1 << 20 = 1048576 bytes, in a line that is complete and otherwise valid.
  huge->send(R"({"jsonrpc":"2.0","id":")" + std::string(1 << 20, 'x') +
             R"(","method":"agent.chatStream","params":{"message":"hello"}})" "\n");
  auto refusal = huge->read_line(5000ms);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(Json::parse(*refusal)["error"]["code"], -32600);

  // A peer that sends requests but never reads: the core stops reading it
  // and closes it once it has taken nothing for the time-out.
  std::vector<std::thread> floods;
  std::vector<std::unique_ptr<LineClient>> greedy;
  // Filled completely before the first thread starts: each thread holds a reference to an element,
  // which a reallocation would leave dangling.
  for (int i = 0; i < 8; ++i) greedy.push_back(authenticated());
  for (auto& g : greedy)
    floods.emplace_back([&g] { g->flood(std::string(kStatus) + "\n", 1000ms, 256u * 1024u * 1024u); });
  for (auto& t : floods) t.join();
  // Sampled before the closes are awaited, as a closed connection may already have given its queue
  // back. The marks add up to 8 * 4 = 32 MiB, against a limit of 128 MiB.
  const long during = resident_kib(core->pid());
  for (auto& g : greedy) EXPECT_TRUE(g->wait_closed(5000ms));
  // 8 peers at a 4 MiB mark each, plus socket buffers: far below this.
  EXPECT_LT(during - before, 128L * 1024L) << "resident memory grew from " << before << " to " << during << " KiB";
  EXPECT_TRUE(answers_status(*idle));
}

}  // namespace
}  // namespace zarno::testing

namespace zarno::testing {
namespace {

// Every folder below `root` (itself included) and every file, with its mode.
std::map<std::string, unsigned> modes_below(const std::string& root) {
  std::map<std::string, unsigned> modes;
  // The iterator below does not visit the root itself, so it is added by hand. Entries use
  // symlink_status, so a link is reported itself and not its target.
  modes[root] = static_cast<unsigned>(std::filesystem::status(root).permissions());
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    modes[entry.path().string()] = static_cast<unsigned>(entry.symlink_status().permissions());
  return modes;
}

// Runs without a token, so the status request needs no authentication. The child inherits the
// caller's umask, so the call must come before the caller restores it.
void run_core_once(const CoreRun& run) {
  ChildProcess core(run.options());
  ASSERT_TRUE(wait_for_port("127.0.0.1", run.port, 5000ms));
  LineClient c("127.0.0.1", run.port);
  c.send(std::string(kStatus) + "\n");
  ASSERT_TRUE(c.read_line(5000ms));
  core.signal(SIGINT);
  ASSERT_TRUE(core.wait(5000ms));
}

// The modes must match exactly: a missing owner bit fails as much as an extra group bit.
void expect_private(const std::string& data_dir) {
  for (const auto& [path, mode] : modes_below(data_dir)) {
    const bool folder = std::filesystem::is_directory(path);
    EXPECT_EQ(mode, folder ? 0700u : 0600u) << path;
  }
}

TEST(CoreFileModes, AFirstRunCreatesEverythingOwnerOnly) {
  // Under this mask a plain create gives 0644 and a plain mkdir 0755, so owner-only modes must
  // come from the core itself.
  const mode_t previous = ::umask(022);  // what most users have
  CoreRun run;
  run_core_once(run);
  ::umask(previous);
  // Only the data folder is checked; the home above it also holds the captured stdout and stderr.
  const std::string data = run.home + "/.zarno";
  ASSERT_TRUE(std::filesystem::exists(run.log_path()));
  expect_private(data);
  EXPECT_EQ(read_file(run.log_path()).find("Tightened loose file modes"), std::string::npos);
}

TEST(CoreFileModes, LooseFilesFoundAtStartAreTightenedWithOneLogLine) {
  const mode_t previous = ::umask(022);
  CoreRun run;
  const std::string data = run.home + "/.zarno";
  // These folders and the files below get the loose defaults of the 022 mask, 0755 and 0644.
  std::filesystem::create_directories(data + "/logs");
  std::filesystem::create_directories(data + "/memories/deep");
  for (const char* file : {"/settings.json", "/sessions.db", "/sessions.db-wal", "/logs/deep-agent.log",
                           "/memories/deep/note.md"})
    std::ofstream(data + file) << (std::string(file) == "/settings.json" ? "{}" : "");
  // Set explicitly, since the mask would have removed the write bits for group and others.
  std::filesystem::permissions(data + "/logs/deep-agent.log", std::filesystem::perms(0666));
  run_core_once(run);
  ::umask(previous);
  expect_private(data);
  const std::string log = read_file(run.log_path());
  const auto first = log.find("Tightened loose file modes");
  ASSERT_NE(first, std::string::npos);
  // Searching from first + 1 finds a second occurrence, so this proves one message for several
  // loosened files.
  EXPECT_EQ(log.find("Tightened loose file modes", first + 1), std::string::npos);
  EXPECT_NE(log.find("memories/deep/note.md"), std::string::npos);
}

}  // namespace
}  // namespace zarno::testing
