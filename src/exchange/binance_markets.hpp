#pragma once
// Binance market lists, built from the exchange-information answers.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json.hpp"
#include "exchange/binance_api.hpp"

namespace zarno::exchange {

struct Market {
  std::string id;      // BTCUSDT, BTCUSD_PERP
  std::string symbol;  // BTC/USDT, BTC/USDT:USDT, BTC/USD:BTC, BTC/USDT:USDT-250926
  std::string base, quote, settle;
  bool spot = false, swap = false, linear = false, inverse = false, active = false;
  std::string price_step;   // PRICE_FILTER tickSize, as sent by the exchange
  std::string amount_step;  // LOT_SIZE stepSize
  // COIN-M: the USD value of one contract (exchangeInfo contractSize: 100 for
  // BTCUSD_PERP, 10 for most others); none where the row carries none.
  std::optional<double> contract_size;
  // Shared between the markets that allow the same order types (most do).
  std::shared_ptr<const std::vector<std::string>> order_types;
  BinanceApiKind api = BinanceApiKind::spot;
};

class MarketList {
 public:
  MarketList() = default;
  // Movable only: the indexes view strings inside the markets' storage, which
  // a move keeps in place and a copy would not.
  MarketList(MarketList&&) = default;
  MarketList& operator=(MarketList&&) = default;
  MarketList(const MarketList&) = delete;
  MarketList& operator=(const MarketList&) = delete;

  // Throws Error when the answer has no `symbols` list.
  static MarketList from_exchange_info(const Json& info, BinanceApiKind api);

  // By unified symbol or by market id; case matters.
  const Market* find(const std::string& symbol_or_id) const;
  const std::vector<Market>& markets() const { return markets_; }
  std::size_t size() const { return markets_.size(); }
  bool empty() const { return markets_.empty(); }
  // Bytes held by the list and its indexes (an estimate from capacities).
  std::size_t memory_bytes() const;

 private:
  std::vector<Market> markets_;
  // Keys view the markets' own strings (the list does not change once built).
  std::unordered_map<std::string_view, std::size_t> by_symbol_;
  std::unordered_map<std::string_view, std::size_t> by_id_;
};

// Spot orders take spot markets only: throws Error "BTC/USDT:USDT is a
// perpetual market: use the perpetual tools" (a dated future: "... is a dated
// futures market: spot orders take spot markets only").
void require_spot_market(const Market& market);

// 4133404800000: the delivery date the coin-margined API gives its perpetuals.
constexpr long long kPerpetualDeliveryDate = 4133404800000LL;

}  // namespace zarno::exchange
