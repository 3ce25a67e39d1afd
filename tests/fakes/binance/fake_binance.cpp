#include "fakes/binance/fake_binance.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace zarno::fakes {

namespace {

// The machine's own clock in milliseconds, without skew_ms. The skew is added in the /time answer
// and in authorize; order rows and exchange information carry the plain value.
std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// HMAC-SHA256 as lower-case hex: 32 bytes become 64 characters. authorize compares this as text,
// so a signature sent in upper-case digits does not match.
std::string hmac_hex(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  std::string hex;
  // Room for two hex digits and the closing zero; the byte 0x0a becomes "0a", so leading zeros are
  // kept and the length stays fixed.
  char buf[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", out[i]);
    hex += buf;
  }
  return hex;
}

// Numbers leave as text with eight decimals, so 60000 becomes "60000.00000000". Values finer than
// that are rounded here.
std::string fmt(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.8f", v);
  return buf;
}

// Uses the tick as the lowest price and the step as the lowest quantity, so the smallest valid
// order size is one step. The numbers stay text because filters_pass reads them back as strings.
Json filters(const char* tick, const char* step) {
  return Json::array({Json{{"filterType", "PRICE_FILTER"}, {"minPrice", tick}, {"maxPrice", "1000000"}, {"tickSize", tick}},
                      Json{{"filterType", "LOT_SIZE"}, {"minQty", step}, {"maxQty", "9000"}, {"stepSize", step}}});
}

// One spot market as exchange_info publishes it. Tick and step are text, so that "0.00001" is sent
// exactly as written and does not pass through a double.
struct SpotMarketDef {
  const char* id;
  const char* base;
  const char* quote;
  const char* tick;
  const char* step;
  const char* status;
  // Picks the trading group in permissionSets: TRD_GRP_003 when true, TRD_GRP_004 when false.
  bool group3;
};

// Two rows differ in kind from the others: LUNAUSDT has the status BREAK, and FOOUSDT is in the
// other trading group. ETHBTC is the one market not quoted in USDT.
const SpotMarketDef kSpotMarkets[] = {
    {"BTCUSDT", "BTC", "USDT", "0.01", "0.00001", "TRADING", false},
    {"ETHUSDT", "ETH", "USDT", "0.01", "0.0001", "TRADING", false},
    {"SOLUSDT", "SOL", "USDT", "0.01", "0.001", "TRADING", false},
    {"BNBUSDT", "BNB", "USDT", "0.1", "0.001", "TRADING", false},
    {"XRPUSDT", "XRP", "USDT", "0.0001", "0.1", "TRADING", false},
    {"ADAUSDT", "ADA", "USDT", "0.0001", "0.1", "TRADING", false},
    {"DOGEUSDT", "DOGE", "USDT", "0.00001", "1", "TRADING", false},
    {"TRXUSDT", "TRX", "USDT", "0.00001", "0.1", "TRADING", false},
    {"LINKUSDT", "LINK", "USDT", "0.001", "0.01", "TRADING", false},
    {"DOTUSDT", "DOT", "USDT", "0.001", "0.01", "TRADING", false},
    {"AVAXUSDT", "AVAX", "USDT", "0.01", "0.01", "TRADING", false},
    {"LTCUSDT", "LTC", "USDT", "0.01", "0.001", "TRADING", false},
    {"ETHBTC", "ETH", "BTC", "0.00001", "0.0001", "TRADING", false},
    {"LUNAUSDT", "LUNA", "USDT", "0.0001", "0.01", "BREAK", false},
    {"FOOUSDT", "FOO", "USDT", "0.0001", "0.01", "TRADING", true},
};

}  // namespace

// The server with the state behind it. Helpers that read or change state without locking, such as
// new_order and market_of, expect the caller to hold the mutex, which route does for handlers.
// intercept and authorize lock for themselves and must be called without it.
struct FakeBinance::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;

  // Guards the mutable state below. It is not recursive, so a handler, which already runs under
  // it, must not call a public method of FakeBinance that locks.
  mutable std::mutex mutex;
  // Wakes requests that sit in a timeout fault once `stopping` is set, so shutdown need not wait
  // out their delay.
  std::condition_variable stopping_cv;
  bool stopping = false;

  std::vector<RecordedRequest> recorded;
  // Keyed by method and path with one space between, such as "GET /api/v3/time". The front fault
  // of a list is used until its count runs out, then the next one takes over.
  std::map<std::string, std::vector<Fault>> faults;
  std::int64_t skew_ms = 0;

  std::map<std::string, std::pair<double, double>> balances;  // asset → free, locked
  std::map<std::string, Json> spot_tickers;                   // in id order
  std::map<std::string, Json> futures_tickers;                // "usdm:ID" / "coinm:ID"
  std::map<std::string, std::vector<Json>> klines;            // "api:ID:interval" → rows, oldest first
  std::map<std::string, std::vector<Json>> positions;         // api → rows
  Json usdm_assets = Json::array();
  Json coinm_assets = Json::array();
  // One flag for both futures APIs: switching the mode through /fapi/v1 also switches it for
  // /dapi/v1.
  bool hedge = false;
  // Holds a symbol only after a marginType request for it; symbolConfig reports CROSSED where
  // there is no entry.
  std::map<std::string, std::string> margin_types;  // api:symbol → ISOLATED/CROSSED
  std::map<std::string, int> leverages;             // api:symbol → leverage (the exchange's default: 20)
  // Shared by the three order books, so an id issued for a spot order is not issued again for a
  // futures order.
  long long next_order_id = 1000;
  // Besides "spot", "usdm" and "coinm" there is the key "usdm-algo" for conditional orders. Their
  // rows have algoId and algoStatus in place of orderId and status, so the two kinds must not
  // share a list.
  std::map<std::string, std::vector<Json>> orders;  // api → every order
  long long next_algo_id = 5000;
  std::string funding_rate = "0.00010000";
  std::map<std::string, std::string> mark_prices;  // market id → mark price text (default 60000.10)
  // How many generated markets exchange_info appends for each API; they are named SYN0, SYN1 and
  // so on.
  int synthetic_spot = 0, synthetic_usdm = 0, synthetic_coinm = 0;

  // ------------------------------------------------------------ helpers
  static void answer(httplib::Response& res, const Json& body, int status = 200) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
  }
  // Answers in the error form of code and message. It returns void, as answer does, so a handler
  // can refuse and leave in one `return` statement.
  static void refuse(httplib::Response& res, int code, const std::string& msg, int status = 400) {
    answer(res, Json{{"code", code}, {"msg", msg}}, status);
  }

  // Flattens the parameters to one value per name: of repeated names the last one wins, and for
  // POST and PUT a value in the body replaces one from the query.
  static std::map<std::string, std::string> params_of(const httplib::Request& req) {
    std::map<std::string, std::string> p;
    for (const auto& [k, v] : req.params) p[k] = v;
    if (req.method == "POST" || req.method == "PUT") {
      httplib::Params form;
      // The body is parsed here as a query string, so form parameters are found whatever content
      // type the client sent.
      httplib::detail::parse_query_text(req.body, form);
      for (const auto& [k, v] : form) p[k] = v;
    }
    return p;
  }

  // Records the request and applies an injected fault; true when the fault
  // answered. `replaced_answer` is set to the body of a fault that replaces
  // the answer once the request was carried out.
  bool intercept(const httplib::Request& req, httplib::Response& res, std::optional<std::string>& replaced_answer) {
    std::optional<Fault> fault;
    {
      std::lock_guard lock(mutex);
      // Recording comes before faults and authorization, so requests that are refused later still
      // count in requests() and count().
      recorded.push_back({req.method, req.path, params_of(req), req.get_header_value("X-MBX-APIKEY")});
      auto it = faults.find(req.method + " " + req.path);
      if (it != faults.end() && !it->second.empty()) {
        Fault& f = it->second.front();
        // The fault is copied because the erase below may destroy the original, and because the
        // switch reads it after the lock is released. With times = 2 it serves two requests and is
        // erased on the second.
        fault = f;
        if (--f.times <= 0) it->second.erase(it->second.begin());
      }
    }
    if (!fault) return false;
    switch (fault->kind) {
      case Fault::Kind::timeout: {
        std::unique_lock lock(mutex);
        // wait_for gives up the mutex while it waits, so other requests and the test thread go on
        // meanwhile. The predicate also covers a shutdown that began before the wait.
        stopping_cv.wait_for(lock, fault->delay, [&] { return stopping; });
        return false;  // then answers normally, too late for the client
      }
      case Fault::Kind::rate_limit:
        res.set_header("Retry-After", std::to_string(fault->retry_after_s));
        refuse(res, -1003, "Too many requests; current limit of IP is 6000 requests per minute.", 429);
        return true;
      case Fault::Kind::server_error:
        // A status below 500 is raised to 500, and the body is HTML, so a client that parses each
        // answer as JSON meets one that is not.
        res.status = fault->status >= 500 ? fault->status : 500;
        res.set_content("<html><body>Internal error</body></html>", "text/html");
        return true;
      case Fault::Kind::binance_error:
        refuse(res, fault->code, fault->msg, fault->status);
        return true;
      case Fault::Kind::replaced_answer:
        // Returning false lets the handler run first, so an order is really stored although the
        // client receives the replaced body.
        replaced_answer = fault->msg;
        return false;
    }
    return false;
  }

  // Key, signature and timestamp window of a signed request.
  bool authorize(const httplib::Request& req, httplib::Response& res) {
    // The key is checked first, so a request with both a wrong key and a bad signature is answered
    // with -2015 and status 401.
    if (req.get_header_value("X-MBX-APIKEY") != kApiKey) {
      refuse(res, -2015, "Invalid API-key, IP, or permissions for action.", 401);
      return false;
    }
    // The signature covers the raw text as sent, in its original order and encoding, so it is
    // taken from the body or the target and not rebuilt from parsed parameters.
    std::string payload = req.method == "POST" || req.method == "PUT" ? req.body : "";
    // GET and DELETE land here, and so does a POST with an empty body, whose parameters are then
    // in the query.
    if (payload.empty()) {
      auto q = req.target.find('?');
      payload = q == std::string::npos ? "" : req.target.substr(q + 1);
    }
    // The signature must be the last parameter and follow at least one other: all text after the
    // marker counts as signature, and a payload that starts with "signature=" has no leading "&"
    // to find.
    auto sig = payload.rfind("&signature=");
    if (sig == std::string::npos) {
      refuse(res, -1102, "Mandatory parameter 'signature' was not sent, was empty/null, or malformed.");
      return false;
    }
    const std::string signed_part = payload.substr(0, sig);
    // 11 is the length of "&signature=".
    const std::string signature = payload.substr(sig + 11);
    if (signature != hmac_hex(kSecret, signed_part)) {
      refuse(res, -1022, "Signature for this request is not valid.");
      return false;
    }
    auto p = params_of(req);
    // A missing timestamp counts as 0, which lies far before the window and is refused below with
    // -1021.
    long long ts = p.count("timestamp") ? std::atoll(p["timestamp"].c_str()) : 0;
    long long window = p.count("recvWindow") ? std::atoll(p["recvWindow"].c_str()) : 5000;
    long long server_now;
    {
      // A short lock of its own, for skew_ms. route takes the mutex only after authorize has
      // returned.
      std::lock_guard lock(mutex);
      server_now = now_ms() + skew_ms;
    }
    // Up to `window` ms late or 1000 ms early is accepted. With a skew of 10000 and a window of
    // 5000, a client on the unskewed clock is about 10000 ms late and is refused until it adopts
    // the time from /time.
    if (ts < server_now - window || ts > server_now + 1000) {
      refuse(res, -1021, "Timestamp for this request is outside of the recvWindow.");
      return false;
    }
    return true;
  }

  using Handler = std::function<void(const httplib::Request&, httplib::Response&, std::map<std::string, std::string>&)>;

  // Wraps a handler in the steps common to the routes: record and fault, authorize, lock, handle.
  // Handlers can therefore count on valid signatures and a held mutex. Methods other than GET,
  // POST and DELETE register nothing.
  void route(const char* method, const std::string& path, bool is_signed, Handler h) {
    // is_signed and h are captured by value because the wrapper lives in the server long after
    // this call has ended.
    auto wrapped = [this, is_signed, h](const httplib::Request& req, httplib::Response& res) {
      std::optional<std::string> replaced_answer;
      if (intercept(req, res, replaced_answer)) return;
      if (is_signed && !authorize(req, res)) return;
      // Each request gets its own map, which handlers may change: reading p["name"] for an absent
      // parameter adds an empty string, so presence has to be tested with count before such a
      // read.
      auto p = params_of(req);
      std::lock_guard lock(mutex);
      h(req, res, p);
      // Overwrites what the handler wrote, even a refusal, and sets status 200. A request that
      // authorize turned down has returned earlier and keeps its error.
      if (replaced_answer) {
        res.status = 200;
        res.set_content(*replaced_answer, "application/json");
      }
    };
    const std::string m = method;
    if (m == "GET") server.Get(path, wrapped);
    else if (m == "POST") server.Post(path, wrapped);
    else if (m == "DELETE") server.Delete(path, wrapped);
  }

  // Builds the market list afresh on each call from the fixed markets and the synthetic counts. An
  // api other than "spot" and "usdm" gets the COIN-M list.
  Json exchange_info(const std::string& api) const {
    Json symbols = Json::array();
    if (api == "spot") {
      for (const auto& m : kSpotMarkets) {
        Json s{{"symbol", m.id}, {"status", m.status}, {"baseAsset", m.base}, {"quoteAsset", m.quote},
               {"orderTypes", Json::array({"LIMIT", "LIMIT_MAKER", "MARKET", "STOP_LOSS_LIMIT"})},
               {"filters", filters(m.tick, m.step)}, {"permissions", Json::array()},
               {"permissionSets", Json::array({Json::array({"SPOT", m.group3 ? "TRD_GRP_003" : "TRD_GRP_004"})})}};
        symbols.push_back(s);
      }
      // The numbering starts at 0 in each API, so SYN0 is SYN0USDT on spot and USD-M and
      // SYN0USD_PERP on COIN-M.
      for (int i = 0; i < synthetic_spot; ++i) {
        const std::string base = "SYN" + std::to_string(i);
        symbols.push_back(Json{{"symbol", base + "USDT"}, {"status", "TRADING"}, {"baseAsset", base}, {"quoteAsset", "USDT"},
                               {"baseAssetPrecision", 8}, {"quotePrecision", 8},
                               {"orderTypes", Json::array({"LIMIT", "LIMIT_MAKER", "MARKET", "STOP_LOSS_LIMIT"})},
                               {"filters", filters("0.0001", "0.01")}, {"permissions", Json::array()},
                               {"permissionSets", Json::array({Json::array({"SPOT", "MARGIN", "TRD_GRP_004"})})}});
      }
    } else if (api == "usdm") {
      // USD-M rows have `status` and USDT as margin asset, while COIN-M rows below have
      // `contractStatus` and the base asset as margin, hence two builders.
      auto fut = [&](const char* id, const char* base, const char* contract, long long delivery, const char* tick,
                     const char* step) {
        symbols.push_back(Json{{"symbol", id}, {"pair", std::string(base) + "USDT"}, {"contractType", contract},
                               {"deliveryDate", delivery}, {"status", "TRADING"}, {"baseAsset", base},
                               {"quoteAsset", "USDT"}, {"marginAsset", "USDT"}, {"filters", filters(tick, step)},
                               {"orderTypes", Json::array({"LIMIT", "MARKET", "STOP", "STOP_MARKET", "TAKE_PROFIT",
                                                           "TAKE_PROFIT_MARKET"})}});
      };
      fut("BTCUSDT", "BTC", "PERPETUAL", 4133404800000LL, "0.10", "0.001");
      fut("ETHUSDT", "ETH", "PERPETUAL", 4133404800000LL, "0.01", "0.001");
      fut("BTCUSDT_261225", "BTC", "CURRENT_QUARTER", 1798185600000LL, "0.1", "0.001");
      for (int i = 0; i < synthetic_usdm; ++i) {
        const std::string base = "SYN" + std::to_string(i);
        fut((base + "USDT").c_str(), base.c_str(), "PERPETUAL", 4133404800000LL, "0.0001", "1");
      }
    } else {
      // contractSize: the USD value of one contract, 100 for BTC and 10 for the others.
      auto fut = [&](const char* id, const char* base, const char* contract, long long delivery, int contract_size) {
        symbols.push_back(Json{{"symbol", id}, {"pair", std::string(base) + "USD"}, {"contractType", contract},
                               {"deliveryDate", delivery}, {"contractStatus", "TRADING"}, {"baseAsset", base},
                               {"quoteAsset", "USD"}, {"marginAsset", base}, {"contractSize", contract_size},
                               {"filters", filters("0.1", "1")},
                               {"orderTypes", Json::array({"LIMIT", "MARKET", "STOP", "STOP_MARKET"})}});
      };
      fut("BTCUSD_PERP", "BTC", "PERPETUAL", 4133404800000LL, 100);
      fut("ETHUSD_PERP", "ETH", "PERPETUAL", 4133404800000LL, 10);
      for (int i = 0; i < synthetic_coinm; ++i) {
        const std::string base = "SYN" + std::to_string(i);
        fut((base + "USD_PERP").c_str(), base.c_str(), "PERPETUAL", 4133404800000LL, 10);
      }
    }
    return Json{{"timezone", "UTC"}, {"serverTime", now_ms()}, {"symbols", symbols}};
  }

  // Stores an order that has already passed order_fits and returns its row as the answer. Balances
  // and positions stay as they were, even for a filled order; tests set those directly.
  Json new_order(const std::string& api, std::map<std::string, std::string>& p) {
    const bool market = p["type"] == "MARKET";
    double qty = p.count("quantity") ? std::atof(p["quantity"].c_str()) : 0;
    const double price = p.count("price") ? std::atof(p["price"].c_str()) : 0;
    double executed = 0;
    if (market) {
      executed = qty;
      // An order by quote amount has no quantity, so one is worked out from the last price: 120
      // USDT at 60000 gives 0.002, stored as "0.00200000" for both origQty and executedQty.
      // Without a ticker for the symbol, 60000 is assumed.
      if (p.count("quoteOrderQty")) {
        double last = 60000;
        if (auto it = spot_tickers.find(p["symbol"]); it != spot_tickers.end())
          last = std::atof(it->second["lastPrice"].get<std::string>().c_str());
        executed = std::atof(p["quoteOrderQty"].c_str()) / last;
        qty = executed;
      }
    }
    // Both transactTime and time are set because this one row serves as the answer to the new
    // order and later as a row of openOrders and allOrders.
    Json o{{"symbol", p["symbol"]}, {"orderId", next_order_id++},
           {"clientOrderId", p.count("newClientOrderId") ? p["newClientOrderId"] : "x"},
           {"transactTime", now_ms()}, {"time", now_ms()}, {"price", fmt(price)}, {"origQty", fmt(qty)},
           {"executedQty", fmt(executed)}, {"status", market ? "FILLED" : "NEW"}, {"type", p["type"]},
           {"side", p["side"]}};
    if (p.count("stopPrice")) o["stopPrice"] = p["stopPrice"];
    // Futures rows carry the flags as well. reduceOnly turns from text into a JSON boolean, and an
    // order without a position side is stored as BOTH.
    if (api != "spot") {
      o["reduceOnly"] = p.count("reduceOnly") && p["reduceOnly"] == "true";
      o["positionSide"] = p.count("positionSide") ? p["positionSide"] : "BOTH";
      o["updateTime"] = now_ms();
    }
    orders[api].push_back(o);
    return o;
  }

  // The market's entry in exchange information, or null.
  Json market_of(const std::string& api, const std::string& id) const {
    // Looks in the same list that exchangeInfo publishes, so orders are accepted for synthetic
    // markets too, and are measured by the filters the client was shown.
    const Json info = exchange_info(api);
    for (const Json& m : info["symbols"])
      if (m["symbol"] == id) return m;
    return nullptr;
  }
  bool known_symbol(const std::string& api, const std::string& id) const { return !market_of(api, id).is_null(); }

  // Whether `value` is a whole number of `step`s (within rounding of the text).
  static bool on_step(const std::string& value, const std::string& step) {
    const double v = std::atof(value.c_str()), s = std::atof(step.c_str());
    // Without a positive step there is nothing to divide by, and the value passes.
    if (s <= 0) return true;
    const double steps = v / s;
    // The tolerance absorbs binary rounding: 0.3 / 0.1 comes out just below 3 and still passes,
    // while 0.0015 on a step of 0.001 is 1.5 steps and fails.
    return std::fabs(steps - std::round(steps)) < 1e-6;
  }

  // LOT_SIZE and PRICE_FILTER of the market, as the exchange applies them.
  bool filters_pass(const Json& market, std::map<std::string, std::string>& p, httplib::Response& res) {
    // Only parameters that were sent are checked, so a market order by quote amount passes without
    // a quantity. The first failing filter writes the refusal and ends the check.
    for (const Json& f : market["filters"]) {
      if (f["filterType"] == "LOT_SIZE" && p.count("quantity")) {
        const double q = std::atof(p["quantity"].c_str());
        // The minimum is tested apart from the step because 0 is a whole number of steps and would
        // pass on_step.
        if (q < std::atof(f["minQty"].get<std::string>().c_str()) || !on_step(p["quantity"], f["stepSize"])) {
          refuse(res, -1013, "Filter failure: LOT_SIZE");
          return false;
        }
      }
      if (f["filterType"] == "PRICE_FILTER" && p.count("price") && !on_step(p["price"], f["tickSize"])) {
        refuse(res, -1013, "Filter failure: PRICE_FILTER");
        return false;
      }
    }
    return true;
  }

  // The size and price parameters an order of its type needs, and no others.
  bool order_fits(const std::string& api, std::map<std::string, std::string>& p, httplib::Response& res) {
    // On false the refusal is already written to `res`, and the caller must just return. The
    // symbol comes first, then the parameters, then the filters, which decides the error for an
    // order with several mistakes.
    const Json market = market_of(api, p["symbol"]);
    if (market.is_null()) {
      refuse(res, -1121, "Invalid symbol.");
      return false;
    }
    // These two return false so that a check can write its refusal and leave order_fits in one
    // statement.
    auto missing = [&](const char* name) {
      refuse(res, -1102, std::string("Mandatory parameter '") + name + "' was not sent, was empty/null, or malformed.");
      return false;
    };
    auto surplus = [&](const char* name) {
      refuse(res, -1106, std::string("Parameter '") + name + "' sent when not required.");
      return false;
    };
    const bool quantity = p.count("quantity") > 0, quote = p.count("quoteOrderQty") > 0;
    const std::string type = p["type"];
    // MARKET takes a quantity or, on spot, a quote amount, but not both; LIMIT needs quantity,
    // price and timeInForce. Other types go straight to the filters.
    if (type == "MARKET") {
      // Comes before the test for a missing size, so a futures order with just quoteOrderQty is
      // told that the parameter is surplus, not that a quantity is missing.
      if (quote && api != "spot") return surplus("quoteOrderQty");
      if (!quantity && !quote) {
        refuse(res, -1102, "Param 'quantity' or 'quoteOrderQty' must be sent, but both were empty/null!");
        return false;
      }
      if (quantity && quote) return surplus("quoteOrderQty");
      if (p.count("price")) return surplus("price");
      if (p.count("timeInForce")) return surplus("timeInForce");
    } else if (type == "LIMIT") {
      if (quote) return surplus("quoteOrderQty");
      if (!quantity) return missing("quantity");
      if (!p.count("price")) return missing("price");
      if (!p.count("timeInForce")) return missing("timeInForce");
    }
    return filters_pass(market, p, res);
  }

  // Position side and reduce-only must fit the account's mode, as on the exchange.
  bool futures_flags_fit(std::map<std::string, std::string>& p, httplib::Response& res) {
    // An absent position side means BOTH, which fits one-way mode. In hedge mode the order must
    // therefore name a side explicitly.
    const std::string side = p.count("positionSide") ? p["positionSide"] : "BOTH";
    if (hedge && side == "BOTH") {
      refuse(res, -4061, "Order's position side does not match user's setting.");
      return false;
    }
    if (!hedge && side != "BOTH") {
      refuse(res, -4061, "Order's position side does not match user's setting.");
      return false;
    }
    // Presence alone is refused here: in hedge mode even reduceOnly=false gets -1106.
    if (hedge && p.count("reduceOnly")) {
      refuse(res, -1106, "Parameter 'reduceOnly' sent when not required.");
      return false;
    }
    return true;
  }

  // Registers the routes: first those whose path differs between the three APIs just by prefix,
  // then the ones particular to an API. It must run before the server listens.
  void install() {
    // The handlers capture api by value, since the loop variable is gone by the time a request
    // arrives.
    for (const std::string api : {"spot", "usdm", "coinm"}) {
      const std::string v = api == "spot" ? "/api/v3" : api == "usdm" ? "/fapi/v1" : "/dapi/v1";
      // Reports the same skewed time that authorize measures against, so a client that corrects
      // its clock from this answer is accepted again.
      route("GET", v + "/time", false, [this](auto&, auto& res, auto&) { answer(res, Json{{"serverTime", now_ms() + skew_ms}}); });
      route("GET", v + "/exchangeInfo", false, [this, api](auto&, auto& res, auto&) { answer(res, exchange_info(api)); });
      route("GET", v + "/ticker/24hr", false, [this, api](auto&, auto& res, auto& p) {
        if (api == "spot") {
          // Without a symbol the spot route lists the tickers in id order, which is an empty array
          // after clear_spot_tickers. The futures branch below needs a symbol, since an empty one
          // finds no ticker.
          if (!p.count("symbol")) {
            Json all = Json::array();
            for (const auto& [id, t] : spot_tickers) all.push_back(t);
            return answer(res, all);
          }
          auto it = spot_tickers.find(p["symbol"]);
          if (it == spot_tickers.end()) return refuse(res, -1121, "Invalid symbol.");
          return answer(res, it->second);
        }
        auto it = futures_tickers.find(api + ":" + p["symbol"]);
        if (it == futures_tickers.end()) return refuse(res, -1121, "Invalid symbol.");
        // COIN-M wraps the single ticker in an array, USD-M sends the bare object; premiumIndex
        // makes the same distinction.
        answer(res, api == "coinm" ? Json::array({it->second}) : it->second);
      });
      route("GET", v + "/klines", false, [this, api](auto&, auto& res, auto& p) {
        int limit = p.count("limit") ? std::atoi(p["limit"].c_str()) : 500;
        if (limit > 1500) return refuse(res, -1130, "Data sent for parameter 'limit' is not valid.");
        Json rows = Json::array();
        // Rows that a test has set win, even an empty list, which is answered as an empty array.
        // Generated rows appear only where set_klines was not called for this API, symbol and
        // interval.
        if (auto set = klines.find(api + ":" + p["symbol"] + ":" + p["interval"]); set != klines.end()) {
          // The newest `limit` rows, oldest first, as the exchange answers.
          const std::size_t n = std::min(set->second.size(), static_cast<std::size_t>(std::max(limit, 0)));
          // With 5 rows and a limit of 2, n is 2 and the loop sends rows 3 and 4. A negative limit
          // has become 0 and sends none.
          for (std::size_t i = set->second.size() - n; i < set->second.size(); ++i) rows.push_back(set->second[i]);
          return answer(res, rows);
        }
        // Generated candles are identical but for their times: they start at a fixed moment and
        // lie 60000 ms apart whatever interval was asked for, so the answers are repeatable.
        for (int i = 0; i < limit; ++i) {
          long long t = 1700000000000LL + i * 60000LL;
          rows.push_back(Json::array({t, "100.0", "101.0", "99.0", "100.5", "12.5", t + 59999, "1250.0", 10, "6.0",
                                      "600.0", "0"}));
        }
        answer(res, rows);
      });
      route("POST", v + "/order", true, [this, api](auto&, auto& res, auto& p) {
        if (!order_fits(api, p, res)) return;
        // These checks write their own refusal. An order that fails one is not stored and uses up
        // no order id.
        if (api != "spot" && !futures_flags_fit(p, res)) return;
        answer(res, new_order(api, p));
      });
      route("DELETE", v + "/order", true, [this, api](auto&, auto& res, auto& p) {
        if (!known_symbol(api, p["symbol"])) return refuse(res, -1121, "Invalid symbol.");
        for (Json& o : orders[api]) {
          // The id is compared as text, so a missing or non-numeric orderId matches nothing. An
          // order that is filled or already cancelled is passed over and ends in -2011.
          if (std::to_string(o["orderId"].get<long long>()) == p["orderId"] && o["symbol"] == p["symbol"] &&
              o["status"] == "NEW") {
            o["status"] = "CANCELED";
            return answer(res, o);
          }
        }
        refuse(res, -2011, "Unknown order sent.");
      });
      // Without a symbol the resting orders of the whole API are listed; allOrders below filters
      // by symbol and includes filled and cancelled ones.
      route("GET", v + "/openOrders", true, [this, api](auto&, auto& res, auto& p) {
        Json out = Json::array();
        for (const Json& o : orders[api])
          if (o["status"] == "NEW" && (!p.count("symbol") || o["symbol"] == p["symbol"])) out.push_back(o);
        answer(res, out);
      });
      route("GET", v + "/allOrders", true, [this, api](auto&, auto& res, auto& p) {
        Json out = Json::array();
        for (const Json& o : orders[api])
          if (o["symbol"] == p["symbol"]) out.push_back(o);
        answer(res, out);
      });
      route("GET", v + "/positionSide/dual", true, [this](auto&, auto& res, auto&) {
        answer(res, Json{{"dualSidePosition", hedge}});
      });
      route("POST", v + "/positionSide/dual", true, [this](auto&, auto& res, auto& p) {
        bool want = p["dualSidePosition"] == "true";
        // Setting the mode already in force is an error, as with marginType below, so a client has
        // to treat -4059 and -4046 as "already done".
        if (want == hedge) return refuse(res, -4059, "No need to change position side.");
        hedge = want;
        answer(res, Json{{"code", 200}, {"msg", "success"}});
      });
      route("POST", v + "/leverage", true, [this, api](auto&, auto& res, auto& p) {
        const int leverage = std::atoi(p["leverage"].c_str());
        // Filed under api and symbol, so BTCUSDT has its own entry per API. symbolConfig and
        // COIN-M's positionRisk read it back under the same key.
        leverages[api + ":" + p["symbol"]] = leverage;
        answer(res, Json{{"leverage", leverage}, {"maxNotionalValue", "1000000"}, {"symbol", p["symbol"]}});
      });
      route("POST", v + "/marginType", true, [this, api](auto&, auto& res, auto& p) {
        // The reference creates an empty entry for a new symbol, which the next line turns into
        // CROSSED. A first request for CROSSED is thus refused as no change, and one for ISOLATED
        // succeeds.
        std::string& current = margin_types[api + ":" + p["symbol"]];
        if (current.empty()) current = "CROSSED";
        if (current == p["marginType"]) return refuse(res, -4046, "No need to change margin type.");
        current = p["marginType"];
        answer(res, Json{{"code", 200}, {"msg", "success"}});
      });
      route("GET", v + "/premiumIndex", false, [this, api](auto&, auto& res, auto& p) {
        // Mark prices are filed by market id alone and the funding rate is one for all markets, so
        // both apply whichever API asks. The symbol is not checked against the market list.
        auto mark = mark_prices.find(p["symbol"]);
        Json row{{"symbol", p["symbol"]}, {"markPrice", mark == mark_prices.end() ? "60000.10" : mark->second},
                 {"lastFundingRate", funding_rate},
                 {"nextFundingTime", 1700003600000LL}, {"time", now_ms()}};
        answer(res, api == "coinm" ? Json::array({row}) : row);
      });
    }
    // Spot answers with the orders it cancelled and refuses when there were none, while the
    // futures routes below report success either way.
    route("DELETE", "/api/v3/openOrders", true, [this](auto&, auto& res, auto& p) {
      Json out = Json::array();
      for (Json& o : orders["spot"])
        if (o["status"] == "NEW" && o["symbol"] == p["symbol"]) {
          o["status"] = "CANCELED";
          out.push_back(o);
        }
      if (out.empty()) return refuse(res, -2011, "Unknown order sent.");
      answer(res, out);
    });
    for (const std::string api : {"usdm", "coinm"}) {
      const std::string v = api == "usdm" ? "/fapi/v1" : "/dapi/v1";
      route("DELETE", v + "/allOpenOrders", true, [this, api](auto&, auto& res, auto& p) {
        for (Json& o : orders[api])
          if (o["status"] == "NEW" && o["symbol"] == p["symbol"]) o["status"] = "CANCELED";
        answer(res, Json{{"code", 200}, {"msg", "The operation of cancel all open order is done."}});
      });
    }
    // The USD-M conditional-order service: stop-loss and take-profit orders
    // wait here under an algo id, apart from the order book.
    route("POST", "/fapi/v1/algoOrder", true, [this](auto&, auto& res, auto& p) {
      // The flags must fit the position mode as for plain orders, but quantity and trigger price
      // are stored as sent, without filter checks.
      if (p["algoType"] != "CONDITIONAL") return refuse(res, -1102, "Mandatory parameter 'algoType' was not sent.");
      if (!known_symbol("usdm", p["symbol"])) return refuse(res, -1121, "Invalid symbol.");
      if (!futures_flags_fit(p, res)) return;
      Json o{{"algoId", next_algo_id++}, {"clientAlgoId", p["clientAlgoId"]}, {"algoType", "CONDITIONAL"},
             {"orderType", p["type"]}, {"symbol", p["symbol"]}, {"side", p["side"]},
             {"positionSide", p.count("positionSide") ? p["positionSide"] : "BOTH"},
             {"timeInForce", p.count("timeInForce") ? p["timeInForce"] : "GTC"}, {"quantity", p["quantity"]},
             {"algoStatus", "NEW"}, {"triggerPrice", p["triggerPrice"]},
             {"price", p.count("price") ? p["price"] : "0.00"}, {"workingType", "CONTRACT_PRICE"},
             {"reduceOnly", p.count("reduceOnly") && p["reduceOnly"] == "true"}, {"createTime", now_ms()},
             {"updateTime", now_ms()}, {"triggerTime", 0}, {"actualOrderId", ""}, {"executedQty", "0.000"},
             {"avgPrice", "0.00"}};
      // A list of its own keeps these orders out of the plain openOrders and allOrders answers,
      // and out of reach of allOpenOrders.
      orders["usdm-algo"].push_back(o);
      answer(res, o);
    });
    route("GET", "/fapi/v1/openAlgoOrders", true, [this](auto&, auto& res, auto& p) {
      Json out = Json::array();
      for (const Json& o : orders["usdm-algo"])
        if (o["algoStatus"] == "NEW" && (!p.count("symbol") || o["symbol"] == p["symbol"])) out.push_back(o);
      answer(res, out);
    });
    // By algoId or clientAlgoId, whatever the symbol: the service takes no symbol.
    auto algo_order = [this](std::map<std::string, std::string>& p) -> Json* {
      // algoId takes precedence: when it is sent, clientAlgoId is ignored even if the id matches
      // nothing. The pointer leads into the vector, so it holds only while the mutex is held and
      // no order is added.
      for (Json& o : orders["usdm-algo"]) {
        if (p.count("algoId") && std::to_string(o["algoId"].get<long long>()) == p["algoId"]) return &o;
        if (!p.count("algoId") && p.count("clientAlgoId") && o["clientAlgoId"] == p["clientAlgoId"]) return &o;
      }
      return nullptr;
    };
    route("GET", "/fapi/v1/algoOrder", true, [this, algo_order](auto&, auto& res, auto& p) {
      if (!p.count("algoId") && !p.count("clientAlgoId"))
        return refuse(res, -1102, "Param 'algoId' or 'clientAlgoId' must be sent, but both were empty/null!");
      // Finds cancelled orders too, whereas the DELETE route below accepts only one whose
      // algoStatus is still NEW.
      const Json* o = algo_order(p);
      if (!o) return refuse(res, -2013, "Order does not exist.");
      answer(res, *o);
    });
    route("DELETE", "/fapi/v1/algoOrder", true, [this, algo_order](auto&, auto& res, auto& p) {
      if (!p.count("algoId") && !p.count("clientAlgoId"))
        return refuse(res, -1102, "Param 'algoId' or 'clientAlgoId' must be sent, but both were empty/null!");
      Json* o = algo_order(p);
      if (!o || (*o)["algoStatus"] != "NEW") return refuse(res, -2011, "Unknown order sent.");
      (*o)["algoStatus"] = "CANCELED";
      // The code is text here, "200", unlike the number 200 that cancelling all conditional orders
      // answers.
      answer(res, Json{{"algoId", (*o)["algoId"]}, {"clientAlgoId", (*o)["clientAlgoId"]}, {"code", "200"},
                       {"msg", "success"}});
    });
    route("DELETE", "/fapi/v1/algoOpenOrders", true, [this](auto&, auto& res, auto& p) {
      for (Json& o : orders["usdm-algo"])
        if (o["algoStatus"] == "NEW" && o["symbol"] == p["symbol"]) o["algoStatus"] = "CANCELED";
      answer(res, Json{{"code", 200}, {"msg", "The operation of cancel all open order is done."}});
    });
    // Covers just the two perpetual markets named in the loop; a request for another symbol gets
    // an empty array and no error.
    route("GET", "/fapi/v1/symbolConfig", true, [this](auto&, auto& res, auto& p) {
      Json out = Json::array();
      for (const char* id : {"BTCUSDT", "ETHUSDT"}) {
        if (p.count("symbol") && p["symbol"] != id) continue;
        const std::string key = std::string("usdm:") + id;
        // count comes before the subscript so that reading the settings leaves no empty entry in
        // the maps.
        const int leverage = leverages.count(key) ? leverages[key] : 20;
        const std::string margin = margin_types.count(key) ? margin_types[key] : "CROSSED";
        out.push_back(Json{{"symbol", id}, {"marginType", margin}, {"isAutoAddMargin", "false"},
                           {"leverage", leverage}, {"maxNotionalValue", "1000000"}});
      }
      answer(res, out);
    });
    route("GET", "/api/v3/account", true, [this](auto&, auto& res, auto&) {
      Json b = Json::array();
      for (const auto& [asset, fl] : balances)
        b.push_back(Json{{"asset", asset}, {"free", fmt(fl.first)}, {"locked", fmt(fl.second)}});
      answer(res, Json{{"accountType", "SPOT"}, {"canTrade", true}, {"balances", b}});
    });
    route("GET", "/fapi/v3/account", true, [this](auto&, auto& res, auto&) { answer(res, Json{{"assets", usdm_assets}}); });
    route("GET", "/dapi/v1/account", true, [this](auto&, auto& res, auto&) { answer(res, Json{{"assets", coinm_assets}}); });
    // Builds the positionRisk handler for one API. The returned lambda copies the api string,
    // because the argument itself is a temporary that ends with the call.
    auto position_risk = [this](const std::string& api) {
      return [this, api](auto&, auto& res, auto& p) {
        Json out = Json::array();
        auto wanted = [&](const std::string& symbol) {
          if (p.count("symbol") && symbol != p["symbol"]) return false;
          // A pair is matched as a prefix: BTCUSD fits BTCUSD_PERP. With both symbol and pair
          // given, a row must satisfy both.
          if (p.count("pair") && symbol.rfind(p["pair"], 0) != 0) return false;
          return true;
        };
        // Remembers which symbols already have a seeded row, so that COIN-M does not add a flat
        // row beside an open position.
        std::set<std::string> listed;
        for (const Json& r : positions[api]) {
          const std::string symbol = r["symbol"];
          if (!wanted(symbol)) continue;
          listed.insert(symbol);
          out.push_back(r);
        }
        // COIN-M answers a row for every symbol asked about, open or not,
        // with the symbol's leverage (USD-M's v3 rows list open positions only).
        if (api == "coinm") {
          for (const char* symbol : {"BTCUSD_PERP", "ETHUSD_PERP"}) {
            if (!wanted(symbol) || listed.count(symbol)) continue;
            const std::string key = api + ":" + symbol;
            const int leverage = leverages.count(key) ? leverages[key] : 20;
            // The leverage is text here but a number in symbolConfig. Margin type and position
            // side are fixed in these flat rows, whatever the account's settings are.
            out.push_back(Json{{"symbol", symbol}, {"positionAmt", "0"}, {"entryPrice", "0.0"},
                               {"markPrice", "0.0"}, {"unRealizedProfit", "0.0"}, {"leverage", std::to_string(leverage)},
                               {"marginType", "cross"}, {"positionSide", "BOTH"}});
          }
        }
        answer(res, out);
      };
    };
    route("GET", "/fapi/v3/positionRisk", true, position_risk("usdm"));
    route("GET", "/dapi/v1/positionRisk", true, position_risk("coinm"));
  }
};

// On return the server is running and has tickers for two spot markets and one market in each
// futures API. The other state starts empty or at the defaults in Impl.
FakeBinance::FakeBinance() : impl_(std::make_unique<Impl>()) {
  // Routes go in before the listening thread exists, since the server reads its handler tables
  // without a lock.
  impl_->install();
  // The server takes ownership of the pool. A request held up by a timeout fault occupies one of
  // the 16 workers, and the others go on serving.
  impl_->server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  // Answers go out at once (headers and body are written separately; with
  // Nagle's algorithm each answer would wait for the client's delayed ACK).
  impl_->server.set_socket_options([](socket_t sock) {
    httplib::default_socket_options(sock);
    int one = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  });
  // Binding is split from listening so that the free port chosen by the system is known here,
  // before the thread starts.
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  // The loop that follows holds the constructor until the server runs, so a client can use url()
  // at once and the destructor finds a running server to stop.
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  set_spot_ticker("BTCUSDT", 60000, 5e9, 1.5, 80000);
  set_spot_ticker("ETHUSDT", 3000, 2e9, -0.5, 600000);
  set_futures_ticker("usdm", "BTCUSDT", 60010, 123456);
  set_futures_ticker("coinm", "BTCUSD_PERP", 60020, 777);
}

// The order matters: waiting requests are released first, then the server stops, then the thread
// is joined. Joined earlier, the thread would still be listening and the join would not return.
FakeBinance::~FakeBinance() {
  {
    // The flag is set under the mutex so that a request between testing the predicate and going to
    // sleep cannot miss the notification.
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->stopping_cv.notify_all();
  impl_->server.stop();
  impl_->thread.join();
}

std::string FakeBinance::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
int FakeBinance::port() const { return impl_->port; }

// Replaces both amounts of the asset; they are not added to the earlier ones.
void FakeBinance::set_balance(const std::string& asset, double free, double locked) {
  std::lock_guard lock(impl_->mutex);
  impl_->balances[asset] = {free, locked};
}

// Rows must come oldest first, because the klines route takes the newest ones from the end. A
// second call for the same key replaces the rows.
void FakeBinance::set_klines(const std::string& api, const std::string& id, const std::string& interval,
                             std::vector<Json> rows) {
  std::lock_guard lock(impl_->mutex);
  impl_->klines[api + ":" + id + ":" + interval] = std::move(rows);
}

// The volumes are taken as given and not derived from each other. Bid and ask lie 0.01 on either
// side of the last price, so 60000 gives 59999.99 and 60000.01. The last price also sets the
// quantity of market orders by quote amount.
void FakeBinance::set_spot_ticker(const std::string& id, double last, double quote_volume, double change, double volume) {
  std::lock_guard lock(impl_->mutex);
  impl_->spot_tickers[id] = Json{{"symbol", id},
                                 {"priceChange", "0"},
                                 {"priceChangePercent", fmt(change)},
                                 {"lastPrice", fmt(last)},
                                 {"bidPrice", fmt(last - 0.01)},
                                 {"askPrice", fmt(last + 0.01)},
                                 {"volume", fmt(volume)},
                                 {"quoteVolume", fmt(quote_volume)},
                                 {"openTime", now_ms() - 86400000},
                                 {"closeTime", now_ms()}};
}

// `volume` is in the base asset for both APIs, but the rows differ in what they publish from it.
void FakeBinance::set_futures_ticker(const std::string& api, const std::string& id, double last, double volume) {
  std::lock_guard lock(impl_->mutex);
  Json t{{"symbol", id}, {"priceChangePercent", "2.000"}, {"lastPrice", fmt(last)}, {"closeTime", now_ms()}};
  if (api == "coinm") {
    // A volume of 777 is sent as 77700 contracts with a baseVolume of 777; the factor is 100 for
    // whichever symbol is set.
    t["volume"] = fmt(volume * 100);  // contracts
    t["baseVolume"] = fmt(volume);
  } else {
    t["volume"] = fmt(volume);
    // The quote volume follows from the last price: 123456 at 60010 gives 7408594560.
    t["quoteVolume"] = fmt(volume * last);
  }
  impl_->futures_tickers[api + ":" + id] = t;
}

void FakeBinance::set_funding_rate(const std::string& rate) {
  std::lock_guard lock(impl_->mutex);
  impl_->funding_rate = rate;
}

// The text is sent as it stands, so the test decides how many decimals the client sees.
void FakeBinance::set_mark_price(const std::string& id, const std::string& price) {
  std::lock_guard lock(impl_->mutex);
  impl_->mark_prices[id] = price;
}

void FakeBinance::clear_spot_tickers() {
  std::lock_guard lock(impl_->mutex);
  impl_->spot_tickers.clear();
}

// The row is answered by positionRisk unchanged and must hold a string under "symbol", which that
// handler reads. Rows add up, so both sides of a hedged position can be listed.
void FakeBinance::add_position(const std::string& api, Json row) {
  std::lock_guard lock(impl_->mutex);
  impl_->positions[api].push_back(std::move(row));
}

void FakeBinance::clear_positions() {
  std::lock_guard lock(impl_->mutex);
  impl_->positions.clear();
}

// Sets the mode directly, without the refusal that the route gives when nothing changes. Orders
// already stored are not checked against it.
void FakeBinance::set_hedge_mode(bool hedge) {
  std::lock_guard lock(impl_->mutex);
  impl_->hedge = hedge;
}

void FakeBinance::set_usdm_assets(Json assets) {
  std::lock_guard lock(impl_->mutex);
  impl_->usdm_assets = std::move(assets);
}

void FakeBinance::set_coinm_assets(Json assets) {
  std::lock_guard lock(impl_->mutex);
  impl_->coinm_assets = std::move(assets);
}

// Stores an order without checking symbol, filters or flags, so a test can seed rows that the
// order route would refuse. Returns the id for later cancel requests.
long long FakeBinance::add_order(const std::string& api, Json order) {
  std::lock_guard lock(impl_->mutex);
  // A given id does not move the counter, so it should stay clear of the ids handed out from 1000
  // upwards: cancelling takes the first resting order with that id and symbol.
  const long long id = order.contains("orderId") ? order["orderId"].get<long long>() : impl_->next_order_id++;
  Json o{{"symbol", "BTCUSDT"}, {"orderId", id}, {"clientOrderId", "seeded-" + std::to_string(id)},
         {"time", now_ms()}, {"price", "0.00000000"}, {"origQty", "0.00000000"}, {"executedQty", "0.00000000"},
         {"status", "NEW"}, {"type", "LIMIT"}, {"side", "BUY"}};
  // Fields from the test replace the defaults or add to them, so a test need name only what
  // matters to it; a default row is a resting limit buy of BTCUSDT.
  for (auto& [key, value] : order.items()) o[key] = value;
  impl_->orders[api].push_back(std::move(o));
  return id;
}

// Works like add_order for conditional orders, with its own id counter. The default row is a
// resting reduce-only stop-market sell of BTCUSDT.
long long FakeBinance::add_algo_order(Json order) {
  std::lock_guard lock(impl_->mutex);
  const long long id = order.contains("algoId") ? order["algoId"].get<long long>() : impl_->next_algo_id++;
  Json o{{"algoId", id}, {"clientAlgoId", "seeded-" + std::to_string(id)}, {"algoType", "CONDITIONAL"},
         {"orderType", "STOP_MARKET"}, {"symbol", "BTCUSDT"}, {"side", "SELL"}, {"positionSide", "BOTH"},
         {"timeInForce", "GTC"}, {"quantity", "0.010"}, {"algoStatus", "NEW"}, {"triggerPrice", "55000.00"},
         {"price", "0.00"}, {"workingType", "CONTRACT_PRICE"}, {"reduceOnly", true}, {"createTime", now_ms()},
         {"updateTime", now_ms()}, {"triggerTime", 0}, {"actualOrderId", ""}, {"executedQty", "0.000"},
         {"avgPrice", "0.00"}};
  for (auto& [key, value] : order.items()) o[key] = value;
  impl_->orders["usdm-algo"].push_back(std::move(o));
  return id;
}

// Counts add up over calls: 2 and then 3 spot markets give SYN0 to SYN4. They get no tickers here,
// so a ticker request for one is refused until the test sets it.
void FakeBinance::add_synthetic_markets(int spot, int usdm, int coinm) {
  std::lock_guard lock(impl_->mutex);
  impl_->synthetic_spot += spot;
  impl_->synthetic_usdm += usdm;
  impl_->synthetic_coinm += coinm;
}

// A positive skew puts the server ahead of the machine's clock, a negative one behind it. It
// applies to requests checked from now on.
void FakeBinance::set_clock_skew(std::chrono::milliseconds skew) {
  std::lock_guard lock(impl_->mutex);
  impl_->skew_ms = skew.count();
}

// The path must match exactly, without a query string. Faults for the same route queue up and are
// used in the order of injection.
void FakeBinance::inject(const std::string& method, const std::string& path, Fault fault) {
  std::lock_guard lock(impl_->mutex);
  impl_->faults[method + " " + path].push_back(fault);
}

// Returns a copy taken under the mutex, which the caller can go through while the server keeps
// recording.
std::vector<RecordedRequest> FakeBinance::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

std::vector<RecordedRequest> FakeBinance::requests(const std::string& method, const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->recorded)
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

// Takes no lock itself, because requests() does and a second lock in the same thread would block.
int FakeBinance::count(const std::string& method, const std::string& path) const {
  return static_cast<int>(requests(method, path).size());
}

// Forgets just the recorded requests; orders, faults and other state stay, so a test can count
// afresh from this point.
void FakeBinance::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->recorded.clear();
}

}  // namespace zarno::fakes
