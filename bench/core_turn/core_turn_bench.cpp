// CPU time and operator new calls of the zarno-core process per streamed
// token of one chat turn, and its peak memory.
//
// The fake model API (in this process) streams 20,000 pieces through one turn
// of a running core; a client on the core's socket reads every stream line.
// The core's CPU time is read before the request and after the final line:
// user + system time from /proc/<pid>/stat (10 ms ticks), and for finer
// figures the run time of all its threads from /proc/<pid>/task/*/schedstat
// (nanoseconds). The baseline, measured in the same
// run, is the same turn with a single piece: the difference divided by the
// extra pieces is the core's cost per token (goal: under 5 us). Each size is
// run five times on threads that already had a turn, and the lowest CPU time
// counts. The core runs with a small library preloaded (alloc_count.cpp)
// that counts its operator new calls in a file this process maps; the
// allocations per token come from the same turns. Peak memory is VmHWM of /proc/<pid>/status after the baseline turns
// and again after the large ones.
//
// Everything runs against a fresh core for each model API's stream
// (Anthropic's and OpenAI's), first on the CPUs this process was given, then
// with this process and the core on one CPU. On two CPUs the
// fake API writes while the core reads, and how many events each read finds
// (so how many reads, acknowledgements and wake-ups a token costs) depends on
// how the processes happen to interleave; on one CPU the fake writes while the
// core waits, and the figure is the core's own work on the stream: that is
// the figure the goal is set for.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "fakes/models/fake_model_server.hpp"
#include "support/child_process.hpp"
#include "support/line_client.hpp"

namespace {

using namespace zarno;
using namespace zarno::testing;
using namespace std::chrono_literals;

constexpr int kPieces = 20000;
constexpr int kRepeats = 5;

double cpu_seconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name (which ends with ')'): state is field 3,
  // utime field 14, stime field 15.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::stod(fields.at(11)) + std::stod(fields.at(12))) / ticks;
}

double schedstat_seconds(int pid) {
  double total = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& entry : std::filesystem::directory_iterator(tasks)) {
    std::ifstream in(entry.path() / "schedstat");
    double ns = 0;
    if (in >> ns) total += ns / 1e9;
  }
  return total;
}

// The counters the preloaded library writes: operator new calls, bytes.
const std::atomic<std::uint64_t>* alloc_counters = nullptr;

struct Cpu {
  double stat = 0;   // utime + stime
  double sched = 0;  // thread run time
  double allocs = 0; // operator new calls
};

Cpu cpu_now(int pid) {
  return Cpu{cpu_seconds(pid), schedstat_seconds(pid),
             static_cast<double>(alloc_counters[0].load(std::memory_order_relaxed))};
}

// A zeroed file of two counters, mapped here and named to the core.
std::string map_alloc_counters(const std::string& dir) {
  const std::string path = dir + "/alloc-counts";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ftruncate(fd, 2 * sizeof(std::uint64_t)) != 0) throw std::runtime_error("cannot create " + path);
  void* p = mmap(nullptr, 2 * sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) throw std::runtime_error("cannot map " + path);
  alloc_counters = static_cast<const std::atomic<std::uint64_t>*>(p);
  return path;
}

long vm_hwm_kb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

fakes::Reply anthropic_title() {
  return fakes::Reply::json(200, {{"id", "msg_t"},
                                  {"type", "message"},
                                  {"role", "assistant"},
                                  {"content", Json::array({{{"type", "text"}, {"text", "Bench"}}})},
                                  {"stop_reason", "end_turn"},
                                  {"usage", {{"input_tokens", 3}, {"output_tokens", 1}}}});
}

fakes::Reply openai_title() {
  return fakes::Reply::json(
      200, {{"id", "chatcmpl-t"},
            {"object", "chat.completion"},
            {"choices", Json::array({{{"index", 0},
                                      {"message", {{"role", "assistant"}, {"content", "Bench"}}},
                                      {"finish_reason", "stop"}}})},
            {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 1}, {"total_tokens", 4}}}});
}

// A model API the core streams from: its key and address variables, the
// path it posts to and the fake's answers.
struct Provider {
  const char* name;
  const char* key_variable;
  const char* url_variable;
  const char* path;
  fakes::Reply (*title)();
  fakes::Reply (*stream)(const std::vector<std::string>& pieces, int input_tokens, int output_tokens);
};

const Provider kProviders[] = {
    {"Anthropic", "ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL", "/v1/messages", anthropic_title,
     fakes::anthropic_text_stream},
    {"OpenAI", "OPENAI_API_KEY", "OPENAI_BASE_URL", "/chat/completions", openai_title, fakes::openai_text_stream},
};

// Runs one turn and returns the number of token events read.
int turn(int port, const std::string& thread) {
  LineClient client("127.0.0.1", port);
  Json request{{"jsonrpc", "2.0"},
               {"id", 1},
               {"method", "agent.chatStream"},
               {"params", {{"message", "stream please"}, {"threadId", thread}}}};
  client.send(request.dump() + "\n");
  int tokens = 0;
  while (auto line = client.read_line(30000ms)) {
    if (line->find("\"stream\":false") != std::string::npos) return tokens;
    if (line->find("\"error\"") != std::string::npos) throw std::runtime_error("turn failed: " + *line);
    if (line->find("\"type\":\"token\"") != std::string::npos) ++tokens;
  }
  throw std::runtime_error("the turn did not end");
}

// The lowest core CPU times of `kRepeats` turns streaming `pieces` pieces.
Cpu measure(fakes::FakeModelServer& models, const Provider& provider, int port, int pid, int pieces,
            const std::string& name) {
  const std::vector<std::string> text(static_cast<std::size_t>(pieces), "tok ");
  Cpu best{1e9, 1e9, 1e18};
  for (int i = 0; i < kRepeats; ++i) {
    const std::string thread = name + "-" + std::to_string(i);
    // A first short turn on the thread, so that the measured turn has no
    // title generation beside it.
    models.enqueue_matching(provider.path, "Generate a concise session title", provider.title());
    models.enqueue(provider.path, provider.stream({"ready"}, 10, 1));
    turn(port, thread);
    std::this_thread::sleep_for(50ms);

    models.enqueue(provider.path, provider.stream(text, 900, pieces));
    const Cpu before = cpu_now(pid);
    const int tokens = turn(port, thread);
    const Cpu after = cpu_now(pid);
    if (tokens != pieces) throw std::runtime_error("expected " + std::to_string(pieces) + " tokens, read " +
                                                   std::to_string(tokens));
    best.stat = std::min(best.stat, after.stat - before.stat);
    best.sched = std::min(best.sched, after.sched - before.sched);
    best.allocs = std::min(best.allocs, after.allocs - before.allocs);
  }
  return best;
}

// Starts a core, measures it and prints the figures; false when it failed.
// `figure_note` follows the per-token figure.
bool run_against_a_fresh_core(fakes::FakeModelServer& models, const Provider& provider, const char* figure_note) {
  const std::string home = make_temp_dir();
  const int port = free_port();
  const std::string closed = "http://127.0.0.1:" + std::to_string(free_port());
  const std::string counts = map_alloc_counters(home);

  ChildOptions o;
  o.argv = {ZARNO_CORE_PATH};
  o.env = {{"HOME", home}, {"ZARNO_RPC_PORT", std::to_string(port)}, {"LOG_LEVEL", "info"},
           {"LD_PRELOAD", ZARNO_ALLOC_COUNT_LIB}, {"ZARNO_ALLOC_COUNT_FILE", counts}};
  for (const char* var : {"ANTHROPIC_BASE_URL", "OPENAI_BASE_URL", "OPENROUTER_BASE_URL", "ZARNO_BINANCE_SPOT_URL",
                          "ZARNO_BINANCE_USDM_URL", "ZARNO_BINANCE_COINM_URL", "ZARNO_BINANCE_WEB3_URL",
                          "ZARNO_JUPITER_API_URL", "ZARNO_JUPITER_TOKENS_URL", "ZARNO_DEXSCREENER_URL",
                          "SOLANA_RPC_URL"}) {
    o.env[var] = closed;
  }
  o.env[provider.url_variable] = models.url();
  o.env[provider.key_variable] = "sk-bench";
  o.unset = {"AGENT_MODEL", "AGENT_SUMMARY_PROVIDER", "ZARNO_SESSION_DB_PATH", "BINANCE_API_KEY", "BINANCE_SECRET",
             "JUPITER_API_KEY", "SOLANA_PRIVATE_KEY", "LOG_CONSOLE"};
  for (const char* key : {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "OPENROUTER_API_KEY"}) {
    if (key != std::string_view(provider.key_variable)) o.unset.push_back(key);
  }
  o.cwd = home;
  ChildProcess core(o);
  if (!wait_for_port("127.0.0.1", port, 5000ms)) {
    std::fprintf(stderr, "zarno-core did not start\n");
    return false;
  }
  std::this_thread::sleep_for(300ms);  // the agent service starts in the background

  bool ok = true;
  try {
    const Cpu small = measure(models, provider, port, core.pid(), 1, "small");
    const long hwm_small = vm_hwm_kb(core.pid());
    const Cpu large = measure(models, provider, port, core.pid(), kPieces, "large");
    const long hwm_large = vm_hwm_kb(core.pid());

    std::printf("core CPU (utime+stime, 10 ms ticks): baseline 1-token turn %.0f ms, %d-token turn %.0f ms, "
                "%.2f us per token\n",
                small.stat * 1e3, kPieces, large.stat * 1e3, (large.stat - small.stat) * 1e6 / (kPieces - 1));
    std::printf("core CPU (thread run time):          baseline 1-token turn %.3f ms, %d-token turn %.3f ms\n",
                small.sched * 1e3, kPieces, large.sched * 1e3);
    std::printf("ratio (large turn / baseline turn):  %.1f\n", small.sched > 0 ? large.sched / small.sched : 0.0);
    std::printf("core CPU per streamed token:         %.3f us (%s)\n", (large.sched - small.sched) * 1e6 / (kPieces - 1),
                figure_note);
    std::printf("core operator new calls:             baseline 1-token turn %.0f, %d-token turn %.0f, "
                "%.2f per token\n",
                small.allocs, kPieces, large.allocs, (large.allocs - small.allocs) / (kPieces - 1));
    if (alloc_counters[0].load() == 0) std::printf("  (no allocation was counted: the preloaded counter did not load)\n");
    std::printf("core peak memory (VmHWM):            %ld kB after baseline turns, %ld kB after large turns "
                "(ratio %.2f)\n",
                hwm_small, hwm_large, hwm_small > 0 ? static_cast<double>(hwm_large) / hwm_small : 0.0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    ok = false;
  }
  core.signal(SIGINT);
  core.wait(5000ms);
  return ok;
}

// Keeps this thread, and what it starts from now on, on its first CPU.
void stay_on_one_cpu() {
  cpu_set_t given;
  CPU_ZERO(&given);
  if (sched_getaffinity(0, sizeof given, &given) != 0) throw std::runtime_error("cannot read the CPU affinity");
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &given)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) throw std::runtime_error("cannot keep to one CPU");
    return;
  }
}

}  // namespace

int main() {
  bool ok = true;
  for (const bool one_cpu : {false, true}) {
    if (one_cpu) stay_on_one_cpu();
    for (const Provider& provider : kProviders) {
      std::printf("-- %s stream, %s\n", provider.name,
                  one_cpu ? "the core, the fake model API and the client on one CPU"
                          : "on the CPUs given to the benchmark");
      fakes::FakeModelServer models;
      ok = run_against_a_fresh_core(models, provider,
                                    one_cpu ? "goal < 5 us"
                                            : "reads, acknowledgements and wake-ups as the processes interleave: "
                                              "varies from run to run") &&
           ok;
    }
  }
  return ok ? 0 : 1;
}
