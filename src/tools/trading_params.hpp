/*
 * Keeps the wording of shared trading parameters in one place, so that a pair, token, filter or
 * contract type reads the same in each schema that uses it.
 */
#pragma once
// Parameter types the trading tools share, with the texts the model reads.
#include "tools/schema.hpp"

namespace zarno::tools::trading_params {

inline constexpr const char* kPerpPairText = "Perpetual pair (e.g., 'BTC/USDT:USDT')";
inline constexpr const char* kSwapInputText = "Input token mint address or symbol (e.g., SOL, USDC, So111... )";
inline constexpr const char* kSwapOutputText = "Output token mint address or symbol";
inline constexpr const char* kMarketFilterText = "Filter string to search markets (e.g., 'BTC', 'ETH', 'SOL')";
// The numbers are prose for the model: this constant sets no default and enforces no maximum.
inline constexpr const char* kOrderHistoryLimitText = "Maximum number of orders to return (default: 50, max: 500)";

inline Schema contract_type() {
  return schema::enumeration({"usdm", "coinm"}, "Contract type: 'usdm' for USD-Margined, 'coinm' for Coin-Margined");
}

}  // namespace zarno::tools::trading_params
