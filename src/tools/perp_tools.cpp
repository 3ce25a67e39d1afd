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
#include "tools/tool_args.hpp"
#include "tools/envelope.hpp"

namespace zarno::tools {

namespace asio = boost::asio;
using exchange::Decimal;

namespace {

// The search answer lists at most this many symbols.
constexpr std::size_t kShownMarkets = 50;
// Orders listed by the history when the model gives no limit.
constexpr int kDefaultHistoryLimit = 50;

std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

void need_directory(const std::shared_ptr<ExchangeDirectory>& exchanges) {
  if (!exchanges) throw Error("The perpetual tools need the exchange directory");
}

std::optional<exchange::TriggerConfig> trigger_config_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::nullopt;
  exchange::TriggerConfig config;
  config.trigger_price = it->at("trigger_price").get<double>();
  config.limit_price = optional_number_arg(*it, "limit_price");
  return config;
}

// Amounts in messages as the decimals the model wrote ("0.5", not "0.500000").
std::string amount_text(double amount) { return Decimal::from_double(amount).text(); }

Json id_or_null(const std::string& id) {
  if (id.empty()) return nullptr;
  return id;
}

Json conditional_or_null(const std::optional<exchange::ConditionalOrder>& order) {
  if (!order) return nullptr;
  return conditional_order_json(*order);
}

// ---- orders -------------------------------------------------------------------

struct OrderRequest {
  std::string symbol, side, contract_type;
  double amount = 0;
  exchange::PerpOrderOptions options;
};

OrderRequest order_request(const Json& args, bool limit) {
  OrderRequest r;
  r.symbol = text_arg(args, "symbol");
  r.side = text_arg(args, "side");
  r.amount = args.at("amount").get<double>();
  r.contract_type = text_arg(args, "contract_type");
  if (limit) r.options.price = args.at("price").get<double>();
  if (auto it = args.find("reduce_only"); it != args.end() && !it->is_null()) r.options.reduce_only = it->get<bool>();
  // Both forms reach the exchange layer, which lets a configuration object
  // win over a bare price and takes a bare 0 as none.
  r.options.stop_loss = optional_number_arg(args, "stop_loss");
  r.options.take_profit = optional_number_arg(args, "take_profit");
  r.options.stop_loss_config = trigger_config_arg(args, "stop_loss_config");
  r.options.take_profit_config = trigger_config_arg(args, "take_profit_config");
  r.options.position_side = optional_text_arg(args, "position_side");
  return r;
}

Json order_data(const exchange::PerpOrder& order, const OrderRequest& request, bool limit) {
  Json data = Json::object();
  data["symbol"] = order.symbol;
  data["contractType"] = request.contract_type;
  data["side"] = request.side;
  data["amount"] = order.amount;
  if (limit) data["price"] = *request.options.price;
  data["orderId"] = id_or_null(order.id);
  data["status"] = order.status;
  data["stopLossOrder"] = conditional_or_null(order.stop_loss_order);
  data["takeProfitOrder"] = conditional_or_null(order.take_profit_order);
  return data;
}

asio::awaitable<Json> place_order_data(std::shared_ptr<ExchangeDirectory> exchanges, OrderRequest request,
                                       bool limit) {
  try {
    const exchange::PerpOrder order =
        co_await exchanges->create_perp_order(request.symbol, limit ? "limit" : "market", request.side,
                                              request.amount, request.contract_type, request.options);
    co_return order_data(order, request, limit);
  } catch (const exchange::UnprotectedEntryError& e) {
    // The entry is open without (all of) its protection: a failure, but one
    // that names the entry so that it is not placed a second time.
    Json data = Json::object();
    data["entryOrder"] = order_data(e.entry(), request, limit);
    throw FailureWithData(
        e.message() + ". Do not place the entry again: it is open; add the missing protection to the position.", e,
        std::move(data));
  }
}

asio::awaitable<Json> cancel_data(std::shared_ptr<ExchangeDirectory> exchanges, std::string order_id,
                                  std::string symbol, std::string contract_type) {
  const bool cancelled = co_await exchanges->cancel_perp_order(order_id, symbol, contract_type);
  Json data = Json::object();
  data["contractType"] = contract_type;
  data["orderId"] = order_id;
  data["cancelled"] = cancelled;
  data["symbol"] = symbol;
  co_return data;
}

asio::awaitable<Json> cancel_all_data(std::shared_ptr<ExchangeDirectory> exchanges, std::string symbol,
                                      std::string contract_type) {
  const int cancelled = co_await exchanges->cancel_all_perp_orders(symbol, contract_type);
  Json data = Json::object();
  data["symbol"] = symbol;
  data["contractType"] = contract_type;
  data["cancelledCount"] = cancelled;
  co_return data;
}

// ---- positions ------------------------------------------------------------------

asio::awaitable<Json> protective_data(std::shared_ptr<ExchangeDirectory> exchanges, bool stop_loss,
                                      std::string symbol, std::string contract_type, double trigger_price,
                                      exchange::ConditionalOptions options) {
  exchange::ConditionalOrder order;
  if (stop_loss) {
    order = co_await exchanges->set_stop_loss(symbol, trigger_price, contract_type, options);
  } else {
    order = co_await exchanges->set_take_profit(symbol, trigger_price, contract_type, options);
  }
  Json data = Json::object();
  data["symbol"] = symbol;
  data["contractType"] = contract_type;
  data["orderId"] = id_or_null(order.id);
  data["type"] = stop_loss ? "stop_loss" : "take_profit";
  data["orderType"] = order.order_type;
  data["triggerPrice"] = order.trigger_price;
  put_or_null(data, "limitPrice", order.limit_price);
  data["amount"] = order.amount;
  data["side"] = order.side;
  put_or_null(data, "positionSide", order.position_side);
  co_return data;
}

asio::awaitable<Json> close_data(std::shared_ptr<ExchangeDirectory> exchanges, std::string symbol,
                                 std::string contract_type, std::optional<std::string> position_side) {
  const exchange::PerpOrder order = co_await exchanges->close_position(symbol, contract_type, position_side);
  Json data = Json::object();
  data["symbol"] = symbol;
  data["contractType"] = contract_type;
  data["closedAmount"] = order.amount;
  data["side"] = order.side;
  data["orderId"] = id_or_null(order.id);
  data["status"] = order.status;
  co_return data;
}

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

asio::awaitable<Json> positions_data(std::shared_ptr<ExchangeDirectory> exchanges) {
  const std::vector<exchange::Position> positions = co_await exchanges->perp_positions();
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

asio::awaitable<Json> reduce_data(std::shared_ptr<ExchangeDirectory> exchanges, std::string symbol, double amount,
                                  std::string contract_type, std::optional<std::string> position_side) {
  const bool by_side = position_side && (*position_side == "long" || *position_side == "short");
  const std::vector<exchange::Position> positions = co_await exchanges->perp_positions();
  auto it = std::find_if(positions.begin(), positions.end(), [&](const exchange::Position& p) {
    return p.symbol == symbol && p.contract_type == contract_type && (!by_side || p.side == *position_side);
  });
  if (it == positions.end())
    throw Error("No open position found for " + symbol + " (" + upper(contract_type) + ")");
  const exchange::Position position = *it;
  // Compared as the decimals they stand for: 0.3 of a 0.3 position is all of it.
  const Decimal remaining = Decimal::from_double(position.size) - Decimal::from_double(amount);
  if (remaining.is_negative())
    throw Error("Cannot reduce " + amount_text(amount) + " contracts. Current position size is " +
                amount_text(position.size) + ". Use close_perp_position to close entirely.");

  // In hedge mode the order must name the side it reduces (the exchange's
  // default for a sell would be the short side); in one-way mode it names
  // none and is reduce-only instead (the exchange layer leaves reduce-only
  // out in hedge mode).
  exchange::PerpOrderOptions options;
  options.reduce_only = true;
  if (by_side) {
    options.position_side = *position_side;
  } else if (co_await exchanges->position_mode(symbol, contract_type) == "hedge") {
    options.position_side = position.side;
  }
  const std::string side = position.side == "long" ? "sell" : "buy";
  const exchange::PerpOrder order =
      co_await exchanges->create_perp_order(symbol, "market", side, amount, contract_type, options);

  Json data = Json::object();
  data["symbol"] = symbol;
  data["contractType"] = contract_type;
  data["reducedAmount"] = order.amount;
  data["side"] = order.side;
  data["closingSide"] = position.side;
  data["orderId"] = id_or_null(order.id);
  data["status"] = order.status;
  data["remainingPosition"] = remaining.to_double();
  co_return data;
}

// ---- settings ---------------------------------------------------------------------

Json leverage_json(const exchange::LeverageInfo& info, const std::string& symbol, const std::string& contract_type) {
  Json data = Json::object();
  data["contractType"] = contract_type;
  data["symbol"] = symbol;
  data["leverage"] = info.leverage;
  data["maxLeverage"] = info.max_leverage;
  data["marginType"] = info.margin_type;
  return data;
}

asio::awaitable<Json> set_leverage_data(std::shared_ptr<ExchangeDirectory> exchanges, std::string symbol,
                                        int leverage, std::string contract_type) {
  const exchange::LeverageInfo info = co_await exchanges->set_leverage(symbol, leverage, contract_type);
  co_return leverage_json(info, symbol, contract_type);
}

asio::awaitable<Json> get_leverage_data(std::shared_ptr<ExchangeDirectory> exchanges, std::string symbol,
                                        std::string contract_type) {
  const exchange::LeverageInfo info = co_await exchanges->leverage(symbol, contract_type);
  co_return leverage_json(info, symbol, contract_type);
}

asio::awaitable<Json> margin_type_data(std::shared_ptr<ExchangeDirectory> exchanges, std::string symbol,
                                       std::string margin_type, std::string contract_type) {
  co_await exchanges->set_margin_type(symbol, margin_type, contract_type);
  Json data = Json::object();
  data["symbol"] = symbol;
  data["contractType"] = contract_type;
  data["marginType"] = margin_type;
  co_return data;
}

asio::awaitable<Json> position_mode_data(std::shared_ptr<ExchangeDirectory> exchanges, std::string symbol,
                                         std::optional<std::string> new_mode, std::string contract_type) {
  std::string mode;
  if (new_mode) {
    mode = co_await exchanges->set_position_mode(symbol, *new_mode, contract_type);
  } else {
    mode = co_await exchanges->position_mode(symbol, contract_type);
  }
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
  data["direction"] = f.funding_rate >= 0 ? "longs_pay_shorts" : "shorts_pay_longs";
  co_return data;
}

asio::awaitable<Json> search_data(std::shared_ptr<ExchangeDirectory> exchanges, std::string contract_type,
                                  std::optional<std::string> filter) {
  const std::vector<std::string> all = co_await exchanges->perp_markets(contract_type);
  std::vector<std::string> markets;
  const std::string needle = filter ? to_lower_ascii(*filter) : std::string();
  for (const auto& m : all)
    if (to_lower_ascii(m).find(needle) != std::string::npos) markets.push_back(m);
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

exchange::ConditionalOptions conditional_options(const Json& args) {
  exchange::ConditionalOptions options;
  options.limit_price = optional_number_arg(args, "limit_price");
  options.position_side = optional_text_arg(args, "position_side");
  options.amount = optional_number_arg(args, "amount");
  return options;
}

template <class Make>
DataBody body_over(std::shared_ptr<ExchangeDirectory> exchanges, Make make) {
  need_directory(exchanges);
  return [exchanges, make](const Json& args, ToolContext&) { return make(exchanges, args); };
}

}  // namespace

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

DataBody place_perp_market_order_body(std::shared_ptr<ExchangeDirectory> exchanges) {
  return body_over(std::move(exchanges), [](std::shared_ptr<ExchangeDirectory> ex, const Json& args) {
    return place_order_data(std::move(ex), order_request(args, false), false);
  });
}

DataBody place_perp_limit_order_body(std::shared_ptr<ExchangeDirectory> exchanges) {
  return body_over(std::move(exchanges), [](std::shared_ptr<ExchangeDirectory> ex, const Json& args) {
    return place_order_data(std::move(ex), order_request(args, true), true);
  });
}

DataBody cancel_perp_order_body(std::shared_ptr<ExchangeDirectory> exchanges) {
  return body_over(std::move(exchanges), [](std::shared_ptr<ExchangeDirectory> ex, const Json& args) {
    return cancel_data(std::move(ex), text_arg(args, "order_id"), text_arg(args, "symbol"),
                       text_arg(args, "contract_type"));
  });
}

DataBody add_stop_loss_body(std::shared_ptr<ExchangeDirectory> exchanges) {
  return body_over(std::move(exchanges), [](std::shared_ptr<ExchangeDirectory> ex, const Json& args) {
    return protective_data(std::move(ex), true, text_arg(args, "symbol"), text_arg(args, "contract_type"),
                           args.at("trigger_price").get<double>(), conditional_options(args));
  });
}

DataBody add_take_profit_body(std::shared_ptr<ExchangeDirectory> exchanges) {
  return body_over(std::move(exchanges), [](std::shared_ptr<ExchangeDirectory> ex, const Json& args) {
    return protective_data(std::move(ex), false, text_arg(args, "symbol"), text_arg(args, "contract_type"),
                           args.at("trigger_price").get<double>(), conditional_options(args));
  });
}

DataBody close_perp_position_body(std::shared_ptr<ExchangeDirectory> exchanges) {
  return body_over(std::move(exchanges), [](std::shared_ptr<ExchangeDirectory> ex, const Json& args) {
    return close_data(std::move(ex), text_arg(args, "symbol"), text_arg(args, "contract_type"),
                      optional_text_arg(args, "position_side"));
  });
}

DataBody get_perp_positions_body(std::shared_ptr<ExchangeDirectory> exchanges) {
  return body_over(std::move(exchanges),
                   [](std::shared_ptr<ExchangeDirectory> ex, const Json&) { return positions_data(std::move(ex)); });
}

DataBody reduce_perp_position_body(std::shared_ptr<ExchangeDirectory> exchanges) {
  return body_over(std::move(exchanges), [](std::shared_ptr<ExchangeDirectory> ex, const Json& args) {
    return reduce_data(std::move(ex), text_arg(args, "symbol"), args.at("amount").get<double>(),
                       text_arg(args, "contract_type"), optional_text_arg(args, "position_side"));
  });
}

DataBody set_perp_leverage_body(std::shared_ptr<ExchangeDirectory> exchanges) {
  return body_over(std::move(exchanges), [](std::shared_ptr<ExchangeDirectory> ex, const Json& args) {
    return set_leverage_data(std::move(ex), text_arg(args, "symbol"), args.at("leverage").get<int>(),
                             text_arg(args, "contract_type"));
  });
}

DataBody get_perp_leverage_body(std::shared_ptr<ExchangeDirectory> exchanges) {
  return body_over(std::move(exchanges), [](std::shared_ptr<ExchangeDirectory> ex, const Json& args) {
    return get_leverage_data(std::move(ex), text_arg(args, "symbol"), text_arg(args, "contract_type"));
  });
}

DataBody set_perp_margin_type_body(std::shared_ptr<ExchangeDirectory> exchanges) {
  return body_over(std::move(exchanges), [](std::shared_ptr<ExchangeDirectory> ex, const Json& args) {
    return margin_type_data(std::move(ex), text_arg(args, "symbol"), text_arg(args, "margin_type"),
                            text_arg(args, "contract_type"));
  });
}

DataBody get_perp_ticker_body(std::shared_ptr<ExchangeDirectory> exchanges) {
  return body_over(std::move(exchanges), [](std::shared_ptr<ExchangeDirectory> ex, const Json& args) {
    return ticker_data(std::move(ex), text_arg(args, "symbol"), text_arg(args, "contract_type"));
  });
}

DataBody get_funding_rate_body(std::shared_ptr<ExchangeDirectory> exchanges) {
  return body_over(std::move(exchanges), [](std::shared_ptr<ExchangeDirectory> ex, const Json& args) {
    return funding_data(std::move(ex), text_arg(args, "symbol"), text_arg(args, "contract_type"));
  });
}

DataBody search_perp_markets_body(std::shared_ptr<ExchangeDirectory> exchanges) {
  return body_over(std::move(exchanges), [](std::shared_ptr<ExchangeDirectory> ex, const Json& args) {
    return search_data(std::move(ex), text_arg(args, "contract_type"), optional_text_arg(args, "filter"));
  });
}

DataBody get_position_mode_body(std::shared_ptr<ExchangeDirectory> exchanges) {
  return body_over(std::move(exchanges), [](std::shared_ptr<ExchangeDirectory> ex, const Json& args) {
    return position_mode_data(std::move(ex), text_arg(args, "symbol"), std::nullopt, text_arg(args, "contract_type"));
  });
}

DataBody set_position_mode_body(std::shared_ptr<ExchangeDirectory> exchanges) {
  return body_over(std::move(exchanges), [](std::shared_ptr<ExchangeDirectory> ex, const Json& args) {
    return position_mode_data(std::move(ex), text_arg(args, "symbol"), text_arg(args, "mode"),
                              text_arg(args, "contract_type"));
  });
}

DataBody list_perp_open_orders_body(std::shared_ptr<ExchangeDirectory> exchanges) {
  return body_over(std::move(exchanges), [](std::shared_ptr<ExchangeDirectory> ex, const Json& args) {
    // "Leave empty for all": an empty symbol asks for the whole account.
    std::optional<std::string> symbol = optional_text_arg(args, "symbol");
    if (symbol && symbol->empty()) symbol.reset();
    return open_orders_data(std::move(ex), text_arg(args, "contract_type"), std::move(symbol));
  });
}

DataBody cancel_all_perp_orders_body(std::shared_ptr<ExchangeDirectory> exchanges) {
  return body_over(std::move(exchanges), [](std::shared_ptr<ExchangeDirectory> ex, const Json& args) {
    return cancel_all_data(std::move(ex), text_arg(args, "symbol"), text_arg(args, "contract_type"));
  });
}

DataBody list_perp_order_history_body(std::shared_ptr<ExchangeDirectory> exchanges) {
  return body_over(std::move(exchanges), [](std::shared_ptr<ExchangeDirectory> ex, const Json& args) {
    int limit = kDefaultHistoryLimit;
    if (auto it = args.find("limit"); it != args.end() && !it->is_null()) limit = it->get<int>();
    return history_data(std::move(ex), text_arg(args, "contract_type"), text_arg(args, "symbol"), limit);
  });
}

}  // namespace zarno::tools
