/*
 * Builds the read-only perpetual-futures tools and the JSON they answer with. Each factory at the
 * end pairs a name and a description with an argument struct and a lambda; the lambda moves the
 * parsed arguments into a coroutine, which awaits one call on the exchange directory and copies
 * the result into a Json object. The directory, held by shared pointer, is what the tools have in
 * common; they keep no other state here. Nothing here catches exceptions, so a failing call leaves
 * the coroutine before an answer is built.
 */
#include "tools/perp_tools.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/text.hpp"
#include "exchange/decimal.hpp"
#include "exchange/exchange_adapter.hpp"
#include "tools/spot_tools.hpp"
#include "tools/envelope.hpp"
#include "tools/exchange_tool.hpp"
#include "tools/trading_params.hpp"

namespace zarno::tools {

namespace asio = boost::asio;

namespace {

// The search answer lists at most this many symbols.
constexpr std::size_t kShownMarkets = 50;
// Orders listed by the history when the model gives no limit.
constexpr int kDefaultHistoryLimit = 50;

// ---- positions ------------------------------------------------------------------

Json position_json(const exchange::Position& p) {
  Json row = Json::object();
  row["symbol"] = p.symbol;
  row["side"] = p.side;
  row["size"] = p.size;
  row["entryPrice"] = p.entry_price;
  row["markPrice"] = p.mark_price;
  row["pnl"] = p.pnl;
  row["pnlPercent"] = p.pnl_percent;
  row["leverage"] = p.leverage;
  row["liquidationPrice"] = p.liquidation_price;
  row["contractType"] = p.contract_type;
  put_optional(row, "notional", p.notional);
  return row;
}

// The directory comes in by value because a coroutine keeps its by-value parameters in its own
// frame; a reference could dangle, as the body may run after the caller's variable is gone. The
// other coroutines here take their strings by value for the same reason.
asio::awaitable<Json> positions_data(std::shared_ptr<ExchangeDirectory> exchanges) {
  const std::vector<exchange::Position> positions = co_await exchanges->perp_positions();
  // Both groups start as empty arrays, so an account without positions still gets [] for each and
  // a total of 0.
  Json usdm = Json::array();
  Json coinm = Json::array();
  double total_pnl = 0;
  for (const auto& p : positions) {
    if (p.contract_type == "usdm") usdm.push_back(position_json(p));
    if (p.contract_type == "coinm") coinm.push_back(position_json(p));
    total_pnl += p.pnl;
  }
  Json data = Json::object();
  data["usdm"] = std::move(usdm);
  data["coinm"] = std::move(coinm);
  data["totalPnl"] = total_pnl;
  co_return data;
}

// ---- settings ---------------------------------------------------------------------


asio::awaitable<Json> get_leverage_data(std::shared_ptr<ExchangeDirectory> exchanges, std::string symbol,
                                        std::string contract_type) {
  // Both strings are read again after the await to label the answer, so they are passed on without
  // std::move.
  const exchange::LeverageInfo info = co_await exchanges->leverage(symbol, contract_type);
  co_return leverage_info_json(info, symbol, contract_type);
}

asio::awaitable<Json> position_mode_data(std::shared_ptr<ExchangeDirectory> exchanges, std::string symbol,
                                         std::string contract_type) {
  const std::string mode = co_await exchanges->position_mode(symbol, contract_type);
  Json data = Json::object();
  data["symbol"] = symbol;
  data["contractType"] = contract_type;
  data["mode"] = mode;
  co_return data;
}

// ---- market data and listings ------------------------------------------------------

asio::awaitable<Json> ticker_data(std::shared_ptr<ExchangeDirectory> exchanges, std::string symbol,
                                  std::string contract_type) {
  const exchange::Ticker t = co_await exchanges->perp_ticker(symbol, contract_type);
  Json data = Json::object();
  data["symbol"] = symbol;
  data["contractType"] = contract_type;
  data["last"] = t.last;
  data["bid"] = t.bid;
  data["ask"] = t.ask;
  data["volume"] = t.volume;
  data["change24h"] = t.change_24h;
  co_return data;
}

asio::awaitable<Json> funding_data(std::shared_ptr<ExchangeDirectory> exchanges, std::string symbol,
                                   std::string contract_type) {
  const exchange::FundingRateInfo f = co_await exchanges->funding_rate(symbol, contract_type);
  Json data = Json::object();
  data["contractType"] = contract_type;
  data["symbol"] = symbol;
  data["fundingRate"] = f.funding_rate;
  data["markPrice"] = f.mark_price;
  data["nextFundingTime"] = f.funding_time;
  // The sign of the rate decides who pays: 0.0001 gives longs_pay_shorts and -0.0001 gives
  // shorts_pay_longs. A rate of exactly 0 takes the first branch.
  data["direction"] = f.funding_rate >= 0 ? "longs_pay_shorts" : "shorts_pay_longs";
  co_return data;
}

// Fetches the whole market list of the contract type, then filters and cuts it locally. The total
// counts the matches before the cut: 120 matches give total 120, displayed 50 and hasMore true,
// while exactly 50 matches give hasMore false.
asio::awaitable<Json> search_data(std::shared_ptr<ExchangeDirectory> exchanges, std::string contract_type,
                                  std::optional<std::string> filter) {
  const std::vector<std::string> all = co_await exchanges->perp_markets(contract_type);
  std::vector<std::string> markets;
  // Both sides are lowered, so btc finds BTC/USDT:USDT. Without a filter the needle is empty, and
  // searching for an empty string succeeds at position 0 in every name, so all markets match
  // without a separate branch.
  const std::string needle = filter ? to_lower_ascii(*filter) : std::string();
  for (const auto& m : all)
    if (to_lower_ascii(m).find(needle) != std::string::npos) markets.push_back(m);
  // The cut keeps the first matches in the order the directory returned them; nothing is sorted
  // here.
  const std::size_t shown = std::min(markets.size(), kShownMarkets);
  Json symbols = Json::array();
  for (std::size_t i = 0; i < shown; ++i) symbols.push_back(markets[i]);
  Json data = Json::object();
  data["contractType"] = contract_type;
  data["total"] = markets.size();
  data["displayed"] = shown;
  data["hasMore"] = markets.size() > kShownMarkets;
  data["markets"] = std::move(symbols);
  put_or_null(data, "filter", filter);
  co_return data;
}

Json rows_of(const std::vector<exchange::PerpOrder>& orders, bool with_status) {
  Json rows = Json::array();
  for (const auto& o : orders) rows.push_back(perp_order_row(o, with_status));
  return rows;
}

// An absent symbol asks for all pairs and is echoed as null, so the answer shows its own scope.
// Rows go without a status because this listing is of open orders.
asio::awaitable<Json> open_orders_data(std::shared_ptr<ExchangeDirectory> exchanges, std::string contract_type,
                                       std::optional<std::string> symbol) {
  const std::vector<exchange::PerpOrder> orders = co_await exchanges->perp_open_orders(contract_type, symbol);
  Json data = Json::object();
  data["contractType"] = contract_type;
  data["total"] = orders.size();
  put_or_null(data, "symbol", symbol);
  data["orders"] = rows_of(orders, false);
  co_return data;
}

// The total is the number of rows this request returned, not the size of the whole history, since
// the limit is handed to the exchange call. Rows carry their status because completed, cancelled
// and expired orders can stand in one list.
asio::awaitable<Json> history_data(std::shared_ptr<ExchangeDirectory> exchanges, std::string contract_type,
                                   std::string symbol, int limit) {
  const std::vector<exchange::PerpOrder> orders =
      co_await exchanges->perp_order_history(contract_type, symbol, limit);
  Json data = Json::object();
  data["contractType"] = contract_type;
  data["total"] = orders.size();
  data["symbol"] = symbol;
  data["orders"] = rows_of(orders, true);
  co_return data;
}

}  // namespace

// The info record supplies only the leverage, its maximum and the margin type here; the caller
// must pass the symbol and contract type it asked about.
Json leverage_info_json(const exchange::LeverageInfo& info, const std::string& symbol, const std::string& contract_type) {
  Json data = Json::object();
  data["contractType"] = contract_type;
  data["symbol"] = symbol;
  data["leverage"] = info.leverage;
  data["maxLeverage"] = info.max_leverage;
  data["marginType"] = info.margin_type;
  return data;
}

Json perp_order_row(const exchange::PerpOrder& order, bool with_status) {
  Json row = Json::object();
  row["id"] = order.id;
  row["symbol"] = order.symbol;
  row["side"] = order.side;
  row["type"] = order.type;
  row["amount"] = order.amount;
  row["filled"] = order.filled;
  row["filledPercent"] = filled_percent(order.filled, order.amount);
  row["price"] = order.price;
  put_optional(row, "triggerPrice", order.trigger_price);
  put_or_null(row, "reduceOnly", order.reduce_only);
  if (with_status) row["status"] = order.status;
  row["timestamp"] = order.timestamp;
  return row;
}

// The two members written by put_optional may be absent, so a reader has to test for their keys
// first.
Json conditional_order_json(const exchange::ConditionalOrder& order) {
  Json out = Json::object();
  out["id"] = order.id;
  out["type"] = order.type;
  out["orderType"] = order.order_type;
  out["triggerPrice"] = order.trigger_price;
  put_optional(out, "limitPrice", order.limit_price);
  out["amount"] = order.amount;
  out["side"] = order.side;
  put_optional(out, "positionSide", order.position_side);
  return out;
}

namespace {

using trading_params::kMarketFilterText;
using trading_params::kOrderHistoryLimitText;
using trading_params::kPerpPairText;

// A tool without parameters still has to give make_exchange_tool an argument type; this one has an
// empty list, and its lambda ignores the value.
struct NoArgs {
  static const ArgList<NoArgs>& members() {
    static const ArgList<NoArgs> list;
    return list;
  }
};

// Shared by the leverage, ticker, funding and position mode tools, so a change here reaches all
// four. The function-local static is built on the first call, and C++ runs that initialisation
// once even with several threads. Each arg line ties a JSON name to a struct member and its
// schema.
struct SymbolArgs {
  std::string symbol, contract_type;
  static const ArgList<SymbolArgs>& members() {
    static const ArgList<SymbolArgs> list{
        arg("symbol", &SymbolArgs::symbol, schema::string(kPerpPairText)),
        arg("contract_type", &SymbolArgs::contract_type, trading_params::contract_type()),
    };
    return list;
  }
};

struct SearchArgs {
  std::string contract_type;
  std::optional<std::string> filter;
  static const ArgList<SearchArgs>& members() {
    static const ArgList<SearchArgs> list{
        arg("contract_type", &SearchArgs::contract_type, trading_params::contract_type()),
        arg("filter", &SearchArgs::filter, schema::string(kMarketFilterText)),
    };
    return list;
  }
};

struct OpenOrdersArgs {
  std::string contract_type;
  std::optional<std::string> symbol;
  static const ArgList<OpenOrdersArgs>& members() {
    static const ArgList<OpenOrdersArgs> list{
        arg("contract_type", &OpenOrdersArgs::contract_type, trading_params::contract_type()),
        arg("symbol", &OpenOrdersArgs::symbol,
            schema::string("Perpetual pair to filter (e.g., 'BTC/USDT:USDT'). Leave empty for all.")),
    };
    return list;
  }
};

// A given limit must lie from 1 to 500, both included, so 0 and 501 are out of range. When it is
// left out the member stays empty, and the tool's lambda puts in 50.
struct HistoryArgs {
  std::string contract_type, symbol;
  std::optional<int> limit;
  static const ArgList<HistoryArgs>& members() {
    static const ArgList<HistoryArgs> list{
        arg("contract_type", &HistoryArgs::contract_type, trading_params::contract_type()),
        arg("symbol", &HistoryArgs::symbol,
            schema::string("Perpetual pair (e.g., 'BTC/USDT:USDT' for USD-M, 'BTC/USD:BTC' for COIN-M). Required.")),
        arg("limit", &HistoryArgs::limit, schema::integer(kOrderHistoryLimitText).range(1, 500)),
    };
    return list;
  }
};

using Directory = std::shared_ptr<ExchangeDirectory>;

}  // namespace

ToolPtr get_perp_positions_tool(Directory exchanges) {
  return make_exchange_tool<NoArgs>(
      {"get_perp_positions", "Get all open perpetual positions with PnL details. Shows both USD-M and COIN-M positions.",
       std::nullopt, [](Directory ex, NoArgs) { return positions_data(std::move(ex)); }},
      std::move(exchanges));
}

ToolPtr get_perp_leverage_tool(Directory exchanges) {
  return make_exchange_tool<SymbolArgs>(
      {"get_perp_leverage", "Get current leverage settings for a perpetual trading pair (USD-M or COIN-M).",
       std::nullopt,
       [](Directory ex, SymbolArgs a) {
         // The lambda is a plain function that returns the awaitable, and its own arguments do not
         // outlive the call for certain. Moving the strings into by-value parameters lets them
         // live on in the coroutine frame.
         return get_leverage_data(std::move(ex), std::move(a.symbol), std::move(a.contract_type));
       }},
      std::move(exchanges));
}

ToolPtr get_perp_ticker_tool(Directory exchanges) {
  return make_exchange_tool<SymbolArgs>(
      {"get_perp_ticker", "Get current price and market data for a perpetual trading pair (USD-M or COIN-M).",
       std::nullopt,
       [](Directory ex, SymbolArgs a) {
         return ticker_data(std::move(ex), std::move(a.symbol), std::move(a.contract_type));
       }},
      std::move(exchanges));
}

ToolPtr get_funding_rate_tool(Directory exchanges) {
  return make_exchange_tool<SymbolArgs>(
      {"get_funding_rate",
       "Get current funding rate for a perpetual trading pair. Positive rate means longs pay shorts, negative means "
       "shorts pay longs.",
       std::nullopt,
       [](Directory ex, SymbolArgs a) {
         return funding_data(std::move(ex), std::move(a.symbol), std::move(a.contract_type));
       }},
      std::move(exchanges));
}

ToolPtr search_perp_markets_tool(Directory exchanges) {
  return make_exchange_tool<SearchArgs>(
      {"search_perp_markets",
       "Search for perpetual trading pairs/symbols (USD-M or COIN-M). Use to find available futures symbols.",
       std::nullopt,
       [](Directory ex, SearchArgs a) {
         // An empty filter needs no reset here, unlike the symbol of the open-order tool:
         // search_data already lets an empty needle match everything.
         return search_data(std::move(ex), std::move(a.contract_type), std::move(a.filter));
       }},
      std::move(exchanges));
}

ToolPtr get_position_mode_tool(Directory exchanges) {
  return make_exchange_tool<SymbolArgs>(
      {"get_position_mode", "Get current position mode for perpetual trading (hedge or oneway).", std::nullopt,
       [](Directory ex, SymbolArgs a) {
         return position_mode_data(std::move(ex), std::move(a.symbol), std::move(a.contract_type));
       }},
      std::move(exchanges));
}

ToolPtr list_perp_open_orders_tool(Directory exchanges) {
  return make_exchange_tool<OpenOrdersArgs>(
      {"list_perp_open_orders", "List all open perpetual futures orders (USD-M or COIN-M). Optionally filter by symbol.",
       std::nullopt,
       [](Directory ex, OpenOrdersArgs a) {
         // "Leave empty for all": an empty symbol asks for the whole account.
         if (a.symbol && a.symbol->empty()) a.symbol.reset();
         // The reset has to come before this move. The string schema accepts an empty text, so
         // without the reset the directory would be asked for a pair with an empty name.
         return open_orders_data(std::move(ex), std::move(a.contract_type), std::move(a.symbol));
       }},
      std::move(exchanges));
}

ToolPtr list_perp_order_history_tool(Directory exchanges) {
  return make_exchange_tool<HistoryArgs>(
      {"list_perp_order_history",
       "List closed/filled perpetual futures order history (USD-M or COIN-M) for a specific symbol. Shows "
       "completed, cancelled, and expired orders.",
       std::nullopt,
       [](Directory ex, HistoryArgs a) {
         // Contract type goes before symbol here, the reverse of the leverage and ticker calls.
         // Both are std::string, so a swap would compile without complaint. The default is filled
         // in at this point, which lets history_data take a plain int.
         return history_data(std::move(ex), std::move(a.contract_type), std::move(a.symbol),
                             a.limit.value_or(kDefaultHistoryLimit));
       }},
      std::move(exchanges));
}

}  // namespace zarno::tools
