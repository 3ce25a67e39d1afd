// Saving and loading a 10,000-message transcript, each beside a baseline
// measured in the same run:
//   - a save that adds one message, a save that leaves it as it was, and a
//     save that changes its first message, against decoding the
//     "agent.saveChatHistory" request line that carries it (goal: the one-
//     message save within 3x);
//   - loading it, against writing the "agent.getChatHistory" answer line of
//     the loaded messages (goal: within 2x).
// The messages are shaped like the front end's: user, assistant and tool
// entries, every timestamp the time of the save. Each figure is the lowest
// of several runs; the database lives in a fresh temporary folder.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "common/json.hpp"
#include "server/rpc_codec.hpp"
#include "sessions/session_store.hpp"

namespace {

using namespace zarno;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 10000;
constexpr int kRuns = 7;
constexpr const char* kThread = "bench-thread-0000-0000-000000000000";

Json message(int i, std::int64_t now_ms) {
  static const std::string words =
      "BTC pulled back to the 20-day average while funding stayed flat; the order book shows bids stacked "
      "below, so a retest is likely before any breakout. ";
  Json m = Json::object();
  switch (i % 4) {
    case 0:
      m["content"] = "What is the outlook for BTC/USDT today? (" + std::to_string(i) + ")";
      m["role"] = "user";
      break;
    case 1:
      m["content"] = "{\"symbol\":\"BTC/USDT\",\"last\":" + std::to_string(60000 + i) + ",\"change24h\":1.2}";
      m["isReasoning"] = true;
      m["role"] = "tool";
      m["toolName"] = "get_ticker";
      break;
    default:
      m["completionMeta"] = "claude-sonnet - 4s";
      m["content"] = words + words + words + std::to_string(i);
      m["role"] = "assistant";
      m["tokenUsage"] = Json{{"inputTokens", 900 + i}, {"outputTokens", 120}, {"totalTokens", 1020 + i}};
      break;
  }
  m["timestamp"] = now_ms;
  return m;
}

Json transcript(int n, std::int64_t now_ms) {
  Json out = Json::array();
  for (int i = 0; i < n; ++i) out.push_back(message(i, now_ms));
  return out;
}

std::string save_line(const Json& messages, std::int64_t revision) {
  Json params = Json::object();
  params["messages"] = messages;
  params["revision"] = revision;
  params["thread_id"] = kThread;
  return rpc::to_line(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "agent.saveChatHistory"}, {"params", params}});
}

// The lowest time of `kRuns` runs of `fn`, in milliseconds; `before` runs
// untimed ahead of each.
double best_ms(const std::function<void()>& fn, const std::function<void()>& before = [] {}) {
  double best = 1e300;
  for (int i = 0; i < kRuns; ++i) {
    before();
    const auto start = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / ("zarno-session-bench-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  try {
    sessions::SessionStore store((dir / "sessions.db").string());
    std::int64_t revision = 0;
    std::int64_t now = 1'700'000'000'000;

    // The stored transcript: kMessages messages saved at `now`.
    store.save_chat_messages(kThread, transcript(kMessages, now), ++revision);

    // One more message, every timestamp the time of this save, as the front end sends it.
    const Json longer = transcript(kMessages + 1, now + 1000);
    const std::string line = save_line(longer, revision + 1);
    const double parse = best_ms([&] {
      auto decoded = rpc::decode_line(line);
      if (decoded.kind != rpc::DecodedLine::Kind::single) throw std::runtime_error("the save line did not decode");
    });
    const Json shorter = transcript(kMessages, now);
    const double append = best_ms([&] { store.save_chat_messages(kThread, longer, ++revision); },
                                  [&] { store.save_chat_messages(kThread, shorter, ++revision); });
    const double unchanged = best_ms([&] { store.save_chat_messages(kThread, longer, ++revision); });
    Json edited = longer;
    const double edit_first = best_ms(
        [&] { store.save_chat_messages(kThread, edited, ++revision); },
        [&] {
          store.save_chat_messages(kThread, longer, ++revision);
          edited[0]["content"] = edited[0]["content"].get<std::string>() + " (edited)";
        });

    store.save_chat_messages(kThread, longer, ++revision);
    Json loaded;
    const double load = best_ms([&] { loaded = store.load_chat_messages(kThread); });
    if (loaded.size() != longer.size()) throw std::runtime_error("the loaded transcript has another length");
    for (std::size_t i = 0; i < loaded.size(); ++i) {
      for (const char* name : {"role", "content", "timestamp"})
        if (loaded[i][name] != longer[i][name]) throw std::runtime_error("loaded message " + std::to_string(i) + " differs");
    }
    std::size_t answer_bytes = 0;
    const double write = best_ms([&] {
      Json result = Json::object();
      result["success"] = true;
      result["messages"] = loaded;
      answer_bytes = rpc::to_line(rpc::make_result(rpc::RequestId{true, Json(1)}, std::move(result))).size();
    });

    std::printf("transcript: %d messages, save line %zu bytes, answer line %zu bytes\n", kMessages + 1, line.size(),
                answer_bytes);
    std::printf("baseline: decode the save request line      %8.2f ms\n", parse);
    std::printf("save adding one message                     %8.2f ms  (%.2fx the baseline, goal < 3x)\n", append,
                append / parse);
    std::printf("save of the same messages again             %8.2f ms  (%.2fx)\n", unchanged, unchanged / parse);
    std::printf("save changing the first message             %8.2f ms  (%.2fx)\n", edit_first, edit_first / parse);
    std::printf("baseline: write the getChatHistory answer   %8.2f ms\n", write);
    std::printf("load                                        %8.2f ms  (%.2fx the baseline, goal < 2x)\n", load,
                load / write);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    std::filesystem::remove_all(dir);
    return 1;
  }
  std::filesystem::remove_all(dir);
  return 0;
}
