// The two Jupiter swap tools: the real exchange manager (a scripted Binance
// beside the Jupiter adapter connected to the fake Jupiter stack) seen
// through the core's exchange directory.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/exchange_directory_adapter.hpp"
#include "exchange/console.hpp"
#include "exchange/exchange_manager.hpp"
#include "exchange/jupiter_client.hpp"
#include "exchange/scripted_adapter.hpp"
#include "exchange/solana_fixtures.hpp"
#include "fakes/jupiter/fake_jupiter.hpp"
#include "net/http_client.hpp"
#include "support/async_run.hpp"
#include "tools/catalogue.hpp"

namespace zarno::testing {
namespace {

namespace fx = zarno::test::solana_fixtures;
// The mint addresses of wrapped SOL and USDC. The tests pass the symbols "sol" and "USDC" and
// expect a preview to resolve them to these two strings.
const std::string kSol = "So11111111111111111111111111111111111111112";
const std::string kUsdc = "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v";

class SwapToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The token cache lives outside the client, so it would carry tokens from one test into the
    // next unless it is reset here.
    exchange::jupiter_token_cache() = exchange::JupiterTokenCache{};
    previous_ = exchange::set_console_sink([](const std::string&) {});
    // These prices fix the expected quote: 0.1 SOL at 150 is worth 15 USDC at 1.
    fake.set_price(kSol, 150);
    fake.set_price(kUsdc, 1);
  }
  void TearDown() override { exchange::set_console_sink(previous_); }

  // Builds the manager and the tools for one test. It is not part of SetUp because the key differs
  // between tests, and an empty key means no wallet. It must run before call(), which looks the
  // tool up in tools_.
  void start(std::string private_key) {
    exchange::JupiterConfig c;
    c.api_key = "jup-key";
    c.private_key = std::move(private_key);
    c.api_url = c.tokens_url = c.dexscreener_url = c.solana_rpc_url = fake.url();
    c.request_timeout = std::chrono::milliseconds(3000);
    // With this pair, binance is the active exchange at first, so a test that wants to reach
    // Jupiter must call set_active_exchange itself.
    manager = std::make_shared<exchange::ExchangeManager>(std::vector<std::shared_ptr<exchange::ExchangeAdapter>>{
        std::make_shared<ScriptedAdapter>("binance"), std::make_shared<exchange::JupiterClient>(http, std::move(c))});
    tools::ToolServices services;
    services.exchanges = std::make_shared<core::ManagerExchangeDirectory>(manager);
    tools_ = tools::get_jupiter_tools(services);
  }

  Json call(const std::string& name, const Json& args) {
    auto tool = tools::find_tool(tools_, name);
    // Throwing here names the missing tool instead of dereferencing an empty result two lines
    // further down.
    if (!tool) throw Error("no tool " + name);
    tools::ToolContext ctx;
    return Json::parse(run_task(io, tools::run_tool(*tool, args, ctx)));
  }

  fakes::FakeJupiter fake;
  // Declared before http, which is built on it. Members are destroyed in reverse order, so the
  // tools and the manager go before the client and the context they were built with.
  boost::asio::io_context io{1};
  net::HttpClient http{io};
  std::shared_ptr<exchange::ExchangeManager> manager;
  tools::ToolSet tools_;

 private:
  exchange::ConsoleSink previous_;
};

const Json kSolToUsdc = {{"inputMintOrSymbol", "sol"}, {"outputMintOrSymbol", "USDC"}, {"amount", 0.1}};

TEST_F(SwapToolsTest, BothToolsRefuseWhileBinanceIsActive) {
  start(fx::kSecretBase58);
  for (const char* name : {"preview_swap_by_mint", "swap_by_mint"}) {
    const Json r = call(name, kSolToUsdc);
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["error"], "Error: Active exchange is 'binance'. Switch to jupiter first.") << name;
  }
  // The refusal must come before a quote is requested, not after it.
  EXPECT_TRUE(fake.requests_to("/ultra/v1/order").empty());
}

TEST_F(SwapToolsTest, PreviewQuotesWithoutAWallet) {
  start("");
  run_task(io, manager->set_active_exchange("jupiter"));
  Json args = kSolToUsdc;
  args["slippageBps"] = 120;
  const Json r = call("preview_swap_by_mint", args);
  ASSERT_EQ(r["success"], true) << r.dump();
  // A preview answers with the resolved mints rather than the symbols it was given, and the amount
  // is 0.1 * 150 / 1 = 15.
  EXPECT_EQ(r["data"], (Json{{"inputMint", kSol}, {"inputAmount", 0.1}, {"outputMint", kUsdc}, {"outputAmount", 15},
                             {"slippageBps", 120}, {"requestId", "req-1"}}));
  EXPECT_EQ(fake.requests_to("/ultra/v1/order").at(0).query.count("taker"), 0u);
  // Without a wallet a swap is refused before any order request.
  const Json s = call("swap_by_mint", kSolToUsdc);
  EXPECT_EQ(s["success"], false);
  EXPECT_EQ(s["error"], "Jupiter order creation requires a configured Solana wallet");
  // The one request is the preview's, so the refused swap added none.
  EXPECT_EQ(fake.requests_to("/ultra/v1/order").size(), 1u);
}

TEST_F(SwapToolsTest, SwapEchoesTheModelsIdentifiersAndTheExecutedSignature) {
  start(fx::kSecretBase58);
  run_task(io, manager->set_active_exchange("jupiter"));
  const Json r = call("swap_by_mint", kSolToUsdc);
  ASSERT_EQ(r["success"], true) << r.dump();
  auto executes = fake.executes();
  ASSERT_EQ(executes.size(), 1u);
  EXPECT_TRUE(executes[0].signature_valid);
  // Unlike the preview, the swap returns the symbols as they were passed in, and txId is the
  // signature the fake recorded.
  EXPECT_EQ(r["data"], (Json{{"txId", executes[0].signature}, {"inputMint", "sol"}, {"outputMint", "USDC"},
                             {"inputAmount", 0.1}}));
}

TEST_F(SwapToolsTest, ValidationRefusesSlippageAboveTheLimitBeforeAnyRequest) {
  start(fx::kSecretBase58);
  run_task(io, manager->set_active_exchange("jupiter"));
  Json args = kSolToUsdc;
  args["slippageBps"] = 6000;
  // A validation error leaves the tool call as an exception, not as an answer with success false,
  // so it has to be caught here.
  try {
    call("preview_swap_by_mint", args);
    ADD_FAILURE() << "a slippage of 6000 passed validation";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("slippageBps: must be at most 5000"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(fake.requests_to("/ultra/v1/order").empty());
}

}  // namespace
}  // namespace zarno::testing
