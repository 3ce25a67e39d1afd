// Solana swaps through a running zarno-core: the fake model API asks the
// trading sub-agent to switch to Jupiter and swap, the fake Jupiter stack
// (prices, Ultra order and execute, token list, DexScreener, Solana RPC)
// checks the locally made signature, and decisions come over connections of
// their own. Binance is configured beside Jupiter.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/core_fixture.hpp"
#include "exchange/solana_fixtures.hpp"
#include "fakes/jupiter/fake_jupiter.hpp"

namespace zarno::testing {
namespace {

using namespace std::chrono_literals;
namespace fx = zarno::test::solana_fixtures;

// The mint addresses of wrapped SOL and of USDC on Solana's main network. The tests price tokens
// by mint, while the scripted swap names them by symbol.
const std::string kSol = "So11111111111111111111111111111111111111112";
const std::string kUsdc = "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v";
const std::string kListedMint = "7GCihgDB8fe6KNjn2MYtkzZcRjQy3t9GHdC8uHYmW2hr";

// Fixture for the swap tests. Each one prepares the fakes, starts the core, queues the model's
// replies, opens the chat and holds the swap at its approval request; only then does it send a
// decision and read what the fakes, the tool result and the order log recorded.
class CoreSwap : public CoreAgent {
 protected:
  // Prices and the Binance balance are set before start(), so the core's first reads already find
  // them. Entries in `extra` reach the core's environment, but the keys assigned below replace a
  // caller's value of the same name.
  void start_with_jupiter(std::map<std::string, std::string> extra = {}) {
    jupiter.set_price(kSol, 150, 2.0);
    jupiter.set_price(kUsdc, 1.0, 0.0);
    binance.set_spot_ticker("BTCUSDT", 60000, 1e9, 1.5, 20000);
    binance.set_balance("USDT", 100);
    extra["BINANCE_API_KEY"] = fakes::FakeBinance::kApiKey;
    extra["BINANCE_SECRET"] = fakes::FakeBinance::kSecret;
    extra["JUPITER_API_KEY"] = "jup-test-key";
    extra["SOLANA_PRIVATE_KEY"] = fx::kSecretBase58;
    // One fake serves all four services, so the tests tell the calls apart by request path, such
    // as /ultra/v1/order.
    extra["ZARNO_JUPITER_API_URL"] = jupiter.url();
    extra["ZARNO_JUPITER_TOKENS_URL"] = jupiter.url();
    extra["ZARNO_DEXSCREENER_URL"] = jupiter.url();
    extra["SOLANA_RPC_URL"] = jupiter.url();
    start(extra);
  }

  // The model's side of "swap 0.1 SOL to USDC": the main agent delegates, the
  // trading sub-agent switches to Jupiter, then swaps, then reports.
  void script_swap() {
    // Replies are taken in the order they are queued, so this sequence must match the turn:
    // delegate, switch, swap, the sub-agent's closing text, then the main agent's.
    models.enqueue(kMessages, anthropic_tool_call("toolu_task", "task",
                                                  {{"description", "Swap 0.1 SOL to USDC"}, {"subagent_type", "trading"}}));
    models.enqueue(kMessages, anthropic_tool_call("toolu_switch", "switch_exchange", {{"exchange", "jupiter"}}));
    // The id toolu_swap is what swap_result() searches for; change both together.
    models.enqueue(kMessages, anthropic_tool_call("toolu_swap", "swap_by_mint",
                                                  {{"inputMintOrSymbol", "SOL"}, {"outputMintOrSymbol", "USDC"}, {"amount", 0.1}}));
    models.enqueue(kMessages, fakes::anthropic_text_stream({"Swap handled."}, 50, 5));
    models.enqueue(kMessages, fakes::anthropic_text_stream({"Done."}, 80, 5));
  }

  // Sends the request and returns without reading. The turn stays open on this connection while
  // call() delivers the decision, so the caller must keep the client until the stream has ended.
  std::unique_ptr<LineClient> begin_chat(const std::string& message, const std::string& thread) {
    auto client = std::make_unique<LineClient>("127.0.0.1", port);
    Json request{{"jsonrpc", "2.0"},
                 {"id", 7},
                 {"method", "agent.chatStream"},
                 {"params", {{"message", message}, {"history", Json::array()}, {"threadId", thread}}}};
    client->send(request.dump() + "\n");
    return client;
  }

  // Reads stream events until a trade approval request (returned) or the end (null).
  Json read_until_request(LineClient& client, StreamResult& out) {
    // The 15 seconds apply to each line, not to the whole turn. If no line comes, the loop ends
    // with null and leaves `out.end` unset, so null alone does not prove that the turn finished;
    // the approved test also checks `done`.
    while (auto line = client.read_line(15000ms)) {
      Json j = Json::parse(*line);
      if (j.contains("result") && j["result"].value("stream", false)) {
        // Events are appended, so passing the same StreamResult before and after the decision
        // keeps the whole turn.
        out.events.push_back(j["result"]["event"]);
        if (out.events.back()["type"] == "trade_approval_request") return out.events.back()["request"];
        continue;
      }
      // A line that is not a stream event is the final answer to the chat request, be it a result
      // or an error, and is kept for the caller's checks and messages.
      out.end = j;
      break;
    }
    return nullptr;
  }

  // The held request of one scripted swap, after checking its members.
  std::string held_swap(LineClient& client, StreamResult& stream) {
    const Json request = read_until_request(client, stream);
    EXPECT_FALSE(request.is_null()) << stream.end;
    // ASSERT macros cannot be used in a function that returns a value, and EXPECT carries on after
    // a failure. The empty id lets the caller's own ASSERT stop the test.
    if (request.is_null()) return "";
    EXPECT_EQ(request["toolName"], "swap_by_mint");
    EXPECT_EQ(request["exchange"], "jupiter");
    EXPECT_EQ(request["symbol"], "SOL/USDC");
    EXPECT_EQ(request["amount"], 0.1);
    EXPECT_TRUE(!request.contains("contractType") || request["contractType"].is_null()) << request;
    EXPECT_TRUE(jupiter.requests_to("/ultra/v1/order").empty()) << "an order went out before the decision";
    return request["approvalId"];
  }

  // The tool result the trading sub-agent got for its swap call.
  std::string swap_result() const {
    // A tool's result goes back to the model inside the next request, so it is read from what the
    // fake model API received. The first block with the matching id is returned.
    for (const auto& req : models.requests_to(kMessages)) {
      const Json body = Json::parse(req.body);
      for (const auto& m : body["messages"]) {
        // A message's content may be a plain string instead of a list of blocks; such a message
        // holds no tool result.
        if (!m["content"].is_array()) continue;
        for (const auto& block : m["content"])
          if (block.value("type", "") == "tool_result" && block.value("tool_use_id", "") == "toolu_swap")
            return block["content"].is_string() ? block["content"].get<std::string>() : block["content"].dump();
      }
    }
    return "";
  }

  // A file that cannot be opened gives an empty string, so swap_audit() then returns no entries.
  std::string file_text(const std::string& path) const {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // No run of 8 characters of the private key in the core's output or logs.
  void expect_key_nowhere() const {
    const std::string key = fx::kSecretBase58;
    for (const std::string& path : {home + "/stdout.txt", home + "/stderr.txt", home + "/.zarno/logs/deep-agent.log",
                                   home + "/.zarno/logs/orders.jsonl"}) {
      const std::string text = file_text(path);
      // Slides an 8-character window along the key: a key of 10 characters would be checked at
      // offsets 0, 1 and 2. Adding 8 to `i`, rather than subtracting it from the unsigned size,
      // avoids wrapping around for a shorter key.
      for (std::size_t i = 0; i + 8 <= key.size(); ++i)
        ASSERT_EQ(text.find(key.substr(i, 8)), std::string::npos) << "key text in " << path;
    }
  }

  // The order audit lines of swaps ("order_sent" / "order_result").
  std::vector<Json> swap_audit() const {
    std::vector<Json> out;
    std::istringstream lines(file_text(home + "/.zarno/logs/orders.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      Json j = Json::parse(line);
      // Results are kept whatever exchange they name, so an expected count of 2 also rules out a
      // logged result from another order.
      if (j.value("exchange", "") == "jupiter" || j["event"] == "order_result") out.push_back(j);
    }
    return out;
  }

  // GoogleTest builds a new fixture for each test, so recorded requests do not carry over and the
  // tests can expect req-1 as the request id.
  fakes::FakeJupiter jupiter;
};

TEST_F(CoreSwap, ApprovedSwapIsSignedHereAndExecutedOnce) {
  start_with_jupiter();
  title_reply();
  script_swap();
  auto client = begin_chat("swap 0.1 SOL to USDC", "swap-approved");
  StreamResult stream;
  const std::string id = held_swap(*client, stream);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(call("agent.resumeTradeApproval", {{"approval_id", id}, {"approved", true}})["result"]["success"], true);
  // Null here means that no second approval was asked for; the next check confirms that the stream
  // really ended.
  EXPECT_TRUE(read_until_request(*client, stream).is_null());
  EXPECT_EQ(stream.end["result"]["done"], true) << stream.end;

  const auto executes = jupiter.executes();
  ASSERT_EQ(executes.size(), 1u);
  EXPECT_TRUE(executes[0].known_request);
  EXPECT_TRUE(executes[0].message_matches);
  EXPECT_TRUE(executes[0].signature_valid);
  const auto order = jupiter.requests_to("/ultra/v1/order").at(0);
  EXPECT_EQ(order.query.at("taker"), fx::kWalletPublicKey);
  // The order is in lamports: 0.1 SOL x 1,000,000,000 = 100000000, sent as text without a decimal
  // point.
  EXPECT_EQ(order.query.at("amount"), "100000000");
  const Json result = Json::parse(swap_result());
  EXPECT_EQ(result["success"], true) << result;
  // The signature the fake received at execute must be the one in the tool result and on both log
  // lines, so the swap can be traced from any of them.
  EXPECT_EQ(result["data"]["txId"], executes[0].signature);
  EXPECT_EQ(result["data"]["inputMint"], "SOL");
  // The swap is on the order log like any order: what left, then how it ended.
  const auto audit = swap_audit();
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0]["event"], "order_sent");
  EXPECT_EQ(audit[0]["requestId"], "req-1");
  EXPECT_EQ(audit[0]["amountAtomic"], "100000000");
  EXPECT_EQ(audit[0]["signature"], executes[0].signature);
  EXPECT_EQ(audit[1]["event"], "order_result");
  EXPECT_EQ(audit[1]["signature"], executes[0].signature);
  EXPECT_FALSE(audit[1].contains("error")) << audit[1];
  expect_key_nowhere();
}

TEST_F(CoreSwap, RejectedSwapSendsNothing) {
  start_with_jupiter();
  title_reply();
  script_swap();
  auto client = begin_chat("swap 0.1 SOL to USDC", "swap-rejected");
  StreamResult stream;
  const std::string id = held_swap(*client, stream);
  ASSERT_FALSE(id.empty());
  call("agent.resumeTradeApproval", {{"approval_id", id}, {"approved", false}});
  EXPECT_TRUE(read_until_request(*client, stream).is_null());
  // A rejection does not break off the turn: the sub-agent gets it as the result of its swap call.
  EXPECT_NE(swap_result().find("Trade cancelled by user"), std::string::npos) << swap_result();
  EXPECT_TRUE(jupiter.requests_to("/ultra/v1/order").empty());
  EXPECT_TRUE(jupiter.requests_to("/ultra/v1/execute").empty());
}

TEST_F(CoreSwap, ExecuteTimeOutIsStatusUnknownWithOneExecute) {
  // The fake answers after 3000 ms but the core waits only 800 ms, so the execute request arrives
  // while its outcome stays unknown to the core.
  jupiter.set_execute_delay(3000ms);
  start_with_jupiter({{"ZARNO_JUPITER_EXECUTE_TIMEOUT_MS", "800"}});
  title_reply();
  script_swap();
  auto client = begin_chat("swap 0.1 SOL to USDC", "swap-timeout");
  StreamResult stream;
  const std::string id = held_swap(*client, stream);
  ASSERT_FALSE(id.empty());
  call("agent.resumeTradeApproval", {{"approval_id", id}, {"approved", true}});
  EXPECT_TRUE(read_until_request(*client, stream).is_null());
  const std::string result = swap_result();
  EXPECT_NE(result.find("Jupiter Ultra swap status unknown"), std::string::npos) << result;
  EXPECT_NE(result.find("request id req-1"), std::string::npos) << result;
  // The fake has recorded the execute although the core gave up waiting. A second one could repeat
  // a swap that had gone through, so the count must stay at one.
  ASSERT_EQ(jupiter.executes().size(), 1u);
  EXPECT_NE(result.find("transaction signature " + jupiter.executes()[0].signature), std::string::npos) << result;
  std::this_thread::sleep_for(3500ms);  // past the fake's late answer: still exactly one execute
  EXPECT_EQ(jupiter.requests_to("/ultra/v1/execute").size(), 1u);
  // A restart finds the swap whose outcome is unknown on the order log, signature and all.
  const auto audit = swap_audit();
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[1]["event"], "order_result");
  EXPECT_EQ(audit[1]["status"], "unknown");
  EXPECT_EQ(audit[1]["signature"], jupiter.executes()[0].signature);
}

TEST_F(CoreSwap, SpotPortfolioShowsSolanaBalancesBesideBinance) {
  jupiter.add_listed_token(kListedMint, "ZARNOX", 8);
  jupiter.set_price(kListedMint, 2.5);  // a six-letter symbol: the price service asks Jupiter for it
  // 2,000,000,000 lamports are 2 SOL, worth 300 at the price of 150 set in start_with_jupiter().
  jupiter.set_lamports(fx::kWalletPublicKey, 2000000000);
  jupiter.add_token_account(fx::kWalletPublicKey, kUsdc, "40");
  jupiter.add_token_account(fx::kWalletPublicKey, kListedMint, "4");
  start_with_jupiter();
  Json spot;
  // The portfolio may not be ready right after the start, so an answer without a result is retried
  // up to 100 times, 50 ms apart.
  for (int i = 0; i < 100; ++i) {
    spot = call("portfolio.getSpot", Json::array());
    if (spot.contains("result")) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(spot.contains("result")) << spot.dump();
  std::map<std::string, std::pair<double, double>> by_asset;  // "exchange symbol" -> amount, value
  for (const auto& a : spot["result"]["assets"])
    by_asset[a["exchange"].get<std::string>() + " " + a["symbol"].get<std::string>()] = {a["amount"], a["value_usd"]};
  using P = std::pair<double, double>;
  // Pairs are compared exactly, which works because these amounts and values are whole numbers
  // that a double holds without rounding.
  EXPECT_EQ(by_asset["binance USDT"], (P{100, 100}));
  EXPECT_EQ(by_asset["jupiter SOL"], (P{2, 300}));
  EXPECT_EQ(by_asset["jupiter USDC"], (P{40, 40}));
  EXPECT_EQ(by_asset["jupiter ZARNOX"], (P{4, 10}));
  // 100 USDT + 300 for SOL + 40 USDC + 10 for ZARNOX (4 x 2.5) = 450, so each holding is counted
  // once across both exchanges.
  EXPECT_DOUBLE_EQ(spot["result"]["total_usd"].get<double>(), 450);
  expect_key_nowhere();
}

}  // namespace
}  // namespace zarno::testing
