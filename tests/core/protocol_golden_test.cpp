// Every line a running zarno-core writes for a recorded session of requests,
// compared byte for byte with tests/core/golden/protocol_transcript.txt: a
// streamed chat turn with a delegated tool run, a title and usage, the
// answers of the other methods (the collected chat form included) and
// parameter refusals. Only what varies from run to run is normalised:
// timestamps, creation times, the id of a created session (and the name made
// from it) and the point in the stream where the session title arrives (it
// is moved to the end).
//
// ZARNO_WRITE_GOLDEN=1 rewrites the file from the current program instead of
// comparing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "core/core_fixture.hpp"

namespace zarno::testing {
namespace {

using namespace std::chrono_literals;

std::string normalised(std::string line) {
  static const std::regex timestamp(R"#("(timestamp|created_at)":[0-9]+)#");
  return std::regex_replace(line, timestamp, "\"$1\":0");
}

class ProtocolGolden : public CoreAgent {
 protected:
  // Sends one raw line and records it with every answer line up to `answers`
  // lines (or, for a stream, up to its final or error line).
  void exchange(const std::string& request, int answers = 1) {
    LineClient client("127.0.0.1", port);
    client.send(request + "\n");
    transcript_ << "> " << request << "\n";
    for (int i = 0; i < answers; ++i) {
      auto line = client.read_line(10000ms);
      if (!line) {
        transcript_ << "(no answer)\n";
        return;
      }
      transcript_ << normalised(*line) << "\n";
    }
  }

  // One streamed turn: lines in arrival order up to the final line, the
  // session title (wherever it arrived) last.
  void streamed_turn(const std::string& request) {
    LineClient client("127.0.0.1", port);
    client.send(request + "\n");
    transcript_ << "> " << request << "\n";
    std::vector<std::string> titles;
    bool ended = false;
    while (!(ended && !titles.empty())) {
      auto line = client.read_line(10000ms);
      if (!line) {
        transcript_ << "(no more lines)\n";
        break;
      }
      if (line->find("\"session_title_updated\"") != std::string::npos) {
        titles.push_back(*line);
        continue;
      }
      transcript_ << normalised(*line) << "\n";
      if (line->find("\"stream\":true") == std::string::npos) ended = true;
    }
    for (const auto& t : titles) transcript_ << "(title) " << t << "\n";
  }

  std::string text() const { return transcript_.str(); }
  std::string& replace_all(std::string& s, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; !from.empty() && (at = s.find(from, at)) != std::string::npos; at += to.size()) {
      s.replace(at, from.size(), to);
    }
    return s;
  }

  std::ostringstream transcript_;
};

TEST_F(ProtocolGolden, EveryLineMatchesTheRecordedTranscript) {
  binance.set_spot_ticker("BTCUSDT", 50000, 1e9, 2.5, 20000);
  binance.set_balance("BTC", 0.5);
  binance.add_position("usdm", Json{{"symbol", "BTCUSDT"}, {"positionAmt", "0.1"}, {"entryPrice", "48000"},
                                    {"markPrice", "50000"}, {"unRealizedProfit", "200"}, {"notional", "5000"},
                                    {"initialMargin", "500"}});
  binance.set_usdm_assets(Json::array({Json{{"asset", "USDT"}, {"marginBalance", "250"}}}));
  start({{"BINANCE_API_KEY", fakes::FakeBinance::kApiKey}, {"BINANCE_SECRET", fakes::FakeBinance::kSecret}});
  wait_for_markets();

  exchange(R"({"jsonrpc":"2.0","id":1,"method":"agent.status"})");
  exchange(R"({"jsonrpc":"2.0","id":2,"method":"agent.listProviders","params":{}})");
  exchange(R"({"jsonrpc":"2.0","id":"cfg","method":"agent.getConfig"})");
  exchange(R"({"jsonrpc":"2.0","id":4,"method":"portfolio.getSpot"})");
  exchange(R"({"jsonrpc":"2.0","id":5,"method":"portfolio.getPerps"})");
  exchange(R"({"jsonrpc":"2.0","id":6,"method":"market.getWatchlist","params":{"symbols":["BTC/USDT"," ",7]}})");
  exchange(R"({"jsonrpc":"2.0","id":7,"method":"market.getWatchlist","params":{"symbols":["NOPE/USDT"]}})");

  // A delegated turn: the main agent hands the question to the research
  // sub-agent, whose ticker call and text stay hidden except for the tool
  // runs; the answer's second piece starts a list item.
  title_reply("Bitcoin price check");
  models.enqueue(kMessages, anthropic_tool_call("toolu_main", "task",
                                                {{"description", "Get the BTC/USDT price"}, {"subagent_type", "research"}}));
  models.enqueue(kMessages, anthropic_tool_call("toolu_sub", "get_ticker", {{"symbol", "BTC/USDT"}},
                                                "Sub-agent thinking aloud. "));
  models.enqueue(kMessages, fakes::anthropic_text_stream({"Sub-agent final report"}, 50, 5));
  models.enqueue(kMessages, fakes::anthropic_text_stream({"BTC trades at 50,000.00 USDT.", "- up 2.5% today"}, 300, 12));
  streamed_turn(R"({"jsonrpc":"2.0","id":8,"method":"agent.chatStream",)"
                R"("params":{"message":"  What is BTC at? ","history":[],"threadId":"golden"}})");

  exchange(R"({"jsonrpc":"2.0","id":9,"method":"agent.listSessions"})");
  exchange(R"({"jsonrpc":"2.0","id":10,"method":"agent.switchSession","params":{"thread_id":" golden "}})");
  exchange(R"({"jsonrpc":"2.0","id":11,"method":"agent.getCurrentSession"})");
  exchange(R"({"jsonrpc":"2.0","id":12,"method":"agent.saveChatHistory","params":{"thread_id":"golden","revision":3.7,)"
           R"("messages":[{"role":"user","content":"What is BTC at?","timestamp":1},)"
           R"({"role":"assistant","content":"50k","timestamp":2,"tokenUsage":{"inputTokens":3}}]}})");
  exchange(R"({"jsonrpc":"2.0","id":13,"method":"agent.saveChatHistory","params":{"thread_id":"golden","revision":2}})");
  exchange(R"({"jsonrpc":"2.0","id":14,"method":"agent.getChatHistory","params":{"thread_id":"golden"}})");
  exchange(R"({"jsonrpc":"2.0","id":15,"method":"agent.resumeTradeApproval","params":{"approval_id":"ap-1","approved":true}})");
  exchange(R"({"jsonrpc":"2.0","id":16,"method":"agent.resumeTradeApproval","params":{"approval_id":"ap-2","approved":"yes"}})");
  exchange(R"({"jsonrpc":"2.0","id":17,"method":"agent.createSession"})");
  exchange(R"({"jsonrpc":"2.0","id":18,"method":"agent.deleteSession","params":{"thread_id":"no-such-thread"}})");

  // Refusals of parameters, the envelope and unknown methods.
  exchange(R"({"jsonrpc":"2.0","id":20,"method":"agent.switchSession","params":{"thread_id":"   "}})");
  exchange(R"({"jsonrpc":"2.0","id":21,"method":"agent.deleteSession","params":{"thread_id":5}})");
  exchange(R"({"jsonrpc":"2.0","id":22,"method":"agent.switchProvider","params":{"provider":"openai","model":""}})");
  exchange(R"({"jsonrpc":"2.0","id":23,"method":"agent.setApiKey","params":{"provider":1,"api_key":"k"}})");
  exchange(R"({"jsonrpc":"2.0","id":24,"method":"agent.saveChatHistory","params":{"thread_id":"t","revision":-1}})");
  exchange(R"({"jsonrpc":"2.0","id":25,"method":"agent.saveChatHistory","params":{"thread_id":"t","messages":{}}})");
  exchange(R"({"jsonrpc":"2.0","id":26,"method":"agent.chatStream","params":{"message":"   "}})");
  exchange(R"({"jsonrpc":"2.0","id":27,"method":"agent.chatStream","params":{"message":5}})");
  exchange(R"({"jsonrpc":"2.0","id":28,"method":"agent.chatStream","params":{"message":"hi","history":{}}})");
  exchange(R"({"jsonrpc":"2.0","id":29,"method":"agent.getChatHistory","params":["golden"]})");
  exchange(R"({"jsonrpc":"2.0","id":30,"method":"no.such.method"})");
  exchange(R"({"jsonrpc":"2.0","id":31,"method":"agent.status","params":3})");
  exchange(R"({"id":32,"method":"agent.status"})");
  exchange(R"([{"jsonrpc":"2.0","id":33,"method":"agent.getConfig"},{"jsonrpc":"2.0","method":"agent.status"},5])");

  // The collected form: a batch holding one chat turn, on the default thread.
  title_reply("Greeting");
  models.enqueue(kMessages, anthropic_tool_call("toolu_r", "read_file", {{"file_path", "/notes/none.md"}}));
  models.enqueue(kMessages, fakes::anthropic_text_stream({"Hello there."}, 40, 3));
  exchange(R"([{"jsonrpc":"2.0","id":40,"method":"agent.chatStream","params":{"message":"Hi","threadId":"ignored"}}])");

  std::string actual = text();
  // A created session's id is random.
  std::smatch created;
  static const std::regex created_id(R"#("id":17,"result":\{"success":true,"session":\{"thread_id":"([^"]+)")#");
  ASSERT_TRUE(std::regex_search(actual, created, created_id)) << actual;
  const std::string id = created[1];
  replace_all(actual, "\"" + id + "\"", "\"<created>\"");
  replace_all(actual, "\"session-" + id.substr(0, 8) + "\"", "\"session-<created>\"");

  const std::string path = ZARNO_GOLDEN_DIR "/protocol_transcript.txt";
  if (const char* write = std::getenv("ZARNO_WRITE_GOLDEN"); write && std::string(write) == "1") {
    std::ofstream(path, std::ios::binary) << actual;
    GTEST_SKIP() << "wrote " << path;
  }
  const std::string expected = read_file(path);
  ASSERT_FALSE(expected.empty()) << "no golden transcript at " << path;
  auto lines = [](const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  };
  const auto want = lines(expected), got = lines(actual);
  for (std::size_t n = 0; n < std::max(want.size(), got.size()); ++n) {
    ASSERT_EQ(n < got.size() ? got[n] : "(missing)", n < want.size() ? want[n] : "(missing)") << "line " << n + 1;
  }
  EXPECT_EQ(actual, expected);
}

}  // namespace
}  // namespace zarno::testing
