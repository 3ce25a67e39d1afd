#pragma once
// The rules of the simulated USD-M perpetual account of paper mode: the
// margin wallet, per-symbol leverage and margin type, one-way positions,
// ordinary and conditional (stop-loss, take-profit) orders. Pure: mark prices
// come in as arguments, nothing is read or stored here (paper_exchange.hpp
// does both); the whole account goes to and from one JSON document.
//
// The wallet holds USDT (the USD-M margin asset), apart from the spot
// balances as on the exchange. Every fill pays kFeeRate of its notional
// (quantity x fill price) from the wallet.
//
// Fills (quantities truncated to the market's amount step, prices rounded to
// its price step):
//  - a market order fills at once, whole, at the mark price given;
//  - a limit order the mark already crosses fills at once at the mark;
//    otherwise it rests ("open") holding its initial margin (quantity x limit
//    / leverage) until a later price check crosses it (mark <= limit for a
//    buy, mark >= limit for a sell) and it fills whole at its limit;
//  - a stop-loss or take-profit order rests with its trigger price and fires
//    when a later mark crosses it: a stop-loss selling (protecting a long) at
//    mark <= trigger, buying (protecting a short) at mark >= trigger; a
//    take-profit selling at mark >= trigger, buying at mark <= trigger. Once
//    fired it is a reduce-only order of its own type: a market one fills at
//    the mark, a limit one fills or rests as a limit order does. A reduce-only
//    order with nothing left to reduce is "expired".
// Positions (one per symbol, one-way mode): a fill in the position's
// direction (or from flat) adds to it at the size-weighted average entry; a
// fill against it closes up to its size, realising
//     PnL = closed quantity x (fill price - entry) x direction
// (direction +1 long, -1 short) into the wallet, and any remainder opens the
// other way at the fill price. A reduce-only order is cut to the position's
// size. An isolated position carries margin = size x entry / leverage, added
// and released with the size.
//
// What a position shows (Binance's published USD-M formulas):
//     unrealised PnL   = size x (mark - entry) x direction
//     initial margin   = size x entry / leverage
//     PnL %            = unrealised PnL / (size x mark / leverage) x 100, as
//                        the live adapter works it out from the notional
//     liquidation price, one-way mode, one position on the symbol:
//        LP = (WB - TMM + UPNL + cum - direction x size x entry)
//             / (size x MMR - direction x size)
//     where, isolated: WB = the position's margin, TMM = UPNL = 0;
//     cross: WB = the wallet less the margins of isolated positions, TMM and
//     UPNL the maintenance margin and unrealised PnL of the other cross
//     positions; MMR and cum (maintenance amount) from the bracket of the
//     position's notional at the mark (kBrackets). A price at or below zero
//     (a long the wallet fully covers) shows as 0.
// A price check whose mark reaches a position's liquidation price closes the
// position there (an order of type "liquidation").
//
// Refusals throw Error with the exchange's texts where it has one:
// "Margin is insufficient.", "ReduceOnly Order is rejected.", a leverage
// outside 1..125, a margin type change while a position is open.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "exchange/types.hpp"

namespace zarno::exchange {

struct PaperPerpMarket {
  std::string symbol;       // "BTC/USDT:USDT"
  std::string amount_step;  // "0.001"; empty: any amount
  std::string price_step;   // "0.10"; empty: any price
};

// One maintenance bracket: up to `notional_cap` of notional, MMR `rate` and
// maintenance amount `cum`.
struct MarginBracket {
  double notional_cap;
  double rate;
  double cum;
};
// The USD-M BTCUSDT brackets the exchange published (the private bracket
// endpoint needs keys, so every symbol uses these).
extern const std::vector<MarginBracket> kBrackets;
const MarginBracket& bracket_for(double notional);

struct PaperPerpSetting {
  int leverage = 20;  // the exchange's default for a new symbol
  std::string margin_type = "cross";
};

struct PaperPosition {
  std::string symbol;
  double size = 0;   // > 0 long, < 0 short
  double entry = 0;
  double isolated_margin = 0;
};

struct PaperPerpOrder {
  PerpOrder order;          // as the live adapter lists it
  std::string kind;         // "" ordinary, "stop_loss", "take_profit"
  bool fired = false;       // a conditional order whose trigger was crossed
  double fee = 0;
  double realised_pnl = 0;
};

// Liquidation price by the formula above.
double liquidation_price(double direction, double size, double entry, double wallet_for_position,
                         double other_maintenance, double other_pnl, double mark);

class PaperPerpAccount {
 public:
  static constexpr double kFeeRate = 0.0005;  // the exchange's USD-M taker rate
  static constexpr int kMaxLeverage = 125;

  PaperPerpAccount() = default;
  explicit PaperPerpAccount(double wallet) : wallet_(wallet) {}

  Json to_json() const;
  // Throws Error when the document cannot be read.
  static PaperPerpAccount from_json(const Json& document);

  double wallet() const { return wallet_; }
  PaperPerpSetting setting(const std::string& symbol) const;
  LeverageInfo set_leverage(const std::string& symbol, int leverage);
  void set_margin_type(const std::string& symbol, const std::string& margin_type);

  // Places an ordinary order (see above); returns it as it stands after placing.
  PaperPerpOrder place(const PaperPerpMarket& market, const std::string& type, const std::string& side, double amount,
                       std::optional<double> limit_price, bool reduce_only, double mark, std::string id,
                       std::int64_t now_ms);
  // Places a stop-loss or take-profit order (reduce-only; it needs no
  // position yet, as on the exchange): `side` is the side that closes. A
  // trigger the mark already crosses is refused ("Order would immediately
  // trigger.").
  PaperPerpOrder place_conditional(const PaperPerpMarket& market, const std::string& kind, const std::string& side,
                                   double amount, double trigger, std::optional<double> limit_price, double mark,
                                   std::string id, std::int64_t now_ms);
  // Fires and fills what `mark` crosses on `symbol`, then liquidates a
  // position the mark has reached; returns every order that changed.
  // `liquidation_id` names the liquidation order, when there is one.
  std::vector<PaperPerpOrder> check_price(const std::string& symbol, double mark, std::int64_t now_ms,
                                          const std::string& liquidation_id);
  // Throws Error "Order <id> not found" / "Order <id> is already <status>".
  PaperPerpOrder cancel(const std::string& id, const std::string& symbol);

  // Open positions with their figures at `marks` (a symbol without a mark is
  // valued at its entry).
  std::vector<Position> positions(const std::map<std::string, double>& marks) const;
  std::optional<PaperPosition> position(const std::string& symbol) const;
  // The wallet plus the unrealised PnL at `marks`.
  double margin_balance(const std::map<std::string, double>& marks) const;
  const std::vector<PaperPerpOrder>& orders() const { return orders_; }
  std::vector<PerpOrder> open_orders(const std::optional<std::string>& symbol) const;
  // Symbols with open orders or positions: what a price check looks at.
  std::vector<std::string> watched_symbols() const;

 private:
  double available() const;
  // Applies a fill to the position and the wallet; returns the quantity filled.
  double fill(PaperPerpOrder& o, double price, std::int64_t now_ms);
  double liquidation_of(const PaperPosition& p, const std::map<std::string, double>& marks) const;

  double wallet_ = 0;
  std::map<std::string, PaperPerpSetting> settings_;
  std::map<std::string, PaperPosition> positions_;
  std::vector<PaperPerpOrder> orders_;
};

}  // namespace zarno::exchange
