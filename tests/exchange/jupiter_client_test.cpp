// The Jupiter adapter against the fake Jupiter stack (prices, Ultra order and
// execute, token list, DexScreener, a Solana JSON-RPC node) on loopback.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cmath>
#include <functional>
#include <memory>

#include "common/base58.hpp"
#include "exchange/console.hpp"
#include "exchange/jupiter_client.hpp"
#include "fakes/jupiter/fake_jupiter.hpp"
#include "net/http_client.hpp"
#include "solana_fixtures.hpp"
#include "support/async_run.hpp"
#include "exchange/recording_audit.hpp"

namespace zarno::exchange {
namespace {

using testing::failure_of;
using testing::run_task;
using testing::RecordingAudit;
namespace fx = zarno::test::solana_fixtures;

const std::string kSol = "So11111111111111111111111111111111111111112";
// The symbols SOL and USDC resolve to these two mints, so the tests can pass either form.
const std::string kUsdc = "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v";
// Mints outside the fixed table (valid 32-byte keys).
const std::string kListedMint = "7GCihgDB8fe6KNjn2MYtkzZcRjQy3t9GHdC8uHYmW2hr";
// The fake is never told of a list entry or decimals for this mint, so a balance shows it by its
// first six characters and a quote for it is refused.
const std::string kUnlistedMint = "Dfh5DzRgSvvCFDoYc2ciTkMrbDfRKybA4SoFbPmApump";

// Runs real clients against one fake that plays all the services. The io_context is declared
// before the HTTP client built on it, and both outlive the clients that tests create in their
// bodies. Console lines are collected, so tests can check what was reported and that no key text
// got out.
class JupiterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The token cache is shared by the whole process. Without a reset, a list fetched in one test
    // would answer for the next, and the count of list requests would depend on test order.
    jupiter_token_cache() = JupiterTokenCache{};
    // The sink captures this fixture, so TearDown has to put the previous one back before the
    // object goes away.
    previous_ = set_console_sink([this](const std::string& line) { console.push_back(line); });
    // The last number is the change over 24 hours in percent.
    fake.set_price(kSol, 150, 5.0);
    fake.set_price(kUsdc, 1.0002, 0.0);
  }
  void TearDown() override { set_console_sink(previous_); }

  JupiterConfig config(std::string key = fx::kSecretBase58, std::string api_key = "jup-key") {
    JupiterConfig c;
    c.api_key = std::move(api_key);
    c.private_key = std::move(key);
    c.api_url = c.tokens_url = c.dexscreener_url = c.solana_rpc_url = fake.url();
    c.request_timeout = std::chrono::milliseconds(3000);
    // Much shorter than the request timeout, so that a test can have execute time out against a
    // slow answer without waiting for seconds.
    c.execute_timeout = std::chrono::milliseconds(700);
    return c;
  }
  // Connects before handing the client over; a test that expects connect to fail has to build its
  // own.
  std::unique_ptr<JupiterClient> connected(JupiterConfig c) {
    auto client = std::make_unique<JupiterClient>(http, std::move(c));
    run_task(io, client->connect());
    return client;
  }
  std::unique_ptr<JupiterClient> connected() { return connected(config()); }

  bool console_has(const std::string& text) const {
    for (const auto& l : console)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // No run of 8 characters of `secret` in any console line.
  void expect_not_shown(const std::string& secret) const {
    for (const auto& l : console)
      for (std::size_t i = 0; i + 8 <= secret.size(); ++i)
        ASSERT_EQ(l.find(secret.substr(i, 8)), std::string::npos) << "key text in: " << l;
  }

  fakes::FakeJupiter fake;
  boost::asio::io_context io{1};
  net::HttpClient http{io};
  std::vector<std::string> console;

 private:
  ConsoleSink previous_;
};

// ---- connect -------------------------------------------------------------------

TEST_F(JupiterTest, ConnectLoadsTheWalletAndVerifiesThroughThePriceApi) {
  // With an API key, connecting costs a single price request for SOL, which carries the key. The
  // wallet's public address may be printed, its secret may not.
  auto client = connected();
  EXPECT_TRUE(client->is_connected());
  EXPECT_EQ(client->wallet_address(), fx::kWalletPublicKey);
  EXPECT_TRUE(console_has(std::string("[Jupiter] Wallet loaded: ") + fx::kWalletPublicKey));
  EXPECT_TRUE(console_has("[Jupiter] Verified via Price API"));
  auto prices = fake.requests_to("/price/v3");
  ASSERT_EQ(prices.size(), 1u);
  EXPECT_EQ(prices[0].api_key, "jup-key");
  EXPECT_EQ(prices[0].query["ids"], kSol);
  expect_not_shown(fx::kSecretBase58);
}

// Without an API key the check goes to the Solana node instead and must not touch the price
// service. The key here is a seed of 32 bytes in hex, so this covers the second accepted key
// format as well.
TEST_F(JupiterTest, WithoutApiKeyItVerifiesThroughTheRpcNodeAndSendsNoKeyHeader) {
  auto client = connected(config(fx::kSeedHex, ""));
  EXPECT_TRUE(client->is_connected());
  EXPECT_TRUE(console_has("[Jupiter] Loaded wallet from 32-byte seed (hex string): "));
  EXPECT_TRUE(console_has("[Jupiter] Verified via Solana RPC (slot: 123456)"));
  EXPECT_TRUE(console_has("[Jupiter] Warning: JUPITER_API_KEY not set. Price/ticker APIs may fail."));
  EXPECT_EQ(fake.rpc_methods(), std::vector<std::string>{"getSlot"});
  EXPECT_TRUE(fake.requests_to("/price/v3").empty());
  // Adds requests to the log, so that the check for a missing key header covers more than the
  // connect step.
  run_task(io, client->fetch_ticker("SOL"));
  for (const auto& r : fake.requests()) EXPECT_EQ(r.api_key, "") << r.path;
  expect_not_shown(fx::kSeedHex);
}

TEST_F(JupiterTest, AnUnreadableKeyLeavesNoWalletAndNoTraceOfTheKey) {
  // The hyphens and the exclamation mark are not base58 characters, so the text cannot be decoded.
  // It includes 40 characters of the working key, so a message that quoted its input would be
  // caught; the expected one gives just the length.
  const std::string bad = "not-a-key-" + std::string(fx::kSecretBase58).substr(0, 40) + "!";
  auto client = connected(config(bad));
  // A bad key costs the wallet but not the connection. Balances are then empty with a notice,
  // while a swap is refused outright.
  EXPECT_TRUE(client->is_connected());
  EXPECT_FALSE(client->wallet_address());
  EXPECT_TRUE(console_has("[Jupiter] Failed to load wallet private key (Invalid private key format. Input of " +
                          std::to_string(bad.size()) + " characters"));
  expect_not_shown(bad);
  EXPECT_TRUE(run_task(io, client->fetch_balance()).empty());
  EXPECT_TRUE(console_has("[Jupiter] Balance fetching requires Solana wallet configuration"));
  EXPECT_EQ(failure_of(io, client->create_swap_by_mint(SwapParams{"SOL", "USDC", 0.1, std::nullopt})),
            "Error: Jupiter order creation requires a configured Solana wallet");
}

TEST_F(JupiterTest, ConnectFailsWhenNeitherServiceAnswers) {
  JupiterConfig c = config();
  // Both ways of verifying have to fail: nothing listens on this port, and the price service
  // answers 503. With either one left working, connect would succeed.
  c.solana_rpc_url = "http://127.0.0.1:1";
  fake.set_price_status(503);
  JupiterClient client(http, c);
  EXPECT_EQ(failure_of(io, client.connect()),
            "Error: Unable to verify connection. Check JUPITER_API_KEY and SOLANA_RPC_URL.");
  EXPECT_FALSE(client.is_connected());
  EXPECT_TRUE(console_has("[Jupiter] Failed to connect: Error: Unable to verify connection."));
}

// ---- tickers --------------------------------------------------------------------------

TEST_F(JupiterTest, Tickers) {
  // Volumes come as numbers and as strings, and symbols in either case; both have to be
  // understood. For SOL/USDC the first and third pairs match and the larger 7e6 is taken, while
  // SOL without a quote also takes in the USDT pair and gets 9e6.
  fake.set_pairs(kSol, Json::array({
                           {{"baseToken", {{"symbol", "SOL"}}}, {"quoteToken", {{"symbol", "USDC"}}}, {"volume", {{"h24", 5e6}}}},
                           {{"baseToken", {{"symbol", "SOL"}}}, {"quoteToken", {{"symbol", "USDT"}}}, {"volume", {{"h24", "9e6"}}}},
                           {{"baseToken", {{"symbol", "sol"}}}, {"quoteToken", {{"symbol", "usdc"}}}, {"volume", {{"h24", "7000000"}}}},
                       }));
  auto client = connected();
  struct Case {
    std::string symbol;
    double last, change, volume;
  };
  const std::vector<Case> cases = {
      {"SOL/USDC", 150 / 1.0002, 5.0, 7e6},  // the largest matching pair's volume
      {"SOL", 150, 5.0, 9e6},                // no quote: every pair with base SOL
      {"sol/xyz", 150, 5.0, 9e6},            // unknown quote: USD price, no quote filter
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    Ticker t = run_task(io, client->fetch_ticker(c.symbol));
    EXPECT_EQ(t.symbol, c.symbol);
    EXPECT_NEAR(t.last, c.last, 1e-9);
    // The expected bid and ask are simply the last price.
    EXPECT_EQ(t.bid, t.last);
    EXPECT_EQ(t.ask, t.last);
    EXPECT_NEAR(t.change_24h, c.change, 1e-9);
    EXPECT_EQ(t.volume, c.volume);
  }
  fake.set_price(kUsdc, 1.0, 2.0);
  // The change of a pair combines both sides: SOL up 5 percent against USDC up 2 percent is 1.05 /
  // 1.02, a rise of about 2.94 percent and not 3.
  EXPECT_NEAR(run_task(io, client->fetch_ticker("SOL/USDC")).change_24h, (1.05 / 1.02 - 1) * 100, 1e-9);

  EXPECT_EQ(failure_of(io, client->fetch_ticker("PEPE/USDC")), "Error: Unknown token: PEPE");
  EXPECT_EQ(failure_of(io, client->fetch_ticker("/USDC")), "Error: Invalid symbol: /USDC");
  // A price of 0 counts as no price, which also keeps it from being used as a divisor. The
  // settings build up from here on, so the order of these last checks matters.
  fake.set_price(kUsdc, 0);
  EXPECT_EQ(failure_of(io, client->fetch_ticker("SOL/USDC")), "Error: No price data for USDC");
  fake.set_price_status(500);
  EXPECT_EQ(failure_of(io, client->fetch_ticker("SOL")), "Error: Failed to fetch ticker for SOL: HTTP 500");
}

// ---- balances ------------------------------------------------------------------------------

TEST_F(JupiterTest, BalancesShowSolAndTokensNamedByTableListOrMint) {
  fake.add_listed_token(kListedMint, "ZARN", 8);
  // One SOL is 10^9 lamports, so this is the 2.5 SOL expected below.
  fake.set_lamports(fx::kWalletPublicKey, 2500000000);
  fake.add_token_account(fx::kWalletPublicKey, kUsdc, "12.5");
  fake.add_token_account(fx::kWalletPublicKey, kListedMint, "3");
  fake.add_token_account(fx::kWalletPublicKey, kUnlistedMint, "0.25");
  fake.add_token_account(fx::kWalletPublicKey, kListedMint, "0");  // empty account: no row
  auto client = connected();
  auto balances = run_task(io, client->fetch_balance());
  std::vector<std::pair<std::string, double>> rows;
  for (const auto& b : balances) {
    EXPECT_EQ(b.free, b.total);
    EXPECT_EQ(b.used, 0);
    rows.emplace_back(b.currency, b.total);
  }
  // SOL leads, followed by the token accounts in the order they were added. The second account of
  // the listed mint holds 0 and leaves no row.
  EXPECT_EQ(rows, (std::vector<std::pair<std::string, double>>{
                      {"SOL", 2.5}, {"USDC", 12.5}, {"ZARN", 3}, {kUnlistedMint.substr(0, 6), 0.25}}));
  for (const auto& c : fake.rpc_commitments()) EXPECT_EQ(c, "confirmed");
  // The token list is fetched once and kept for ten minutes.
  run_task(io, client->fetch_balance());
  // Two fetches, one list request: the second is served from the cache.
  EXPECT_EQ(fake.requests_to("/strict").size(), 1u);
}

TEST_F(JupiterTest, BalancesAreEmptyWhenTheNodeFails) {
  JupiterConfig c = config();
  auto client = connected(c);
  JupiterConfig broken = config();
  // Only the node is out of reach. The API key makes connect verify through the price service, so
  // the failure shows up in the balance fetch, which reports it on the console and returns an
  // empty list instead of throwing.
  broken.solana_rpc_url = "http://127.0.0.1:1";
  broken.api_key = "jup-key";
  auto offline = connected(broken);  // verified through the price API
  EXPECT_TRUE(run_task(io, offline->fetch_balance()).empty());
  EXPECT_TRUE(console_has("[Jupiter] fetchBalance failed; returning empty balances: "));
}

// ---- quotes ------------------------------------------------------------------------------------

TEST_F(JupiterTest, QuoteWithoutWalletSendsNoTakerAndConvertsAmounts) {
  auto client = connected(config(""));
  // The lower-case symbol is deliberate input: it must resolve to the same mint as SOL.
  SwapQuote q = run_task(io, client->get_swap_quote_by_mint(SwapParams{"sol", "USDC", 0.1, std::nullopt}));
  EXPECT_EQ(q.input_mint, kSol);
  EXPECT_EQ(q.output_mint, kUsdc);
  EXPECT_DOUBLE_EQ(q.input_amount, 0.1);
  // The output is cut, not rounded, to the 6 decimals of USDC: 15 / 1.0002 = 14.9970005..., which
  // becomes 14.997.
  EXPECT_NEAR(q.output_amount, std::floor(0.1 * 150 / 1.0002 * 1e6) / 1e6, 1e-12);
  EXPECT_EQ(q.slippage_bps, 50);
  EXPECT_EQ(q.request_id, "req-1");
  auto orders = fake.requests_to("/ultra/v1/order");
  ASSERT_EQ(orders.size(), 1u);
  // SOL has 9 decimals, so 0.1 goes out as 100000000 base units.
  EXPECT_EQ(orders[0].query["amount"], "100000000");
  EXPECT_EQ(orders[0].query["slippageBps"], "50");
  EXPECT_FALSE(orders[0].query.count("taker"));
  EXPECT_TRUE(fake.executes().empty());
}

// Slippage loses its fraction but does not drop below 1: 6000.9 is sent as 6000 and 0.7 as 1, and
// 50 stands in when none is given. Amounts are scaled by the mint's decimals, so 1.5 at 8 decimals
// becomes 150000000, while 1e-10 USDC is 0.0001 of a base unit and is refused. SOL and its mint
// count as the same token, because the comparison follows the lookup.
TEST_F(JupiterTest, QuoteRules) {
  fake.set_mint(kListedMint, 8);  // decimals only on chain
  fake.set_price(kListedMint, 2);
  auto client = connected();
  struct Case {
    SwapParams params;
    std::string expected;  // a slippage/amount sent, or the failure
  };
  const std::vector<Case> cases = {
      {{"SOL", "USDC", 1, 0.7}, "slippageBps=1"},
      {{"SOL", "USDC", 1, 6000.9}, "slippageBps=6000"},
      {{"SOL", kListedMint, 1, std::nullopt}, "slippageBps=50"},
      {{kListedMint, "SOL", 1.5, std::nullopt}, "amount=150000000"},
      {{"SOL", kSol, 1, std::nullopt}, "Error: Input and output token must be different"},
      {{"USDC", "SOL", 1e-10, std::nullopt}, "Error: Invalid amount conversion for decimals=6"},
      {{"USDC", "SOL", 0, std::nullopt}, "Error: Quote amount must be greater than 0"},
      {{"PEPE", "SOL", 1, std::nullopt}, "Error: Invalid Solana mint address or unsupported symbol: PEPE"},
      {{kUnlistedMint, "SOL", 1, std::nullopt}, "Error: Unable to resolve token decimals for mint: " + kUnlistedMint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.input_mint + " -> " + c.params.output_mint);
    // The fake keeps its log across the cases, so each one is measured against the count before
    // it.
    const auto before = fake.requests_to("/ultra/v1/order").size();
    const std::string failure = failure_of(io, client->get_swap_quote_by_mint(c.params));
    auto orders = fake.requests_to("/ultra/v1/order");
    // The prefix tells the two uses of expected apart: a failure text, where no order request may
    // have gone out, or a name=value pair to look for in the query.
    if (c.expected.starts_with("Error: ")) {
      EXPECT_EQ(failure, c.expected);
      EXPECT_EQ(orders.size(), before) << "an order request went out";
      continue;
    }
    ASSERT_EQ(failure, "");
    ASSERT_EQ(orders.size(), before + 1);
    const auto eq = c.expected.find('=');
    EXPECT_EQ(orders.back().query[c.expected.substr(0, eq)], c.expected.substr(eq + 1));
    EXPECT_EQ(orders.back().query["taker"], fx::kWalletPublicKey);
  }
}

// ---- swaps -------------------------------------------------------------------------------------------

TEST_F(JupiterTest, SwapSignsTheOrderedTransactionAndExecutesItOnce) {
  // One swap is an order request, a local signature and an execute request. The three flags are
  // the fake's findings about what it received: the request id is one it issued, the message is
  // the one it handed out, and the signature is valid.
  auto client = connected();
  Order o = run_task(io, client->create_swap_by_mint(SwapParams{"SOL", "USDC", 0.1, std::nullopt}));
  auto executes = fake.executes();
  ASSERT_EQ(executes.size(), 1u);
  EXPECT_TRUE(executes[0].known_request);
  EXPECT_TRUE(executes[0].message_matches);
  EXPECT_TRUE(executes[0].signature_valid);
  // The transaction signature serves as the order id, so the order can be found on chain. The
  // input token is treated as the base, which makes the swap a sell filled with the input amount.
  EXPECT_EQ(o.id, executes[0].signature);
  EXPECT_EQ(o.symbol, kSol + "/" + kUsdc);
  EXPECT_EQ(o.side, "sell");
  EXPECT_EQ(o.type, "market");
  EXPECT_EQ(o.status, "closed");
  EXPECT_EQ(o.filled, 0.1);
  auto order = fake.requests_to("/ultra/v1/order").at(0);
  EXPECT_EQ(order.query["taker"], fx::kWalletPublicKey);
  EXPECT_EQ(order.query["slippageBps"], "50");
  auto exec = fake.requests_to("/ultra/v1/execute").at(0);
  EXPECT_EQ(exec.api_key, "jup-key");
  Json body = Json::parse(exec.body);
  EXPECT_EQ(body["requestId"], "req-1");
  // Nothing but the request id and the signed transaction leaves: no key.
  EXPECT_EQ(body.size(), 2u);
  // Looks for any 8 characters in a row of the key, so that a fragment in a request body is found
  // and not just the whole.
  for (const auto& r : fake.requests())
    for (std::size_t i = 0; i + 8 <= std::string(fx::kSecretBase58).size(); ++i)
      ASSERT_EQ(r.body.find(std::string(fx::kSecretBase58).substr(i, 8)), std::string::npos);
}

// The amount is in the token being spent. The buy spends 15 USDC, which at 6 decimals is 15000000;
// the sell spends 0.2 SOL, which at 9 decimals is 200000000. The type and side are accepted in any
// case and reported in lower case.
TEST_F(JupiterTest, CreateOrderSpendsBaseOnSellAndQuoteOnBuy) {
  auto client = connected();
  Order buy = run_task(io, client->create_order("SOL/USDC", "Market", "BUY", 15, 150.0));
  Order sell = run_task(io, client->create_order("SOL/USDC", "market", "sell", 0.2, std::nullopt));
  auto orders = fake.requests_to("/ultra/v1/order");
  ASSERT_EQ(orders.size(), 2u);
  EXPECT_EQ(orders[0].query["inputMint"], kUsdc);
  EXPECT_EQ(orders[0].query["amount"], "15000000");
  EXPECT_EQ(orders[1].query["inputMint"], kSol);
  EXPECT_EQ(orders[1].query["amount"], "200000000");
  EXPECT_EQ(buy.side, "buy");
  // The given price is reported back as it was passed, although the swap itself runs at market.
  EXPECT_EQ(buy.price, 150.0);
  EXPECT_EQ(sell.symbol, "SOL/USDC");
  EXPECT_EQ(failure_of(io, client->create_order("SOL/USDC", "limit", "buy", 1, 1.0)),
            "Error: Jupiter Ultra only supports market-style swaps via createOrder");
  EXPECT_EQ(failure_of(io, client->create_order("SOLUSDC", "market", "buy", 1, std::nullopt)),
            "Error: Invalid symbol format for Jupiter: SOLUSDC");
  EXPECT_EQ(failure_of(io, client->create_order("SOL/PEPE", "market", "buy", 1, std::nullopt)),
            "Error: Unsupported token pair for Jupiter: SOL/PEPE");
  EXPECT_EQ(failure_of(io, client->create_order("SOL/USDC", "market", "hold", 1, std::nullopt)),
            "Error: Unsupported order side for Jupiter: hold");
  // Just the buy and the sell reached execute; the four refusals above did not.
  EXPECT_EQ(fake.executes().size(), 2u);
}

// The transaction comes from the service, so the client checks before signing that the wallet is a
// required signer and that there are as many signature slots as the message asks for. A failed
// check must stop the swap ahead of execute.
TEST_F(JupiterTest, RefusesToSignTransactionsThatAreNotTheWallets) {
  struct Case {
    fakes::FakeJupiter::OrderTransaction mode;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {fakes::FakeJupiter::OrderTransaction::wallet_not_signer,
       "Error: Refusing to sign: the wallet is not a required signer of this transaction"},
      {fakes::FakeJupiter::OrderTransaction::missing_signature_slot,
       "Error: Refusing to sign: the message requires 1 signatures but the transaction carries 0"},
  };
  auto client = connected();
  for (const auto& c : cases) {
    fake.set_order_transaction(c.mode);
    EXPECT_EQ(failure_of(io, client->create_swap_by_mint(SwapParams{"SOL", "USDC", 0.1, std::nullopt})), c.failure);
  }
  EXPECT_TRUE(fake.requests_to("/ultra/v1/execute").empty());
}

// When the answer to execute is lost, the swap may or may not have happened. Sending it again
// could trade twice, so the client reports the outcome as unknown and names the request id and
// signature needed to look it up.
TEST_F(JupiterTest, LostExecuteAnswersAreStatusUnknownAndNeverResent) {
  struct Case {
    const char* name;
    std::function<void(fakes::FakeJupiter&)> fault;
  };
  // The delay of 2000 ms is beyond the 700 ms that the configuration allows for execute.
  const std::vector<Case> cases = {
      {"time-out", [](auto& f) { f.set_execute_delay(std::chrono::milliseconds(2000)); }},
      {"HTTP 502", [](auto& f) { f.set_execute_status(502); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fake of its own per case keeps the fault and the execute count of one case out of the
    // next, and its request ids start again at req-1.
    fakes::FakeJupiter own;
    own.set_price(kSol, 150);
    own.set_price(kUsdc, 1);
    c.fault(own);
    JupiterConfig cfg = config();
    cfg.api_url = cfg.tokens_url = cfg.dexscreener_url = cfg.solana_rpc_url = own.url();
    auto client = connected(cfg);
    try {
      run_task(io, client->create_swap_by_mint(SwapParams{"SOL", "USDC", 0.1, std::nullopt}));
      ADD_FAILURE() << "swap succeeded";
    } catch (const Error& e) {
      // The typed fault lets callers tell an unknown outcome from a plain refusal without reading
      // the text.
      EXPECT_EQ(e.fault(), Fault::outcome_unknown);
      const std::string m = e.what();
      EXPECT_NE(m.find("Jupiter Ultra swap status unknown"), std::string::npos) << m;
      EXPECT_NE(m.find("request id req-1"), std::string::npos) << m;
      ASSERT_EQ(own.executes().size(), 1u);
      // The signature named is the one the service received (computed locally).
      EXPECT_NE(m.find("transaction signature " + own.executes()[0].signature), std::string::npos) << m;
    }
    // Counts every request on the route, so a retry would show up here.
    EXPECT_EQ(own.requests_to("/ultra/v1/execute").size(), 1u);
  }
}

// Here the outcome is known: a failure reported in the answer and an HTTP 400 are both final
// refusals, unlike the 502 above, and the messages say failed instead of unknown.
TEST_F(JupiterTest, ExecuteRefusalsCarryTheServicesReason) {
  auto client = connected();
  fake.set_execute_failure("Insufficient funds", -2);
  EXPECT_EQ(failure_of(io, client->create_swap_by_mint(SwapParams{"SOL", "USDC", 0.1, std::nullopt})),
            "Error: Jupiter Ultra swap failed: Insufficient funds");
  // The first fake still has its execute failure set, so the HTTP case gets a new one.
  fakes::FakeJupiter other;
  other.set_price(kSol, 150);
  other.set_price(kUsdc, 1);
  other.set_execute_status(400);
  JupiterConfig cfg = config();
  cfg.api_url = cfg.tokens_url = cfg.dexscreener_url = cfg.solana_rpc_url = other.url();
  auto second = connected(cfg);
  EXPECT_EQ(failure_of(io, second->create_swap_by_mint(SwapParams{"SOL", "USDC", 0.1, std::nullopt})),
            "Error: Jupiter Ultra execute failed: HTTP 400 Internal server error");
}

// ---- the order audit log -----------------------------------------------------------------------------

// Each swap leaves an order_sent line before execute and an order_result line
// after it, whatever the answer; nothing secret goes into either.
TEST_F(JupiterTest, SwapsAreWrittenToTheOrderAuditLog) {
  struct Case {
    const char* name;
    std::function<void(fakes::FakeJupiter&)> setup;
    std::optional<std::string> status;  // of the result line
    std::string error;                  // the failure, also the result line's error; empty: the swap went through
  };
  // Just the start of the message; the details that follow it are not compared.
  const std::string unreadable =
      "Error: Jupiter Ultra swap status unknown: execute answered HTTP 200 without a readable status";
  // A status counts only if the answer can be read. Both the JSON that breaks off in the middle of
  // its status and the HTML page come with HTTP 200, yet neither proves that the swap went
  // through, so both are logged as unknown.
  const std::vector<Case> cases = {
      {"success", [](auto&) {}, "Success", ""},
      {"refused", [](auto& f) { f.set_execute_failure("Insufficient funds", -2); }, std::nullopt,
       "Error: Jupiter Ultra swap failed: Insufficient funds"},
      {"answer lost", [](auto& f) { f.set_execute_status(502); }, "unknown",
       "Error: Jupiter Ultra swap status unknown: execute answered HTTP 502"},
      {"answer cut", [](auto& f) { f.set_execute_raw_answer(R"({"status":"Succ)"); }, "unknown", unreadable},
      {"a proxy's page", [](auto& f) { f.set_execute_raw_answer("<html>OK</html>"); }, "unknown", unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeJupiter own;
    own.set_price(kSol, 150);
    own.set_price(kUsdc, 1);
    c.setup(own);
    auto audit = std::make_shared<RecordingAudit>();
    JupiterConfig cfg = config();
    cfg.api_url = cfg.tokens_url = cfg.dexscreener_url = cfg.solana_rpc_url = own.url();
    cfg.order_audit = audit;
    auto client = connected(cfg);
    const std::string failure =
        failure_of(io, client->create_swap_by_mint(SwapParams{"SOL", "USDC", 0.1, std::nullopt}));
    // Compares the length of the expected text, which lets a message go on after it. An empty
    // expectation matches anything here, so the next line checks that success and failure agree.
    EXPECT_EQ(failure.substr(0, c.error.size()), c.error) << failure;
    EXPECT_EQ(failure.empty(), c.error.empty()) << failure;

    ASSERT_EQ(own.executes().size(), 1u);
    const std::string signature = own.executes()[0].signature;
    ASSERT_FALSE(signature.empty());
    ASSERT_EQ(audit->lines.size(), 2u);
    // The signature is known before anything is sent, because it is made locally. Having it in the
    // first line means that a swap can be traced even if no answer arrives. The amount is logged
    // in base units, as sent to the service.
    EXPECT_EQ(audit->lines[0], (Json{{"exchange", "jupiter"},
                                     {"requestId", "req-1"},
                                     {"inputMint", kSol},
                                     {"outputMint", kUsdc},
                                     {"amountAtomic", "100000000"},
                                     {"signature", signature},
                                     {"event", "order_sent"}}));
    // Optional keys are added only where they are expected, so a line with a superfluous status or
    // error fails the comparison as well.
    Json result{{"requestId", "req-1"}, {"signature", signature}};
    if (c.status) result["status"] = *c.status;
    if (!failure.empty()) result["error"] = failure;
    result["event"] = "order_result";
    // The error in the log must be the full text the caller received, not just the part given in
    // the table.
    EXPECT_EQ(audit->lines[1], result);

    // Neither the signed transaction nor any part of the key is written.
    const std::string signed_tx = Json::parse(own.requests_to("/ultra/v1/execute").at(0).body)["signedTransaction"];
    const std::string secret = fx::kSecretBase58;
    // The first 40 characters are enough to recognise the signed transaction; the key is searched
    // for in pieces of 8.
    for (const Json& line : audit->lines) {
      const std::string text = line.dump();
      EXPECT_EQ(text.find(signed_tx.substr(0, 40)), std::string::npos);
      for (std::size_t i = 0; i + 8 <= secret.size(); ++i) ASSERT_EQ(text.find(secret.substr(i, 8)), std::string::npos);
    }
  }
}

// The record is a condition for sending. The order request has already been made, hence the id
// req-1 in the message, but if order_sent cannot be written the signed transaction must not go to
// execute.
TEST_F(JupiterTest, ASwapTheLogCannotRecordIsNotExecuted) {
  JupiterConfig cfg = config();
  cfg.order_audit = unavailable_order_audit("disk full");
  auto client = connected(cfg);
  EXPECT_EQ(failure_of(io, client->create_swap_by_mint(SwapParams{"SOL", "USDC", 0.1, std::nullopt})),
            "Error: Order req-1 was not sent: the order log could not record it");
  EXPECT_TRUE(fake.requests_to("/ultra/v1/execute").empty());
}

}  // namespace
}  // namespace zarno::exchange
