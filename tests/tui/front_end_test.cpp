// The zarno program as a whole: command line, doctor, provider gate, the
// wizard on a pseudo-terminal, the interface with a launched core.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/json.hpp"
#include "pty_process.hpp"
#include "support/core_access.hpp"
#include "support/child_process.hpp"
#include "support/line_client.hpp"
#include "test_env.hpp"

namespace zarno::testing {
namespace {

using namespace std::chrono_literals;

// Runs the built zarno program as a child process and judges it by its exit status, its output,
// the files under a temporary home and the core it starts. Plain commands go through run_zarno,
// with output captured in files; the wizard and the interface need a terminal, so they run in a
// PtyProcess whose output is searched from a moving offset. Home is deleted at the end of its
// scope, so it is declared before the process that uses it. Both ways of starting set HOME and
// keep the caller's ZARNO_CONFIG_PATH and ZARNO_DEV_CORE out unless a test sets them.
struct Home {
  std::string home = make_temp_dir();
  ~Home() {
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
  std::string data() const { return home + "/.zarno"; }
  std::string settings() const { return data() + "/settings.json"; }
  void write(const std::string& path, const std::string& text) const {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
  }
};

// The launched core inherits zarno's environment: every outside service is
// pointed at a closed port on 127.0.0.1, so no test reaches the network.
const std::map<std::string, std::string> kNoOutsideServices = {
    {"ANTHROPIC_BASE_URL", "http://127.0.0.1:9"},     {"OPENAI_BASE_URL", "http://127.0.0.1:9"},
    {"OPENROUTER_BASE_URL", "http://127.0.0.1:9"},    {"ZARNO_BINANCE_SPOT_URL", "http://127.0.0.1:9"},
    {"ZARNO_BINANCE_USDM_URL", "http://127.0.0.1:9"}, {"ZARNO_BINANCE_COINM_URL", "http://127.0.0.1:9"},
    {"ZARNO_BINANCE_WEB3_URL", "http://127.0.0.1:9"}, {"ZARNO_JUPITER_API_URL", "http://127.0.0.1:9"},
    {"ZARNO_JUPITER_TOKENS_URL", "http://127.0.0.1:9"}, {"ZARNO_DEXSCREENER_URL", "http://127.0.0.1:9"},
    {"SOLANA_RPC_URL", "http://127.0.0.1:9"},
};

struct ProgramRun {
  int status = -1;
  std::string out, err;
};

// Runs zarno with standard input from /dev/null.
ProgramRun run_zarno(const Home& h, std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  ChildOptions o;
  o.argv = {ZARNO_PATH};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = std::move(env);
  // insert leaves existing keys alone, so an address given by a test wins over the closed port.
  // HOME below is assigned instead and always points at the temporary home.
  o.env.insert(kNoOutsideServices.begin(), kNoOutsideServices.end());
  o.env["HOME"] = h.home;
  // An inherited value would make zarno read the developer's own settings instead of the test's.
  if (!o.env.count("ZARNO_CONFIG_PATH")) o.unset.push_back("ZARNO_CONFIG_PATH");
  if (!o.env.count("ZARNO_DEV_CORE")) o.unset.push_back("ZARNO_DEV_CORE");
  // The output files lie beside .zarno, not in it, so they do not disturb checks on that
  // directory.
  o.stdout_path = h.home + "/out.txt";
  o.stderr_path = h.home + "/err.txt";
  ChildProcess child(o);
  ProgramRun r;
  // A child that has not ended within 60 s is reported as -1, which no test expects.
  r.status = child.wait(60s).value_or(-1);
  r.out = read_file(o.stdout_path);
  r.err = read_file(o.stderr_path);
  return r;
}

// Builds the whole expected report, so the comparison also covers order and blank lines. The
// checks text is inserted as given, while logs and problem choose between alternative lines
// independently: a missing logs directory alone is not a problem.
std::string doctor_report(const Home& h, const std::string& settings_path, const std::string& checks, bool logs,
                          bool problem) {
  std::string r = "🔍 Running Zarno Doctor...\n\n📂 Config Locations:\n  Base dir:       " + h.data() +
                  "\n  settings.json:  " + settings_path + "\n  logs/:          " + h.data() +
                  "/logs\n\n📄 Checking settings.json...\n" + checks + "\n📁 Checking directories...\n";
  r += logs ? "  ✅ logs/ exists (" + h.data() + "/logs)\n" : "  ⚠️  logs/ not created yet (will be created on first run)\n";
  r += "\n========================================\n";
  r += problem ? "❌ Found issues! Please fix above errors.\n"
               : "✅ All checks passed!\n\nIf TUI still fails to start, check:\n  • API keys are valid\n  • Network "
                 "connection\n  • Logs in ~/.zarno/logs/\n";
  return r;
}

// A small configuration that passes both the doctor and the provider gate. The keys just have to
// be non-blank, since the tests point the services at a closed port.
const char* kComplete = R"({"binance":{"api_key":"k","secret":"s"},"agent":{"provider":"openai","openai_api_key":"o"}})";

TEST(Doctor, WholeReportAndExitStatus) {
  struct Case {
    const char* what;
    const char* file;  // nullptr: none
    bool custom_path;
    bool logs_dir;
    std::string checks;  // with {path} for the settings path
    bool problem;
  };
  // Some expectations hinge on small differences. A key of three spaces counts as missing, like an
  // absent or empty one. "Anthropic" is refused because the provider's letter case matters. The
  // broken JSON has 11 characters, so its end is reported at column 12. A limit of 0 is invalid
  // because the bound is exclusive. The provider line still appears after missing keys, so one
  // problem does not stop the later checks.
  const Case cases[] = {
      {"no file", nullptr, false, false, "  ❌ NOT FOUND: {path}\n     → Create with: {path}\n", true},
      {"missing keys", R"({"binance":{"api_key":"   "},"agent":{"provider":"openai","openai_api_key":""}})", false,
       true,
       "  ❌ MISSING: binance.api_key is required\n  ❌ MISSING: binance.secret is required\n"
       "  ❌ MISSING: agent.{anthropic_api_key|openai_api_key|openrouter_api_key} required\n"
       "  ✅ Provider 'openai' is supported\n",
       true},
      {"unsupported provider",
       R"({"binance":{"api_key":"k","secret":"s"},"agent":{"provider":"Anthropic","anthropic_api_key":"a"}})", false,
       true,
       "  ✅ OK - All required fields present\n  ❌ UNSUPPORTED PROVIDER: 'Anthropic'\n"
       "     → Supported: anthropic, openai, openrouter\n",
       true},
      {"invalid JSON", "{\"binance\":", false, true,
       "  ❌ INVALID JSON: [json.exception.parse_error.101] parse error at line 1, column 12: syntax error while "
       "parsing value - unexpected end of input; expected '[', '{', or a literal\n",
       true},
      {"custom config path", kComplete, true, true,
       "  ✅ OK - All required fields present\n  ✅ Provider 'openai' is supported\n", false},
      {"complete file without logs directory", kComplete, false, false,
       "  ✅ OK - All required fields present\n  ✅ Provider 'openai' is supported\n", false},
      // Paper trading needs no Binance keys, and says it is on.
      {"paper trading without keys", R"({"binance":{"paper":true},"agent":{"provider":"openai","openai_api_key":"o"}})",
       false, true,
       "  ✅ OK - All required fields present\n"
       "  📝 Paper trading: ON (simulated account, live market data; no Binance keys used)\n"
       "  ✅ Provider 'openai' is supported\n",
       false},
      // Switched off (or not a true boolean), the keys are required again.
      {"paper trading off", R"({"binance":{"paper":"true"},"agent":{"provider":"openai","openai_api_key":"o"}})", false,
       true,
       "  ❌ MISSING: binance.api_key is required\n  ❌ MISSING: binance.secret is required\n"
       "  ✅ Provider 'openai' is supported\n",
       true},
      {"spending limits", R"({"binance":{"api_key":"k","secret":"s"},"limits":{"max_order_usd":500,"max_daily_usd":0},)"
                          R"("agent":{"provider":"openai","openai_api_key":"o"}})",
       false, true,
       "  ✅ OK - All required fields present\n  ✅ Spending limit limits.max_order_usd: $500\n"
       "  ❌ INVALID: limits.max_daily_usd must be a number above 0\n  ✅ Provider 'openai' is supported\n",
       true},
  };
  for (const auto& c : cases) {
    Home h;
    // The custom file lies outside .zarno, so the report must show the new settings path while the
    // base directory and logs stay under home.
    std::string path = c.custom_path ? h.home + "/elsewhere/zarno.json" : h.settings();
    if (c.file) h.write(path, c.file);
    if (c.logs_dir) std::filesystem::create_directories(h.data() + "/logs");
    std::map<std::string, std::string> env;
    if (c.custom_path) env["ZARNO_CONFIG_PATH"] = path;
    ProgramRun r = run_zarno(h, {"--doctor"}, env);
    std::string checks = c.checks;
    // Replaces every occurrence, as the "no file" case has two. The loop ends because the inserted
    // path does not itself contain the placeholder.
    for (auto p = checks.find("{path}"); p != std::string::npos; p = checks.find("{path}"))
      checks.replace(p, 6, path);
    EXPECT_EQ(r.out, doctor_report(h, path, checks, c.logs_dir, c.problem)) << c.what;
    EXPECT_EQ(r.status, c.problem ? 1 : 0) << c.what;
    EXPECT_EQ(r.err, "") << c.what;
    // Fails when a logs directory exists that the case did not create.
    EXPECT_FALSE(std::filesystem::exists(h.data() + "/logs") && !c.logs_dir) << c.what << ": the doctor writes nothing";
  }
}

TEST(CommandLine, DoctorOnlyForTheExactFlags) {
  // The flag may follow other arguments, as in "x y -d", but a capital letter, a single dash
  // before the word or a shortened form does not count.
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"--doctor"}, true},          {{"-d"}, true},       {{"x", "y", "-d"}, true},
      {{"--Doctor"}, false},         {{"-doctor"}, false}, {{"--d"}, false},
  };
  for (const auto& [args, doctor] : cases) {
    Home h;
    ProgramRun r = run_zarno(h, args);
    // rfind with position 0 can match at the start alone, so this is a prefix test.
    EXPECT_EQ(r.out.rfind("🔍 Running Zarno Doctor...", 0) == 0, doctor) << args.back();
    // Both paths give 1, for different reasons: the doctor finds no settings file, and the
    // interactive start runs out of input.
    EXPECT_EQ(r.status, 1) << args.back();
    if (!doctor) {
      // The interactive start: the wizard finds no settings, then standard
      // input (empty) ends; the fatal path waits for Enter and exits with 1.
      EXPECT_NE(r.err.find("\nConfiguration is not ready: missing settings file at " + h.settings() +
                           " (create ~/.zarno/settings.json)\nComplete setup before starting the TUI.\n\n"),
                std::string::npos)
          << r.err;
      // The error is printed twice, before the wait for Enter and again after it.
      EXPECT_NE(r.err.find("[zarno] Fatal error: input ended before the configuration was complete\n\nPress Enter to "
                           "exit...\nError: input ended before the configuration was complete\n"),
                std::string::npos)
          << r.err;
    }
  }
}

// Help and version print and end with 0, without a settings file and
// without the wizard: a newcomer's first command.
TEST(CommandLine, HelpAndVersionPrintAndExit) {
  const std::pair<std::string, std::string> cases[] = {
      {"--help", "Usage: zarno [--doctor | --help | --version]\n"},
      {"-h", "Usage: zarno [--doctor | --help | --version]\n"},
      {"--version", "zarno 0.7.7\n"},
      {"-V", "zarno 0.7.7\n"},
  };
  for (const auto& [flag, first_line] : cases) {
    Home h;
    ProgramRun r = run_zarno(h, {flag});
    EXPECT_EQ(r.status, 0) << flag;
    // Just the first line is fixed, which leaves the rest of the help text free to change.
    EXPECT_EQ(r.out.rfind(first_line, 0), 0u) << flag << ": " << r.out;
    EXPECT_EQ(r.err, "") << flag;
    EXPECT_FALSE(std::filesystem::exists(h.settings())) << flag;
  }
}

TEST(CommandLine, ProviderGateEndsAtOnceWithStatusOne) {
  Home h;
  // The keys are complete, so the capital letter in the provider is the one thing that can stop
  // the start.
  h.write(h.settings(), R"({"binance":{"api_key":"k","secret":"s"},"agent":{"provider":"Anthropic","anthropic_api_key":"a"}})");
  ProgramRun r = run_zarno(h, {});
  EXPECT_EQ(r.status, 1);
  // Comparing the whole error output also shows that this path has no "Press Enter" wait.
  EXPECT_EQ(r.err,
            "❌ Config error: unsupported LLM provider 'Anthropic'. Supported: anthropic, openai, openrouter\n"
            "Run 'zarno --doctor' for details\n");
  // The line about a spawned core goes to standard output, so empty output means the gate acted
  // before a launch.
  EXPECT_EQ(r.out, "");
}

TEST(CommandLine, TerminalThatCannotBePreparedStopsTheCoreAndIsFatal) {
  Home h;
  h.write(h.settings(), kComplete);
  ProgramRun r = run_zarno(h, {});  // standard input is /dev/null, not a terminal
  EXPECT_EQ(r.status, 1);
  // The two lines are adjacent: the core was already running when the terminal failed, and it was
  // stopped again.
  EXPECT_NE(r.out.find("[zarno] spawned bundled core, logs at ~/.zarno/logs/core.log\n[zarno] core shutdown\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.err,
            "[zarno] Fatal error: failed to enable raw mode: Inappropriate ioctl for device\n\nPress Enter to exit...\n"
            "Error: failed to enable raw mode: Inappropriate ioctl for device\n");
}

TEST(CommandLine, MissingDevelopersCoreIsFatalAfterItsWait) {
  // The developer's core is expected at this fixed port. Another listener there would let the
  // connection succeed and change the outcome.
  if (wait_for_port("127.0.0.1", 9100, 100ms)) GTEST_SKIP() << "port 9100 is in use";
  Home h;
  h.write(h.settings(), kComplete);
  ProgramRun r = run_zarno(h, {}, {{"ZARNO_DEV_CORE", "1"}});
  EXPECT_EQ(r.status, 1);
  // A single cause is indented without a number.
  const std::string error =
      "failed to start embedded core service\n\nCaused by:\n    dev core not running at 127.0.0.1:9100; start it "
      "first with `build/src/core/zarno-core`";
  EXPECT_EQ(r.err, "[zarno] Fatal error: " + error + "\n\nPress Enter to exit...\nError: " + error + "\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(std::filesystem::exists(h.data() + "/logs/core.log")) << "nothing was launched";
}

std::map<std::string, std::string> pty_env(const Home& h) {
  // "<unset>" asks for the variable to be removed, not set to that text. TERM is fixed so that the
  // screen output does not depend on the caller's terminal.
  std::map<std::string, std::string> env = {
      {"HOME", h.home}, {"ZARNO_CONFIG_PATH", "<unset>"}, {"ZARNO_DEV_CORE", "<unset>"}, {"TERM", "xterm-256color"}};
  env.insert(kNoOutsideServices.begin(), kNoOutsideServices.end());
  return env;
}

// Answers one prompt after it appeared; returns the offset after the prompt.
std::size_t answer(PtyProcess& p, const std::string& prompt, const std::string& typed, std::size_t from) {
  // Searching from the given offset keeps a repeated prompt from matching its earlier appearance,
  // as when "BINANCE sandbox" is asked again after a wrong answer.
  auto at = p.wait_for(prompt, 20s, from);
  EXPECT_TRUE(at) << "prompt " << prompt << " in:\n" << p.output().substr(from);
  // An ASSERT cannot be used in a function that returns a value, so the missing prompt is recorded
  // above and the exception ends the test.
  if (!at) throw std::runtime_error("prompt missing");
  p.type(typed);
  // The offset lies before the program's reaction to the typed text, so the next search can still
  // find that reaction.
  return *at + prompt.size();
}

TEST(Wizard, WalksThroughEverySectionThenStartsTheInterface) {
  Home h;
  // The theme must survive the wizard, the secret and the RPC URL must be skipped as already set,
  // and the empty model must still be asked for.
  h.write(h.settings(), R"({"theme":"Mint","binance":{"secret":"already-there"},"solana":{"rpc_url":"http://127.0.0.1:9"},"agent":{"model":""}})");
  PtyProcess p({ZARNO_PATH}, pty_env(h));
  std::size_t at = 0;
  at = answer(p, "Paper trading (no keys needed) [y/N]: ", "\r", at);
  // Typed without Enter, so the masked line can be seen while it is being edited. Its leading
  // codes return to the line start and clear it before each redraw.
  at = answer(p, "BINANCE API key: ", "abcdefghij", at);
  ASSERT_TRUE(p.wait_for("\r\x1b[2KBINANCE API key: abcdef****", 10s, at)) << "masked echo: 6 characters, 4 asterisks";
  p.type("\r");
  ASSERT_TRUE(p.wait_for("[SKIP] BINANCE secret already set", 10s, at));
  at = answer(p, "BINANCE sandbox [y/N]: ", "ja\r", at);
  ASSERT_TRUE(p.wait_for("Invalid input. Use y/n.", 10s, at));
  // The yes or no answer is accepted in capitals, whereas "ja" before it was refused and the
  // question repeated.
  at = answer(p, "BINANCE sandbox [y/N]: ", "YES\r", at);
  ASSERT_TRUE(p.wait_for("[SKIP] Solana RPC URL already set", 10s, at));
  at = answer(p, "Solana private key (optional): ", "\r", at);
  at = answer(p, "Jupiter API key (optional): ", "\r", at);
  at = answer(p, "Choose provider [1]: ", "4\r", at);
  ASSERT_TRUE(p.wait_for("Invalid input. Choose 1, 2, or 3.", 10s, at));
  // A provider may be given by name as well as by number. Here letter case does not matter, and
  // the file receives "openai".
  at = answer(p, "Choose provider [1]: ", "OpenAI\r", at);
  at = answer(p, "OPENAI API key: ", "\r", at);
  ASSERT_TRUE(p.wait_for("This field is required.", 10s, at));
  // 0x7f is Backspace: "sk-test-123" loses two characters to become "sk-test-1", then gains "45",
  // giving "sk-test-145". The literal is split because 4 and 5 would otherwise be read as part of
  // the hex escape.
  at = answer(p, "OPENAI API key: ", "sk-test-123\x7f\x7f" "45\r", at);
  at = answer(p, "Agent model (optional): ", "gpt-test\r", at);
  at = answer(p, "Agent max tokens [2048]: ", "0\r", at);
  ASSERT_TRUE(p.wait_for("Must be a number > 0.", 10s, at));
  at = answer(p, "Agent max tokens [2048]: ", "4096\r", at);
  at = answer(p, "Agent temperature [0.3]: ", "2.5\r", at);
  ASSERT_TRUE(p.wait_for("Must be a number between 0 and 2.", 10s, at));
  // The upper bound is included: 2 is accepted after 2.5 was refused.
  at = answer(p, "Agent temperature [0.3]: ", "2\r", at);
  // An empty answer takes the default in brackets, so 0.9 is expected in the file.
  at = answer(p, "Agent top_p [0.9]: ", "\r", at);
  at = answer(p, "Conversation history token budget [4000]: ", "\r", at);
  at = answer(p, "Summarize after message count [10]: ", "\r", at);
  at = answer(p, "Recent messages to keep with summary [6]: ", "\r", at);
  at = answer(p, "Summary provider override (optional, empty = current provider): ", "\r", at);
  at = answer(p, "Summary model override (optional, empty = current model): ", "\r", at);
  at = answer(p, "Summary max tokens [256]: ", "\r", at);
  // The default is yes, so answering no proves that the answer itself was saved.
  at = answer(p, "Require approval before executing trades [Y/n]: ", "n\r", at);
  at = answer(p, "Spending limit per order in USD (optional): ", "\r", at);
  at = answer(p, "Spending limit per day in USD (optional): ", "\r", at);
  ASSERT_TRUE(p.wait_for("Configuration saved to " + h.settings(), 10s, at));

  // The configuration now loads: the core is launched and the interface shown.
  ASSERT_TRUE(p.wait_for("Type a message", 30s, at)) << p.output().substr(at);
  p.type("/quit\r");
  ASSERT_EQ(p.wait_exit(30s), 0);

  Json saved = Json::parse(read_file(h.settings()));
  EXPECT_EQ(saved["theme"], "Mint");
  // The starting file had no watchlist; the wizard adds an empty one.
  EXPECT_EQ(saved["watchlist_symbols"], Json::array());
  EXPECT_EQ(saved["binance"], Json::parse(R"({"api_key":"abcdefghij","secret":"already-there","sandbox":true})"));
  // Optional answers left empty are stored as empty strings, not left out.
  EXPECT_EQ(saved["solana"], Json::parse(R"({"rpc_url":"http://127.0.0.1:9","private_key":"","jupiter_api_key":""})"));
  EXPECT_EQ(saved["agent"]["provider"], "openai");
  EXPECT_EQ(saved["agent"]["openai_api_key"], "sk-test-145");
  EXPECT_EQ(saved["agent"]["anthropic_api_key"], "");
  EXPECT_EQ(saved["agent"]["openrouter_api_key"], "");
  EXPECT_EQ(saved["agent"]["max_tokens"], 4096);
  EXPECT_EQ(saved["agent"]["temperature"], 2);
  EXPECT_EQ(saved["agent"]["top_p"], 0.9);
  EXPECT_EQ(saved["agent"]["trade_approval"], false);
  EXPECT_EQ(p.output().find("sk-test-145"), std::string::npos) << "the secret is never echoed in full";
}

TEST(Wizard, EndOfInputEndsTheWizardWithAnError) {
  Home h;
  PtyProcess p({ZARNO_PATH}, pty_env(h));
  std::size_t at = answer(p, "Paper trading (no keys needed) [y/N]: ", "\r", 0);
  at = answer(p, "BINANCE API key: ", "key-12345\r", at);
  // 0x03 is Ctrl-C. It is reported as a cancelled input with status 1, so it did not end the
  // program as a signal.
  at = answer(p, "BINANCE secret: ", "\x03", at);
  ASSERT_TRUE(p.wait_for("[zarno] Fatal error: input cancelled by user", 10s, at));
  p.type("\r");
  EXPECT_EQ(p.wait_exit(20s), 1);
  // The secret prompt changes the terminal mode, which has to be put back even when the wizard is
  // abandoned.
  EXPECT_TRUE(p.terminal_in_line_mode());

  Home h2;
  PtyProcess q({ZARNO_PATH}, pty_env(h2));
  at = answer(q, "Paper trading (no keys needed) [y/N]: ", "\r", 0);
  at = answer(q, "BINANCE API key: ", "key-12345\r", at);
  at = answer(q, "BINANCE secret: ", "secret-678\r", 0);
  at = answer(q, "BINANCE sandbox [y/N]: ", "\x04", at);  // end of input at a line prompt
  ASSERT_TRUE(q.wait_for("[zarno] Fatal error: input ended before the configuration was complete", 10s, at));
  // End of input also satisfies the wait for Enter, so the program does not hang there.
  q.type("\x04");
  EXPECT_EQ(q.wait_exit(20s), 1);
  EXPECT_FALSE(std::filesystem::exists(h2.settings())) << "nothing is written before the last answer";
}

TEST(Interface, OnlyTheExactValueOneSelectsTheDevelopersCore) {
  // Values that resemble 1, including one with a trailing space, must still launch the bundled
  // core.
  for (const char* value : {"true", "01", "1 "}) {
    Home h;
    h.write(h.settings(), kComplete);
    auto env = pty_env(h);
    env["ZARNO_DEV_CORE"] = value;
    PtyProcess p({ZARNO_PATH}, env);
    ASSERT_TRUE(p.wait_for("Type a message", 30s)) << value << ": " << p.output();
    EXPECT_NE(p.output().find("[zarno] spawned bundled core"), std::string::npos) << value;
    p.type("/quit\r");
    EXPECT_EQ(p.wait_exit(30s), 0) << value;
  }
}

// The core's pid: the only child of the zarno process (started by any of its threads).
int child_of(int pid) {
  // The core may not have been started yet, so this polls for about 5 s.
  for (int i = 0; i < 500; ++i) {
    std::error_code ec;
    // Linux lists children under the thread that started them, so every task is examined. The
    // error code keeps a process that has already gone from throwing here.
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::string children = read_file(task.path().string() + "/children");
      // The file holds pids separated by spaces, and stoi stops after the first.
      if (!children.empty()) return std::stoi(children);
    }
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

// The interface is drawn while its core starts; the sidebar says when the
// core answers.
bool core_answers(PtyProcess& p) { return p.wait_for("rpc connected", 30s).has_value(); }

TEST(Interface, LaunchedCoreAnswersAndEverythingIsCleanedUpOnQuit) {
  Home h;
  h.write(h.settings(), kComplete);
  PtyProcess p({ZARNO_PATH}, pty_env(h));
  // Waiting for the connection first means that silence towards the stranger below cannot be
  // mistaken for a core still starting.
  ASSERT_TRUE(core_answers(p)) << p.output();
  int core = child_of(p.pid());
  ASSERT_GT(core, 0);
  std::string env_text = read_file("/proc/" + std::to_string(core) + "/environ");
  // The name with its '=' is 15 characters long, so the number begins at offset 15. Entries in
  // environ end with a zero byte, where stoi stops.
  auto at = env_text.find(std::string("ZARNO_RPC_PORT=", 15));
  ASSERT_NE(at, std::string::npos);
  int port = std::stoi(env_text.substr(at + 15));
  // A busy 9100 moves the core to a higher port, so just the lower bound is certain.
  EXPECT_GE(port, 9100);
  {
    // Without the launcher's token the core answers nothing; with it, it answers.
    LineClient stranger("127.0.0.1", port);
    stranger.send(R"({"jsonrpc":"2.0","id":1,"method":"agent.status"})" "\n");
    EXPECT_FALSE(stranger.read_line(500ms));
    const std::string token = launched_core_token(port);
    EXPECT_EQ(token.size(), 64u);
    LineClient client("127.0.0.1", port);
    // The token line has to come before the first request on the connection.
    client.send(authenticate_line(token));
    client.send(R"({"jsonrpc":"2.0","id":1,"method":"agent.status"})" "\n");
    auto line = client.read_line(10s);
    ASSERT_TRUE(line);
    EXPECT_EQ(Json::parse(*line)["id"], 1);
  }
  // Read while the core runs, because the link vanishes with the process and the path is needed
  // for the last check. The name without a hash shows that the linked program runs, not the kept
  // copy.
  std::string program = std::filesystem::read_symlink("/proc/" + std::to_string(core) + "/exe");
  EXPECT_EQ(std::filesystem::path(program).filename(), "zarno-core");

  std::size_t before_quit = p.output().size();
  p.type("/quit\r");
  ASSERT_EQ(p.wait_exit(30s), 0);
  std::string tail = p.output().substr(before_quit);
  // This code leaves the alternate screen. Text printed before it would disappear with that
  // screen.
  auto restored = tail.find("\x1b[?1049l");
  auto shutdown = tail.find("[zarno] core shutdown\r\n");
  ASSERT_NE(restored, std::string::npos);
  // A missing text gives npos, the largest value, so the comparison below would pass without the
  // shutdown line. Both positions are therefore asserted first.
  ASSERT_NE(shutdown, std::string::npos);
  EXPECT_LT(restored, shutdown) << "the terminal is restored before the shutdown line";
  EXPECT_TRUE(p.terminal_in_line_mode());
  EXPECT_NE(::kill(core, 0), 0) << "no core process is left behind";
  EXPECT_FALSE(std::filesystem::exists(program));
}

TEST(Interface, CoreKilledFromOutsideEndsTheInterface) {
  Home h;
  h.write(h.settings(), kComplete);
  PtyProcess p({ZARNO_PATH}, pty_env(h));
  ASSERT_TRUE(core_answers(p)) << p.output();
  int core = child_of(p.pid());
  // This guard matters: child_of returns -1 when it finds nothing, and kill with -1 signals every
  // process the user may signal.
  ASSERT_GT(core, 0);
  std::size_t before = p.output().size();
  ::kill(core, SIGKILL);
  // Losing a running core still ends with status 0, while a core that never started gives 1 in the
  // next test.
  ASSERT_EQ(p.wait_exit(30s), 0);
  std::string tail = p.output().substr(before);
  auto restored = tail.find("\x1b[?1049l");
  auto error = tail.find("Error: core process exited early: signal: 9 (SIGKILL)\r\n");
  ASSERT_NE(restored, std::string::npos) << tail;
  ASSERT_NE(error, std::string::npos) << tail;
  EXPECT_LT(restored, error);
  EXPECT_NE(tail.find("[zarno] core shutdown"), std::string::npos);
  EXPECT_TRUE(p.terminal_in_line_mode());
}

TEST(Interface, ACoreThatCannotStartIsReportedAtOnce) {
  Home h;
  h.write(h.settings(), kComplete);
  auto env = pty_env(h);
  env["BINANCE_PAPER"] = "true";
  env["BINANCE_PAPER_BALANCES"] = "not json";  // the core refuses to start with it
  PtyProcess p({ZARNO_PATH}, env);
  // The interface is up before the core, and says inside it that the core
  // ended as soon as it has, not when the 20 s wait for a core that says
  // nothing runs out.
  ASSERT_TRUE(p.wait_for("Press Enter to exit", 10s)) << p.output();
  // A copy of the output up to here. Its length later separates what was shown inside the
  // interface from what follows Enter.
  const std::string shown = p.output();
  const auto screen = shown.find("\x1b[?1049h");
  const auto notice = shown.find("The core service could not start");
  ASSERT_NE(screen, std::string::npos) << shown;
  ASSERT_NE(notice, std::string::npos) << shown;
  // The alternate screen was entered before the notice, so the message appeared inside the
  // interface.
  EXPECT_LT(screen, notice);
  p.type("\r");
  EXPECT_EQ(p.wait_exit(10s), 1);
  // And again on the terminal once it is restored.
  const std::string tail = p.output().substr(shown.size());
  const auto restored = tail.find("\x1b[?1049l");
  const auto told = tail.find("[zarno] Fatal error: core process exited early: exit status: 1");
  ASSERT_NE(restored, std::string::npos) << tail;
  ASSERT_NE(told, std::string::npos) << tail;
  EXPECT_LT(restored, told);
  // Searches the whole output, so the timeout message may not appear in either place.
  EXPECT_EQ(p.output().find("did not start in time"), std::string::npos) << p.output();
  EXPECT_TRUE(p.terminal_in_line_mode());
}

TEST(Interface, TerminationSignalEndsInOrder) {
  Home h;
  h.write(h.settings(), kComplete);
  PtyProcess p({ZARNO_PATH}, pty_env(h));
  // Waits for the drawn interface, not for the connection, so the signal may arrive while the core
  // is still starting.
  ASSERT_TRUE(p.wait_for("Type a message", 30s)) << p.output();
  int core = child_of(p.pid());
  ASSERT_GT(core, 0);
  ::kill(p.pid(), SIGTERM);
  // A normal exit with 0 shows that SIGTERM was handled; the default action would have ended the
  // process by signal and left the core running.
  ASSERT_EQ(p.wait_exit(30s), 0);
  EXPECT_NE(p.output().find("[zarno] core shutdown"), std::string::npos);
  EXPECT_TRUE(p.terminal_in_line_mode());
  EXPECT_NE(::kill(core, 0), 0);
}

}  // namespace
}  // namespace zarno::testing
