// The research discovery tools through a running zarno-core: the research
// sub-agent ranks the fake Binance's tickers with get_top_gainers, and reads
// smart-money signals from the fake Web3 wallet API.
#include <gtest/gtest.h>

#include "core/core_fixture.hpp"
#include "fakes/web3/fake_web3.hpp"

namespace zarno::testing {
namespace {

// Tests here script the model's replies, run one chat turn and check the JSON envelope the tool
// returned. Fake data has to be in place before that turn, as the tool reads it while the turn
// runs.
class CoreResearchTools : public CoreAgent {
 protected:
  // One turn in which the research sub-agent calls `tool` with `args`; the
  // tool's result envelope.
  Json research_call(const std::string& thread, const std::string& tool, const Json& args) {
    title_reply();
    // Replies are queued in the order the turn uses them: the main agent delegates, the sub-agent
    // calls the tool, the sub-agent reports, the main agent answers. Swapping two would hand a
    // reply to the wrong agent.
    models.enqueue(kMessages, anthropic_tool_call("toolu_main", "task",
                                                  {{"description", "Scan the market"}, {"subagent_type", "research"}}));
    models.enqueue(kMessages, anthropic_tool_call("toolu_research", tool, args));
    models.enqueue(kMessages, fakes::anthropic_text_stream({"Scan done"}, 50, 5));
    models.enqueue(kMessages, fakes::anthropic_text_stream({"Here is what moves."}, 300, 6));
    const StreamResult r = chat("What is moving today?", thread);
    // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return nothing and cannot be
    // used in a function that returns Json.
    EXPECT_EQ(r.end["result"]["done"], true) << r.end;
    for (const auto& e : r.of_type("tool_end")) {
      // The envelope travels as JSON text inside the event, so it is parsed a second time.
      if (e["toolName"] == tool) return Json::parse(e["result"].get<std::string>());
    }
    ADD_FAILURE() << "no tool_end for " << tool << ": " << Json(r.events).dump();
    return nullptr;
  }

  fakes::FakeWeb3 web3;
};

TEST_F(CoreResearchTools, TopGainersRankTheExchangeTickers) {
  binance.clear_spot_tickers();
  binance.set_spot_ticker("BTCUSDT", 60000, 5e9, 1.5);
  binance.set_spot_ticker("SOLUSDT", 150, 999'999, 40);     // too thin
  binance.set_spot_ticker("XRPUSDT", 0.6, 1'000'000, 12);   // exactly the minimum
  binance.set_spot_ticker("ETHBTC", 0.05, 9e9, 60);         // not USDT
  start();
  wait_for_markets();
  const Json out = research_call("gainers", "get_top_gainers", {{"limit", 5}});
  ASSERT_EQ(out["success"], true) << out;
  EXPECT_EQ(out["data"]["title"], "Top Gainers");
  // SOL (40%) and ETHBTC (60%) would lead the ranking if the volume or quote filter let them
  // through. With both dropped, XRP at 12% precedes BTC at 1.5%, and the limit of 5 cuts nothing.
  EXPECT_EQ(out["data"]["count"], 2);
  EXPECT_EQ(out["data"]["items"][0],
            Json::parse(R"({"symbol":"XRP/USDT","price":0.6,"change24h":12,"volume24h":1000000,"source":"exchange"})"));
  EXPECT_EQ(out["data"]["items"][1]["symbol"], "BTC/USDT");
}

TEST_F(CoreResearchTools, SmartMoneySignalsFromTheWeb3Api) {
  web3.set_data(fakes::FakeWeb3::kSignalsPath,
                Json::parse(R"([{"signalId":"s1","direction":"buy","status":"active","smartMoneyCount":4,"maxGain":"35"},
                                {"signalId":"s2","direction":"sell","status":"timeout","smartMoneyCount":2,"maxGain":"5"}])"));
  start({{"ZARNO_BINANCE_WEB3_URL", web3.url()}});
  const Json out = research_call("smart", "get_smart_money_signals", {{"limit", 5}, {"chainId", "56"}});
  ASSERT_EQ(out["success"], true) << out;
  EXPECT_EQ(out["data"]["chainId"], "56");
  // The timed-out signal counts too: status does not filter the list.
  EXPECT_EQ(out["data"]["count"], 2);
  EXPECT_EQ(out["data"]["signals"][0]["signalId"], "s1");
  const auto sent = web3.last(fakes::FakeWeb3::kSignalsPath);
  EXPECT_EQ(sent.method, "POST");
  // The tool's limit of 5 goes out as pageSize. Comparing parsed JSON keeps key order from
  // mattering.
  EXPECT_EQ(Json::parse(sent.body), Json::parse(R"({"smartSignalType":"","page":1,"pageSize":5,"chainId":"56"})"));
  EXPECT_EQ(sent.headers.at("User-Agent"), "binance-web3/1.0 (Agent)");
  EXPECT_EQ(sent.headers.at("Accept-Encoding"), "identity");
}

}  // namespace
}  // namespace zarno::testing
