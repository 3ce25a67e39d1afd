#pragma once
// The catalogue of the core's own tools and the three tool sets handed to the
// sub-agents.
//
// Every tool is declared here with its name, description and parameters.
// A tool whose body is not built yet answers the failure envelope
// "<name> is not available yet"; the spot and swap tools still apply their
// exchange guard first, as their finished bodies will.
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "exchange/portfolio_service.hpp"
#include "net/http_client.hpp"
#include "tools/exchange_directory.hpp"
#include "tools/tool.hpp"

namespace zarno::tools {

// The shared services the tool bodies are created with. Grows as the bodies
// land. A tool whose service is missing keeps the "not available yet" body.
struct ToolServices {
  std::shared_ptr<ExchangeDirectory> exchanges;          // exchange guards, switch_exchange, market and spot tools
  std::shared_ptr<exchange::PortfolioService> portfolio;  // portfolio tools
  std::shared_ptr<const Clock> clock;                     // null: the system clock
  std::shared_ptr<net::HttpClient> http;                  // web fetch, Web3 wallet API tools
  std::string web3_url;                                   // Binance Web3 wallet API base URL
};

// Each factory returns its tools in catalogue order.
ToolSet get_trending_tools(const ToolServices& services);
ToolSet get_smart_money_tools(const ToolServices& services);
ToolSet get_meme_rush_tools(const ToolServices& services);
ToolSet get_market_tools(const ToolServices& services);
ToolSet get_technical_analysis_tools(const ToolServices& services);
ToolSet get_webfetch_tools(const ToolServices& services);
ToolSet get_portfolio_tools(const ToolServices& services);
ToolSet get_tracking_tools(const ToolServices& services);
ToolSet get_trading_tools(const ToolServices& services);  // switch_exchange
ToolSet get_binance_tools(const ToolServices& services);
ToolSet get_jupiter_tools(const ToolServices& services);
ToolSet get_perpetual_tools(const ToolServices& services);

struct ToolSets {
  ToolSet research;   // trending, smart money, meme rush, market, technical analysis, web fetch
  ToolSet portfolio;  // portfolio, tracking
  ToolSet trading;    // switch_exchange, Binance spot (when listed), Jupiter (when listed), perpetual
};

// Built once at core start. The spot and Jupiter tools join the trading set
// when the exchange list, compared in lower case, names "binance" and
// "jupiter" respectively.
ToolSets build_tool_sets(const ToolServices& services);

// The technical indicator names, in their fixed order.
const std::vector<std::string>& indicator_names();

}  // namespace zarno::tools
