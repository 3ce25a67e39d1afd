#pragma once
// An order intent's value in US dollars, and the market facts it is worked
// out from. The core implements the port over the exchange manager.
#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "tools/order_intent.hpp"

namespace zarno::agent {

class OrderValuation {
 public:
  virtual ~OrderValuation() = default;
  // The last traded price of a spot pair ("BTC/USDT").
  virtual boost::asio::awaitable<double> spot_last_price(std::string symbol) = 0;
  // The mark price of a perpetual ("BTC/USDT:USDT"), contract type "usdm" or "coinm".
  virtual boost::asio::awaitable<double> mark_price(std::string symbol, std::string contract_type) = 0;
  // The dollars one contract of a COIN-M perpetual stands for ("BTC/USD:BTC": 100).
  virtual boost::asio::awaitable<double> contract_size_usd(std::string symbol) = 0;
  // The dollar price of one unit of a Solana token, by symbol or mint as a
  // swap names it.
  virtual boost::asio::awaitable<double> token_usd_price(std::string token) = 0;
};

// The largest dollar value an intent may have (1e12): anything beyond is a
// mistake, refused before it is counted or sent.
inline constexpr double kMaxNotionalUsd = 1e12;

// The dollar value of an intent, from the intent and fresh market prices:
//   spot market buy     its quote amount (fixed at request time)
//   spot limit order    amount x the limit price
//   spot market sell    amount x the last price
//   USD-M market order, close, reduce   amount x the mark price
//   USD-M limit buy     amount x the limit price (it fills at or below it)
//   USD-M limit sell    amount x the higher of the limit price and the mark
//                       (priced below the market it fills at the market)
//   stop-loss, take-profit  amount x the trigger price (USD-M)
//   COIN-M              contracts x the contract's size in dollars
//   swap                amount x the input token's dollar price
// Spot pairs must be quoted in a dollar asset. Throws Error "no price for
// <symbol>" (with the lookup's failure as its cause) where there is none,
// and for cancels, settings and external calls, which have no value. A value
// that is not finite or above kMaxNotionalUsd throws ValueOutOfBounds
// "Order value of $<value> is beyond any real order; nothing was sent".
boost::asio::awaitable<double> intent_value_usd(OrderValuation& valuation, tools::OrderIntent intent);

class ValueOutOfBounds : public Error {
 public:
  using Error::Error;
};

// Whether an intent has a dollar value at all (orders and swaps do; cancels,
// settings and external calls do not).
bool has_value(const tools::OrderIntent& intent);

// True for "USD" and the dollar stablecoins (USDT, USDC, FDUSD, BUSD, TUSD,
// USDP, DAI), compared in upper case.
bool is_dollar_asset(std::string_view asset);

// The quote asset of "BASE/QUOTE" or "BASE/QUOTE:SETTLE"; empty without one.
std::string quote_of(const std::string& symbol);

}  // namespace zarno::agent
