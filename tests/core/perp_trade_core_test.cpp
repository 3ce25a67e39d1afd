// A perpetual order held for the user's decision, through a running
// zarno-core on real sockets: the fake model API asks the trading sub-agent
// for a USD-M market buy, the fake Binance records what reaches the exchange.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/core_fixture.hpp"

namespace zarno::testing {
namespace {

using namespace std::chrono_literals;

class HeldPerpTrade : public CoreAgent {
 protected:
  // Scripts the model to open a 0.01 BTC USD-M long with a stop-loss at
  // 55,000 through the trading sub-agent, and starts that turn on `client`.
  void ask_for_long_with_stop_loss(LineClient& client) {
    const Json order_args{{"symbol", "BTC/USDT:USDT"},
                          {"side", "buy"},
                          {"amount", 0.01},
                          {"contract_type", "usdm"},
                          {"stop_loss", 55000}};
    models.enqueue(kMessages, anthropic_tool_call("toolu_task", "task",
                                                  {{"description", "Long 0.01 BTC perp"}, {"subagent_type", "trading"}}));
    models.enqueue(kMessages, anthropic_tool_call("toolu_perp", "place_perp_market_order", order_args));
    models.enqueue(kMessages, fakes::anthropic_text_stream({"Order handled."}, 50, 5));
    models.enqueue(kMessages, fakes::anthropic_text_stream({"Done."}, 80, 5));
    Json chat{{"jsonrpc", "2.0"},
              {"id", 7},
              {"method", "agent.chatStream"},
              {"params", {{"message", "Go long 0.01 BTC"}, {"history", Json::array()}, {"threadId", "perp"}}}};
    client.send(chat.dump() + "\n");
  }

  // Reads stream events until a trade approval request (returned) or the end
  // of the stream (null, the last line in `end`).
  Json read_until_request(LineClient& client, Json& end) {
    while (auto line = client.read_line(10000ms)) {
      Json j = Json::parse(*line);
      if (j.contains("result") && j["result"].value("stream", false)) {
        if (j["result"]["event"]["type"] == "trade_approval_request") return j["result"]["event"]["request"];
        continue;
      }
      end = j;
      break;
    }
    return nullptr;
  }
};

TEST_F(HeldPerpTrade, ApprovedMarketOrderReachesTheUsdmEndpointOnce) {
  std::map<std::string, std::string> keys{{"BINANCE_API_KEY", fakes::FakeBinance::kApiKey},
                                          {"BINANCE_SECRET", fakes::FakeBinance::kSecret}};
  start(keys);
  wait_for_markets();
  title_reply();
  LineClient client("127.0.0.1", port);
  ask_for_long_with_stop_loss(client);
  Json end;
  const Json request = read_until_request(client, end);
  ASSERT_FALSE(request.is_null()) << end;
  EXPECT_EQ(request["toolName"], "place_perp_market_order");
  EXPECT_EQ(request["exchange"], "binance-futures");
  EXPECT_EQ(request["contractType"], "perpetual");
  EXPECT_EQ(request["symbol"], "BTC/USDT:USDT");
  EXPECT_EQ(request["side"], "buy");
  EXPECT_EQ(request["amount"], 0.01);
  EXPECT_EQ(request["orderType"], "market");
  EXPECT_NEAR(request["estimatedUsd"].get<double>(), 600.001, 1e-9) << "0.01 x the mark price";
  EXPECT_EQ(request["leverage"], 20) << "the symbol's leverage at the exchange";
  const Json risks = request["risks"];
  ASSERT_TRUE(risks.is_array());
  EXPECT_NE(std::find(risks.begin(), risks.end(),
                      Json("Market order \xE2\x80\x94 executed at current market price with possible slippage")),
            risks.end())
      << risks;
  EXPECT_EQ(binance.count("POST", "/fapi/v1/order"), 0) << "an order reached the exchange before the decision";

  const std::string id = request["approvalId"];
  EXPECT_EQ(call("agent.resumeTradeApproval", {{"approval_id", id}, {"approved", true}})["result"]["approved"], true);
  EXPECT_TRUE(read_until_request(client, end).is_null()) << "a second request arrived";
  EXPECT_EQ(end["result"]["done"], true) << end;

  const auto orders = binance.requests("POST", "/fapi/v1/order");
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(param_of(orders[0], "symbol"), "BTCUSDT");
  EXPECT_EQ(param_of(orders[0], "side"), "BUY");
  EXPECT_EQ(param_of(orders[0], "type"), "MARKET");
  EXPECT_EQ(param_of(orders[0], "quantity"), "0.01");
  const auto stops = binance.requests("POST", "/fapi/v1/algoOrder");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(param_of(stops[0], "type"), "STOP_MARKET");
  EXPECT_EQ(param_of(stops[0], "triggerPrice"), "55000");
  EXPECT_EQ(binance.count("POST", "/api/v3/order") + binance.count("POST", "/dapi/v1/order"), 0);
}

// The same order with paper trading on and no keys: the request names the
// simulated futures account, the approved order fills at the mark in it, the
// perpetual portfolio shows the position, and its stop-loss closes it once
// the mark falls through. Nothing signed reaches the exchange.
TEST_F(HeldPerpTrade, PaperOrderFillsTheSimulatedFuturesAccount) {
  start({{"BINANCE_PAPER", "true"}});
  wait_for_markets();
  title_reply();
  LineClient client("127.0.0.1", port);
  ask_for_long_with_stop_loss(client);
  Json end;
  const Json request = read_until_request(client, end);
  ASSERT_FALSE(request.is_null()) << end;
  EXPECT_EQ(request["exchange"], "binance-futures-paper");
  EXPECT_NEAR(request["estimatedUsd"].get<double>(), 600.001, 1e-9) << "0.01 x the mark price";
  EXPECT_EQ(request["leverage"], 20) << "the simulated account's default leverage";
  const std::string id = request["approvalId"];
  EXPECT_EQ(call("agent.resumeTradeApproval", {{"approval_id", id}, {"approved", true}})["result"]["approved"], true);
  EXPECT_TRUE(read_until_request(client, end).is_null()) << "a second request arrived";
  EXPECT_EQ(end["result"]["done"], true) << end;

  // Filled at the mark 60000.10: PnL 0 at the same mark.
  Json perps = call("portfolio.getPerps", Json::array())["result"];
  ASSERT_EQ(perps["positions"].size(), 1u) << perps;
  EXPECT_EQ(perps["positions"][0]["symbol"], "BTC/USDT:USDT [USDM]");
  EXPECT_EQ(perps["positions"][0]["side"], "long");
  EXPECT_EQ(perps["positions"][0]["size"], 0.01);
  EXPECT_NEAR(perps["positions"][0]["entry_price"].get<double>(), 60000.1, 1e-9);
  // The mark falls through the stop at 55000: the next read closes the position.
  binance.set_mark_price("BTCUSDT", "54990");
  perps = call("portfolio.getPerps", Json::array())["result"];
  EXPECT_TRUE(perps["positions"].empty()) << perps;

  for (const auto& r : binance.requests()) {
    EXPECT_FALSE(r.params.count("signature")) << r.method << " " << r.path << " was signed";
    EXPECT_TRUE(r.api_key.empty()) << r.method << " " << r.path << " carried a key";
  }
  EXPECT_EQ(binance.count("POST", "/fapi/v1/order") + binance.count("POST", "/fapi/v1/algoOrder"), 0);
}

}  // namespace
}  // namespace zarno::testing
