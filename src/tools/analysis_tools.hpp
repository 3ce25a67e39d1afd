#pragma once
// Bodies of the four technical-analysis tools: technical_analysis,
// technical_analysis_multi_timeframe, get_indicator and
// find_support_resistance. Each fetches candles of the active exchange through
// the exchange directory (spot, or the futures market named by contractType)
// and shapes the analysis of tools/indicators/analysis.hpp; the catalogue
// wraps them in the result envelope.
//
// Failures: too few candles fail with the tool's own message ("Not enough
// candles ... Got <n>, need at least <min>"); an exchange error fails the tool
// with the exchange's message. In the multi-timeframe tool a timeframe with
// too few candles fails only its own item, while an exchange error on any
// timeframe fails the whole tool.
#include <memory>

#include "tools/exchange_directory.hpp"
#include "tools/tool.hpp"

namespace zarno::tools {

DataBody technical_analysis_body(std::shared_ptr<ExchangeDirectory> exchanges);
DataBody technical_analysis_multi_timeframe_body(std::shared_ptr<ExchangeDirectory> exchanges);
DataBody get_indicator_body(std::shared_ptr<ExchangeDirectory> exchanges);
DataBody find_support_resistance_body(std::shared_ptr<ExchangeDirectory> exchanges);

}  // namespace zarno::tools
