/*
 * Turns the JSON arguments of a tool call into candles, and the candles into a JSON analysis. The
 * exported factories check the exchange directory once, while the body is built, and return a
 * lambda that parses the arguments and starts a coroutine. That coroutine fetches candles,
 * compares their number with the tool's minimum, and hands them to the indicator library for the
 * figures. Problems leave as exceptions, except that the multi-timeframe path records a short
 * timeframe and carries on. The coroutines take their arguments by value, so these stay alive
 * while a fetch is suspended.
 */
#include "tools/analysis_tools.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "tools/indicators/analysis.hpp"
#include "tools/tool_args.hpp"

namespace zarno::tools {

namespace asio = boost::asio;
namespace ind = indicators;

namespace {

using Candles = std::vector<exchange::Candle>;

// The arguments every analysis tool shares.
struct ChartRequest {
  std::string symbol;
  // The same fallbacks, "1h" and 250, are written again in chart_request, which assigns both
  // fields; change them together.
  std::string timeframe = "1h";
  int limit = 250;
  std::optional<std::string> contract_type;
};

// An absent key, a null and an empty array all give an empty list. A caller that must tell them
// apart has to look at the arguments itself, as the multi-timeframe body does.
std::vector<std::string> string_list(const Json& args, const char* key) {
  std::vector<std::string> out;
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return out;
  for (const auto& v : *it) out.push_back(v.get<std::string>());
  return out;
}

// The symbol is mandatory, so a missing one throws from at(); the other fields fall back. No
// ranges are checked here: the limits are declared in the catalogue's schemas.
ChartRequest chart_request(const Json& args) {
  ChartRequest r;
  r.symbol = args.at("symbol").get<std::string>();
  r.timeframe = optional_text_arg(args, "timeframe").value_or("1h");
  r.limit = optional_int_arg(args, "limit").value_or(250);
  r.contract_type = optional_text_arg(args, "contractType");
  return r;
}

// For example, "Not enough candles" with 12 and 30 gives "Not enough candles. Got 12, need at
// least 30".
std::string shortfall(const char* what, std::size_t got, int need) {
  return std::string(what) + ". Got " + std::to_string(got) + ", need at least " + std::to_string(need);
}

// The request is taken by value because this coroutine may start later than the call, as in
// fetch_all, where the caller's copy is gone by then.
asio::awaitable<Candles> fetch(std::shared_ptr<ExchangeDirectory> exchanges, ChartRequest r) {
  co_return co_await exchanges->chart(r.symbol, r.timeframe, r.limit, r.contract_type);
}

asio::awaitable<Json> technical_analysis_data(std::shared_ptr<ExchangeDirectory> exchanges, ChartRequest request,
                                              std::vector<std::string> subset) {
  const Candles candles = co_await fetch(exchanges, request);
  // The catalogue lets a caller ask for as few as 50 candles, so at that limit a single missing
  // candle ends here.
  if (candles.size() < 50) throw Error(shortfall("Not enough candles for technical analysis", candles.size(), 50));
  const ind::Snapshot snapshot = ind::compute_snapshot(candles);
  Json data = Json::object();
  data["symbol"] = request.symbol;
  data["timeframe"] = request.timeframe;
  Json shaped = ind::snapshot_json(snapshot, subset);  // named: a temporary would die before the loop
  // Runs after symbol and timeframe are set, so a snapshot key of the same name would replace
  // them.
  for (auto& [key, value] : shaped.items()) data[key] = std::move(value);
  co_return data;
}

// The candles of every timeframe, fetched side by side; the first failure in
// the requested order fails the whole call.
asio::awaitable<std::vector<Candles>> fetch_all(std::shared_ptr<ExchangeDirectory> exchanges, ChartRequest request,
                                                std::vector<std::string> timeframes) {
  auto executor = co_await asio::this_coro::executor;
  using Fetch = decltype(asio::co_spawn(executor, fetch(exchanges, request), asio::deferred));
  // Fetch is found through decltype, which evaluates nothing, so no request is made there. One
  // common type is needed to keep the operations in a vector.
  std::vector<Fetch> fetches;
  for (const auto& tf : timeframes) {
    ChartRequest one = request;
    one.timeframe = tf;
    // A deferred spawn only packages the work; the fetches start together when the group below is
    // awaited.
    fetches.push_back(asio::co_spawn(executor, fetch(exchanges, std::move(one)), asio::deferred));
  }
  // The order value is the order of completion and is not used. Failures and results follow the
  // order of launch, so index i belongs to timeframes[i]. wait_for_all lets the other fetches
  // finish even when one fails.
  auto [order, failures, results] =
      co_await asio::experimental::make_parallel_group(std::move(fetches))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  for (const auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  // The explicit move matters: results is a structured binding, which is not moved implicitly, so
  // without it the candles would be copied.
  co_return std::move(results);
}

asio::awaitable<Json> multi_timeframe_data(std::shared_ptr<ExchangeDirectory> exchanges, ChartRequest request,
                                           std::vector<std::string> requested, std::vector<std::string> subset) {
  std::vector<std::string> timeframes;
  // Drops repeats but keeps the first position: 1h, 4h, 1h becomes 1h, 4h. Otherwise a repeated
  // timeframe would be fetched twice and count twice in the consensus.
  for (auto& tf : requested) {
    if (std::find(timeframes.begin(), timeframes.end(), tf) == timeframes.end()) timeframes.push_back(tf);
  }
  const std::vector<Candles> all = co_await fetch_all(exchanges, request, timeframes);

  Json analysed = Json::array();
  Json failed = Json::array();
  std::vector<std::string> signals;
  std::string failure_text;
  for (std::size_t i = 0; i < timeframes.size(); ++i) {
    const Candles& candles = all[i];
    Json item = Json::object();
    item["timeframe"] = timeframes[i];
    if (candles.size() < 50) {
      const std::string error = shortfall("Not enough candles for analysis", candles.size(), 50);
      item["success"] = false;
      item["error"] = error;
      failed.push_back(std::move(item));
      // Builds one line such as "15m: Not enough candles for analysis. Got 12, need at least 50;
      // 1h: ...", used if no timeframe succeeds.
      failure_text += (failure_text.empty() ? "" : "; ") + timeframes[i] + ": " + error;
      continue;
    }
    const ind::Snapshot snapshot = ind::compute_snapshot(candles);
    signals.push_back(snapshot.signal);
    item["success"] = true;
    Json shaped = ind::snapshot_json(snapshot, subset);
    for (auto& [key, value] : shaped.items()) item[key] = std::move(value);
    analysed.push_back(std::move(item));
  }
  // One analysed timeframe is enough to succeed. Past this point the consensus has at least one
  // signal to work on.
  if (signals.empty()) throw Error("All timeframe analyses failed. " + failure_text);

  Json requested_json = Json::array();
  for (const auto& tf : timeframes) requested_json.push_back(tf);
  Json data = Json::object();
  data["symbol"] = request.symbol;
  data["requestedTimeframes"] = std::move(requested_json);
  // Both counts are read before the arrays are moved into data further down; afterwards the sizes
  // would be lost.
  data["analyzedCount"] = analysed.size();
  data["failedCount"] = failed.size();
  data["consensus"] = ind::consensus_json(ind::consensus_of(signals));
  data["timeframes"] = std::move(analysed);
  data["failures"] = std::move(failed);
  co_return data;
}

// The floor of 30 candles is the same for every indicator and period. An absent period is passed
// on as absent, leaving the choice to indicator_result.
asio::awaitable<Json> indicator_data(std::shared_ptr<ExchangeDirectory> exchanges, ChartRequest request,
                                     std::string indicator, std::optional<int> period) {
  const Candles candles = co_await fetch(exchanges, request);
  if (candles.size() < 30) throw Error(shortfall("Not enough candles", candles.size(), 30));
  Json data = Json::object();
  data["symbol"] = request.symbol;
  data["timeframe"] = request.timeframe;
  data["indicator"] = indicator;
  data["candles"] = candles.size();
  data["result"] = ind::indicator_result(indicator, period, candles);
  co_return data;
}

asio::awaitable<Json> support_resistance_data(std::shared_ptr<ExchangeDirectory> exchanges, ChartRequest request,
                                              int lookback) {
  const Candles candles = co_await fetch(exchanges, request);
  if (candles.size() < 40) throw Error(shortfall("Not enough candles to detect levels", candles.size(), 40));
  // Caps the lookback at what arrived: 120 asked with 80 candles uses 80, and the result reports
  // 80.
  const std::size_t used = std::min(static_cast<std::size_t>(lookback), candles.size());
  // Takes the last candle as the newest one; the count check above guarantees that there is one.
  const double close = candles.back().close;
  const ind::Levels levels = ind::levels_around(ind::support_resistance(candles, used), close);
  Json data = Json::object();
  data["symbol"] = request.symbol;
  data["timeframe"] = request.timeframe;
  data["lookback"] = used;
  data["currentPrice"] = close;
  data["supports"] = ind::levels_json(levels.supports);
  data["resistances"] = ind::levels_json(levels.resistances);
  co_return data;
}

// Called while a body is being built, so a missing directory shows up at assembly and not at the
// first tool call.
void require(const std::shared_ptr<ExchangeDirectory>& exchanges) {
  if (!exchanges) throw Error("The technical-analysis tools need the exchange directory");
}

}  // namespace

// The lambda is not a coroutine itself: it copies what it needs out of args before the coroutine
// runs, so args need not outlive the call. Its own copy of the pointer keeps the directory alive.
DataBody technical_analysis_body(std::shared_ptr<ExchangeDirectory> exchanges) {
  require(exchanges);
  return [exchanges](const Json& args, ToolContext&) {
    return technical_analysis_data(exchanges, chart_request(args), string_list(args, "indicators"));
  };
}

DataBody technical_analysis_multi_timeframe_body(std::shared_ptr<ExchangeDirectory> exchanges) {
  require(exchanges);
  return [exchanges](const Json& args, ToolContext&) {
    std::vector<std::string> timeframes = string_list(args, "timeframes");
    // An absent key or a null selects the default list; an array that was given is used as it
    // stands.
    if (args.find("timeframes") == args.end() || args["timeframes"].is_null())
      timeframes = {"15m", "1h", "4h", "1d"};
    return multi_timeframe_data(exchanges, chart_request(args), std::move(timeframes),
                                string_list(args, "indicators"));
  };
}

DataBody get_indicator_body(std::shared_ptr<ExchangeDirectory> exchanges) {
  require(exchanges);
  return [exchanges](const Json& args, ToolContext&) {
    return indicator_data(exchanges, chart_request(args), args.at("indicator").get<std::string>(),
                          optional_int_arg(args, "period"));
  };
}

DataBody find_support_resistance_body(std::shared_ptr<ExchangeDirectory> exchanges) {
  require(exchanges);
  return [exchanges](const Json& args, ToolContext&) {
    return support_resistance_data(exchanges, chart_request(args), optional_int_arg(args, "lookback").value_or(120));
  };
}

}  // namespace zarno::tools
