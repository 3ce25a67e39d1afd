#pragma once
// The records that flow through the exchange layer. Numbers are doubles,
// times are milliseconds since the Unix epoch, enumerations are the lower-case
// strings of every interface ("usdm", "long", "cross", "hedge", ...).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zarno::exchange {

// ContractType: "usdm" (USD-margined) or "coinm" (coin-margined).
// PositionSide: "long", "short" or "both" (one-way mode).
// MarginType: "cross" or "isolated". PositionMode: "hedge" or "oneway".

// Whether each exchange answered its health check, in listing order.
using HealthMap = std::vector<std::pair<std::string, bool>>;

struct Ticker {
  std::string symbol;
  double last = 0, bid = 0, ask = 0;
  double volume = 0;     // 24 h, base units
  double change_24h = 0; // percent
  std::int64_t timestamp = 0;
};

struct MarketTicker {
  std::string symbol;
  double last = 0;
  double change_24h = 0;
  double volume = 0;
  double quote_volume = 0;
};

struct Candle {
  std::int64_t timestamp = 0;  // open time
  double open = 0, high = 0, low = 0, close = 0, volume = 0;
};

struct Balance {
  std::string currency;
  double free = 0, used = 0, total = 0;
};

struct Position {
  std::string symbol;  // "BTC/USDT:USDT"
  std::string side;    // "long" / "short"
  double size = 0;     // absolute contracts
  double entry_price = 0, mark_price = 0;
  double pnl = 0, pnl_percent = 0;
  double leverage = 1;
  double liquidation_price = 0;
  std::string contract_type;  // "usdm" / "coinm"; empty when unknown
  std::optional<double> notional;
  std::string margin_mode = "cross";  // used by getLeverage
};

struct Order {
  std::string id;
  std::string symbol;
  std::string type;
  std::string side;
  double price = 0;
  double amount = 0;
  double filled = 0;
  std::string status;  // open, closed, canceled, canceling, rejected, expired
  std::int64_t timestamp = 0;
};

struct ConditionalOrder {
  std::string id;
  std::string type;        // "stop_loss" / "take_profit"
  std::string order_type;  // "market" / "limit"
  double trigger_price = 0;
  std::optional<double> limit_price;
  double amount = 0;
  std::string side;
  std::optional<std::string> position_side;  // "LONG" / "SHORT"
};

struct PerpOrder : Order {
  std::optional<bool> reduce_only;
  std::string contract_type;
  // Conditional (stop-loss, take-profit) orders waiting on the exchange's
  // conditional-order service: their trigger price. None for ordinary orders.
  std::optional<double> trigger_price;
  std::optional<ConditionalOrder> stop_loss_order;
  std::optional<ConditionalOrder> take_profit_order;
};

struct LeverageInfo {
  std::string symbol;
  int leverage = 1;
  int max_leverage = 125;
  std::string margin_type = "cross";
};

struct FundingRateInfo {
  std::string symbol;
  double funding_rate = 0;
  std::int64_t funding_time = 0;
  double mark_price = 0;
};

struct PerpsBalances {
  double usdm_total_usd = 0;
  std::map<std::string, double> coinm_totals;
};

struct SwapQuote {
  std::string input_mint, output_mint;
  double input_amount = 0, output_amount = 0;
  int slippage_bps = 0;
  std::optional<std::string> request_id;
};

struct TriggerConfig {
  double trigger_price = 0;
  std::optional<double> limit_price;
};

struct PerpOrderOptions {
  std::optional<double> price;  // limit orders
  std::optional<bool> reduce_only;
  std::optional<std::string> position_side;
  std::optional<double> stop_loss;    // bare trigger price
  std::optional<double> take_profit;  // bare trigger price
  std::optional<TriggerConfig> stop_loss_config;
  std::optional<TriggerConfig> take_profit_config;
};

struct ConditionalOptions {
  std::optional<double> limit_price;
  std::optional<std::string> position_side;
  std::optional<double> amount;
};

// A swap by mint address or known symbol ("SOL", "usdc"): identifiers as
// given, amount in human units of the input token, slippage in basis points
// (none: 50).
struct SwapParams {
  std::string input_mint, output_mint;
  double amount = 0;
  std::optional<double> slippage_bps;
};

}  // namespace zarno::exchange
