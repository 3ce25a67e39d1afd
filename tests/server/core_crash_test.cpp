// A core killed without warning (SIGKILL) in the middle of a stream of
// transcript saves: the database opens cleanly afterwards and holds every
// save whose answer reached the client. Checked only through what the core
// answers over the socket (and SQLite's own integrity check), so it holds
// whatever way the store writes a transcript.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <thread>

#include "common/json.hpp"
#include "server/core_run.hpp"
#include "support/child_process.hpp"
#include "support/core_access.hpp"
#include "support/line_client.hpp"

namespace zarno::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kThread = "crash-thread";

// The transcript every save at `revision` carries: 1 to 40 messages (so a
// save may grow or shrink the stored one) of a few hundred bytes, the same
// earlier messages every time and a last one that names the revision.
Json transcript(std::int64_t revision) {
  Json messages = Json::array();
  const std::int64_t count = 1 + revision % 40;
  for (std::int64_t i = 1; i < count; ++i) {
    messages.push_back(Json{{"role", i % 2 ? "user" : "assistant"},
                            {"content", "message " + std::to_string(i) + " " + std::string(300, 'a' + i % 26)},
                            {"timestamp", i}});
  }
  messages.push_back(Json{{"role", count % 2 ? "user" : "assistant"},
                          {"content", "revision " + std::to_string(revision) + " " + std::string(300, 'z')},
                          {"timestamp", count}});
  return messages;
}

// The revision whose transcript `history` is, or -1 when it is none of them.
std::int64_t revision_of(const Json& history) {
  if (!history.is_array() || history.empty() || !history.back()["content"].is_string()) return -1;
  const std::string last = history.back()["content"];
  if (last.rfind("revision ", 0) != 0) return -1;
  const std::int64_t revision = std::stoll(last.substr(9));
  const Json expected = transcript(revision);
  if (history.size() != expected.size()) return -1;
  for (std::size_t i = 0; i < history.size(); ++i)
    if (history[i]["role"] != expected[i]["role"] || history[i]["content"] != expected[i]["content"]) return -1;
  return revision;
}

std::string save_line(std::int64_t revision) {
  Json request{{"jsonrpc", "2.0"},
               {"id", revision},
               {"method", "agent.saveChatHistory"},
               {"params", {{"thread_id", kThread}, {"revision", revision}, {"messages", transcript(revision)}}}};
  return request.dump() + "\n";
}

// "ok" when SQLite finds the file sound (the WAL is replayed on opening).
std::string integrity_of(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::string why = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return "cannot open: " + why;
  }
  std::string result;
  sqlite3_exec(
      db, "PRAGMA integrity_check",
      [](void* out, int, char** values, char**) {
        *static_cast<std::string*>(out) += values[0] ? values[0] : "(null)";
        return 0;
      },
      &result, nullptr);
  sqlite3_close(db);
  return result;
}

class CoreCrash : public ::testing::Test {
 protected:
  void start() {
    ChildOptions options = run.options();
    options.env["ZARNO_RPC_TOKEN"] = std::string(64, 'c');
    options.env["ANTHROPIC_API_KEY"] = "sk-ant-test";  // the model is never asked
    std::erase(options.unset, "ANTHROPIC_API_KEY");
    core = std::make_unique<ChildProcess>(options);
    ASSERT_TRUE(wait_for_port("127.0.0.1", run.port, 5000ms));
    token = launched_core_token(run.port);
    ASSERT_FALSE(token.empty());
    for (int i = 0; i < 250; ++i) {
      Json status = call(R"({"jsonrpc":"2.0","id":1,"method":"agent.status"})")["result"];
      if (status["connected"] == true) return;
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << "the agent service never came up";
  }

  std::unique_ptr<LineClient> connection() {
    auto c = std::make_unique<LineClient>("127.0.0.1", run.port);
    c->send(authenticate_line(token));
    return c;
  }

  Json call(const std::string& line) {
    auto c = connection();
    c->send(line + "\n");
    auto answer = c->read_line(10000ms);
    return answer ? Json::parse(*answer) : Json{{"error", "no answer"}};
  }

  CoreRun run;
  std::unique_ptr<ChildProcess> core;
  std::string token;
};

TEST_F(CoreCrash, AKilledCoreKeepsEverySaveItAcknowledged) {
  std::mt19937 random(20261214);
  std::int64_t next = 1;       // revision of the next save
  std::int64_t acknowledged = 0;
  constexpr int kRounds = 6;
  for (int round = 0; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_NO_FATAL_FAILURE(start());

    // What the last core acknowledged is there: the stored history is the
    // transcript of that revision or of a later one that was in flight.
    if (acknowledged > 0) {
      Json history = call(R"({"jsonrpc":"2.0","id":2,"method":"agent.getChatHistory","params":{"thread_id":")" +
                          std::string(kThread) + "\"}}")["result"]["messages"];
      const std::int64_t stored = revision_of(history);
      EXPECT_GE(stored, acknowledged) << history.dump().substr(0, 400);
      EXPECT_LT(stored, next);
    }
    if (round == kRounds) break;

    // Saves go out a few at a time (as several saves of a busy front end
    // would) and the core is killed at a random moment among them.
    auto client = connection();
    std::atomic<std::int64_t> acked{acknowledged};
    std::atomic<bool> answered_one{false};
    std::int64_t sent = next - 1;
    std::thread saver([&] {
      try {
        for (int i = 0; i < 4; ++i) client->send(save_line(++sent));
        while (auto line = client->read_line(3000ms)) {
          Json answer = Json::parse(*line);
          const Json& result = answer["result"];
          if (result.is_object() && result["success"] == true && result["ignoredAsStale"] == false)
            acked = std::max<std::int64_t>(acked, result["savedRevision"].get<std::int64_t>());
          else
            ADD_FAILURE() << "save refused: " << *line;
          answered_one = true;
          client->send(save_line(++sent));
        }
      } catch (const std::exception&) {
        // The socket went with the core.
      }
    });
    for (int i = 0; i < 500 && !answered_one; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 250)(random)));
    core->signal(SIGKILL);
    const bool ended = core->wait(5000ms).has_value();
    saver.join();
    ASSERT_TRUE(ended);
    core.reset();

    ASSERT_GT(acked.load(), acknowledged) << "no save of this round was acknowledged";
    acknowledged = acked;
    next = sent + 1;
    EXPECT_EQ(integrity_of(run.home + "/.zarno/sessions.db"), "ok");
  }
}

}  // namespace
}  // namespace zarno::testing
