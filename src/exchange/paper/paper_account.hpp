#pragma once
// The rules of the simulated spot account of paper mode: balances, orders
// and fills. Pure: prices come in as arguments, nothing is read or stored
// here (paper_exchange.hpp does both).
//
// Fills:
//  - a market order fills at once, whole, at the price given (the market's
//    last price), its amount truncated to the market's amount step;
//  - a limit order (price rounded to the price step) whose price the last
//    price already crosses fills at once at the last price; otherwise it
//    rests ("open") with its cost held (quote for a buy, base for a sell,
//    shown as "used") until a later price check crosses it (last <= limit for
//    a buy, last >= limit for a sell) and it fills whole at its limit price,
//    or until it is cancelled ("canceled") and the hold is released;
//  - every fill pays kFeeRate of what it receives: a buy in the base asset, a
//    sell in the quote asset (what the exchange charges without a fee token).
// Refusals throw Error: an amount that truncates to zero, an unknown order
// type or side, a limit order without a price, a balance that does not cover
// the order ("Insufficient balance: 100 USDT available, 600 USDT needed").
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "exchange/types.hpp"

namespace zarno::exchange {

// The market facts a fill needs.
struct PaperMarket {
  std::string symbol;  // "BTC/USDT"
  std::string base, quote;
  std::string amount_step;  // "0.00001"; empty: any amount
  std::string price_step;   // "0.01"; empty: any price
};

struct PaperOrder {
  Order order;           // as the live adapter returns it
  std::string base, quote;
  double fee = 0;        // paid by the fill so far
  std::string fee_asset;
  bool operator==(const PaperOrder&) const;
};

Json paper_order_to_json(const PaperOrder& order);
// Throws Error when a member is missing or of the wrong type.
PaperOrder paper_order_from_json(const Json& record);

class PaperAccount {
 public:
  static constexpr double kFeeRate = 0.001;  // 0.1%

  PaperAccount() = default;
  PaperAccount(std::map<std::string, Balance> balances, std::vector<PaperOrder> orders);

  // The starting account: each asset's amount free.
  static PaperAccount starting(const std::map<std::string, double>& amounts);

  // Places an order (see above); returns it as it stands after placing.
  PaperOrder place(const PaperMarket& market, const std::string& type, const std::string& side, double amount,
                   std::optional<double> limit_price, double last_price, std::string id, std::int64_t now_ms);
  // Fills the resting orders of `symbol` that `last_price` crosses; returns them filled.
  std::vector<PaperOrder> check_price(const std::string& symbol, double last_price, std::int64_t now_ms);
  // Cancels a resting order; throws Error "Order <id> not found" for an
  // unknown id (or one of another symbol) and "Order <id> is already <status>"
  // for one that no longer rests.
  PaperOrder cancel(const std::string& id, const std::string& symbol);

  // Non-zero balances, by asset name.
  std::vector<Balance> balances() const;
  const std::vector<PaperOrder>& orders() const { return orders_; }
  std::vector<Order> open_orders(const std::optional<std::string>& symbol) const;
  // Symbols with resting orders.
  std::vector<std::string> resting_symbols() const;

 private:
  Balance& balance(const std::string& asset);
  void fill(PaperOrder& o, double price, std::int64_t now_ms, bool held);

  std::map<std::string, Balance> balances_;
  std::vector<PaperOrder> orders_;
};

}  // namespace zarno::exchange
