#include "tools/spot_tools.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "tools/envelope.hpp"
#include "tools/tool_args.hpp"

namespace zarno::tools {

namespace asio = boost::asio;

namespace {

// The search answer lists at most this many symbols.
constexpr std::size_t kShownMarkets = 50;

void need_directory(const std::shared_ptr<ExchangeDirectory>& exchanges) {
  if (!exchanges) throw Error("The spot tools need the exchange directory");
}

// The order id the exchange gave, or null when it gave none.
Json order_id_or_null(const exchange::Order& order) {
  if (order.id.empty()) return nullptr;
  return order.id;
}

Json summary_rows(const std::vector<exchange::Order>& orders, bool with_status) {
  Json rows = Json::array();
  for (const auto& o : orders) rows.push_back(order_summary_row(o, with_status));
  return rows;
}

// ---- bodies -------------------------------------------------------------------

asio::awaitable<Json> market_order_data(std::shared_ptr<ExchangeDirectory> exchanges, std::string symbol,
                                        std::string side, double amount) {
  // A buy is sized in the quote currency from the last price; a sell sends
  // the base quantity itself.
  std::optional<double> quote_price;
  if (side == "buy") {
    const exchange::Ticker ticker = co_await exchanges->ticker(symbol);
    quote_price = ticker.last;
  }
  const exchange::Order order = co_await exchanges->create_order(symbol, "market", side, amount, quote_price);
  Json data = Json::object();
  data["orderId"] = order_id_or_null(order);
  data["symbol"] = symbol;
  data["side"] = side;
  data["amount"] = amount;
  data["type"] = "market";
  co_return data;
}

asio::awaitable<Json> limit_order_data(std::shared_ptr<ExchangeDirectory> exchanges, std::string symbol,
                                       std::string side, double amount, double price) {
  const std::optional<double> limit_price = price;
  const exchange::Order order = co_await exchanges->create_order(symbol, "limit", side, amount, limit_price);
  Json data = Json::object();
  data["orderId"] = order_id_or_null(order);
  data["symbol"] = symbol;
  data["side"] = side;
  data["amount"] = amount;
  data["price"] = price;
  data["type"] = "limit";
  co_return data;
}

asio::awaitable<Json> cancel_order_data(std::shared_ptr<ExchangeDirectory> exchanges, std::string order_id,
                                        std::string symbol) {
  const bool cancelled = co_await exchanges->cancel_order(order_id, symbol);
  Json data = Json::object();
  data["orderId"] = order_id;
  data["symbol"] = symbol;
  data["cancelled"] = cancelled;
  co_return data;
}

asio::awaitable<Json> search_markets_data(std::shared_ptr<ExchangeDirectory> exchanges,
                                          std::optional<std::string> filter) {
  const std::vector<std::string> markets = co_await exchanges->spot_markets(filter);
  const std::size_t shown = std::min(markets.size(), kShownMarkets);
  Json symbols = Json::array();
  for (std::size_t i = 0; i < shown; ++i) symbols.push_back(markets[i]);
  Json data = Json::object();
  data["total"] = markets.size();
  data["displayed"] = shown;
  data["hasMore"] = markets.size() > kShownMarkets;
  data["markets"] = std::move(symbols);
  put_or_null(data, "filter", filter);
  co_return data;
}

asio::awaitable<Json> open_orders_data(std::shared_ptr<ExchangeDirectory> exchanges,
                                       std::optional<std::string> symbol) {
  const std::vector<exchange::Order> orders = co_await exchanges->open_orders(symbol);
  Json data = Json::object();
  data["total"] = orders.size();
  put_or_null(data, "symbol", symbol);
  data["orders"] = summary_rows(orders, false);
  co_return data;
}

asio::awaitable<Json> cancel_all_data(std::shared_ptr<ExchangeDirectory> exchanges, std::string symbol) {
  const int cancelled = co_await exchanges->cancel_all_orders(symbol);
  Json data = Json::object();
  data["symbol"] = symbol;
  data["cancelledCount"] = cancelled;
  co_return data;
}

asio::awaitable<Json> order_history_data(std::shared_ptr<ExchangeDirectory> exchanges, std::string symbol,
                                         std::optional<int> limit) {
  const std::vector<exchange::Order> orders = co_await exchanges->order_history(symbol, limit);
  Json data = Json::object();
  data["total"] = orders.size();
  data["symbol"] = symbol;
  data["orders"] = summary_rows(orders, true);
  co_return data;
}

}  // namespace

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
  if (with_status) row["status"] = order.status;
  row["timestamp"] = order.timestamp;
  return row;
}

DataBody place_market_order_body(std::shared_ptr<ExchangeDirectory> exchanges) {
  need_directory(exchanges);
  return [exchanges](const Json& args, ToolContext&) {
    return market_order_data(exchanges, text_arg(args, "symbol"), text_arg(args, "side"),
                             args.at("amount").get<double>());
  };
}

DataBody place_limit_order_body(std::shared_ptr<ExchangeDirectory> exchanges) {
  need_directory(exchanges);
  return [exchanges](const Json& args, ToolContext&) {
    return limit_order_data(exchanges, text_arg(args, "symbol"), text_arg(args, "side"),
                            args.at("amount").get<double>(), args.at("price").get<double>());
  };
}

DataBody cancel_order_body(std::shared_ptr<ExchangeDirectory> exchanges) {
  need_directory(exchanges);
  return [exchanges](const Json& args, ToolContext&) {
    return cancel_order_data(exchanges, text_arg(args, "order_id"), text_arg(args, "symbol"));
  };
}

DataBody search_spot_markets_body(std::shared_ptr<ExchangeDirectory> exchanges) {
  need_directory(exchanges);
  return [exchanges](const Json& args, ToolContext&) {
    return search_markets_data(exchanges, optional_text_arg(args, "filter"));
  };
}

DataBody list_open_orders_body(std::shared_ptr<ExchangeDirectory> exchanges) {
  need_directory(exchanges);
  return [exchanges](const Json& args, ToolContext&) {
    // "Leave empty for all": an empty symbol asks for the whole account.
    std::optional<std::string> symbol = optional_text_arg(args, "symbol");
    if (symbol && symbol->empty()) symbol.reset();
    return open_orders_data(exchanges, std::move(symbol));
  };
}

DataBody cancel_all_orders_body(std::shared_ptr<ExchangeDirectory> exchanges) {
  need_directory(exchanges);
  return [exchanges](const Json& args, ToolContext&) { return cancel_all_data(exchanges, text_arg(args, "symbol")); };
}

DataBody list_spot_order_history_body(std::shared_ptr<ExchangeDirectory> exchanges) {
  need_directory(exchanges);
  return [exchanges](const Json& args, ToolContext&) {
    std::optional<int> limit;
    if (auto it = args.find("limit"); it != args.end() && !it->is_null()) limit = it->get<int>();
    return order_history_data(exchanges, text_arg(args, "symbol"), limit);
  };
}

}  // namespace zarno::tools
