#pragma once
// The seven Binance spot tools. The four that place or cancel orders
// (place_market_order, place_limit_order, cancel_order, cancel_all_orders)
// are held tools; all seven are declared here whole (their arguments record,
// and their intent and how they carry it out, or the listing they answer),
// behind the Binance guard. Each reaches the exchange only through the
// exchange directory.
//
// Every held spot tool first looks its symbol up in the exchange's market
// lists: a perpetual symbol is refused ("BTC/USDT:USDT is a perpetual market:
// use the perpetual tools"), as is one on no list.
//
// Orders are placed so that the account never moves more than was asked:
// a market BUY is a quote-amount order worth amount x the ticker's last price
// read when the request is made, and it sends exactly that quote amount
// whatever the price does while the user decides; a market SELL sends
// `amount` as the base quantity (a quote amount would sell more of the asset
// when the price falls between the ticker and the fill).
#include <memory>

#include "common/json.hpp"
#include "exchange/types.hpp"
#include "tools/exchange_directory.hpp"
#include "tools/tool.hpp"

namespace zarno::tools {

// One row of the order listings: id, symbol, side, type, amount, filled,
// filledPercent (filled / amount x 100; 0 when amount is 0), price, then
// status when `with_status`, then timestamp.
Json order_summary_row(const exchange::Order& order, bool with_status);

// The share of an order that is filled, in percent; 0 for an order of amount 0.
double filled_percent(double filled, double amount);

// Held tools; without a directory each answers "<name> is not available yet".
ToolPtr place_market_order_tool(std::shared_ptr<ExchangeDirectory> exchanges);
ToolPtr place_limit_order_tool(std::shared_ptr<ExchangeDirectory> exchanges);
ToolPtr cancel_order_tool(std::shared_ptr<ExchangeDirectory> exchanges);
ToolPtr cancel_all_orders_tool(std::shared_ptr<ExchangeDirectory> exchanges);

// The listings; without a directory each answers "<name> is not available yet".
ToolPtr search_spot_markets_tool(std::shared_ptr<ExchangeDirectory> exchanges);
ToolPtr list_open_orders_tool(std::shared_ptr<ExchangeDirectory> exchanges);
ToolPtr list_spot_order_history_tool(std::shared_ptr<ExchangeDirectory> exchanges);

}  // namespace zarno::tools
