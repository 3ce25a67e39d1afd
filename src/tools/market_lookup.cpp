#include "tools/market_lookup.hpp"

// GCC 12 pairs Asio's recycled coroutine-frame allocation with the wrong
// deallocation once it inlines both, and warns about a mismatch that is not
// there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <exception>
#include <vector>

#include "common/error.hpp"

namespace zarno::tools {

namespace asio = boost::asio;

namespace {

enum class MarketKind { spot, usdm, coinm, unknown };

bool holds(const std::vector<std::string>& list, const std::string& symbol) {
  return std::find(list.begin(), list.end(), symbol) != list.end();
}

// Whether `symbol` is on a list; `quiet`: a list the active exchange cannot
// give holds nothing, else its failure is the caller's.
asio::awaitable<bool> on_perp_list(ExchangeDirectory& exchanges, std::string contract_type, std::string symbol,
                                   bool quiet) {
  std::vector<std::string> markets;
  std::exception_ptr failure;
  try {
    markets = co_await exchanges.perp_markets(contract_type);
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  // Decided outside the handler: GCC 12 coroutines mishandle a rethrow or a
  // co_return inside one.
  if (failure && !quiet) std::rethrow_exception(failure);
  co_return !failure && holds(markets, symbol);
}

asio::awaitable<bool> on_spot_list(ExchangeDirectory& exchanges, std::string symbol, bool quiet) {
  std::vector<std::string> markets;
  std::exception_ptr failure;
  try {
    markets = co_await exchanges.spot_markets(symbol);
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure && !quiet) std::rethrow_exception(failure);
  co_return !failure && holds(markets, symbol);
}

const char* label(MarketKind kind) {
  switch (kind) {
    case MarketKind::usdm: return "USD-M";
    case MarketKind::coinm: return "COIN-M";
    default: return "";
  }
}

// The list `symbol` is on, leaving out the one the caller has looked at
// already; a list the active exchange cannot give counts as not holding it.
// Every awaited value is named before it is tested: GCC 12 mishandles a
// co_await inside a condition.
asio::awaitable<MarketKind> kind_elsewhere(ExchangeDirectory& exchanges, std::string symbol, MarketKind checked) {
  if (checked != MarketKind::spot) {
    const bool spot = co_await on_spot_list(exchanges, symbol, true);
    if (spot) co_return MarketKind::spot;
  }
  if (checked != MarketKind::usdm) {
    const std::string usdm_type = "usdm";
    const bool usdm = co_await on_perp_list(exchanges, usdm_type, symbol, true);
    if (usdm) co_return MarketKind::usdm;
  }
  if (checked != MarketKind::coinm) {
    const std::string coinm_type = "coinm";
    const bool coinm = co_await on_perp_list(exchanges, coinm_type, symbol, true);
    if (coinm) co_return MarketKind::coinm;
  }
  co_return MarketKind::unknown;
}

}  // namespace

asio::awaitable<void> require_spot_market(ExchangeDirectory& exchanges, std::string symbol) {
  // The spot list's own failure is the caller's; only the others are quiet.
  const bool spot = co_await on_spot_list(exchanges, symbol, false);
  if (spot) co_return;
  const MarketKind kind = co_await kind_elsewhere(exchanges, symbol, MarketKind::spot);
  if (kind == MarketKind::usdm || kind == MarketKind::coinm) {
    throw Error(symbol + " is a perpetual market: use the perpetual tools");
  }
  throw Error("Unknown spot market: " + symbol);
}

asio::awaitable<void> require_perp_market(ExchangeDirectory& exchanges, std::string symbol, Venue venue) {
  const MarketKind wanted = venue == Venue::coinm ? MarketKind::coinm : MarketKind::usdm;
  // The wanted list first: the usual case asks for one list only.
  const std::string contract_type = contract_type_of(venue);
  const bool listed = co_await on_perp_list(exchanges, contract_type, symbol, false);
  if (listed) co_return;
  const MarketKind kind = co_await kind_elsewhere(exchanges, symbol, wanted);
  if (kind == MarketKind::spot) throw Error(symbol + " is a spot market: use the spot tools");
  if (kind != MarketKind::unknown && kind != wanted) {
    throw Error(symbol + " is a " + label(kind) + " market: set contract_type to '" +
                (kind == MarketKind::coinm ? "coinm" : "usdm") + "'");
  }
  std::string upper = contract_type;
  for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
  throw Error("Unknown perpetual market: " + symbol + " (" + upper + ")");
}

}  // namespace zarno::tools
