#pragma once
// The nineteen perpetual-futures tools (USD-M "usdm" and COIN-M "coinm"):
// orders with optional stop-loss and take-profit, cancelling, closing and
// reducing positions, protective orders on open positions, leverage, margin
// type, position mode, tickers, funding, market search, open orders and
// history. Each reaches the exchange only through the exchange directory.
// They have no exchange guard: whatever the active exchange cannot do fails
// with its own message. Each is declared whole in one place: the eight reads
// in perp_tools.cpp (tools/exchange_tool.hpp), the eleven that place, cancel
// or change anything in perp_held_tools.cpp, as held tools (their intent:
// the venue from contract_type, checked against the exchange's market lists;
// the side a close or reduction really takes; the leverage of an order that
// adds exposure, read again before it is sent: a change since approval
// sends nothing).
//
// What they promise beyond forwarding:
// - an entry whose stop-loss or take-profit failed is a failure that still
//   carries the open entry order (nothing is rolled back), so the model does
//   not place it again;
// - a leverage change the exchange refused, or a leverage read that failed, is
//   a failure with the exchange's message;
// - amounts they compute (the position left after a reduction) are exact
//   decimals: 0.3 - 0.1 is 0.2;
// - open orders and cancelling include the conditional (stop-loss,
//   take-profit) orders waiting on the exchange.
#include <memory>

#include "common/json.hpp"
#include "exchange/types.hpp"
#include "tools/exchange_directory.hpp"
#include "tools/tool.hpp"

namespace zarno::tools {

// One row of the perpetual order listings: id, symbol, side, type, amount,
// filled, filledPercent (filled / amount x 100; 0 when amount is 0), price,
// triggerPrice (conditional orders only), reduceOnly (null when unknown), then
// status when `with_status`, then timestamp.
Json perp_order_row(const exchange::PerpOrder& order, bool with_status);

// A ConditionalOrder record: id, type, orderType, triggerPrice, limitPrice
// (left out when none), amount, side, positionSide (left out when none).
Json conditional_order_json(const exchange::ConditionalOrder& order);

// A LeverageInfo as the leverage tools answer it: contractType, symbol,
// leverage, maxLeverage, marginType.
Json leverage_info_json(const exchange::LeverageInfo& info, const std::string& symbol,
                        const std::string& contract_type);

// Held tools; without a directory each answers "<name> is not available yet".
ToolPtr place_perp_market_order_tool(std::shared_ptr<ExchangeDirectory> exchanges);
ToolPtr place_perp_limit_order_tool(std::shared_ptr<ExchangeDirectory> exchanges);
ToolPtr cancel_perp_order_tool(std::shared_ptr<ExchangeDirectory> exchanges);
ToolPtr add_stop_loss_tool(std::shared_ptr<ExchangeDirectory> exchanges);
ToolPtr add_take_profit_tool(std::shared_ptr<ExchangeDirectory> exchanges);
ToolPtr close_perp_position_tool(std::shared_ptr<ExchangeDirectory> exchanges);
ToolPtr reduce_perp_position_tool(std::shared_ptr<ExchangeDirectory> exchanges);
ToolPtr set_perp_leverage_tool(std::shared_ptr<ExchangeDirectory> exchanges);
ToolPtr set_perp_margin_type_tool(std::shared_ptr<ExchangeDirectory> exchanges);
ToolPtr set_position_mode_tool(std::shared_ptr<ExchangeDirectory> exchanges);
ToolPtr cancel_all_perp_orders_tool(std::shared_ptr<ExchangeDirectory> exchanges);

// The reads; without a directory each answers "<name> is not available yet".
ToolPtr get_perp_positions_tool(std::shared_ptr<ExchangeDirectory> exchanges);
ToolPtr get_perp_leverage_tool(std::shared_ptr<ExchangeDirectory> exchanges);
ToolPtr get_perp_ticker_tool(std::shared_ptr<ExchangeDirectory> exchanges);
ToolPtr get_funding_rate_tool(std::shared_ptr<ExchangeDirectory> exchanges);
ToolPtr search_perp_markets_tool(std::shared_ptr<ExchangeDirectory> exchanges);
ToolPtr get_position_mode_tool(std::shared_ptr<ExchangeDirectory> exchanges);
ToolPtr list_perp_open_orders_tool(std::shared_ptr<ExchangeDirectory> exchanges);
ToolPtr list_perp_order_history_tool(std::shared_ptr<ExchangeDirectory> exchanges);

}  // namespace zarno::tools
