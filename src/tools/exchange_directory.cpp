/*
 * Supplies default answers for an exchange directory without trending lists, swaps or perpetual
 * futures, and puts an active-exchange check in front of tool bodies. The defaults return
 * awaitables that throw once awaited, so an implementation overrides just the groups it supports.
 * A guarded body asks the directory for the active exchange on each call, then answers a failure
 * envelope or awaits the wrapped body. The switch tool changes the active exchange through the
 * same kind of directory.
 */
#include "tools/exchange_directory.hpp"

#include <type_traits>

#include "common/error.hpp"
#include "common/text.hpp"
#include "tools/envelope.hpp"

namespace zarno::tools {

namespace {

// The directory, strings and body are taken by value so that the coroutine frame owns them while
// suspended. args and ctx are references, so the caller must keep both alive until the awaitable
// has finished. exchanges must not be null.
boost::asio::awaitable<std::string> run_guarded(std::shared_ptr<ExchangeDirectory> exchanges, std::string required,
                                                std::string tool_name, ToolBody body, const Json& args,
                                                ToolContext& ctx) {
  std::optional<std::string> failure;
  // An exception while reading the active exchange is treated like a mismatch: its message becomes
  // the failure and the body does not run. The try block ends before the body is awaited, so the
  // body's own exceptions pass on to the caller.
  try {
    failure = exchange_guard_failure(*exchanges, required);
  } catch (const std::exception& e) {
    failure = error_message(e);
  }
  if (failure) co_return error_response(tool_name, *failure);
  co_return co_await body(args, ctx);
}

// The data is built only after the switch has completed; if the switch throws, the exception
// leaves here and no data is returned. The answer repeats the requested name and does not read the
// active exchange back.
boost::asio::awaitable<Json> switch_to(std::shared_ptr<ExchangeDirectory> exchanges, std::string name) {
  co_await exchanges->switch_exchange(name);
  Json data = Json::object();
  data["exchange"] = name;
  co_return data;
}

// Being a coroutine delays the throw until the awaitable is awaited; an ordinary function would
// throw at the call. The void case needs its own branch because awaitable<void> takes a co_return
// without a value, as set_margin_type needs; other result types must be default-constructible.
template <class T>
boost::asio::awaitable<T> no_perpetuals() {
  throw Error("Perpetual futures are not available through this exchange directory");
  if constexpr (std::is_void_v<T>) co_return;  // unreachable; makes this a coroutine
  else co_return T{};
}

template <class T>
boost::asio::awaitable<T> no_trending() {
  throw Error("Trending lists are not available through this exchange directory");
  co_return T{};  // unreachable; makes this a coroutine
}

}  // namespace

boost::asio::awaitable<std::vector<exchange::TrendingToken>> ExchangeDirectory::top_gainers(int) {
  // Passes on the helper's awaitable, which holds nothing of this object. The call itself
  // succeeds, and the error appears at the co_await.
  return no_trending<std::vector<exchange::TrendingToken>>();
}
boost::asio::awaitable<std::vector<exchange::TrendingToken>> ExchangeDirectory::top_losers(int) {
  return no_trending<std::vector<exchange::TrendingToken>>();
}
boost::asio::awaitable<std::vector<exchange::TrendingToken>> ExchangeDirectory::highest_volume(int) {
  return no_trending<std::vector<exchange::TrendingToken>>();
}
boost::asio::awaitable<std::vector<exchange::DexPair>> ExchangeDirectory::dex_trending_pairs(int) {
  return no_trending<std::vector<exchange::DexPair>>();
}
boost::asio::awaitable<exchange::SwapQuote> ExchangeDirectory::swap_quote(exchange::SwapParams) {
  throw Error("Token swaps are not available through this exchange directory");
  co_return exchange::SwapQuote{};  // unreachable; makes this a coroutine
}
boost::asio::awaitable<exchange::Order> ExchangeDirectory::swap(exchange::SwapParams) {
  throw Error("Token swaps are not available through this exchange directory");
  co_return exchange::Order{};  // unreachable; makes this a coroutine
}

boost::asio::awaitable<std::vector<exchange::Position>> ExchangeDirectory::perp_positions() {
  return no_perpetuals<std::vector<exchange::Position>>();
}
boost::asio::awaitable<exchange::PerpOrder> ExchangeDirectory::create_perp_order(std::string, std::string,
                                                                                 std::string, double, std::string,
                                                                                 exchange::PerpOrderOptions) {
  return no_perpetuals<exchange::PerpOrder>();
}
boost::asio::awaitable<bool> ExchangeDirectory::cancel_perp_order(std::string, std::string, std::string) {
  return no_perpetuals<bool>();
}
boost::asio::awaitable<int> ExchangeDirectory::cancel_all_perp_orders(std::string, std::string) {
  return no_perpetuals<int>();
}
boost::asio::awaitable<exchange::ConditionalOrder> ExchangeDirectory::set_stop_loss(std::string, double, std::string,
                                                                                    exchange::ConditionalOptions) {
  return no_perpetuals<exchange::ConditionalOrder>();
}
boost::asio::awaitable<exchange::ConditionalOrder> ExchangeDirectory::set_take_profit(std::string, double,
                                                                                      std::string,
                                                                                      exchange::ConditionalOptions) {
  return no_perpetuals<exchange::ConditionalOrder>();
}
boost::asio::awaitable<exchange::PerpOrder> ExchangeDirectory::close_position(std::string, std::string,
                                                                              std::optional<std::string>) {
  return no_perpetuals<exchange::PerpOrder>();
}
boost::asio::awaitable<exchange::LeverageInfo> ExchangeDirectory::set_leverage(std::string, int, std::string) {
  return no_perpetuals<exchange::LeverageInfo>();
}
boost::asio::awaitable<exchange::LeverageInfo> ExchangeDirectory::leverage(std::string, std::string) {
  return no_perpetuals<exchange::LeverageInfo>();
}
boost::asio::awaitable<void> ExchangeDirectory::set_margin_type(std::string, std::string, std::string) {
  return no_perpetuals<void>();
}
boost::asio::awaitable<std::string> ExchangeDirectory::position_mode(std::string, std::string) {
  return no_perpetuals<std::string>();
}
boost::asio::awaitable<std::string> ExchangeDirectory::set_position_mode(std::string, std::string, std::string) {
  return no_perpetuals<std::string>();
}
boost::asio::awaitable<exchange::Ticker> ExchangeDirectory::perp_ticker(std::string, std::string) {
  return no_perpetuals<exchange::Ticker>();
}
boost::asio::awaitable<exchange::FundingRateInfo> ExchangeDirectory::funding_rate(std::string, std::string) {
  return no_perpetuals<exchange::FundingRateInfo>();
}
boost::asio::awaitable<std::vector<std::string>> ExchangeDirectory::perp_markets(std::string) {
  return no_perpetuals<std::vector<std::string>>();
}
boost::asio::awaitable<std::vector<exchange::PerpOrder>> ExchangeDirectory::perp_open_orders(
    std::string, std::optional<std::string>) {
  return no_perpetuals<std::vector<exchange::PerpOrder>>();
}
boost::asio::awaitable<std::vector<exchange::PerpOrder>> ExchangeDirectory::perp_order_history(std::string,
                                                                                              std::string,
                                                                                              std::optional<int>) {
  return no_perpetuals<std::vector<exchange::PerpOrder>>();
}

// Only the active name is lower-cased, so required must already be in lower case. With required
// "binance", an active "Binance" passes, while "Jupiter" gives "Error: Active exchange is
// 'Jupiter'. Switch to binance first.", keeping the active name's own spelling.
std::optional<std::string> exchange_guard_failure(const ExchangeDirectory& exchanges, std::string_view required) {
  const std::string active = exchanges.active_exchange();
  if (to_lower_ascii(active) == required) return std::nullopt;
  return "Error: Active exchange is '" + active + "'. Switch to " + std::string(required) + " first.";
}

ToolBody guarded_by_exchange(std::shared_ptr<ExchangeDirectory> exchanges, std::string required, std::string tool_name,
                             ToolBody body) {
  // The closure keeps its captures and hands copies to run_guarded, so the same wrapper can be
  // called repeatedly. The guard is evaluated per call, not when the wrapper is made.
  return [exchanges = std::move(exchanges), required = std::move(required), name = std::move(tool_name),
          body = std::move(body)](const Json& args, ToolContext& ctx) {
    return run_guarded(exchanges, required, name, body, args, ctx);
  };
}

ToolPtr make_switch_exchange_tool(std::shared_ptr<ExchangeDirectory> exchanges) {
  using namespace schema;
  return make_tool("switch_exchange", "Switch to a different exchange.",
                   object({field("exchange", enumeration({"binance", "jupiter"}, "Exchange name ('binance', 'jupiter')"))}),
                   enveloped("switch_exchange", [exchanges](const Json& args, ToolContext&) {
                     // The name is extracted before the coroutine is created, so switch_to holds
                     // its own string and no reference to args. A missing or non-string exchange
                     // throws here, before any switch starts.
                     return switch_to(exchanges, args.at("exchange").get<std::string>());
                   }));
}

}  // namespace zarno::tools
