// The simulated spot account of paper trading: fills, fees, resting limit
// orders, cancels and refusals, each figure worked out by hand below.
#include <gtest/gtest.h>

#include "common/error.hpp"
#include "exchange/paper/paper_account.hpp"

namespace zarno::exchange {
namespace {

const PaperMarket kBtc{"BTC/USDT", "BTC", "USDT", "0.00001", "0.01"};

std::map<std::string, std::pair<double, double>> holdings(const PaperAccount& account) {
  std::map<std::string, std::pair<double, double>> out;
  for (const auto& b : account.balances()) {
    EXPECT_DOUBLE_EQ(b.total, b.free + b.used) << b.currency;
    out[b.currency] = {b.free, b.used};
  }
  return out;
}

void expect_holdings(const PaperAccount& account, const std::map<std::string, std::pair<double, double>>& expected) {
  const auto got = holdings(account);
  ASSERT_EQ(got.size(), expected.size());
  for (const auto& [asset, amounts] : expected) {
    SCOPED_TRACE(asset);
    ASSERT_TRUE(got.count(asset));
    EXPECT_NEAR(got.at(asset).first, amounts.first, 1e-9);
    EXPECT_NEAR(got.at(asset).second, amounts.second, 1e-9);
  }
}

TEST(PaperAccount, MarketOrdersFillAtTheLastPriceWithTheirFee) {
  struct Case {
    std::string what;
    std::string side;
    double amount;
    double last;
    double filled;                     // after the amount step
    double fee;
    std::string fee_asset;
    std::map<std::string, std::pair<double, double>> after;  // free, used
  };
  // Starting from 10000 USDT and 0.5 BTC.
  const std::vector<Case> table{
      // 0.001234567 truncates to 0.00123; costs 0.00123 x 60000 = 73.8 USDT;
      // fee 0.1% of 0.00123 = 0.00000123 BTC, so 0.50122877 BTC.
      {"buy", "buy", 0.001234567, 60000, 0.00123, 0.00000123, "BTC", {{"USDT", {9926.2, 0}}, {"BTC", {0.50122877, 0}}}},
      // 0.2 x 61000 = 12200 USDT less 0.1% (12.2) = 12187.8; BTC 0.3.
      {"sell", "sell", 0.2, 61000, 0.2, 12.2, "USDT", {{"USDT", {22187.8, 0}}, {"BTC", {0.3, 0}}}},
      // All the BTC: the balance goes to zero and leaves the list.
      {"sell everything", "sell", 0.5, 50000, 0.5, 25, "USDT", {{"USDT", {34975, 0}}}},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.what);
    PaperAccount account = PaperAccount::starting({{"USDT", 10000}, {"BTC", 0.5}});
    const PaperOrder o = account.place(kBtc, "market", c.side, c.amount, std::nullopt, c.last, "p-1", 1000);
    EXPECT_EQ(o.order.status, "closed");
    EXPECT_DOUBLE_EQ(o.order.filled, c.filled);
    EXPECT_DOUBLE_EQ(o.order.amount, c.filled);
    EXPECT_DOUBLE_EQ(o.order.price, c.last);
    EXPECT_NEAR(o.fee, c.fee, 1e-12);
    EXPECT_EQ(o.fee_asset, c.fee_asset);
    expect_holdings(account, c.after);
  }
}

TEST(PaperAccount, LimitOrdersRestHoldingTheirCostAndFillWhenAPriceCrossesThem) {
  PaperAccount account = PaperAccount::starting({{"USDT", 10000}, {"BTC", 0.1}});
  // A buy at 59000.004 (rounded to 59000.00) below the last 60000 rests and
  // holds 0.01 x 59000 = 590 USDT.
  const PaperOrder buy = account.place(kBtc, "limit", "buy", 0.01, 59000.004, 60000, "p-1", 1000);
  EXPECT_EQ(buy.order.status, "open");
  EXPECT_DOUBLE_EQ(buy.order.price, 59000);
  // A sell at 62000 above the last rests and holds its 0.05 BTC.
  account.place(kBtc, "limit", "sell", 0.05, 62000, 60000, "p-2", 1001);
  expect_holdings(account, {{"USDT", {9410, 590}}, {"BTC", {0.05, 0.05}}});
  EXPECT_EQ(account.open_orders(std::nullopt).size(), 2u);
  EXPECT_EQ(account.resting_symbols(), std::vector<std::string>{"BTC/USDT"});

  // 59000.01 does not reach the buy, nor the sell.
  EXPECT_TRUE(account.check_price("BTC/USDT", 59000.01, 2000).empty());
  // Another symbol's price changes nothing.
  EXPECT_TRUE(account.check_price("ETH/USDT", 1, 2000).empty());

  // 58900 crosses the buy: it fills at its limit 59000, the hold is spent,
  // 0.01 BTC less the 0.1% fee (0.00001) arrives.
  const auto filled = account.check_price("BTC/USDT", 58900, 3000);
  ASSERT_EQ(filled.size(), 1u);
  EXPECT_EQ(filled[0].order.id, "p-1");
  EXPECT_EQ(filled[0].order.status, "closed");
  EXPECT_DOUBLE_EQ(filled[0].order.price, 59000);
  EXPECT_EQ(filled[0].order.timestamp, 3000);
  expect_holdings(account, {{"USDT", {9410, 0}}, {"BTC", {0.05999, 0.05}}});

  // 62500 crosses the sell: 0.05 x 62000 = 3100 less 3.1 fee = 3096.9 USDT.
  ASSERT_EQ(account.check_price("BTC/USDT", 62500, 4000).size(), 1u);
  expect_holdings(account, {{"USDT", {12506.9, 0}}, {"BTC", {0.05999, 0}}});
  EXPECT_TRUE(account.open_orders(std::nullopt).empty());

  // A limit order the last price already crosses fills at once at the last price.
  const PaperOrder now = account.place(kBtc, "limit", "sell", 0.01, 59000, 60000, "p-3", 5000);
  EXPECT_EQ(now.order.status, "closed");
  EXPECT_DOUBLE_EQ(now.order.price, 60000);
}

TEST(PaperAccount, CancelReleasesTheHoldAndOnlyOnce) {
  PaperAccount account = PaperAccount::starting({{"USDT", 1000}});
  account.place(kBtc, "limit", "buy", 0.01, 50000, 60000, "p-1", 1000);
  expect_holdings(account, {{"USDT", {500, 500}}});
  const PaperOrder cancelled = account.cancel("p-1", "BTC/USDT");
  EXPECT_EQ(cancelled.order.status, "canceled");
  expect_holdings(account, {{"USDT", {1000, 0}}});
  // A cancelled order never fills later.
  EXPECT_TRUE(account.check_price("BTC/USDT", 40000, 2000).empty());

  struct Refusal {
    std::string id, symbol, message;
  };
  for (const auto& r : std::vector<Refusal>{{"p-1", "BTC/USDT", "Order p-1 is already canceled"},
                                            {"p-1", "ETH/USDT", "Order p-1 not found"},
                                            {"p-9", "BTC/USDT", "Order p-9 not found"}}) {
    SCOPED_TRACE(r.message);
    try {
      account.cancel(r.id, r.symbol);
      ADD_FAILURE() << "cancelled";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), r.message);
    }
  }
}

TEST(PaperAccount, RefusedOrdersChangeNothing) {
  struct Case {
    std::string type, side;
    double amount;
    std::optional<double> price;
    std::string message;
  };
  const std::vector<Case> table{
      {"market", "buy", 1, std::nullopt, "Insufficient balance: 10000 USDT available, 60000 USDT needed"},
      {"limit", "buy", 1, 20000, "Insufficient balance: 10000 USDT available, 20000 USDT needed"},
      {"market", "sell", 0.01, std::nullopt, "Insufficient balance: 0 BTC available, 0.01 BTC needed"},
      {"market", "buy", 0.000009, std::nullopt, "Amount 0.000009 is below the market's step 0.00001"},
      {"limit", "buy", 0.01, std::nullopt, "A limit order needs a price above 0"},
      {"stop", "buy", 0.01, std::nullopt, "Unknown order type 'stop'"},
      {"market", "hold", 0.01, std::nullopt, "Unknown order side 'hold'"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.message);
    PaperAccount account = PaperAccount::starting({{"USDT", 10000}});
    try {
      account.place(kBtc, c.type, c.side, c.amount, c.price, 60000, "p-1", 1000);
      ADD_FAILURE() << "placed";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message);
    }
    expect_holdings(account, {{"USDT", {10000, 0}}});
    EXPECT_TRUE(account.orders().empty());
  }
}

TEST(PaperAccount, StoredOrdersReadBackTheSame) {
  PaperAccount account = PaperAccount::starting({{"USDT", 10000}});
  const PaperOrder o = account.place(kBtc, "market", "buy", 0.01, std::nullopt, 60000, "p-1", 1000);
  EXPECT_EQ(paper_order_from_json(paper_order_to_json(o)), o);
  Json broken = paper_order_to_json(o);
  broken.erase("fee");
  EXPECT_THROW(paper_order_from_json(broken), Error);
}

}  // namespace
}  // namespace zarno::exchange
