/*
 * Runs the smart-money, tracking and meme-rush tools as coroutines over a shared Web3Api. A call
 * enters through a body made at the end of the file, fills in defaults for its arguments, sends
 * one request and passes the response through answered_data, which throws on failure. What comes
 * back is filtered, cut, totalled or enriched locally, then returned beside the argument values
 * that were in effect. Nothing is remembered between calls; the only lasting data is a constant
 * table of protocol names.
 */
#include "tools/web3_tools.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "common/error.hpp"
#include "net/status_text.hpp"

namespace zarno::tools {

namespace {

const char* const kSignalsPath = "/bapi/defi/v1/public/wallet-direct/buw/wallet/web/signal/smart-money";
const char* const kWalletPath = "/bapi/defi/v3/public/wallet-direct/buw/wallet/address/pnl/active-position-list";
const char* const kAuditPath = "/bapi/defi/v1/public/wallet-direct/security/token/audit";
const char* const kSearchPath = "/bapi/defi/v5/public/wallet-direct/buw/wallet/market/token/search";
const char* const kMarketInfoPath = "/bapi/defi/v4/public/wallet-direct/buw/wallet/market/token/dynamic/info";
const char* const kMemeListPath = "/bapi/defi/v1/public/wallet-direct/buw/wallet/market/token/pulse/rank/list";
const char* const kTopicListPath = "/bapi/defi/v1/public/wallet-direct/buw/wallet/market/token/social-rush/rank/list";

// ---- arguments: a missing, null, empty or zero value is absent ------------------

std::optional<std::string> text_arg_of(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<double> number_arg_of(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number() || it->get<double>() == 0) return std::nullopt;
  return it->get<double>();
}

// An explicit 0 gives the fallback, so a limit of 0 with fallback 10 means 10. Fractions are cut
// toward zero after that test, so 0.5 becomes 0 and not the fallback. The value must fit an int
// for the cast to be defined.
int int_or(const Json& args, const char* key, int fallback) {
  auto v = number_arg_of(args, key);
  return v ? static_cast<int>(*v) : fallback;
}

// Unlike a zero number, false is kept as a real value. This lets a caller switch off an option
// whose default is true.
std::optional<bool> bool_arg_of(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// A whole number as a JSON integer, anything else as it is.
Json number_json(double v) {
  // Writes 20 rather than 20.0. The bound lies below 2^53, about 9.007e15, up to which a double
  // holds whole numbers exactly, and it keeps the cast within long long.
  if (std::floor(v) == v && std::fabs(v) < 9.0e15) return static_cast<long long>(v);
  return v;
}

// Keeps the order of the list. The limit is tested before each push and compared as a signed
// number, so zero or a negative limit gives an empty list, as does a value that is not an array.
Json first(const Json& list, int limit) {
  Json out = Json::array();
  if (!list.is_array()) return out;
  for (const auto& item : list) {
    if (static_cast<int>(out.size()) >= limit) break;
    out.push_back(item);
  }
  return out;
}

// An answer of another type counts as nothing found, so callers can loop over it and count it
// without a check of their own.
Json as_list(const Json& data) { return data.is_array() ? data : Json::array(); }

// ---- smart money ---------------------------------------------------------------------

boost::asio::awaitable<Json> fetch_signals(std::shared_ptr<Web3Api> api, std::string chain, int page_size) {
  // Only page 1 is requested. Tools that filter afterwards therefore choose among the signals of
  // that single page and do not go on to a second one when too few match.
  Json body = Json::object();
  body["smartSignalType"] = "";
  body["page"] = 1;
  body["pageSize"] = page_size;
  body["chainId"] = chain;
  const net::HttpResponse res = co_await api->post(kSignalsPath, std::move(body));
  co_return as_list(answered_data(res, standard_web3_failures()));
}

// A missing or non-text field reads as empty. The filter words compared with it are never empty,
// because text_arg_of drops empty arguments, so such a record does not match.
std::string field_text(const Json& record, const char* key) {
  if (!record.is_object()) return "";
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : "";
}

// Goes through numeric, so 1.5 and the text "1.5" compare alike. A missing field, or one that is
// not numeric, gives none and leaves the choice of substitute to the caller.
std::optional<double> field_number(const Json& record, const char* key) {
  if (!record.is_object()) return std::nullopt;
  auto it = record.find(key);
  return it == record.end() ? std::nullopt : numeric(*it);
}

// Stops once limit records have passed, so the result is the first matches in the order received,
// not the best ones. A caller that wants a ranking must sort before cutting, as top_gainers does.
template <class Keep>
Json kept(const Json& signals, int limit, Keep keep) {
  Json out = Json::array();
  for (const auto& s : signals) {
    if (static_cast<int>(out.size()) >= limit) break;
    if (keep(s)) out.push_back(s);
  }
  return out;
}

boost::asio::awaitable<Json> smart_money(std::shared_ptr<Web3Api> api, SmartMoneyTool tool, Json args) {
  // Signals default to the chain that chain_name shows as Solana, while the tracking tools default
  // to "56", shown as BSC.
  const std::string chain = text_arg_of(args, "chainId").value_or("CT_501");
  Json data = Json::object();
  data["chainId"] = chain;
  switch (tool) {
    case SmartMoneyTool::signals: {
      const int limit = int_or(args, "limit", 10);
      // Here the limit is sent as the page size and the answer is not cut afterwards, so count is
      // the number of signals received and can differ from limit.
      const Json signals = co_await fetch_signals(api, chain, limit);
      data["limit"] = limit;
      data["count"] = signals.size();
      data["signals"] = signals;
      co_return data;
    }
    case SmartMoneyTool::filtered: {
      const int limit = int_or(args, "limit", 20);
      const std::string direction = text_arg_of(args, "direction").value_or("all");
      const std::string status = text_arg_of(args, "status").value_or("all");
      const int min_count = int_or(args, "minSmartMoneyCount", 1);
      const double min_gain = number_arg_of(args, "minGain").value_or(0);
      // Asks for 100 signals whatever the limit, because the filters run here, after the fetch.
      // Asking for only limit signals would leave fewer matches to return; even so, count can end
      // up below limit.
      const Json all = co_await fetch_signals(api, chain, 100);
      const Json signals = kept(all, limit, [&](const Json& s) {
        if (direction != "all" && field_text(s, "direction") != direction) return false;
        if (status != "all" && field_text(s, "status") != status) return false;
        // A missing count reads as 0, so with the default minimum of 1 such a signal is dropped,
        // in contrast to a missing gain.
        if (field_number(s, "smartMoneyCount").value_or(0) < min_count) return false;
        const auto gain = field_number(s, "maxGain");
        return !gain || *gain >= min_gain;  // a gain that is not a number passes
      });
      data["limit"] = limit;
      data["filters"] = Json{{"direction", direction},
                             {"status", status},
                             {"minSmartMoneyCount", min_count},
                             {"minGain", number_json(min_gain)}};
      data["count"] = signals.size();
      data["signals"] = signals;
      co_return data;
    }
    case SmartMoneyTool::active:
    case SmartMoneyTool::buys:
    case SmartMoneyTool::sells: {
      const int limit = int_or(args, "limit", tool == SmartMoneyTool::active ? 20 : 15);
      // The three tools differ only in the field they test, the word they want and the default
      // limit. The comparison is exact, including case.
      const char* key = tool == SmartMoneyTool::active ? "status" : "direction";
      const char* wanted = tool == SmartMoneyTool::active ? "active" : tool == SmartMoneyTool::buys ? "buy" : "sell";
      const Json all = co_await fetch_signals(api, chain, 100);
      const Json signals = kept(all, limit, [&](const Json& s) { return field_text(s, key) == wanted; });
      data["limit"] = limit;
      data["count"] = signals.size();
      data["signals"] = signals;
      co_return data;
    }
    case SmartMoneyTool::top_gainers: {
      const int limit = int_or(args, "limit", 10);
      const std::string direction = text_arg_of(args, "direction").value_or("buy");
      const Json all = co_await fetch_signals(api, chain, 100);
      // All matches are collected before the limit applies. Cutting earlier could lose a high gain
      // that stands late in the page.
      std::vector<Json> chosen;
      for (const auto& s : all)
        if (direction == "all" || field_text(s, "direction") == direction) chosen.push_back(s);
      // By maxGain, highest first; a gain that is not a number goes last.
      const double none = -std::numeric_limits<double>::infinity();
      // Equal gains keep the order received. Gains of 5, none and "12" come out as "12", 5, none,
      // because numeric text is compared as a number and none counts as minus infinity.
      std::stable_sort(chosen.begin(), chosen.end(), [&](const Json& a, const Json& b) {
        return field_number(a, "maxGain").value_or(none) > field_number(b, "maxGain").value_or(none);
      });
      Json signals = Json::array();
      for (std::size_t i = 0; i < chosen.size() && static_cast<int>(i) < limit; ++i) signals.push_back(chosen[i]);
      data["direction"] = direction;
      data["limit"] = limit;
      data["count"] = signals.size();
      data["signals"] = signals;
      co_return data;
    }
  }
  // Each case returns, so this is reached only when tool matches none of them.
  throw Error("Unknown smart money tool");
}

// ---- tracking ---------------------------------------------------------------------------

Web3Failures tracking_failures(std::string http_prefix, std::function<std::string(const Json&)> unsuccessful) {
  // The prefix is copied into the closure because the returned record outlives this function's
  // parameter. A status of 404 gives the prefix, then ": 404 " and the status text.
  return Web3Failures{[http_prefix](long status) {
                        return http_prefix + ": " + std::to_string(status) + " " + net::status_text(status);
                      },
                      std::move(unsuccessful)};
}

// Ignores the parsed answer, so a message sent by the service does not appear in the error. The
// wallet tool uses tracking_failures directly because it does show that message.
Web3Failures fixed_failures(std::string http_prefix, std::string unsuccessful) {
  return tracking_failures(std::move(http_prefix), [unsuccessful](const Json&) { return unsuccessful; });
}

boost::asio::awaitable<Json> tracking(std::shared_ptr<Web3Api> api, TrackingTool tool, Json args) {
  switch (tool) {
    case TrackingTool::wallet: {
      // The address is required: at() throws when it is missing, before a request is sent. The
      // other required arguments below are read in the same way.
      const std::string address = args.at("address").get<std::string>();
      const std::string chain = text_arg_of(args, "chainId").value_or("56");
      const int offset = int_or(args, "offset", 0);
      Web3Query query{{"address", address}, {"chainId", chain}, {"offset", std::to_string(offset)}};
      Web3Headers headers;
      headers.emplace_back("clienttype", "web");
      headers.emplace_back("clientversion", "1.2.0");
      const net::HttpResponse res = co_await api->get(kWalletPath, std::move(query), std::move(headers));
      const Json answer = answered_data(res, tracking_failures("Error fetching wallet data", [](const Json& a) {
        const auto it = a.is_object() ? a.find("message") : a.end();
        // The object test is repeated because the iterator is only a placeholder for other types
        // and must not be dereferenced.
        const bool has = a.is_object() && it != a.end() && it->is_string() && !it->get<std::string>().empty();
        return "API returned error: " + (has ? it->get<std::string>() : std::string("Unknown error"));
      }));
      // The answer is const, so operator[] needs an existing key and contains must come first.
      // Without a list the result is zero tokens and a total of 0, not an error.
      const Json tokens = answer.is_object() && answer.contains("list") ? as_list(answer["list"]) : Json::array();
      double total = 0;
      // A price of 2.5 with a quantity of "4" adds 10; if either is missing or not numeric the
      // token adds 0. The total covers only the tokens in this answer, so it changes with offset
      // and is not a sum over further pages.
      for (const auto& t : tokens) total += field_number(t, "price").value_or(0) * field_number(t, "remainQty").value_or(0);
      Json data = Json::object();
      data["address"] = address;
      data["chainId"] = chain;
      data["offset"] = offset;
      data["count"] = tokens.size();
      data["totalValueUsd"] = number_json(total);
      data["tokens"] = tokens;
      co_return data;
    }
    case TrackingTool::audit: {
      const std::string contract = args.at("contractAddress").get<std::string>();
      const std::string chain = text_arg_of(args, "chainId").value_or("56");
      Json body = Json::object();
      body["binanceChainId"] = chain;
      body["contractAddress"] = contract;
      // A new id goes out with each call. The requestId in the result is taken from the answer,
      // not from here.
      body["requestId"] = random_uuid_v4();
      Web3Headers headers;
      headers.emplace_back("source", "agent");
      const net::HttpResponse res = co_await api->post(kAuditPath, std::move(body), std::move(headers), kWeb3AuditUserAgent);
      const Json answer =
          answered_data(res, fixed_failures("Error fetching audit data", "Audit failed: Unable to retrieve security data"));
      Json data = Json::object();
      data["contractAddress"] = contract;
      data["chainId"] = chain;
      // Copies a fixed set of members and writes null for a missing one, so each audit result has
      // the same keys. Other members of the answer are left out.
      for (const char* key : {"hasResult", "isSupported", "riskLevelEnum", "riskLevel", "extraInfo", "riskItems",
                              "requestId"})
        data[key] = answer.is_object() && answer.contains(key) ? answer[key] : Json(nullptr);
      co_return data;
    }
    case TrackingTool::search: {
      const std::string keyword = args.at("keyword").get<std::string>();
      const auto chains = text_arg_of(args, "chainIds");
      const int limit = int_or(args, "limit", 10);
      Web3Query query{{"keyword", keyword}};
      // Left out of the query when absent, while the result still shows it as null.
      if (chains) query.emplace_back("chainIds", *chains);
      query.emplace_back("orderBy", "volume24h");
      const net::HttpResponse res = co_await api->get(kSearchPath, std::move(query));
      const Json answer =
          answered_data(res, fixed_failures("Error searching tokens", "Search failed: Unable to retrieve token data"));
      // The query carries no limit, so the cut is made here. Which tokens survive depends on the
      // order of the answer, which the orderBy parameter asks for.
      const Json tokens = first(answer, limit);
      Json data = Json::object();
      data["keyword"] = keyword;
      data["chainIds"] = chains ? Json(*chains) : Json(nullptr);
      data["limit"] = limit;
      data["count"] = tokens.size();
      data["tokens"] = tokens;
      co_return data;
    }
    case TrackingTool::market_info: {
      const std::string contract = args.at("contractAddress").get<std::string>();
      const std::string chain = text_arg_of(args, "chainId").value_or("56");
      Web3Query query{{"chainId", chain}, {"contractAddress", contract}};
      const net::HttpResponse res = co_await api->get(kMarketInfoPath, std::move(query));
      const Json answer =
          answered_data(res, fixed_failures("Error fetching token data", "Failed to retrieve market data for token"));
      Json data = Json::object();
      data["contractAddress"] = contract;
      data["chainId"] = chain;
      // The members of the answer are copied last, so one named chainId or contractAddress would
      // replace the value taken from the arguments.
      if (answer.is_object())
        for (const auto& [key, value] : answer.items()) data[key] = value;
      co_return data;
    }
  }
  throw Error("Unknown tracking tool");
}

// ---- meme rush ----------------------------------------------------------------------------

int meme_stage_code(const std::string& stage) { return stage == "finalizing" ? 20 : stage == "migrated" ? 30 : 10; }

// Must treat stage words as meme_stage_code does: both take an unknown word as "new", so the title
// matches the code that was sent.
std::string meme_stage_title(const std::string& stage) {
  if (stage == "finalizing") return "Finalizing (About to Migrate)";
  if (stage == "migrated") return "Recently Migrated";
  return "New Meme Tokens";
}

// An unknown word counts as "viral" here. These codes are separate from the meme stages: 20 means
// "rising" for topics but "finalizing" for memes, so the two functions are not interchangeable.
int topic_stage_code(const std::string& stage) { return stage == "latest" ? 10 : stage == "rising" ? 20 : 30; }

std::string topic_stage_title(const std::string& stage) {
  if (stage == "latest") return "Latest Hot Topics";
  if (stage == "rising") return "Rising Hot Topics";
  return "Viral Hot Topics";
}

Json enrich_tokens(const Json& tokens) {
  Json out = Json::array();
  // Iterates by value because the source is const and the copy gets extra members. An entry that
  // is not an object is passed on unchanged, so the count stays the same.
  for (Json t : tokens) {
    if (t.is_object()) {
      // A missing protocol is passed as null, which protocol_name turns into "Protocol-undefined".
      t["protocolName"] = protocol_name(t.contains("protocol") ? t["protocol"] : Json(nullptr));
      t["chainName"] = chain_name(field_text(t, "chainId"));
    }
    out.push_back(std::move(t));
  }
  return out;
}

Json enrich_topics(const Json& topics) {
  Json out = Json::array();
  for (Json t : topics) {
    if (t.is_object()) t["chainName"] = chain_name(field_text(t, "chainId"));
    out.push_back(std::move(t));
  }
  return out;
}

// The meme list: {chainId, rankType, limit} followed by `filters` in their order.
boost::asio::awaitable<Json> fetch_memes(std::shared_ptr<Web3Api> api, std::string chain, int stage_code, int limit,
                                         Json filters) {
  Json body = Json::object();
  body["chainId"] = chain;
  body["rankType"] = stage_code;
  body["limit"] = limit;
  // Filters are written after the base members, so one named chainId, rankType or limit would
  // replace the value set above.
  for (const auto& [key, value] : filters.items()) body[key] = value;
  const net::HttpResponse res = co_await api->post(kMemeListPath, std::move(body));
  co_return enrich_tokens(as_list(answered_data(res, standard_web3_failures())));
}

// Returns the topics without chain names. finish_topics adds those after its cut, so no work goes
// into topics that are dropped.
boost::asio::awaitable<Json> fetch_topics(std::shared_ptr<Web3Api> api, Web3Query query) {
  const net::HttpResponse res = co_await api->get(kTopicListPath, std::move(query));
  co_return as_list(answered_data(res, standard_web3_failures()));
}

// Values are text because they go into a query string. No limit is included, which is why
// finish_topics has to cut the list. The fixed "false" asks for descending order by the chosen
// sort.
Web3Query topic_query(const std::string& chain, int stage_code, int sort_code) {
  return {{"chainId", chain},
          {"rankType", std::to_string(stage_code)},
          {"sort", std::to_string(sort_code)},
          {"asc", "false"}};
}

// Keeps an unused filter visible as null in the result instead of leaving its key out.
Json null_or(const std::optional<double>& v) { return v ? number_json(*v) : Json(nullptr); }

boost::asio::awaitable<Json> meme_rush(std::shared_ptr<Web3Api> api, MemeRushTool tool, Json args) {
  std::string chain = text_arg_of(args, "chainId").value_or("CT_501");
  // Stays optional because the default differs by tool: "new" for memes, "viral" for topics.
  // topic_sort_code also needs to tell an omitted rank from an explicit one.
  const std::optional<std::string> rank_arg = text_arg_of(args, "rankType");
  Json data = Json::object();
  // Called last in a case, once the title and argument values are in data. The size must be read
  // before the tokens are moved away.
  auto finish_tokens = [&](Json tokens) {
    data["count"] = tokens.size();
    data["tokens"] = std::move(tokens);
    return data;
  };
  // Counts after the cut, so count is the number of topics returned, not the number received.
  auto finish_topics = [&](const Json& topics, int limit) {
    Json cut = enrich_topics(first(topics, limit));
    data["count"] = cut.size();
    data["topics"] = std::move(cut);
    return data;
  };
  switch (tool) {
    case MemeRushTool::meme_rush:
    case MemeRushTool::safe_memes: {
      const bool safe = tool == MemeRushTool::safe_memes;
      const std::string stage = rank_arg.value_or("new");
      const int limit = int_or(args, "limit", safe ? 15 : 20);
      Json filters = Json::object();
      // For the plain tool the object stays empty and fetch_memes adds nothing to the request. The
      // devPosition value is the one that filtered_memes sends for devSoldAll.
      if (safe) filters = Json{{"excludeDevWashTrading", 1}, {"excludeInsiderWashTrading", 1}, {"devPosition", 2}};
      Json tokens = co_await fetch_memes(api, chain, meme_stage_code(stage), limit, std::move(filters));
      data["title"] = safe ? "Safer Meme Tokens - Dev Sold (" + chain_name(chain) + ")"
                           : "Meme Rush - " + meme_stage_title(stage) + " (" + chain_name(chain) + ")";
      data["chainId"] = chain;
      data["rankType"] = stage;
      data["limit"] = limit;
      co_return finish_tokens(std::move(tokens));
    }
    case MemeRushTool::filtered_memes: {
      const std::string stage = rank_arg.value_or("new");
      const int limit = int_or(args, "limit", 20);
      Json filters = Json::object();
      // Two records are built side by side: filters holds only what is sent, while echo shows the
      // caller each option, with null for those not in use.
      Json echo = Json::object();
      for (const char* key : {"progressMin", "progressMax", "marketCapMin", "marketCapMax", "liquidityMin", "volumeMin"}) {
        const auto v = number_arg_of(args, key);
        // These bounds are sent as decimal text but echoed as numbers: a marketCapMin of 50000
        // goes out as "50000" and comes back as 50000. A bound of 0 counts as absent, so it is not
        // sent and is echoed as null. holdersMin below differs in being sent as a number.
        if (v) filters[key] = decimal_text(*v);
        echo[key] = null_or(v);
      }
      const auto holders = number_arg_of(args, "holdersMin");
      if (holders) filters["holdersMin"] = number_json(*holders);
      echo["holdersMin"] = null_or(holders);
      // On unless the caller passes an explicit false. In that case the filter is left out of the
      // request, not sent as 0.
      const bool exclude_wash = bool_arg_of(args, "excludeDevWashTrading").value_or(true);
      if (exclude_wash) filters["excludeDevWashTrading"] = 1;
      const bool dev_sold_all = bool_arg_of(args, "devSoldAll").value_or(false);
      if (dev_sold_all) filters["devPosition"] = 2;
      const bool has_protocol = args.contains("protocol") && args["protocol"].is_array();
      if (has_protocol) {
        Json codes = Json::array();
        // A code given as 1001.0 goes out as the integer 1001; entries that are not numbers are
        // passed on as they are.
        for (const auto& c : args["protocol"]) codes.push_back(c.is_number() ? number_json(c.get<double>()) : c);
        filters["protocol"] = codes;
      }
      echo["excludeDevWashTrading"] = exclude_wash;
      echo["devSoldAll"] = dev_sold_all;
      // The conditional matters: operator[] on this non-const object would insert a null protocol,
      // which would then be sent with the request.
      echo["protocol"] = has_protocol ? filters["protocol"] : Json(nullptr);
      Json tokens = co_await fetch_memes(api, chain, meme_stage_code(stage), limit, filters);
      data["title"] = "Filtered Meme Tokens - " + meme_stage_title(stage) + " (" + chain_name(chain) + ")";
      data["chainId"] = chain;
      data["rankType"] = stage;
      data["limit"] = limit;
      data["filters"] = echo;
      co_return finish_tokens(std::move(tokens));
    }
    case MemeRushTool::new_launches: {
      const int limit = int_or(args, "limit", 15);
      Json filters = Json::object();
      filters["excludeDevWashTrading"] = 1;
      // The stage is fixed at 10, the code for "new", so a rankType argument has no effect on this
      // tool.
      Json tokens = co_await fetch_memes(api, chain, 10, limit, std::move(filters));
      data["title"] = "New Meme Launches (" + chain_name(chain) + ")";
      data["chainId"] = chain;
      data["rankType"] = "new";
      data["limit"] = limit;
      co_return finish_tokens(std::move(tokens));
    }
    case MemeRushTool::finalizing: {
      const int limit = int_or(args, "limit", 15);
      // An explicit 0 also gives 90, because number_arg_of treats zero as absent.
      const double min_progress = number_arg_of(args, "minProgress").value_or(90);
      Json filters = Json::object();
      filters["progressMin"] = decimal_text(min_progress);
      filters["excludeDevWashTrading"] = 1;
      Json tokens = co_await fetch_memes(api, chain, 20, limit, std::move(filters));
      // With the defaults this reads "Finalizing Memes (90%+ Progress, Solana)".
      data["title"] = "Finalizing Memes (" + decimal_text(min_progress) + "%+ Progress, " + chain_name(chain) + ")";
      data["chainId"] = chain;
      data["rankType"] = "finalizing";
      data["limit"] = limit;
      data["minProgress"] = number_json(min_progress);
      co_return finish_tokens(std::move(tokens));
    }
    case MemeRushTool::migrated: {
      const int limit = int_or(args, "limit", 15);
      const auto min_liquidity = number_arg_of(args, "minLiquidity");
      Json filters = Json::object();
      filters["excludeDevWashTrading"] = 1;
      // Sent under the service's name liquidityMin but returned under the argument's name
      // minLiquidity. There is no default, so without the argument liquidity is not filtered.
      if (min_liquidity) filters["liquidityMin"] = decimal_text(*min_liquidity);
      Json tokens = co_await fetch_memes(api, chain, 30, limit, std::move(filters));
      data["title"] = "Recently Migrated Memes (" + chain_name(chain) + ")";
      data["chainId"] = chain;
      data["rankType"] = "migrated";
      data["limit"] = limit;
      data["minLiquidity"] = null_or(min_liquidity);
      co_return finish_tokens(std::move(tokens));
    }
    case MemeRushTool::pumpfun:
    case MemeRushTool::fourmeme: {
      const bool pump = tool == MemeRushTool::pumpfun;
      // Replaces a chainId given by the caller, so that the chain fits the protocol code sent
      // below: 1001 with Solana, 2001 with BSC.
      chain = pump ? "CT_501" : "56";
      const std::string stage = rank_arg.value_or("new");
      const int limit = int_or(args, "limit", 20);
      Json filters = Json::object();
      filters["excludeDevWashTrading"] = 1;
      filters["protocol"] = Json::array({pump ? 1001 : 2001});
      Json tokens = co_await fetch_memes(api, chain, meme_stage_code(stage), limit, std::move(filters));
      data["title"] = (pump ? "Pump.fun Tokens - " : "Four.meme Tokens (BSC) - ") + meme_stage_title(stage);
      data["chainId"] = chain;
      data["rankType"] = stage;
      data["limit"] = limit;
      co_return finish_tokens(std::move(tokens));
    }
    case MemeRushTool::topic_rush: {
      const std::string stage = rank_arg.value_or("viral");
      const int limit = int_or(args, "limit", 10);
      const auto sort_by = text_arg_of(args, "sortBy");
      // Passes rank_arg and not stage for the sort. With no rankType and no sortBy the stage is
      // "viral" but the sort code is 10; an explicit "viral" gives 30.
      const Json topics =
          co_await fetch_topics(api, topic_query(chain, topic_stage_code(stage), topic_sort_code(sort_by, rank_arg)));
      data["title"] = "Topic Rush - " + topic_stage_title(stage) + " (" + chain_name(chain) + ")";
      data["chainId"] = chain;
      data["rankType"] = stage;
      data["sortBy"] = sort_by ? Json(*sort_by) : Json(nullptr);
      data["limit"] = limit;
      co_return finish_topics(topics, limit);
    }
    case MemeRushTool::filtered_topics: {
      const std::string stage = rank_arg.value_or("viral");
      const int limit = int_or(args, "limit", 10);
      const auto keywords = text_arg_of(args, "keywords");
      const auto min_inflow = number_arg_of(args, "minNetInflow");
      const auto min_tokens = number_arg_of(args, "minTokens");
      // Sorts by 20, the code topic_sort_code gives for "net_inflow"; a sortBy argument is not
      // read here.
      Web3Query query = topic_query(chain, topic_stage_code(stage), 20);
      if (keywords) query.emplace_back("keywords", *keywords);
      // Zero is treated as absent, but a negative inflow is sent on as a real lower bound.
      if (min_inflow) query.emplace_back("netInflowMin", decimal_text(*min_inflow));
      if (min_tokens) query.emplace_back("tokenSizeMin", decimal_text(*min_tokens));
      const Json topics = co_await fetch_topics(api, std::move(query));
      data["title"] = "Filtered Topics - " + topic_stage_title(stage) + " (" + chain_name(chain) + ")";
      data["chainId"] = chain;
      data["rankType"] = stage;
      data["limit"] = limit;
      data["filters"] = Json{{"keywords", keywords ? Json(*keywords) : Json(nullptr)},
                             {"minNetInflow", null_or(min_inflow)},
                             {"minTokens", null_or(min_tokens)}};
      co_return finish_topics(topics, limit);
    }
    case MemeRushTool::viral_topics: {
      const int limit = int_or(args, "limit", 10);
      // Stage 30 with sort 30 is the same query that topic_rush sends for an explicit rankType of
      // "viral" without sortBy.
      const Json topics = co_await fetch_topics(api, topic_query(chain, 30, 30));
      data["title"] = "Viral Topics (" + chain_name(chain) + ")";
      data["chainId"] = chain;
      data["rankType"] = "viral";
      data["limit"] = limit;
      co_return finish_topics(topics, limit);
    }
  }
  throw Error("Unknown meme rush tool");
}

}  // namespace

// Accepts a number or numeric text, so 1001 and "1001" both give "Pump.fun". A code outside the
// table still gets a readable label: 9999 becomes "Protocol-9999".
std::string protocol_name(const Json& code) {
  static const std::map<long long, const char*> names{
      {1001, "Pump.fun"},   {1002, "Moonit"},      {1003, "Pump AMM"},   {1004, "Launch Lab"},
      {1005, "Raydium V4"}, {1006, "Raydium CPMM"}, {1007, "Raydium CLMM"}, {1008, "BONK"},
      {1009, "Dynamic BC"}, {1010, "Moonshot"},    {1011, "Jup Studio"}, {1012, "Bags"},
      {1013, "Believer"},   {1014, "Meteora DAMM V2"}, {1015, "Meteora Pools"}, {1016, "Orca"},
      {2001, "Four.meme"},  {2002, "Flap"}};
  const auto n = numeric(code);
  // Without the whole-number test the cast would cut 1001.5 to 1001 and give it a wrong name.
  if (n && std::floor(*n) == *n) {
    auto it = names.find(static_cast<long long>(*n));
    if (it != names.end()) return it->second;
  }
  std::string shown;
  if (code.is_string()) shown = code.get<std::string>();
  else if (code.is_number()) shown = decimal_text(code.get<double>());
  else if (code.is_null()) shown = "undefined";
  else shown = code.dump();
  return "Protocol-" + shown;
}

// An id without a name here is returned unchanged, so titles show the raw id.
std::string chain_name(const std::string& chain_id) {
  if (chain_id == "56") return "BSC";
  if (chain_id == "CT_501") return "Solana";
  return chain_id;
}

// A given sort_by decides alone: a word not listed here gives 10 even when the rank is "viral".
// The rank counts only when sort_by is absent.
int topic_sort_code(const std::optional<std::string>& sort_by, const std::optional<std::string>& rank_type) {
  if (sort_by) {
    if (*sort_by == "net_inflow") return 20;
    if (*sort_by == "viral_time") return 30;
    return 10;
  }
  return rank_type && *rank_type == "viral" ? 30 : 10;
}

// The lambda is not a coroutine itself. It hands copies of the pointer, tool and arguments to
// smart_money, whose parameters are values, so the running call does not depend on the lambda or
// on the caller's args. The two bodies below work the same way.
DataBody smart_money_body(std::shared_ptr<Web3Api> api, SmartMoneyTool tool) {
  return [api, tool](const Json& args, ToolContext&) { return smart_money(api, tool, args); };
}

DataBody tracking_body(std::shared_ptr<Web3Api> api, TrackingTool tool) {
  return [api, tool](const Json& args, ToolContext&) { return tracking(api, tool, args); };
}

DataBody meme_rush_body(std::shared_ptr<Web3Api> api, MemeRushTool tool) {
  return [api, tool](const Json& args, ToolContext&) { return meme_rush(api, tool, args); };
}

}  // namespace zarno::tools
