#pragma once
// Bodies of the four trending tools (get_top_gainers, get_top_losers,
// get_highest_volume, get_dex_trending_pairs): one call of the exchange
// directory with `limit` (argument or 10), answered as {title, count, items}.
#include <memory>

#include "tools/exchange_directory.hpp"
#include "tools/tool.hpp"

namespace zarno::tools {

enum class TrendingList { top_gainers, top_losers, highest_volume, dex_pairs };

DataBody trending_body(std::shared_ptr<ExchangeDirectory> exchanges, TrendingList list);

}  // namespace zarno::tools
