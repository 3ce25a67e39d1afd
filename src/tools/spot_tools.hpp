#pragma once
// Bodies of the seven Binance spot tools: place_market_order,
// place_limit_order, cancel_order, search_spot_markets, list_open_orders,
// cancel_all_orders and list_spot_order_history. Each reaches the exchange
// only through the exchange directory and answers the `data` object; the
// catalogue wraps them in the result envelope and the Binance guard.
//
// Orders are placed so that the account never moves more than was asked:
// a market BUY is a quote-amount order worth amount x the ticker's last price
// (it never spends more than that), a market SELL sends `amount` as the
// base quantity (a quote amount would sell more of the asset when the price
// falls between the ticker and the fill).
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

DataBody place_market_order_body(std::shared_ptr<ExchangeDirectory> exchanges);
DataBody place_limit_order_body(std::shared_ptr<ExchangeDirectory> exchanges);
DataBody cancel_order_body(std::shared_ptr<ExchangeDirectory> exchanges);
DataBody search_spot_markets_body(std::shared_ptr<ExchangeDirectory> exchanges);
DataBody list_open_orders_body(std::shared_ptr<ExchangeDirectory> exchanges);
DataBody cancel_all_orders_body(std::shared_ptr<ExchangeDirectory> exchanges);
DataBody list_spot_order_history_body(std::shared_ptr<ExchangeDirectory> exchanges);

}  // namespace zarno::tools
