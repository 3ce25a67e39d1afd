// The simulated USD-M perpetual account of paper trading: fills at the mark,
// fees, positions, stop-loss and take-profit triggers, PnL and liquidation
// prices. Every expected figure is worked out by hand in the comments, from
// the exchange's published formulas (fee 0.05% of notional; maintenance
// bracket 1: notional up to 50,000 at 0.4% with amount 0, bracket 2: up to
// 250,000 at 0.5% with amount 50).
#include <gtest/gtest.h>

#include "common/error.hpp"
#include "exchange/paper/paper_perps.hpp"

namespace zarno::exchange {
namespace {

const PaperPerpMarket kBtcPerp{"BTC/USDT:USDT", "0.001", "0.10"};
const PaperPerpMarket kEthPerp{"ETH/USDT:USDT", "0.001", "0.01"};

std::string refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return error_message(e);
  }
  return "(no refusal)";
}

PaperPerpAccount with_leverage(double wallet, int leverage, const std::string& margin_type = "cross") {
  PaperPerpAccount a(wallet);
  a.set_leverage(kBtcPerp.symbol, leverage);
  a.set_margin_type(kBtcPerp.symbol, margin_type);
  return a;
}

TEST(PaperPerps, MarketOrdersFillAtTheMarkAndMoveThePosition) {
  struct Fill {
    std::string side;
    double amount;
    double mark;
    bool reduce_only = false;
  };
  struct Case {
    std::string what;
    std::vector<Fill> fills;
    double last_filled;     // quantity of the last fill
    double last_fee;
    double last_realised;
    double wallet;
    double size;            // signed: long > 0
    double entry;
  };
  // Each starts with 10,000 USDT at 10x cross.
  const std::vector<Case> table{
      // 0.1234 truncates to 0.123; fee 0.123 x 60000 x 0.0005 = 3.69.
      {"opening long", {{"buy", 0.1234, 60000}}, 0.123, 3.69, 0, 9996.31, 0.123, 60000},
      // Fees 3 + 3.1; entry (0.1 x 60000 + 0.1 x 62000) / 0.2 = 61000.
      {"adding averages the entry", {{"buy", 0.1, 60000}, {"buy", 0.1, 62000}}, 0.1, 3.1, 0, 9993.9, 0.2, 61000},
      // Then selling 0.1 at 63000 realises 0.1 x (63000 - 61000) = 200, fee 3.15:
      // 10000 - 3 - 3.1 + 200 - 3.15 = 10190.75; 0.1 left at 61000.
      {"closing part realises PnL",
       {{"buy", 0.1, 60000}, {"buy", 0.1, 62000}, {"sell", 0.1, 63000}}, 0.1, 3.15, 200, 10190.75, 0.1, 61000},
      // A short of 0.1 at 60000 (fee 3), then buying 0.3 at 59000: closes 0.1
      // for 0.1 x (59000 - 60000) x -1 = +100 and opens 0.2 long at 59000;
      // fee 0.3 x 59000 x 0.0005 = 8.85. 10000 - 3 + 100 - 8.85 = 10088.15.
      {"a fill against the position turns it", {{"sell", 0.1, 60000}, {"buy", 0.3, 59000}}, 0.3, 8.85, 100, 10088.15,
       0.2, 59000},
      // Reduce-only 0.5 against a 0.2 long is cut to 0.2: realises
      // 0.2 x (58000 - 60000) = -400, fee 0.2 x 58000 x 0.0005 = 5.8, flat.
      // 10000 - 6 - 400 - 5.8 = 9588.2.
      {"reduce-only is cut to the position", {{"buy", 0.2, 60000}, {"sell", 0.5, 58000, true}}, 0.2, 5.8, -400, 9588.2,
       0, 0},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.what);
    PaperPerpAccount a = with_leverage(10000, 10);
    PaperPerpOrder last;
    int n = 0;
    for (const auto& f : c.fills) {
      ++n;
      last = a.place(kBtcPerp, "market", f.side, f.amount, std::nullopt, f.reduce_only, f.mark, "p-" + std::to_string(n), n);
    }
    EXPECT_EQ(last.order.status, "closed");
    EXPECT_EQ(last.order.contract_type, "usdm");
    EXPECT_DOUBLE_EQ(last.order.filled, c.last_filled);
    EXPECT_DOUBLE_EQ(last.order.price, c.fills.back().mark);
    EXPECT_NEAR(last.fee, c.last_fee, 1e-9);
    EXPECT_NEAR(last.realised_pnl, c.last_realised, 1e-9);
    EXPECT_NEAR(a.wallet(), c.wallet, 1e-9);
    const auto p = a.position(kBtcPerp.symbol);
    if (c.size == 0) {
      EXPECT_FALSE(p.has_value());
    } else {
      ASSERT_TRUE(p.has_value());
      EXPECT_NEAR(p->size, c.size, 1e-12);
      EXPECT_NEAR(p->entry, c.entry, 1e-9);
    }
  }
}

TEST(PaperPerps, RefusalsUseTheExchangesTexts) {
  // 1,000 USDT at 10x: 0.2 BTC at 60000 needs 1,200 of margin and 6 of fee.
  PaperPerpAccount a = with_leverage(1000, 10);
  EXPECT_EQ(refusal([&] { a.place(kBtcPerp, "market", "buy", 0.2, std::nullopt, false, 60000, "p-1", 1); }),
            "Margin is insufficient.");
  // 0.16 needs 960 + 4.8 = 964.8: placed.
  a.place(kBtcPerp, "market", "buy", 0.16, std::nullopt, false, 60000, "p-2", 2);
  EXPECT_EQ(refusal([&] { a.place(kBtcPerp, "market", "buy", 0.001, std::nullopt, true, 60000, "p-3", 3); }),
            "ReduceOnly Order is rejected.");
  EXPECT_EQ(refusal([&] { a.place(kBtcPerp, "market", "buy", 0.0004, std::nullopt, false, 60000, "p-4", 4); }),
            "Amount 0.0004 is below the market's step 0.001");
  EXPECT_EQ(refusal([&] { a.set_margin_type(kBtcPerp.symbol, "isolated"); }),
            "Margin type cannot be changed if there exists position.");
  EXPECT_EQ(refusal([&] { a.set_leverage(kBtcPerp.symbol, 126); }), "Leverage must be between 1 and 125, got 126");
  // A stop-loss selling at 61000 while the mark is 60000 would fire at once.
  EXPECT_EQ(refusal([&] { a.place_conditional(kBtcPerp, "stop_loss", "sell", 0.16, 61000, std::nullopt, 60000, "p-5", 5); }),
            "Order would immediately trigger.");
  EXPECT_EQ(a.orders().size(), 1u) << "a refused order is not kept";
}

TEST(PaperPerps, LimitOrdersRestHoldingMarginAndFillAtTheirPrice) {
  PaperPerpAccount a = with_leverage(10000, 10);
  // A buy of 1 at 59000 below the mark 60000 rests, holding 1 x 59000 / 10 = 5900.
  const PaperPerpOrder buy = a.place(kBtcPerp, "limit", "buy", 1, 59000.04, false, 60000, "p-1", 1);
  EXPECT_EQ(buy.order.status, "open");
  EXPECT_DOUBLE_EQ(buy.order.price, 59000);
  // What is left (4100) does not cover a second one.
  EXPECT_EQ(refusal([&] { a.place(kBtcPerp, "limit", "buy", 1, 59000, false, 60000, "p-2", 2); }), "Margin is insufficient.");
  EXPECT_TRUE(a.check_price(kBtcPerp.symbol, 59500, 3, "liq").empty());
  // 58900 crosses it: fills at its limit 59000, fee 1 x 59000 x 0.0005 = 29.5.
  const auto filled = a.check_price(kBtcPerp.symbol, 58900, 4, "liq");
  ASSERT_EQ(filled.size(), 1u);
  EXPECT_EQ(filled[0].order.status, "closed");
  EXPECT_DOUBLE_EQ(filled[0].order.price, 59000);
  EXPECT_NEAR(a.wallet(), 9970.5, 1e-9);
  EXPECT_NEAR(a.position(kBtcPerp.symbol)->entry, 59000, 1e-9);
  // A sell limit the mark already crosses fills at once at the mark.
  const PaperPerpOrder sell = a.place(kBtcPerp, "limit", "sell", 0.5, 58000, false, 58900, "p-3", 5);
  EXPECT_EQ(sell.order.status, "closed");
  EXPECT_DOUBLE_EQ(sell.order.price, 58900);
  EXPECT_EQ(refusal([&] { a.cancel("p-3", kBtcPerp.symbol); }), "Order p-3 is already closed");
}

TEST(PaperPerps, StopLossAndTakeProfitFireWhenTheMarkCrossesThem) {
  struct Case {
    std::string what;
    std::string entry_side;  // the position's opening side
    std::string kind;
    double trigger;
    std::vector<double> marks;  // checks in order; only the last crosses
    double fill_price;
    double realised;
  };
  // Every position is 0.1 BTC opened at 60000.
  const std::vector<Case> table{
      // A long's stop-loss sells once the mark falls to 58000: at 57900,
      // 0.1 x (57900 - 60000) = -210.
      {"long stop-loss", "buy", "stop_loss", 58000, {59000, 58000.1, 57900}, 57900, -210},
      // A long's take-profit sells once the mark rises to 65000: 0.1 x 5100 = 510.
      {"long take-profit", "buy", "take_profit", 65000, {64000, 65100}, 65100, 510},
      // A short's stop-loss buys once the mark rises to 62000: 0.1 x (62000 - 60000) x -1 = -200.
      {"short stop-loss", "sell", "stop_loss", 62000, {61000, 62000}, 62000, -200},
      // A short's take-profit buys once the mark falls to 55000: 0.1 x (54000 - 60000) x -1 = 600.
      {"short take-profit", "sell", "take_profit", 55000, {56000, 54000}, 54000, 600},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.what);
    PaperPerpAccount a = with_leverage(10000, 10);
    a.place(kBtcPerp, "market", c.entry_side, 0.1, std::nullopt, false, 60000, "entry", 1);
    const std::string closing = c.entry_side == "buy" ? "sell" : "buy";
    const PaperPerpOrder placed = a.place_conditional(kBtcPerp, c.kind, closing, 0.1, c.trigger, std::nullopt, 60000, "c-1", 2);
    EXPECT_EQ(placed.order.status, "open");
    EXPECT_EQ(placed.order.trigger_price, c.trigger);
    EXPECT_EQ(a.open_orders(kBtcPerp.symbol).size(), 1u);
    std::vector<PaperPerpOrder> changed;
    for (double mark : c.marks) {
      EXPECT_TRUE(changed.empty()) << "fired early";
      changed = a.check_price(kBtcPerp.symbol, mark, 3, "liq");
    }
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].order.id, "c-1");
    EXPECT_EQ(changed[0].order.status, "closed");
    EXPECT_DOUBLE_EQ(changed[0].order.price, c.fill_price);
    EXPECT_NEAR(changed[0].realised_pnl, c.realised, 1e-9);
    EXPECT_FALSE(a.position(kBtcPerp.symbol).has_value());
    EXPECT_TRUE(a.open_orders(std::nullopt).empty());
  }
}

TEST(PaperPerps, AProtectiveOrderWithNothingLeftToCloseExpires) {
  PaperPerpAccount a = with_leverage(10000, 10);
  a.place(kBtcPerp, "market", "buy", 0.1, std::nullopt, false, 60000, "entry", 1);
  a.place_conditional(kBtcPerp, "stop_loss", "sell", 0.1, 58000, std::nullopt, 60000, "sl", 2);
  a.place_conditional(kBtcPerp, "take_profit", "sell", 0.1, 65000, 65500.0, 60000, "tp", 3);
  // The take-profit is a limit one: fired at 65000 it rests at 65500 until the mark reaches that.
  auto changed = a.check_price(kBtcPerp.symbol, 65200, 4, "liq");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].order.status, "open");
  EXPECT_TRUE(changed[0].fired);
  changed = a.check_price(kBtcPerp.symbol, 65600, 5, "liq");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_DOUBLE_EQ(changed[0].order.price, 65500);
  // The stop-loss now has no position to close.
  changed = a.check_price(kBtcPerp.symbol, 57000, 6, "liq");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].order.id, "sl");
  EXPECT_EQ(changed[0].order.status, "expired");
  EXPECT_DOUBLE_EQ(changed[0].order.filled, 0);
}

TEST(PaperPerps, PositionsShowPnlAndTheLiquidationPrice) {
  struct Case {
    std::string what;
    std::string side;
    double amount;
    int leverage;
    std::string margin;
    double mark;
    double pnl;
    double pnl_percent;
    double liquidation;
  };
  // Each starts with 10,000 USDT and opens at a mark of 60000.
  const std::vector<Case> table{
      // Isolated long 0.1 at 10x: margin 0.1 x 60000 / 10 = 600. At 58000:
      // PnL 0.1 x -2000 = -200; % of 0.1 x 58000 / 10 = 580: -34.4827586...
      // LP = (600 - 0.1 x 60000) / (0.1 x 0.004 - 0.1) = -5400 / -0.0996 = 54216.8674699
      {"isolated long", "buy", 0.1, 10, "isolated", 58000, -200, -34.48275862068966, 54216.867469879518},
      // Isolated short 0.1 at 10x, at 61000: PnL -100; % of 610: -16.3934426...
      // LP = (600 + 6000) / (0.0004 + 0.1) = 6600 / 0.1004 = 65737.0517928
      {"isolated short", "sell", 0.1, 10, "isolated", 61000, -100, -16.39344262295082, 65737.051792828685},
      // Cross long 1 at 20x: fee 30 leaves 9970 in the wallet; notional 60000
      // is bracket 2 (0.5%, 50). At 60000: PnL 0.
      // LP = (9970 + 50 - 60000) / (0.005 - 1) = -49980 / -0.995 = 50231.1557789
      {"cross long", "buy", 1, 20, "cross", 60000, 0, 0, 50231.155778894472},
      // Cross short 1 at 20x, at 59000 (notional 59000, bracket 2): PnL +1000;
      // % of 59000 / 20 = 2950: 33.8983050...
      // LP = (9970 + 50 + 60000) / (0.005 + 1) = 70020 / 1.005 = 69671.6417910
      {"cross short", "sell", 1, 20, "cross", 59000, 1000, 33.898305084745763, 69671.641791044776},
      // A cross long the wallet covers many times over cannot be liquidated:
      // (9997 - 6000) / (0.1 x 0.004 - 0.1) < 0, shown as 0.
      {"well covered long", "buy", 0.1, 10, "cross", 60000, 0, 0, 0},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.what);
    PaperPerpAccount a = with_leverage(10000, c.leverage, c.margin);
    a.place(kBtcPerp, "market", c.side, c.amount, std::nullopt, false, 60000, "p-1", 1);
    const auto positions = a.positions({{kBtcPerp.symbol, c.mark}});
    ASSERT_EQ(positions.size(), 1u);
    const Position& p = positions[0];
    EXPECT_EQ(p.symbol, kBtcPerp.symbol);
    EXPECT_EQ(p.side, c.side == "buy" ? "long" : "short");
    EXPECT_DOUBLE_EQ(p.size, c.amount);
    EXPECT_DOUBLE_EQ(p.entry_price, 60000);
    EXPECT_DOUBLE_EQ(p.mark_price, c.mark);
    EXPECT_NEAR(p.pnl, c.pnl, 1e-9);
    EXPECT_NEAR(p.pnl_percent, c.pnl_percent, 1e-9);
    EXPECT_DOUBLE_EQ(p.leverage, c.leverage);
    EXPECT_NEAR(p.liquidation_price, c.liquidation, 1e-6);
    EXPECT_EQ(p.margin_mode, c.margin);
    EXPECT_EQ(p.contract_type, "usdm");
    EXPECT_NEAR(p.notional.value_or(0), c.amount * c.mark, 1e-9);
  }
}

TEST(PaperPerps, CrossLiquidationCountsTheOtherPositions) {
  // Cross, 10,000 USDT. ETH: 10 short at 3000, 10x (fee 15); BTC: 1 long at
  // 60000, 20x (fee 30). Wallet 9955. At ETH 3100: its PnL 10 x -100 = -1000,
  // its maintenance margin 31000 x 0.004 - 0 = 124. BTC's
  // LP = (9955 - 124 - 1000 + 50 - 60000) / (0.005 - 1) = -51119 / -0.995 = 51375.8793970
  PaperPerpAccount a(10000);
  a.set_leverage(kEthPerp.symbol, 10);
  a.set_leverage(kBtcPerp.symbol, 20);
  a.place(kEthPerp, "market", "sell", 10, std::nullopt, false, 3000, "e", 1);
  a.place(kBtcPerp, "market", "buy", 1, std::nullopt, false, 60000, "b", 2);
  const auto positions = a.positions({{kBtcPerp.symbol, 60000}, {kEthPerp.symbol, 3100}});
  ASSERT_EQ(positions.size(), 2u);
  const Position& btc = positions[0].symbol == kBtcPerp.symbol ? positions[0] : positions[1];
  EXPECT_NEAR(btc.liquidation_price, 51375.879396984925, 1e-6);
  // The margin balance: 9955 - 1000 + 0 = 8955.
  EXPECT_NEAR(a.margin_balance({{kBtcPerp.symbol, 60000}, {kEthPerp.symbol, 3100}}), 8955, 1e-9);
}

TEST(PaperPerps, AMarkAtTheLiquidationPriceClosesThePosition) {
  // Isolated long 0.1 at 60000, 10x: LP 54216.8674699 (see above). The
  // close there realises 0.1 x (54216.8674699 - 60000) = -578.3132530.
  PaperPerpAccount a = with_leverage(10000, 10, "isolated");
  a.place(kBtcPerp, "market", "buy", 0.1, std::nullopt, false, 60000, "p-1", 1);
  EXPECT_TRUE(a.check_price(kBtcPerp.symbol, 54300, 2, "liq-1").empty());
  const auto changed = a.check_price(kBtcPerp.symbol, 54000, 3, "liq-1");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].order.id, "liq-1");
  EXPECT_EQ(changed[0].order.type, "liquidation");
  EXPECT_NEAR(changed[0].order.price, 54216.867469879518, 1e-6);
  EXPECT_NEAR(changed[0].realised_pnl, -578.31325301204, 1e-6);
  EXPECT_FALSE(a.position(kBtcPerp.symbol).has_value());
}

TEST(PaperPerps, TheAccountSurvivesItsDocument) {
  PaperPerpAccount a = with_leverage(10000, 7, "isolated");
  a.place(kBtcPerp, "market", "sell", 0.3, std::nullopt, false, 60000, "p-1", 1);
  a.place_conditional(kBtcPerp, "take_profit", "buy", 0.3, 50000, std::nullopt, 60000, "p-2", 2);
  const PaperPerpAccount back = PaperPerpAccount::from_json(a.to_json());
  EXPECT_EQ(back.to_json(), a.to_json());
  EXPECT_EQ(back.setting(kBtcPerp.symbol).leverage, 7);
  EXPECT_EQ(back.open_orders(std::nullopt).size(), 1u);
  EXPECT_THROW(PaperPerpAccount::from_json(Json{{"wallet", "x"}}), Error);
}

}  // namespace
}  // namespace zarno::exchange
