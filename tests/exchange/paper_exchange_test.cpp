// PaperExchange's perpetuals against the fake Binance without keys: orders
// fill at the premium index's mark, protective orders fire on a later mark,
// the records are the live adapter's, the account survives a restart, and no
// signed request leaves the program.
#include <gtest/gtest.h>

#include "binance_fixture.hpp"
#include "exchange/paper/paper_exchange.hpp"
#include "support/child_process.hpp"
#include "exchange/recording_audit.hpp"

namespace zarno::testing {
namespace {

using exchange::PaperExchange;

class PaperPerpsThroughFake : public BinanceFixture {
 protected:
  std::unique_ptr<PaperExchange> open() {
    exchange::PaperSettings s;
    s.db_path = dir + "/sessions.db";
    s.order_audit = audit;
    auto market = std::make_shared<exchange::BinanceClient>(http, config(false));
    auto paper = std::make_unique<PaperExchange>(market, s);
    run_task(io, paper->connect());
    return paper;
  }

  void expect_nothing_signed() {
    for (const auto& r : fake.requests()) {
      EXPECT_FALSE(r.params.count("signature")) << r.method << " " << r.path << " was signed";
      EXPECT_TRUE(r.api_key.empty()) << r.method << " " << r.path << " carried a key";
    }
  }

  std::string dir = make_temp_dir();
  std::shared_ptr<RecordingAudit> audit = std::make_shared<RecordingAudit>();
  const std::string btc = "BTC/USDT:USDT";
};

TEST_F(PaperPerpsThroughFake, AProtectedEntryFillsAtTheMarkAndItsStopLossFiresLater) {
  fake.set_mark_price("BTCUSDT", "60000");
  auto paper = open();
  run_task(io, paper->set_margin_type(btc, "isolated", "usdm"));
  const exchange::LeverageInfo lev = run_task(io, paper->set_leverage(btc, 10, "usdm"));
  EXPECT_EQ(lev.leverage, 10);
  EXPECT_EQ(lev.margin_type, "isolated");

  exchange::PerpOrderOptions options;
  options.stop_loss = 58000;
  options.take_profit_config = exchange::TriggerConfig{65000, 65500.0};
  const exchange::PerpOrder entry = run_task(io, paper->create_perp_order(btc, "market", "buy", 0.1, "usdm", options));
  EXPECT_EQ(entry.status, "closed");
  EXPECT_DOUBLE_EQ(entry.price, 60000);
  EXPECT_DOUBLE_EQ(entry.filled, 0.1);
  ASSERT_TRUE(entry.stop_loss_order && entry.take_profit_order);
  EXPECT_EQ(entry.stop_loss_order->side, "sell");
  EXPECT_EQ(entry.stop_loss_order->order_type, "market");
  EXPECT_EQ(entry.take_profit_order->limit_price, 65500);

  // At a mark of 58500: PnL 0.1 x -1500 = -150; isolated margin 600, so
  // LP = (600 - 6000) / (0.0004 - 0.1) = 54216.8674699.
  fake.set_mark_price("BTCUSDT", "58500");
  auto positions = run_task(io, paper->fetch_positions());
  ASSERT_EQ(positions.size(), 1u);
  EXPECT_EQ(positions[0].side, "long");
  EXPECT_NEAR(positions[0].pnl, -150, 1e-9);
  EXPECT_NEAR(positions[0].liquidation_price, 54216.867469879518, 1e-6);
  EXPECT_EQ(positions[0].margin_mode, "isolated");
  const auto open_orders = run_task(io, paper->fetch_perp_open_orders("usdm", btc));
  ASSERT_EQ(open_orders.size(), 2u);
  EXPECT_EQ(open_orders[0].trigger_price, 58000);
  // Wallet: 10000 less the 3 of fee, plus the -150: 9847.
  EXPECT_NEAR(run_task(io, paper->fetch_perps_balances()).usdm_total_usd, 9847, 1e-9);

  // The account is kept across a restart.
  paper.reset();
  paper = open();
  EXPECT_EQ(run_task(io, paper->get_leverage(btc, "usdm")).leverage, 10);

  // 57990 crosses the stop-loss: it sells 0.1 at the mark, realising -201.
  fake.set_mark_price("BTCUSDT", "57990");
  EXPECT_TRUE(run_task(io, paper->fetch_positions()).empty());
  const auto history = run_task(io, paper->fetch_perp_order_history("usdm", btc, std::nullopt));
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[1].id, entry.stop_loss_order->id);
  EXPECT_DOUBLE_EQ(history[1].price, 57990);
  // 10000 - 3 - 201 - 0.1 x 57990 x 0.0005 (2.8995) = 9793.1005.
  EXPECT_NEAR(run_task(io, paper->fetch_perps_balances()).usdm_total_usd, 9793.1005, 1e-9);
  // The take-profit stays until cancelled.
  EXPECT_EQ(run_task(io, paper->cancel_all_perp_orders(btc, "usdm")), 1);
  EXPECT_TRUE(run_task(io, paper->fetch_perp_open_orders("usdm", std::nullopt)).empty());

  expect_nothing_signed();
  bool futures_line = false, trigger_line = false;
  for (const Json& l : audit->lines) {
    EXPECT_EQ(l.value("paper", false), true) << l;
    if (l["event"] == "order_sent") futures_line = l["exchange"] == "binance-futures-paper";
    if (l.value("trigger", "") == "stop_loss") trigger_line = true;
  }
  EXPECT_TRUE(futures_line);
  EXPECT_TRUE(trigger_line) << "the fired stop-loss is not in the audit log";
}

TEST_F(PaperPerpsThroughFake, ClosingAndProtectingNeedAPositionAndCoinMarginedIsNotSimulated) {
  fake.set_mark_price("BTCUSDT", "60000");
  auto paper = open();
  auto fails_with = [&](auto task, const std::string& text) {
    try {
      run_task(io, std::move(task));
      ADD_FAILURE() << "no failure, expected " << text;
    } catch (const std::exception& e) {
      EXPECT_EQ(error_message(e), text);
    }
  };
  fails_with(paper->close_position(btc, "usdm", std::nullopt), "No open position for " + btc);
  fails_with(paper->set_stop_loss(btc, 50000, "usdm", {}), "No open position for " + btc);
  fails_with(paper->create_perp_order("BTC/USD:BTC", "market", "buy", 1, "coinm", {}),
             "Paper trading simulates USD-M perpetuals only; coinm is not simulated");
  fails_with(paper->set_position_mode(btc, "hedge", "usdm"),
             "Paper trading keeps one-way position mode; hedge mode is not simulated");

  // A short of 0.2 closed in one call: bought back at the mark.
  run_task(io, paper->create_perp_order(btc, "market", "sell", 0.2, "usdm", {}));
  exchange::ConditionalOptions too_much;
  too_much.amount = 0.3;
  fails_with(paper->set_take_profit(btc, 50000, "usdm", too_much), "Take-profit amount (0.3) exceeds open position size (0.2)");
  const exchange::ConditionalOrder tp = run_task(io, paper->set_take_profit(btc, 50000, "usdm", {}));
  EXPECT_EQ(tp.side, "buy");
  EXPECT_DOUBLE_EQ(tp.amount, 0.2);
  fake.set_mark_price("BTCUSDT", "59000");
  const exchange::PerpOrder closed = run_task(io, paper->close_position(btc, "usdm", std::nullopt));
  EXPECT_EQ(closed.side, "buy");
  EXPECT_DOUBLE_EQ(closed.filled, 0.2);
  EXPECT_EQ(closed.reduce_only, true);
  EXPECT_TRUE(run_task(io, paper->fetch_positions()).empty());
  EXPECT_TRUE(run_task(io, paper->fetch_perp_open_orders("coinm", std::nullopt)).empty());
  expect_nothing_signed();
}

TEST_F(PaperPerpsThroughFake, ASpotOrderOnAPerpetualMarketIsRefusedBeforeTheAuditLines) {
  auto paper = open();
  try {
    run_task(io, paper->create_order(btc, "market", "buy", 0.01, std::nullopt));
    ADD_FAILURE() << "a spot order opened a perpetual position";
  } catch (const std::exception& e) {
    EXPECT_EQ(error_message(e), "BTC/USDT:USDT is a perpetual market: use the perpetual tools");
  }
  EXPECT_TRUE(audit->lines.empty());
  EXPECT_TRUE(run_task(io, paper->fetch_positions()).empty());
}

// As the live adapter, the simulated one refuses what an exact decimal cannot
// hold before the order is written to the log.
TEST_F(PaperPerpsThroughFake, ValuesTooLargeForAnExactDecimalAreRefusedBeforeTheAuditLines) {
  fake.set_mark_price("BTCUSDT", "60000");
  auto paper = open();
  exchange::PerpOrderOptions huge_take_profit;
  huge_take_profit.take_profit = 1e40;
  const struct {
    const char* name;
    std::function<exchange::Task<void>()> order;
    std::string refusal;
  } cases[] = {
      {"spot amount", [&]() -> exchange::Task<void> { co_await paper->create_order("BTC/USDT", "market", "buy", 1e40, std::nullopt); },
       "Amount 1e+40 of BTC/USDT is too large to be sent as an exact decimal"},
      {"spot limit price", [&]() -> exchange::Task<void> { co_await paper->create_order("BTC/USDT", "limit", "buy", 1, 1e40); },
       "Price 1e+40 of BTC/USDT is too large to be sent as an exact decimal"},
      {"perpetual amount", [&]() -> exchange::Task<void> { co_await paper->create_perp_order(btc, "market", "buy", 1e40, "usdm", {}); },
       "Amount 1e+40 of BTC/USDT:USDT is too large to be sent as an exact decimal"},
      {"take-profit trigger", [&]() -> exchange::Task<void> {
         co_await paper->create_perp_order(btc, "market", "buy", 0.01, "usdm", huge_take_profit);
       },
       "Trigger price 1e+40 of BTC/USDT:USDT is too large to be sent as an exact decimal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      run_task(io, c.order());
      ADD_FAILURE() << "the order was placed";
    } catch (const std::exception& e) {
      EXPECT_EQ(error_message(e), c.refusal);
    }
  }
  EXPECT_TRUE(audit->lines.empty());
  EXPECT_TRUE(run_task(io, paper->fetch_positions()).empty()) << "no entry left without its take-profit";
}

}  // namespace
}  // namespace zarno::testing
