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

bool holds(const std::vector<std::string>& list, const std::string& symbol) {
  return std::find(list.begin(), list.end(), symbol) != list.end();
}

// Whether `symbol` is on a list; `quiet`: a list the active exchange cannot
// give holds nothing, else its failure is the caller's.
asio::awaitable<bool> on_perp_list(ExchangeDirectory& exchanges, std::string contract_type, std::string symbol,
                                   bool quiet) {
  std::vector<std::string> markets;
  try {
    markets = co_await exchanges.perp_markets(contract_type);
  } catch (const std::exception&) {
    if (!quiet) throw;
    co_return false;
  }
  co_return holds(markets, symbol);
}

asio::awaitable<bool> on_spot_list(ExchangeDirectory& exchanges, std::string symbol, bool quiet) {
  std::vector<std::string> markets;
  try {
    markets = co_await exchanges.spot_markets(symbol);
  } catch (const std::exception&) {
    if (!quiet) throw;
    co_return false;
  }
  co_return holds(markets, symbol);
}

const char* label(MarketKind kind) {
  switch (kind) {
    case MarketKind::usdm: return "USD-M";
    case MarketKind::coinm: return "COIN-M";
    default: return "";
  }
}

}  // namespace

asio::awaitable<MarketKind> market_kind(ExchangeDirectory& exchanges, std::string symbol) {
  if (co_await on_spot_list(exchanges, symbol, true)) co_return MarketKind::spot;
  if (co_await on_perp_list(exchanges, "usdm", symbol, true)) co_return MarketKind::usdm;
  if (co_await on_perp_list(exchanges, "coinm", symbol, true)) co_return MarketKind::coinm;
  co_return MarketKind::unknown;
}

asio::awaitable<void> require_spot_market(ExchangeDirectory& exchanges, std::string symbol) {
  // The spot list's own failure is the caller's; only the others are quiet.
  if (co_await on_spot_list(exchanges, symbol, false)) co_return;
  const MarketKind kind = co_await market_kind(exchanges, symbol);
  if (kind == MarketKind::usdm || kind == MarketKind::coinm) {
    throw Error(symbol + " is a perpetual market: use the perpetual tools");
  }
  throw Error("Unknown spot market: " + symbol);
}

asio::awaitable<void> require_perp_market(ExchangeDirectory& exchanges, std::string symbol, Venue venue) {
  const MarketKind wanted = venue == Venue::coinm ? MarketKind::coinm : MarketKind::usdm;
  // The wanted list first: the usual case asks for one list only.
  if (co_await on_perp_list(exchanges, contract_type_of(venue), symbol, false)) co_return;
  const MarketKind kind = co_await market_kind(exchanges, symbol);
  if (kind == MarketKind::spot) throw Error(symbol + " is a spot market: use the spot tools");
  if (kind != MarketKind::unknown && kind != wanted) {
    throw Error(symbol + " is a " + label(kind) + " market: set contract_type to '" +
                (kind == MarketKind::coinm ? "coinm" : "usdm") + "'");
  }
  std::string upper = contract_type_of(venue);
  for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
  throw Error("Unknown perpetual market: " + symbol + " (" + upper + ")");
}

}  // namespace zarno::tools
