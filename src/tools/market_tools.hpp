#pragma once
// Bodies of the market tools (get_ticker, get_chart, list_exchanges,
// health_check) and the portfolio tools (get_spot_portfolio,
// get_perps_positions, get_total_value). Each calls one operation of the
// exchange directory or the portfolio service and shapes its answer; the
// catalogue wraps them in the result envelope.
#include <memory>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "exchange/portfolio_service.hpp"
#include "exchange/types.hpp"
#include "tools/exchange_directory.hpp"
#include "tools/tool.hpp"

namespace zarno::tools {

// The human-readable price of get_ticker's `display`, independent of the
// process locale:
//   not finite -> "N/A"; exactly 0 -> "0";
//   |v| >= 1000 -> comma-grouped digits, at most 2 fraction digits ("60,123.45", "60,000");
//   |v| >= 1 -> 4 fraction digits ("2.5000");
//   |v| >= 0.0001 -> 8 fraction digits ("0.00012345");
//   otherwise scientific with 4 fraction digits ("1.2346e-5").
// The thresholds apply to the unrounded value. Rounding is of the exact value
// of the double, halves away from zero.
std::string format_display_price(double value);

// The chart summary of a non-empty list of candles (oldest first).
Json chart_summary(const std::vector<exchange::Candle>& candles);

DataBody get_ticker_body(std::shared_ptr<ExchangeDirectory> exchanges);
DataBody get_chart_body(std::shared_ptr<ExchangeDirectory> exchanges);
DataBody list_exchanges_body(std::shared_ptr<ExchangeDirectory> exchanges);
// `clock` gives the answer's timestamp; null means the system clock.
DataBody health_check_body(std::shared_ptr<ExchangeDirectory> exchanges, std::shared_ptr<const Clock> clock);

DataBody get_spot_portfolio_body(std::shared_ptr<exchange::PortfolioService> portfolio);
DataBody get_perps_positions_body(std::shared_ptr<exchange::PortfolioService> portfolio);
DataBody get_total_value_body(std::shared_ptr<exchange::PortfolioService> portfolio);

}  // namespace zarno::tools
