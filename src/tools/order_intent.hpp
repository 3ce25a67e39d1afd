#pragma once
// What a held call would do, as one typed record: the order intent.
//
// A gated tool works out its intent from its decoded arguments and what the
// exchange says (the market list, the open position, the symbol's leverage)
// before anything is sent. The approval request the user sees, the order's
// dollar value, the spending limits and the audit lines are all made from
// the intent, and the tool then carries out exactly the intent that was
// approved: no rule anywhere reads a tool's name to learn what it does.
#include <optional>
#include <string>

#include "common/json.hpp"
#include "exchange/types.hpp"

namespace zarno::tools {

// Where the intent acts. Spot, USD-M and COIN-M are Binance's three markets.
enum class Venue { spot, usdm, coinm, jupiter, external };

enum class IntentKind {
  market,             // a market order
  limit,              // a limit order
  stop_loss,          // a protective stop on an open position
  take_profit,        // a protective take-profit on an open position
  close,              // a market order for the whole of a position
  reduce,             // a market order for part of a position
  cancel,             // one open order
  cancel_all,         // every open order of a symbol
  swap,               // a token swap
  set_leverage,       // a perpetual's leverage
  set_margin_type,    // a perpetual's margin type
  set_position_mode,  // the futures account's position mode
  external_call,      // a tool of an external tool server
};

enum class Side { buy, sell };

// What `amount` counts.
enum class AmountUnit {
  none,       // the intent has no amount of its own (cancels, settings, a full close)
  base,       // the base asset (spot), or the input token of a swap
  contracts,  // perpetual contracts (COIN-M: contracts of a fixed USD size)
  atomic,     // a token's smallest units
};

struct OrderIntent {
  Venue venue = Venue::spot;
  IntentKind kind = IntentKind::market;
  std::string symbol;        // the market ("BTC/USDT", "BTC/USDT:USDT"); a swap: "<input>/<output>"
  std::string input_token;   // swaps: the input mint or symbol as given
  std::string output_token;  // swaps: the output mint or symbol as given
  std::optional<Side> side;  // none for cancels and settings
  double amount = 0;
  AmountUnit unit = AmountUnit::none;
  // A market buy on spot spends this much of the quote asset: amount x
  // market_price, the last price when the request was made. The order sends
  // exactly this amount whatever the price has done since.
  std::optional<double> quote_amount;
  std::optional<double> market_price;
  std::optional<double> price;          // a limit price
  std::optional<double> trigger_price;  // a stop-loss or take-profit trigger
  // The position the intent acts on or opens, "long" or "short"; none where
  // the account decides (a one-way order that names no side).
  std::optional<std::string> position_side;
  bool reduce_only = false;
  // Whether it can add exposure: what the spending limits count.
  bool adds_exposure = false;
  // The symbol's leverage when the request was made (perpetual orders that
  // add exposure); execution refuses when it has changed since.
  std::optional<double> leverage;
  std::optional<std::string> order_id;  // cancels
  // Protective orders an entry asks for (perpetual entries).
  std::optional<exchange::TriggerConfig> stop_loss;
  std::optional<exchange::TriggerConfig> take_profit;
  // Settings: the value asked for.
  std::optional<int> new_leverage;
  std::optional<std::string> margin_type;    // "cross" / "isolated"
  std::optional<std::string> position_mode;  // "hedge" / "oneway"
  // External calls: the server, its tool and the arguments sent, whole.
  std::string server;
  std::string external_tool;
  Json arguments;
};

const char* venue_name(Venue venue);       // "spot", "usdm", "coinm", "jupiter", "external"
const char* intent_kind_name(IntentKind kind);  // "market", "limit", "stop_loss", ... "external_call"
const char* side_name(Side side);          // "buy", "sell"
const char* unit_name(AmountUnit unit);    // "none", "base", "contracts", "atomic"

bool is_perpetual(Venue venue);  // usdm or coinm
// The contract type the exchange layer takes for a perpetual venue: "usdm" or "coinm".
std::string contract_type_of(Venue venue);
// The perpetual venue of a contract type ("usdm", "coinm"); throws Error otherwise.
Venue perpetual_venue(const std::string& contract_type);

// The intent as JSON, for the audit log and tests: every member that holds a
// value, with the enumerations by name.
Json to_json(const OrderIntent& intent);

}  // namespace zarno::tools
