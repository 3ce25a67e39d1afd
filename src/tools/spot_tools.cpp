/*
 * Turns chat-model calls into spot market actions and listings. A held tool runs in two steps: an
 * intent coroutine checks the symbol and fills an OrderIntent, then an execute coroutine sends the
 * order or cancellation from that intent alone and leaves its arguments record unused, so the
 * values that were approved are the values that go out. The listings have one step: they read from
 * the exchange directory and reshape the answer into JSON. Argument records tie the names the
 * model uses to C++ members and their schemas. Nothing is remembered between calls apart from
 * those argument lists; the shared state is the directory.
 */
#include "tools/spot_tools.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "tools/envelope.hpp"
#include "tools/exchange_tool.hpp"
#include "tools/held_tool.hpp"
#include "tools/intent_checks.hpp"
#include "tools/market_lookup.hpp"
#include "tools/trading_params.hpp"

namespace zarno::tools {

namespace asio = boost::asio;

namespace {

// The search answer lists at most this many symbols.
constexpr std::size_t kShownMarkets = 50;

// The order id the exchange gave, or null when it gave none.
Json order_id_or_null(const exchange::Order& order) {
  if (order.id.empty()) return nullptr;
  return order.id;
}

// Rows keep the order in which the exchange gave the orders. The flag goes straight to
// order_summary_row: false for open orders, true for the history.
Json summary_rows(const std::vector<exchange::Order>& orders, bool with_status) {
  Json rows = Json::array();
  for (const auto& o : orders) rows.push_back(order_summary_row(o, with_status));
  return rows;
}

// ---- bodies -------------------------------------------------------------------

asio::awaitable<Json> search_markets_data(std::shared_ptr<ExchangeDirectory> exchanges,
                                          std::optional<std::string> filter) {
  // The full match list is fetched before it is cut, so "total" counts the matches and not just
  // the symbols shown.
  const std::vector<std::string> markets = co_await exchanges->spot_markets(filter);
  // With 120 matches this gives 50, with 12 it gives 12; the loop below relies on it to stay
  // inside the vector.
  const std::size_t shown = std::min(markets.size(), kShownMarkets);
  Json symbols = Json::array();
  for (std::size_t i = 0; i < shown; ++i) symbols.push_back(markets[i]);
  Json data = Json::object();
  data["total"] = markets.size();
  data["displayed"] = shown;
  // The comparison is strict: exactly 50 matches are all displayed, so hasMore is false, while 51
  // make it true.
  data["hasMore"] = markets.size() > kShownMarkets;
  data["markets"] = std::move(symbols);
  put_or_null(data, "filter", filter);
  co_return data;
}

// The parameters are taken by value because a coroutine outlives the call that starts it: its
// frame must own the directory pointer and the symbol while it waits for the exchange.
asio::awaitable<Json> open_orders_data(std::shared_ptr<ExchangeDirectory> exchanges,
                                       std::optional<std::string> symbol) {
  const std::vector<exchange::Order> orders = co_await exchanges->open_orders(symbol);
  Json data = Json::object();
  data["total"] = orders.size();
  // Without a symbol the key is still present, as null, which tells the model that the list covers
  // the whole account.
  put_or_null(data, "symbol", symbol);
  data["orders"] = summary_rows(orders, false);
  co_return data;
}

// An absent limit is handed on as nullopt, so the number of orders is then decided behind the
// directory and not here. "total" counts the orders returned by this call, not the whole history.
asio::awaitable<Json> order_history_data(std::shared_ptr<ExchangeDirectory> exchanges, std::string symbol,
                                         std::optional<int> limit) {
  const std::vector<exchange::Order> orders = co_await exchanges->order_history(symbol, limit);
  Json data = Json::object();
  data["total"] = orders.size();
  data["symbol"] = symbol;
  data["orders"] = summary_rows(orders, true);
  co_return data;
}

// ---- held tools -----------------------------------------------------------------

const char* const kSpotPairText = "Trading pair (e.g., 'BTC/USDT')";

Schema side_schema() { return schema::enumeration({"buy", "sell"}, "'buy' or 'sell'"); }
// Zero is outside the range as well as negative numbers. checked_amount looks at the value again
// when the intent is built.
Schema amount_schema() { return schema::number("Amount to trade").greater_than(0); }

// What place_market_order accepts. The string in arg() is the name the model must use, and the
// member pointer says where the value lands; renaming the string changes the tool's interface,
// renaming the member does not.
struct MarketOrderArgs {
  std::string symbol, side;
  double amount = 0;
  static const ArgList<MarketOrderArgs>& members() {
    // A function-local static is built once, on the first call, and lives until the program ends,
    // so the returned reference stays valid.
    static const ArgList<MarketOrderArgs> list{
        arg("symbol", &MarketOrderArgs::symbol, schema::string(kSpotPairText)),
        arg("side", &MarketOrderArgs::side, side_schema()),
        arg("amount", &MarketOrderArgs::amount, amount_schema()),
    };
    return list;
  }
};

// As MarketOrderArgs plus a price, which must also be above zero.
struct LimitOrderArgs {
  std::string symbol, side;
  double amount = 0, price = 0;
  static const ArgList<LimitOrderArgs>& members() {
    static const ArgList<LimitOrderArgs> list{
        arg("symbol", &LimitOrderArgs::symbol, schema::string(kSpotPairText)),
        arg("side", &LimitOrderArgs::side, side_schema()),
        arg("amount", &LimitOrderArgs::amount, amount_schema()),
        arg("price", &LimitOrderArgs::price, schema::number("Limit price").greater_than(0)),
    };
    return list;
  }
};

// The symbol is needed next to the id because the directory's cancel_order takes both.
struct CancelOrderArgs {
  std::string order_id, symbol;
  static const ArgList<CancelOrderArgs>& members() {
    static const ArgList<CancelOrderArgs> list{
        arg("order_id", &CancelOrderArgs::order_id, schema::string("The order ID to cancel")),
        arg("symbol", &CancelOrderArgs::symbol, schema::string("Trading pair the order is on")),
    };
    return list;
  }
};

struct SymbolArgs {
  std::string symbol;
  static const ArgList<SymbolArgs>& members() {
    static const ArgList<SymbolArgs> list{arg("symbol", &SymbolArgs::symbol, schema::string(kSpotPairText))};
    return list;
  }
};

// Sets the fields that every spot intent shares. The others keep their OrderIntent defaults, and
// the callers fill in what their kind needs.
OrderIntent spot_intent(IntentKind kind, std::string symbol) {
  OrderIntent intent;
  intent.venue = Venue::spot;
  intent.kind = kind;
  intent.symbol = std::move(symbol);
  return intent;
}

// A spot order of `side` and `amount` base units on a listed spot market.
asio::awaitable<OrderIntent> spot_order_intent(ExchangeDirectory& exchanges, IntentKind kind, std::string symbol,
                                               std::string side, double amount) {
  // Runs first so that a refused symbol ends the call before a price is read. It must also stay
  // above the next statement, which moves the symbol away.
  co_await require_spot_market(exchanges, symbol);
  OrderIntent intent = spot_intent(kind, std::move(symbol));
  intent.side = parse_side(side);
  intent.amount = checked_amount(amount);
  intent.unit = AmountUnit::base;
  // Only a buy puts more money into the market; a sell reduces what is already held. The
  // dereference relies on side having been set three lines up.
  intent.adds_exposure = *intent.side == Side::buy;
  co_return intent;
}

// The answer of a placed order: orderId, symbol, side, amount, the limit
// price of a limit order, type.
Json spot_order_data(const exchange::Order& order, const OrderIntent& intent) {
  // Apart from the order id, the answer repeats the intent and not the exchange's record: "amount"
  // is what was asked for, which says nothing about how much has been filled.
  Json data = Json::object();
  data["orderId"] = order_id_or_null(order);
  data["symbol"] = intent.symbol;
  data["side"] = side_name(*intent.side);
  data["amount"] = intent.amount;
  // Set by limit_order_intent only. The price a market buy was worked out from sits in
  // market_price and is not reported here.
  if (intent.price) data["price"] = *intent.price;
  data["type"] = intent_kind_name(intent.kind);
  return data;
}

asio::awaitable<OrderIntent> market_order_intent(ExchangeDirectory& exchanges, MarketOrderArgs args) {
  // The arguments are copied in, not moved, because args.symbol is needed again for the ticker
  // below.
  OrderIntent intent = co_await spot_order_intent(exchanges, IntentKind::market, args.symbol, args.side, args.amount);
  if (*intent.side == Side::buy) {
    // The quote amount is fixed now, from the price the user sees.
    const exchange::Ticker ticker = co_await exchanges.ticker(args.symbol);
    intent.market_price = checked_price(ticker.last, "last price of " + args.symbol);
    // Buying 0.5 at a last price of 60000 fixes 30000 here. For a sell both market_price and
    // quote_amount stay unset.
    intent.quote_amount = checked_value(intent.amount * *intent.market_price, "quote amount");
  }
  co_return intent;
}

// Reads no new ticker. If 0.5 was approved at 60000 and the market has since risen to 61000, the
// order is still worth 30000 and buys about 0.49; a fresh price here would spend more than the
// user agreed to.
asio::awaitable<Json> market_order_execute(ExchangeDirectory& exchanges, MarketOrderArgs, OrderIntent intent) {
  // A buy sends amount x the approved price: the approved quote amount.
  const std::optional<double> quote_price = intent.side == Side::buy ? intent.market_price : std::nullopt;
  const exchange::Order order = co_await exchanges.create_order(intent.symbol, "market", side_name(*intent.side),
                                                               intent.amount, quote_price);
  co_return spot_order_data(order, intent);
}

// Needs no ticker, since the user's own price bounds the order. It goes into intent.price, the
// field that spot_order_data reports and limit_order_execute sends.
asio::awaitable<OrderIntent> limit_order_intent(ExchangeDirectory& exchanges, LimitOrderArgs args) {
  OrderIntent intent = co_await spot_order_intent(exchanges, IntentKind::limit, args.symbol, args.side, args.amount);
  intent.price = checked_price(args.price, "limit price");
  co_return intent;
}

// Unlike a market order, the price is passed for a sell as well as for a buy.
asio::awaitable<Json> limit_order_execute(ExchangeDirectory& exchanges, LimitOrderArgs, OrderIntent intent) {
  const exchange::Order order =
      co_await exchanges.create_order(intent.symbol, "limit", side_name(*intent.side), intent.amount, intent.price);
  co_return spot_order_data(order, intent);
}

// Only the symbol is checked. The order id is not looked up, so an id the exchange does not know
// is first noticed when the cancellation is sent.
asio::awaitable<OrderIntent> cancel_order_intent(ExchangeDirectory& exchanges, CancelOrderArgs args) {
  co_await require_spot_market(exchanges, args.symbol);
  OrderIntent intent = spot_intent(IntentKind::cancel, args.symbol);
  intent.order_id = args.order_id;
  co_return intent;
}

asio::awaitable<Json> cancel_order_execute(ExchangeDirectory& exchanges, CancelOrderArgs, OrderIntent intent) {
  // The id is dereferenced without a test: this step must be given an intent made by
  // cancel_order_intent, which sets it.
  const bool cancelled = co_await exchanges.cancel_order(*intent.order_id, intent.symbol);
  Json data = Json::object();
  data["orderId"] = *intent.order_id;
  data["symbol"] = intent.symbol;
  // A false result is passed on as data and is not turned into an error here.
  data["cancelled"] = cancelled;
  co_return data;
}

// The intent names the symbol, not the orders open on it at this moment. Which orders are
// cancelled is settled only when cancel_all_execute runs, after the user's decision.
asio::awaitable<OrderIntent> cancel_all_intent(ExchangeDirectory& exchanges, SymbolArgs args) {
  co_await require_spot_market(exchanges, args.symbol);
  co_return spot_intent(IntentKind::cancel_all, args.symbol);
}

asio::awaitable<Json> cancel_all_execute(ExchangeDirectory& exchanges, SymbolArgs, OrderIntent intent) {
  const int cancelled = co_await exchanges.cancel_all_orders(intent.symbol);
  Json data = Json::object();
  data["symbol"] = intent.symbol;
  data["cancelledCount"] = cancelled;
  co_return data;
}

}  // namespace

// The braces hold, in order, the name, the description, the exchange guard, the intent step and
// the execute step. Both steps must take the same arguments record as the template parameter.
ToolPtr place_market_order_tool(std::shared_ptr<ExchangeDirectory> exchanges) {
  return make_held_exchange_tool<MarketOrderArgs>(
      {"place_market_order", "Place a Binance spot market order.", "binance", market_order_intent,
       market_order_execute},
      std::move(exchanges));
}

ToolPtr place_limit_order_tool(std::shared_ptr<ExchangeDirectory> exchanges) {
  return make_held_exchange_tool<LimitOrderArgs>(
      {"place_limit_order", "Place a Binance spot limit order.", "binance", limit_order_intent, limit_order_execute},
      std::move(exchanges));
}

ToolPtr cancel_order_tool(std::shared_ptr<ExchangeDirectory> exchanges) {
  return make_held_exchange_tool<CancelOrderArgs>(
      {"cancel_order", "Cancel an open Binance spot order.", "binance", cancel_order_intent, cancel_order_execute},
      std::move(exchanges));
}

ToolPtr cancel_all_orders_tool(std::shared_ptr<ExchangeDirectory> exchanges) {
  return make_held_exchange_tool<SymbolArgs>({"cancel_all_orders",
                                              "Cancel all open spot orders for a specific symbol on Binance.",
                                              "binance", cancel_all_intent, cancel_all_execute},
                                             std::move(exchanges));
}

// Without the test an order of amount 0 would divide 0 by 0 and give NaN, which JSON has no number
// for. A fill of 0.25 out of 2 gives 12.5; the result is neither rounded nor clamped.
double filled_percent(double filled, double amount) { return amount == 0 ? 0.0 : filled / amount * 100; }

Json order_summary_row(const exchange::Order& order, bool with_status) {
  Json row = Json::object();
  row["id"] = order.id;
  row["symbol"] = order.symbol;
  row["side"] = order.side;
  row["type"] = order.type;
  row["amount"] = order.amount;
  row["filled"] = order.filled;
  row["filledPercent"] = filled_percent(order.filled, order.amount);
  row["price"] = order.price;
  // The key is left out altogether when not wanted, not set to null. The history needs it because
  // its orders ended in different ways.
  if (with_status) row["status"] = order.status;
  row["timestamp"] = order.timestamp;
  return row;
}

namespace {

using trading_params::kMarketFilterText;
using trading_params::kOrderHistoryLimitText;

// The optional keeps an absent filter apart from an empty one; an empty one is passed on as it is,
// unlike the symbol of list_open_orders.
struct SearchArgs {
  std::optional<std::string> filter;
  static const ArgList<SearchArgs>& members() {
    static const ArgList<SearchArgs> list{arg(
        "filter", &SearchArgs::filter, schema::string(kMarketFilterText))};
    return list;
  }
};

struct OpenOrdersArgs {
  std::optional<std::string> symbol;
  static const ArgList<OpenOrdersArgs>& members() {
    static const ArgList<OpenOrdersArgs> list{
        arg("symbol", &OpenOrdersArgs::symbol,
            schema::string("Trading pair to filter (e.g., 'BTC/USDT'). Leave empty for all."))};
    return list;
  }
};

// The symbol is a plain string because the history is read per symbol. The limit, when given, must
// lie between 1 and 500.
struct HistoryArgs {
  std::string symbol;
  std::optional<int> limit;
  static const ArgList<HistoryArgs>& members() {
    static const ArgList<HistoryArgs> list{
        arg("symbol", &HistoryArgs::symbol, schema::string("Trading pair (e.g., 'BTC/USDT'). Required.")),
        arg("limit", &HistoryArgs::limit, schema::integer(kOrderHistoryLimitText).range(1, 500)),
    };
    return list;
  }
};

}  // namespace

ToolPtr search_spot_markets_tool(std::shared_ptr<ExchangeDirectory> exchanges) {
  return make_exchange_tool<SearchArgs>(
      {"search_spot_markets",
       "Search for Binance spot trading pairs/symbols. Use to find available symbols like BTC/USDT, ETH/USDT etc.",
       "binance",
       [](std::shared_ptr<ExchangeDirectory> ex, SearchArgs args) {
         // The lambda is not a coroutine itself. It moves its values into the parameters of one,
         // so they survive after the lambda has returned.
         return search_markets_data(std::move(ex), std::move(args.filter));
       }},
      std::move(exchanges));
}

ToolPtr list_open_orders_tool(std::shared_ptr<ExchangeDirectory> exchanges) {
  return make_exchange_tool<OpenOrdersArgs>(
      {"list_open_orders", "List all open spot orders on Binance. Optionally filter by symbol.", "binance",
       [](std::shared_ptr<ExchangeDirectory> ex, OpenOrdersArgs args) {
         // "Leave empty for all": an empty symbol asks for the whole account.
         if (args.symbol && args.symbol->empty()) args.symbol.reset();
         // After the reset an empty symbol and a missing one take the same path, and both answer
         // with "symbol" null.
         return open_orders_data(std::move(ex), std::move(args.symbol));
       }},
      std::move(exchanges));
}

ToolPtr list_spot_order_history_tool(std::shared_ptr<ExchangeDirectory> exchanges) {
  return make_exchange_tool<HistoryArgs>(
      {"list_spot_order_history",
       "List closed/filled spot order history on Binance for a specific symbol. Shows completed, cancelled, and "
       "expired orders.",
       "binance",
       [](std::shared_ptr<ExchangeDirectory> ex, HistoryArgs args) {
         // The symbol goes to the directory without the spot market check that the held tools
         // make.
         return order_history_data(std::move(ex), std::move(args.symbol), args.limit);
       }},
      std::move(exchanges));
}

}  // namespace zarno::tools
