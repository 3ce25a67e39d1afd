/*
 * Builds the bodies of the market and portfolio tools and formats prices for display. Each builder
 * checks its service once, when the tool is set up, and returns a lambda that holds the service by
 * shared pointer. When called, the lambda starts a coroutine that asks the service, copies the
 * answer into a JSON object and returns it. Price text is made from the exact decimal digits of
 * the double and rounded on the digit string, so no second floating-point step can shift a result.
 */
#include "tools/market_tools.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "common/error.hpp"

namespace zarno::tools {

namespace asio = boost::asio;

namespace {

// ---- price display ------------------------------------------------------------

// Adds one unit in the last place of a string of decimal digits; returns
// true when the carry runs off the front ("999" becomes "000").
bool increment_digits(std::string& digits) {
  // Works from the last digit forward and stops at the first one that isn't 9: "1299" turns both
  // nines to 0, raises the 2 and gives "1300".
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    if (*it != '9') {
      ++*it;
      return false;
    }
    *it = '0';
  }
  return true;
}

// A number cut at the decimal point, with both halves kept as text so that the caller can group or
// trim them.
struct FixedDigits {
  std::string whole;     // no sign, at least one digit
  std::string fraction;  // exactly the requested number of digits
};

// `value` (positive, finite) rounded to `places` fraction digits. The exact
// decimal expansion of a double at or above 0.0001 ends within 70 fraction
// digits, so the digit after the cut decides the rounding on its own.
FixedDigits round_fixed(double value, int places) {
  // 80 fraction digits are written even for a whole number, so the digit read just after the cut
  // exists for the 2, 4 and 8 places used here. The largest double has 309 whole digits, which
  // still fits the buffer with them.
  char buffer[512];
  const auto res = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 80);
  if (res.ec != std::errc()) throw Error("Price does not fit the display format");
  const std::string_view text(buffer, static_cast<std::size_t>(res.ptr - buffer));
  const auto point = text.find('.');
  std::string whole(text.substr(0, point));
  std::string fraction(text.substr(point + 1));
  const bool up = fraction[static_cast<std::size_t>(places)] >= '5';
  fraction.resize(static_cast<std::size_t>(places));
  // Both halves are joined so that a carry can cross the decimal point. 1234.567 to 2 places:
  // "123456" becomes "123457", split again into "1234" and "57".
  if (up) {
    std::string all = whole + fraction;
    // All nines leave only zeros, so the lost leading 1 is put back: 999.99996 to 4 places gives
    // "0000000", then "10000000", split as "1000" and "0000". Splitting from the right keeps the
    // fraction's length when the whole part grows.
    if (increment_digits(all)) all.insert(all.begin(), '1');
    whole = all.substr(0, all.size() - fraction.size());
    fraction = all.substr(whole.size());
  }
  return {whole, fraction};
}

// Puts a comma before a digit when the count of digits from there to the end is a multiple of
// three: in "60123" that is the 1, giving "60,123". The test on i keeps "123456" from starting
// with a comma.
std::string grouped(const std::string& digits) {
  std::string out;
  const std::size_t n = digits.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0 && (n - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

// `value` (positive, finite, below 1) as d.dddde-N.
std::string scientific4(double value) {
  // 800 significant digits hold the exact expansion of any double.
  char buffer[900];
  const auto res = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific, 800);
  if (res.ec != std::errc()) throw Error("Price does not fit the display format");
  const std::string_view text(buffer, static_cast<std::size_t>(res.ptr - buffer));
  const auto e = text.find('e');
  // The exponent is parsed to a number so that it can be raised by a carry and printed without
  // padding: "-05" becomes -5.
  int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  // The text has the form d.ddddd..., so index 0 is the leading digit, 2 to 5 are the four kept,
  // and 6 decides the rounding. 1.23456e-5 keeps "12345", sees the 6 and becomes "12346".
  std::string digits = std::string(1, text[0]) + std::string(text.substr(2, 4));
  if (text[6] >= '5' && increment_digits(digits)) {
    // A carry off the front means the next power of ten: 9.99996e-5 becomes 1.0000e-4.
    digits = "10000";
    ++exponent;
  }
  std::string out = digits.substr(0, 1) + "." + digits.substr(1) + "e";
  out += exponent < 0 ? "-" : "+";
  out += std::to_string(std::abs(exponent));
  return out;
}

// ---- shapes -----------------------------------------------------------------

Json candle_json(const exchange::Candle& c) {
  Json row = Json::object();
  row["timestamp"] = c.timestamp;
  row["open"] = c.open;
  row["high"] = c.high;
  row["low"] = c.low;
  row["close"] = c.close;
  row["volume"] = c.volume;
  return row;
}

Json spot_asset_json(const exchange::SpotAsset& a) {
  Json row = Json::object();
  row["symbol"] = a.symbol;
  row["amount"] = a.amount;
  row["valueUsd"] = a.value_usd;
  row["network"] = a.network;
  row["exchange"] = a.exchange;
  return row;
}

Json perps_row_json(const exchange::PerpsRow& p) {
  Json row = Json::object();
  row["symbol"] = p.symbol;
  row["side"] = p.side;
  row["size"] = p.size;
  row["entryPrice"] = p.entry_price;
  row["markPrice"] = p.mark_price;
  row["pnl"] = p.pnl;
  row["pnlPercent"] = p.pnl_percent;
  row["leverage"] = p.leverage;
  row["exchange"] = p.exchange;
  return row;
}

// The chart limit is a plain number in the schema (no bounds, so a negative
// one reaches the exchange as given); the exchange layer counts candles in
// whole numbers, so a fraction or a value beyond that range is refused here.
int chart_limit(const Json& value) {
  const double limit = value.get<double>();
  // The range is tested before the cast, because converting a double that int cannot hold is
  // undefined behaviour. 50.0 passes as 50, 50.5 is refused.
  if (!std::isfinite(limit) || limit != std::trunc(limit) || limit < std::numeric_limits<int>::min() ||
      limit > std::numeric_limits<int>::max()) {
    throw Error("limit must be a whole number of data points, got " + value.dump());
  }
  return static_cast<int>(limit);
}

// ---- bodies -------------------------------------------------------------------

asio::awaitable<Json> ticker_data(std::shared_ptr<ExchangeDirectory> exchanges, std::string symbol) {
  // The directory pointer and the symbol are parameters by value, so the coroutine's frame keeps
  // both alive while it waits here. Changing them to references could leave them dangling.
  const exchange::Ticker t = co_await exchanges->ticker(symbol);
  Json data = Json::object();
  data["symbol"] = symbol;
  data["last"] = t.last;
  data["bid"] = t.bid;
  data["ask"] = t.ask;
  data["volume"] = t.volume;
  data["change24h"] = t.change_24h;
  // The display strings stand beside the raw numbers and don't replace them, so a caller can still
  // calculate with unrounded values.
  Json display = Json::object();
  display["last"] = format_display_price(t.last);
  display["bid"] = format_display_price(t.bid);
  display["ask"] = format_display_price(t.ask);
  data["display"] = display;
  co_return data;
}

asio::awaitable<Json> chart_data(std::shared_ptr<ExchangeDirectory> exchanges, std::string symbol,
                                 std::string timeframe, int limit, std::optional<std::string> contract_type) {
  const std::vector<exchange::Candle> candles =
      co_await exchanges->chart(symbol, timeframe, limit, std::move(contract_type));
  Json data = Json::object();
  data["symbol"] = symbol;
  data["timeframe"] = timeframe;
  Json rows = Json::array();
  for (const auto& c : candles) rows.push_back(candle_json(c));
  data["candles"] = std::move(rows);
  // chart_summary throws on an empty list, so a chart without candles is answered with an empty
  // array and no summary key.
  if (!candles.empty()) data["summary"] = chart_summary(candles);
  co_return data;
}

// Nothing is awaited here, but co_return still makes this a coroutine, so a failure while listing
// comes out when the result is awaited, as in the other bodies.
asio::awaitable<Json> exchanges_data(std::shared_ptr<ExchangeDirectory> exchanges) {
  Json names = Json::array();
  for (const auto& n : exchanges->list_exchanges()) names.push_back(n);
  Json data = Json::object();
  data["exchanges"] = std::move(names);
  // Only with paper trading on: which of them trade a simulated account.
  const std::vector<std::string> paper = exchanges->paper_exchanges();
  if (!paper.empty()) data["paperTrading"] = paper;
  co_return data;
}

asio::awaitable<Json> health_data(std::shared_ptr<ExchangeDirectory> exchanges,
                                  std::shared_ptr<const Clock> clock) {
  const exchange::HealthMap health = co_await exchanges->health();
  Json healthy = Json::array();
  // Names that map to false are left out, not reported as down: {a: true, b: false} yields ["a"].
  for (const auto& [name, ok] : health) {
    if (ok) healthy.push_back(name);
  }
  Json data = Json::object();
  data["status"] = "healthy";
  data["exchanges"] = std::move(healthy);
  // Read after the await, so the time is that of the answer, not of the request.
  data["timestamp"] = clock->now_ms();
  co_return data;
}

asio::awaitable<Json> spot_portfolio_data(std::shared_ptr<exchange::PortfolioService> portfolio) {
  const exchange::SpotPortfolio spot = co_await portfolio->get_spot_portfolio();
  Json assets = Json::array();
  for (const auto& a : spot.assets) assets.push_back(spot_asset_json(a));
  Json data = Json::object();
  // The total is the service's own figure; it is not summed from the rows listed here.
  data["totalUsd"] = spot.total_usd;
  data["assets"] = std::move(assets);
  co_return data;
}

asio::awaitable<Json> perps_positions_data(std::shared_ptr<exchange::PortfolioService> portfolio) {
  const exchange::PerpsView view = co_await portfolio->get_perps_positions();
  Json positions = Json::array();
  for (const auto& p : view.positions) positions.push_back(perps_row_json(p));
  Json data = Json::object();
  data["totalPnl"] = view.total_pnl;
  data["positions"] = std::move(positions);
  co_return data;
}

asio::awaitable<Json> total_value_data(std::shared_ptr<exchange::PortfolioService> portfolio) {
  const double total = co_await portfolio->get_total_value();
  Json data = Json::object();
  data["totalUsd"] = total;
  co_return data;
}

// Called while a body is being built, so a missing service fails at setup and the lambdas can use
// their pointer without a check. `what` completes the message.
template <class T>
std::shared_ptr<T> required(std::shared_ptr<T> service, const char* what) {
  if (!service) throw Error(std::string("The tool needs the ") + what);
  return service;
}

}  // namespace

// The sign is taken off first and put back at the end, so the helpers see only positive finite
// numbers and rounding up the magnitude means rounding away from zero.
std::string format_display_price(double value) {
  if (!std::isfinite(value)) return "N/A";
  if (value == 0) return "0";
  const std::string sign = value < 0 ? "-" : "";
  const double magnitude = std::fabs(value);
  if (magnitude >= 1000) {
    // Trailing zeros go only in this range: 60000 loses its whole fraction and the point, 1234.5
    // shows as "1,234.5".
    FixedDigits d = round_fixed(magnitude, 2);
    while (!d.fraction.empty() && d.fraction.back() == '0') d.fraction.pop_back();
    return sign + grouped(d.whole) + (d.fraction.empty() ? "" : "." + d.fraction);
  }
  if (magnitude >= 1) {
    // The branch was chosen before rounding, so 999.99996 shows as "1000.0000", without a comma
    // and with its four zeros.
    const FixedDigits d = round_fixed(magnitude, 4);
    return sign + d.whole + "." + d.fraction;
  }
  if (magnitude >= 0.0001) {
    const FixedDigits d = round_fixed(magnitude, 8);
    return sign + d.whole + "." + d.fraction;
  }
  return sign + scientific4(magnitude);
}

Json chart_summary(const std::vector<exchange::Candle>& candles) {
  if (candles.empty()) throw Error("A chart summary needs at least one candle");
  const exchange::Candle& first = candles.front();
  const exchange::Candle& last = candles.back();
  // Starting from the first candle, not from zero, keeps the lowest price from being stuck at 0.
  double highest = first.high, lowest = first.low, volume = 0;
  for (const auto& c : candles) {
    highest = std::max(highest, c.high);
    lowest = std::min(lowest, c.low);
    volume += c.volume;
  }
  // Measured from the first open to the last close: open 100 and close 110 give a change of 10 and
  // 10 percent.
  const double change = last.close - first.open;
  const double change_percent = change / first.open * 100;
  Json summary = Json::object();
  summary["periodStart"] = first.timestamp;
  summary["periodEnd"] = last.timestamp;
  summary["open"] = first.open;
  summary["close"] = last.close;
  summary["change"] = change;
  // A first open of 0 makes the division infinite or NaN, which JSON numbers cannot express, so
  // null is given.
  if (std::isfinite(change_percent)) {
    summary["changePercent"] = change_percent;
  } else {
    summary["changePercent"] = nullptr;
  }
  summary["highest"] = highest;
  summary["lowest"] = lowest;
  summary["avgVolume"] = volume / static_cast<double>(candles.size());
  return summary;
}

DataBody get_ticker_body(std::shared_ptr<ExchangeDirectory> exchanges) {
  required(exchanges, "exchange directory");
  return [exchanges](const Json& args, ToolContext&) {
    // The symbol is copied out of the arguments before the coroutine starts, so nothing in it
    // refers to `args` later.
    return ticker_data(exchanges, args.at("symbol").get<std::string>());
  };
}

DataBody get_chart_body(std::shared_ptr<ExchangeDirectory> exchanges) {
  required(exchanges, "exchange directory");
  return [exchanges](const Json& args, ToolContext&) {
    std::string symbol = args.at("symbol").get<std::string>();
    std::string timeframe = "1h";
    // An explicit null counts as an absent argument, here and for the two below. A call with only
    // a symbol asks for 50 candles of "1h" and no contract type.
    if (auto it = args.find("timeframe"); it != args.end() && !it->is_null()) timeframe = it->get<std::string>();
    int limit = 50;
    std::optional<std::string> contract_type;
    if (auto it = args.find("contractType"); it != args.end() && !it->is_null()) contract_type = it->get<std::string>();
    // A bad limit throws here, inside the envelope, before any exchange call.
    if (auto it = args.find("limit"); it != args.end() && !it->is_null()) limit = chart_limit(*it);
    return chart_data(exchanges, std::move(symbol), std::move(timeframe), limit, std::move(contract_type));
  };
}

DataBody list_exchanges_body(std::shared_ptr<ExchangeDirectory> exchanges) {
  required(exchanges, "exchange directory");
  return [exchanges](const Json&, ToolContext&) { return exchanges_data(exchanges); };
}

DataBody health_check_body(std::shared_ptr<ExchangeDirectory> exchanges, std::shared_ptr<const Clock> clock) {
  required(exchanges, "exchange directory");
  // The default is filled in before the capture, so health_data gets a clock in either case.
  if (!clock) clock = std::make_shared<SystemClock>();
  return [exchanges, clock](const Json&, ToolContext&) { return health_data(exchanges, clock); };
}

DataBody get_spot_portfolio_body(std::shared_ptr<exchange::PortfolioService> portfolio) {
  required(portfolio, "portfolio service");
  return [portfolio](const Json&, ToolContext&) { return spot_portfolio_data(portfolio); };
}

DataBody get_perps_positions_body(std::shared_ptr<exchange::PortfolioService> portfolio) {
  required(portfolio, "portfolio service");
  return [portfolio](const Json&, ToolContext&) { return perps_positions_data(portfolio); };
}

DataBody get_total_value_body(std::shared_ptr<exchange::PortfolioService> portfolio) {
  required(portfolio, "portfolio service");
  return [portfolio](const Json&, ToolContext&) { return total_value_data(portfolio); };
}

}  // namespace zarno::tools
