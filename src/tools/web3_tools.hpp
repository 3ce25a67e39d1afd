#pragma once
// Bodies of the tools over the Binance Web3 wallet API (web3_api.hpp):
//  - six smart-money tools: one signals request (POST .../signal/smart-money,
//    page 1, a page size of the limit or 100), then local filters or a
//    ranking by `maxGain`;
//  - four tracking tools: a wallet's positions, a token audit, token search
//    and a token's market data;
//  - eleven meme-rush tools: the meme list (POST .../pulse/rank/list) and the
//    topic list (GET .../social-rush/rank/list) with their stage, sort and
//    filter codes, each record given readable `protocolName` / `chainName`.
// Defaults take over where an argument is missing, empty or zero. Records are
// passed on as the service sent them, apart from the two names added.
#include <memory>
#include <string>

#include "common/json.hpp"
#include "tools/tool.hpp"
#include "tools/web3_api.hpp"

namespace zarno::tools {

enum class SmartMoneyTool { signals, filtered, active, top_gainers, buys, sells };
DataBody smart_money_body(std::shared_ptr<Web3Api> api, SmartMoneyTool tool);

enum class TrackingTool { wallet, audit, search, market_info };
DataBody tracking_body(std::shared_ptr<Web3Api> api, TrackingTool tool);

enum class MemeRushTool {
  meme_rush,
  filtered_memes,
  new_launches,
  finalizing,
  migrated,
  safe_memes,
  topic_rush,
  filtered_topics,
  viral_topics,
  pumpfun,
  fourmeme
};
DataBody meme_rush_body(std::shared_ptr<Web3Api> api, MemeRushTool tool);

// The name of a launchpad or DEX protocol code ("Protocol-<code>" when unlisted).
std::string protocol_name(const Json& code);
// "BSC" for "56", "Solana" for "CT_501", any other id as itself.
std::string chain_name(const std::string& chain_id);
// The topic sort code of get_topic_rush: `sort_by` when given, else 30 when
// the rankType argument itself is "viral", else 10.
int topic_sort_code(const std::optional<std::string>& sort_by, const std::optional<std::string>& rank_type);

}  // namespace zarno::tools
