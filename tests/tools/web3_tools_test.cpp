// The smart-money, tracking and meme-rush tools against the fake Web3 wallet
// API: each request as the fake receives it, the local filters and rankings,
// the enrichment, and the failure texts.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <regex>

#include "fakes/web3/fake_web3.hpp"
#include "support/async_run.hpp"
#include "tools/catalogue.hpp"
#include "tools/web3_api.hpp"
#include "tools/web3_tools.hpp"

namespace zarno::testing {
namespace {

using fakes::FakeWeb3;

// JSON text with its members in written order (the `_json` literal sorts them).
Json J(const char* text) { return Json::parse(text); }

class Web3ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools::ToolServices services;
    services.http = http;
    services.web3_url = fake.url();
    // The three groups are merged into one set, so call() can find a tool by name whichever group
    // it came from.
    for (const auto& set : {tools::get_smart_money_tools(services), tools::get_tracking_tools(services),
                            tools::get_meme_rush_tools(services)})
      for (const auto& t : set) tools_.push_back(t);
  }

  // Runs a tool to its end on the fixture's io context and parses the text it returns. An unknown
  // name throws, which fails the test with that name in the message.
  Json call(const std::string& name, const Json& args = Json::object()) {
    auto tool = tools::find_tool(tools_, name);
    if (!tool) throw Error("no tool " + name);
    tools::ToolContext ctx;
    return Json::parse(run_task(io, tools::run_tool(*tool, args, ctx)));
  }

  FakeWeb3 fake;
  boost::asio::io_context io{1};
  // Built on io, so io must stay declared above it. It is a shared pointer because the tool
  // services share ownership of the client.
  std::shared_ptr<net::HttpClient> http = std::make_shared<net::HttpClient>(io);
  tools::ToolSet tools_;
};

// Builds one signal record. The count and the gain are Json rather than numbers, so a test can
// pass 4, "4" or "n/a" and check how the tools read each form.
Json signal(const std::string& id, const std::string& direction, const std::string& status, Json count, Json gain) {
  return Json{{"signalId", id}, {"ticker", "T" + id}, {"direction", direction}, {"status", status},
              {"smartMoneyCount", count}, {"maxGain", gain}, {"exitRate", 10}};
}

// Collects one string member from each record, in order, so a single comparison checks both the
// selection and the ranking. A member that is not a string throws.
std::vector<std::string> ids(const Json& signals, const char* key = "signalId") {
  std::vector<std::string> out;
  for (const auto& s : signals) out.push_back(s[key].get<std::string>());
  return out;
}

// A header that is missing makes at() throw, which fails the test just as a wrong value does. The
// agent is a parameter because the audit request carries a different version.
void expect_common_headers(const fakes::Web3Request& r, const std::string& agent = "binance-web3/1.0 (Agent)") {
  EXPECT_EQ(r.headers.at("Accept-Encoding"), "identity") << r.path;
  EXPECT_EQ(r.headers.at("User-Agent"), agent) << r.path;
}

// ---- requests as the service receives them -------------------------------------------

struct RequestCase {
  std::string tool;
  // Only the arguments under test are given; the expected request then shows the defaults, such as
  // chain CT_501 for signals and memes but 56 for wallets and audits.
  Json args;
  std::string method;
  std::string path;
  // Most thresholds travel as decimal text, so 50000 becomes "50000" and 1e6 becomes "1000000",
  // while holdersMin stays a number. Flags turn into codes: devSoldAll true becomes devPosition 2,
  // and excludeDevWashTrading false leaves its member out.
  Json body;                  // POST: the JSON body (requestId checked apart)
  // Compared as raw text, which fixes the parameter order and the encoding: a space becomes +, an
  // ampersand %26 and a comma %2C.
  std::string query;          // GET: the query string as sent
  // Headers expected on top of the common ones. Those not listed here are not checked.
  std::map<std::string, std::string> extra_headers;
};

TEST_F(Web3ToolsTest, EachToolSendsItsRequest) {
  // The plain signal tool passes its limit on as pageSize, but the filtering and ranking tools ask
  // for 100 records whatever the limit is, since they filter first and cut afterwards. An empty
  // chainId, empty keywords and a minimum of 0 for liquidity or net inflow count as not given. The
  // rank types new, finalizing and migrated become 10, 20 and 30; for topics, latest, rising and
  // viral use the same three codes.
  const RequestCase cases[] = {
      {"get_smart_money_signals", {{"limit", 5}}, "POST", FakeWeb3::kSignalsPath,
       J(R"({"smartSignalType":"","page":1,"pageSize":5,"chainId":"CT_501"})"), "", {}},
      {"get_smart_money_signals", {{"chainId", ""}}, "POST", FakeWeb3::kSignalsPath,
       J(R"({"smartSignalType":"","page":1,"pageSize":10,"chainId":"CT_501"})"), "", {}},
      {"get_filtered_smart_money_signals", {{"limit", 5}, {"chainId", "56"}}, "POST", FakeWeb3::kSignalsPath,
       J(R"({"smartSignalType":"","page":1,"pageSize":100,"chainId":"56"})"), "", {}},
      {"get_active_smart_money_signals", Json::object(), "POST", FakeWeb3::kSignalsPath,
       J(R"({"smartSignalType":"","page":1,"pageSize":100,"chainId":"CT_501"})"), "", {}},
      {"get_smart_money_top_gainers", {{"limit", 3}}, "POST", FakeWeb3::kSignalsPath,
       J(R"({"smartSignalType":"","page":1,"pageSize":100,"chainId":"CT_501"})"), "", {}},
      {"get_smart_money_buy_signals", Json::object(), "POST", FakeWeb3::kSignalsPath,
       J(R"({"smartSignalType":"","page":1,"pageSize":100,"chainId":"CT_501"})"), "", {}},
      {"get_smart_money_sell_signals", Json::object(), "POST", FakeWeb3::kSignalsPath,
       J(R"({"smartSignalType":"","page":1,"pageSize":100,"chainId":"CT_501"})"), "", {}},
      {"track_wallet_address", {{"address", "0xAbC 1"}}, "GET", FakeWeb3::kWalletPath, nullptr,
       "address=0xAbC+1&chainId=56&offset=0", {{"clienttype", "web"}, {"clientversion", "1.2.0"}}},
      {"track_wallet_address", {{"address", "So1"}, {"chainId", "CT_501"}, {"offset", 20}}, "GET",
       FakeWeb3::kWalletPath, nullptr, "address=So1&chainId=CT_501&offset=20",
       {{"clienttype", "web"}, {"clientversion", "1.2.0"}}},
      {"audit_token_security", {{"contractAddress", "0xdead"}}, "POST", FakeWeb3::kAuditPath,
       J(R"({"binanceChainId":"56","contractAddress":"0xdead"})"), "", {{"source", "agent"}}},
      {"search_tokens", {{"keyword", "pepe"}}, "GET", FakeWeb3::kSearchPath, nullptr,
       "keyword=pepe&orderBy=volume24h", {}},
      {"search_tokens", {{"keyword", "a&b"}, {"chainIds", "56,CT_501"}}, "GET", FakeWeb3::kSearchPath, nullptr,
       "keyword=a%26b&chainIds=56%2CCT_501&orderBy=volume24h", {}},
      {"get_token_market_info", {{"contractAddress", "0xbeef"}, {"chainId", "8453"}}, "GET",
       FakeWeb3::kMarketInfoPath, nullptr, "chainId=8453&contractAddress=0xbeef", {}},
      {"get_meme_rush_tokens", Json::object(), "POST", FakeWeb3::kMemeListPath,
       J(R"({"chainId":"CT_501","rankType":10,"limit":20})"), "", {}},
      {"get_meme_rush_tokens", {{"chainId", "56"}, {"rankType", "migrated"}, {"limit", 7}}, "POST",
       FakeWeb3::kMemeListPath, J(R"({"chainId":"56","rankType":30,"limit":7})"), "", {}},
      {"get_filtered_meme_tokens", {{"marketCapMin", 50000}}, "POST", FakeWeb3::kMemeListPath,
       J(R"({"chainId":"CT_501","rankType":10,"limit":20,"marketCapMin":"50000","excludeDevWashTrading":1})"), "",
       {}},
      {"get_filtered_meme_tokens",
       {{"rankType", "finalizing"}, {"progressMin", 85.5}, {"progressMax", 99}, {"marketCapMax", 1e6},
        {"liquidityMin", 2500}, {"volumeMin", 0.5}, {"holdersMin", 100}, {"excludeDevWashTrading", false},
        {"devSoldAll", true}, {"protocol", {1001, 2001}}},
       "POST", FakeWeb3::kMemeListPath,
       J(R"({"chainId":"CT_501","rankType":20,"limit":20,"progressMin":"85.5","progressMax":"99","marketCapMax":"1000000",
           "liquidityMin":"2500","volumeMin":"0.5","holdersMin":100,"devPosition":2,"protocol":[1001,2001]})"),
       "", {}},
      {"get_new_meme_launches", {{"limit", 4}}, "POST", FakeWeb3::kMemeListPath,
       J(R"({"chainId":"CT_501","rankType":10,"limit":4,"excludeDevWashTrading":1})"), "", {}},
      {"get_finalizing_memes", Json::object(), "POST", FakeWeb3::kMemeListPath,
       J(R"({"chainId":"CT_501","rankType":20,"limit":15,"progressMin":"90","excludeDevWashTrading":1})"), "", {}},
      {"get_migrated_memes", {{"minLiquidity", 10000}}, "POST", FakeWeb3::kMemeListPath,
       J(R"({"chainId":"CT_501","rankType":30,"limit":15,"excludeDevWashTrading":1,"liquidityMin":"10000"})"), "",
       {}},
      {"get_migrated_memes", {{"minLiquidity", 0}}, "POST", FakeWeb3::kMemeListPath,
       J(R"({"chainId":"CT_501","rankType":30,"limit":15,"excludeDevWashTrading":1})"), "", {}},
      {"get_safe_meme_tokens", {{"rankType", "finalizing"}}, "POST", FakeWeb3::kMemeListPath,
       J(R"({"chainId":"CT_501","rankType":20,"limit":15,"excludeDevWashTrading":1,"excludeInsiderWashTrading":1,
           "devPosition":2})"), "", {}},
      {"get_pumpfun_tokens", Json::object(), "POST", FakeWeb3::kMemeListPath,
       J(R"({"chainId":"CT_501","rankType":10,"limit":20,"excludeDevWashTrading":1,"protocol":[1001]})"), "", {}},
      {"get_fourmeme_tokens", {{"rankType", "migrated"}, {"limit", 3}}, "POST", FakeWeb3::kMemeListPath,
       J(R"({"chainId":"56","rankType":30,"limit":3,"excludeDevWashTrading":1,"protocol":[2001]})"), "", {}},
      {"get_topic_rush", {{"rankType", "viral"}}, "GET", FakeWeb3::kTopicListPath, nullptr,
       "chainId=CT_501&rankType=30&sort=30&asc=false", {}},
      {"get_topic_rush", Json::object(), "GET", FakeWeb3::kTopicListPath, nullptr,
       "chainId=CT_501&rankType=30&sort=10&asc=false", {}},
      {"get_topic_rush", {{"rankType", "rising"}, {"sortBy", "net_inflow"}, {"chainId", "56"}}, "GET",
       FakeWeb3::kTopicListPath, nullptr, "chainId=56&rankType=20&sort=20&asc=false", {}},
      {"get_topic_rush", {{"rankType", "latest"}, {"sortBy", "viral_time"}}, "GET", FakeWeb3::kTopicListPath, nullptr,
       "chainId=CT_501&rankType=10&sort=30&asc=false", {}},
      {"get_filtered_topic_rush", {{"keywords", "ai agents"}, {"minNetInflow", 2500.5}, {"minTokens", 3}}, "GET",
       FakeWeb3::kTopicListPath, nullptr,
       "chainId=CT_501&rankType=30&sort=20&asc=false&keywords=ai+agents&netInflowMin=2500.5&tokenSizeMin=3", {}},
      {"get_filtered_topic_rush", {{"rankType", "latest"}, {"keywords", ""}, {"minNetInflow", 0}}, "GET",
       FakeWeb3::kTopicListPath, nullptr, "chainId=CT_501&rankType=10&sort=20&asc=false", {}},
      {"get_viral_topics", {{"chainId", "56"}}, "GET", FakeWeb3::kTopicListPath, nullptr,
       "chainId=56&rankType=30&sort=30&asc=false", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    // One fake serves the whole table, so without this the check for exactly one request would
    // fail from the second case on.
    fake.clear_requests();
    const Json result = call(c.tool, c.args);
    // No data is set in this test, so the fake's default answers have to satisfy the tools.
    EXPECT_EQ(result["success"], true) << result.dump();
    const auto requests = fake.requests();
    // This must be an assertion that stops the test, because the next line indexes the first
    // request.
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.path, c.path);
    // The audit request differs in two ways: its agent version, and a random requestId in the
    // body.
    const bool audit = c.path == FakeWeb3::kAuditPath;
    expect_common_headers(r, audit ? "binance-web3/1.4 (Agent)" : "binance-web3/1.0 (Agent)");
    // An absent header is compared as an empty string, so the failure shows the expected value
    // instead of an exception from at().
    for (const auto& [name, value] : c.extra_headers) EXPECT_EQ(r.headers.count(name) ? r.headers.at(name) : "", value);
    if (c.method == "POST") {
      EXPECT_EQ(r.headers.at("Content-Type"), "application/json");
      Json body = Json::parse(r.body);
      if (audit) {
        // The pattern is a version 4 UUID in lower case: the third group starts with 4 and the
        // fourth with 8, 9, a or b.
        EXPECT_TRUE(std::regex_match(body["requestId"].get<std::string>(),
                                     std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
            << body.dump();
        // The id is new on each request, so it is taken out before the body is compared with the
        // table.
        body.erase("requestId");
      }
      // This comparison treats 5 and 5.0 as equal. The text comparison after it does not, so it
      // also fixes how numbers are written.
      EXPECT_EQ(body, c.body);
      EXPECT_EQ(body.dump(), c.body.dump());  // member order as well
      EXPECT_EQ(r.raw_query, "");
    } else {
      // A GET must carry its arguments in the query alone, just as a POST above must leave the
      // query empty.
      EXPECT_EQ(r.raw_query, c.query);
      EXPECT_EQ(r.body, "");
    }
  }
}

// ---- smart money -------------------------------------------------------------------------

TEST_F(Web3ToolsTest, SmartMoneyFiltersAndRankings) {
  // Seven signals chosen for their edges: counts and gains given both as numbers and as text, a
  // gain that is no number, one exactly at 50, one just below it, and two equal gains of 120.5.
  Json list = Json::array();
  list.push_back(signal("1", "buy", "active", 3, "120.5"));
  list.push_back(signal("2", "sell", "active", 1, 60));
  list.push_back(signal("3", "sell", "timeout", "4", "49.9"));
  list.push_back(signal("4", "sell", "completed", 2, "n/a"));
  list.push_back(signal("5", "buy", "completed", 5, 300));
  list.push_back(signal("6", "sell", "active", 2, 50));
  list.push_back(signal("7", "buy", "timeout", 1, 120.5));
  fake.set_data(FakeWeb3::kSignalsPath, list);

  struct Case {
    std::string tool;
    Json args;
    std::vector<std::string> ids;
  };
  // With direction sell and minGain 50, the sells are 2, 3, 4 and 6. Signal 3 drops out at 49.9, 6
  // stays because the minimum is inclusive, and 4 stays because "n/a" cannot be compared. With
  // status active and a count of at least 2, signal 2 drops out with a count of 1, leaving 1 and
  // 6. Apart from the top gainers, results keep the order of the service.
  const Case cases[] = {
      {"get_smart_money_signals", {{"limit", 3}}, {"1", "2", "3"}},
      {"get_filtered_smart_money_signals", {{"direction", "sell"}, {"minGain", 50}}, {"2", "4", "6"}},
      {"get_filtered_smart_money_signals", {{"status", "active"}, {"minSmartMoneyCount", 2}}, {"1", "6"}},
      {"get_filtered_smart_money_signals", {{"minGain", 0}, {"limit", 2}}, {"1", "2"}},
      {"get_active_smart_money_signals", Json::object(), {"1", "2", "6"}},
      {"get_smart_money_buy_signals", Json::object(), {"1", "5", "7"}},
      {"get_smart_money_sell_signals", {{"limit", 2}}, {"2", "3"}},
      {"get_smart_money_top_gainers", Json::object(), {"5", "1", "7"}},  // 120.5 tie keeps service order
      {"get_smart_money_top_gainers", {{"direction", "all"}, {"limit", 4}}, {"5", "1", "7", "2"}},
      {"get_smart_money_top_gainers", {{"direction", "sell"}}, {"2", "6", "3", "4"}},  // not numeric last
  };
  for (const auto& c : cases) {
    const Json r = call(c.tool, c.args);
    ASSERT_EQ(r["success"], true) << c.tool << r.dump();
    // The ids are compared as a sequence, so a right selection in the wrong order fails too.
    EXPECT_EQ(ids(r["data"]["signals"]), c.ids) << c.tool << " " << c.args.dump();
    EXPECT_EQ(r["data"]["count"], c.ids.size()) << c.tool;
  }

  const Json filtered = call("get_filtered_smart_money_signals", {{"direction", "sell"}, {"minGain", 50}});
  // The echo includes the filters the caller left out, with their defaults: status "all" and a
  // smart money count of at least 1.
  EXPECT_EQ(filtered["data"]["filters"],
            J(R"({"direction":"sell","status":"all","minSmartMoneyCount":1,"minGain":50})"));
  EXPECT_EQ(filtered["data"]["chainId"], "CT_501");
  EXPECT_EQ(filtered["data"]["limit"], 20);
  const Json gainers = call("get_smart_money_top_gainers");
  // Top gainers look at buys only unless told otherwise, which is why the default ranking above
  // has no sells in it.
  EXPECT_EQ(gainers["data"]["direction"], "buy");
  // Index 4 is signal 5, whose gain of 300 is the highest among the buys.
  EXPECT_EQ(gainers["data"]["signals"][0], list[4]);  // records passed on unchanged
}

TEST_F(Web3ToolsTest, AnswerFailuresBecomeEnvelopes) {
  struct Case {
    std::string tool;
    Json args;
    std::string path;
    int status;
    std::string body;
    std::string error;
  };
  // The HTTP status can be 200 while the body reports a failure, so a tool has to look at the
  // success member as well.
  const std::string unsuccessful = R"({"code":"000002","message":"chain not supported","data":null,"success":false})";
  // Here the body claims success but has no data member. That must count as a failure too, and
  // with no message to quote the tools fall back to a fixed text.
  const std::string no_data = R"({"code":"000000","success":true})";
  // The error texts differ by tool. The signal, meme and topic tools pass the service's message on
  // as it is, wallet tracking puts a prefix before it, and audit, search and market info replace
  // it with a text of their own. HTTP failures name the status and its reason phrase, and a body
  // that is not JSON gets its own message even with status 200.
  const Case cases[] = {
      {"get_smart_money_signals", {}, FakeWeb3::kSignalsPath, 500, "{}", "HTTP 500: Internal Server Error"},
      {"get_smart_money_signals", {}, FakeWeb3::kSignalsPath, 200, unsuccessful, "chain not supported"},
      {"get_active_smart_money_signals", {}, FakeWeb3::kSignalsPath, 200, no_data, "Unknown API error"},
      {"track_wallet_address", {{"address", "x"}}, FakeWeb3::kWalletPath, 429, "{}",
       "Error fetching wallet data: 429 Too Many Requests"},
      {"track_wallet_address", {{"address", "x"}}, FakeWeb3::kWalletPath, 200, unsuccessful,
       "API returned error: chain not supported"},
      {"track_wallet_address", {{"address", "x"}}, FakeWeb3::kWalletPath, 200, no_data,
       "API returned error: Unknown error"},
      {"audit_token_security", {{"contractAddress", "x"}}, FakeWeb3::kAuditPath, 503, "{}",
       "Error fetching audit data: 503 Service Unavailable"},
      {"audit_token_security", {{"contractAddress", "x"}}, FakeWeb3::kAuditPath, 200, unsuccessful,
       "Audit failed: Unable to retrieve security data"},
      {"search_tokens", {{"keyword", "x"}}, FakeWeb3::kSearchPath, 404, "{}", "Error searching tokens: 404 Not Found"},
      {"search_tokens", {{"keyword", "x"}}, FakeWeb3::kSearchPath, 200, no_data,
       "Search failed: Unable to retrieve token data"},
      {"get_token_market_info", {{"contractAddress", "x"}}, FakeWeb3::kMarketInfoPath, 502, "{}",
       "Error fetching token data: 502 Bad Gateway"},
      {"get_token_market_info", {{"contractAddress", "x"}}, FakeWeb3::kMarketInfoPath, 200, unsuccessful,
       "Failed to retrieve market data for token"},
      {"get_meme_rush_tokens", {}, FakeWeb3::kMemeListPath, 403, "{}", "HTTP 403: Forbidden"},
      {"get_pumpfun_tokens", {}, FakeWeb3::kMemeListPath, 200, unsuccessful, "chain not supported"},
      {"get_viral_topics", {}, FakeWeb3::kTopicListPath, 200, no_data, "Unknown API error"},
      {"get_topic_rush", {}, FakeWeb3::kTopicListPath, 200, "<html>busy</html>",
       "The Web3 wallet API answered something that is not JSON"},
  };
  for (const auto& c : cases) {
    // Sets the answer for this path only. Cases that share a path replace the one before, so each
    // case must set its answer before the call.
    fake.set_answer(c.path, c.status, c.body);
    // An empty pair of braces in the table makes a null Json, not an empty object, so it is turned
    // into an object before the tool sees it.
    const Json r = call(c.tool, c.args.is_null() ? Json::object() : c.args);
    EXPECT_EQ(r["success"], false) << c.tool;
    EXPECT_EQ(r["error"], c.error) << c.tool << " " << c.status;
  }
}

// ---- tracking ---------------------------------------------------------------------------

TEST_F(Web3ToolsTest, WalletTotalIsPriceTimesRemainingQuantity) {
  // Token A is worth 2 * 3.5 = 7. B has no price and C has one that is not a number, so both add
  // nothing to the total.
  const Json tokens = J(R"([{"symbol":"A","price":"2","remainQty":"3.5"},{"symbol":"B","remainQty":"10"},
                          {"symbol":"C","price":"abc","remainQty":"1"}])");
  fake.set_data(FakeWeb3::kWalletPath, Json{{"offset", 0}, {"list", tokens}});
  const Json r = call("track_wallet_address", {{"address", "0xw"}});
  ASSERT_EQ(r["success"], true) << r.dump();
  // The total is 7, yet the count is 3: tokens without a usable price are still listed, and their
  // records come back unchanged.
  EXPECT_EQ(r["data"], (Json{{"address", "0xw"}, {"chainId", "56"}, {"offset", 0}, {"count", 3},
                             {"totalValueUsd", 7}, {"tokens", tokens}}));
}

TEST_F(Web3ToolsTest, AuditSearchAndMarketInfoShapes) {
  // The member "unrelated" is there to be dropped, because the audit answer carries over chosen
  // members only.
  fake.set_data(FakeWeb3::kAuditPath, J(R"({"hasResult":true,"isSupported":true,"riskLevelEnum":"HIGH","riskLevel":4,
      "extraInfo":{"buyTax":"5"},"riskItems":[{"id":"HONEYPOT"}],"unrelated":1})"));
  const Json audit = call("audit_token_security", {{"contractAddress", "0xc"}, {"chainId", "1"}});
  ASSERT_EQ(audit["success"], true) << audit.dump();
  // The id is random, so it is read back from the request and then expected in the answer.
  const std::string sent_id = Json::parse(fake.last(FakeWeb3::kAuditPath).body)["requestId"];
  // Compared as text so that the member order is checked too: first the contract and chain asked
  // for, then the service's findings, and the requestId last.
  EXPECT_EQ(audit["data"].dump(),
            R"({"contractAddress":"0xc","chainId":"1","hasResult":true,"isSupported":true,"riskLevelEnum":"HIGH",)"
            R"("riskLevel":4,"extraInfo":{"buyTax":"5"},"riskItems":[{"id":"HONEYPOT"}],"requestId":")" +
                sent_id + "\"}");
  call("audit_token_security", {{"contractAddress", "0xc"}});
  EXPECT_NE(Json::parse(fake.last(FakeWeb3::kAuditPath).body)["requestId"], sent_id);  // fresh per request

  // The service returns four tokens although the limit is 3, so the tool itself has to cut the
  // list, keeping the first ones.
  fake.set_data(FakeWeb3::kSearchPath, J(R"([{"symbol":"A"},{"symbol":"B"},{"symbol":"C"},{"symbol":"D"}])"));
  const Json search = call("search_tokens", {{"keyword", "x"}, {"limit", 3}});
  EXPECT_EQ(ids(search["data"]["tokens"], "symbol"), (std::vector<std::string>{"A", "B", "C"}));
  // When no chains are given the answer says null, rather than naming a default the search did not
  // use.
  EXPECT_EQ(search["data"]["chainIds"], nullptr);
  EXPECT_EQ(search["data"]["limit"], 3);

  // The service's record has a chainId of its own, which is expected to win over the default "56"
  // and still keep its place right after contractAddress.
  fake.set_data(FakeWeb3::kMarketInfoPath, J(R"({"price":"1.5","holders":900,"chainId":"56-from-service"})"));
  const Json info = call("get_token_market_info", {{"contractAddress", "0xm"}});
  EXPECT_EQ(info["data"].dump(),
            R"({"contractAddress":"0xm","chainId":"56-from-service","price":"1.5","holders":900})");
}

// ---- meme rush ------------------------------------------------------------------------------

TEST_F(Web3ToolsTest, MemeTokensAreEnrichedAndTitled) {
  // Covers a known protocol, an unknown one, a code given as text and a record with neither
  // protocol nor chain. The limit of 3 keeps M4 out of the answer.
  fake.set_data(FakeWeb3::kMemeListPath, J(R"([{"symbol":"M1","protocol":1001,"chainId":"CT_501"},
      {"symbol":"M2","protocol":1099,"chainId":"56"},{"symbol":"M3","protocol":"2002","chainId":"8453"},
      {"symbol":"M4"}])"));
  const Json r = call("get_meme_rush_tokens", {{"limit", 3}});
  ASSERT_EQ(r["success"], true) << r.dump();
  const Json& d = r["data"];
  // No rank type or chain was passed, so the title is made from the defaults, new and Solana.
  EXPECT_EQ(d["title"], "Meme Rush - New Meme Tokens (Solana)");
  EXPECT_EQ(d["rankType"], "new");
  EXPECT_EQ(d["count"], 3);  // the service applied the limit
  EXPECT_EQ(d["tokens"][0]["protocolName"], "Pump.fun");
  EXPECT_EQ(d["tokens"][0]["chainName"], "Solana");
  // A code without a name still yields readable text made from the number, so a protocol the table
  // does not know breaks nothing.
  EXPECT_EQ(d["tokens"][1]["protocolName"], "Protocol-1099");
  EXPECT_EQ(d["tokens"][1]["chainName"], "BSC");
  // The code came as the string "2002" and must resolve just as the number would.
  EXPECT_EQ(d["tokens"][2]["protocolName"], "Flap");
  // A chain without a display name is shown by its id.
  EXPECT_EQ(d["tokens"][2]["chainName"], "8453");

  struct Title {
    std::string tool;
    Json args;
    std::string title;
  };
  // The titles tell the tools apart and show the rank type and chain in use. Progress is printed
  // without needless decimals, so the default reads 90% and 95.5 stays 95.5%. The Pump.fun title
  // names no chain, and the Four.meme title says BSC without a chainId being passed.
  const Title titles[] = {
      {"get_meme_rush_tokens", {{"rankType", "finalizing"}, {"chainId", "56"}}, "Meme Rush - Finalizing (About to Migrate) (BSC)"},
      {"get_filtered_meme_tokens", {{"rankType", "migrated"}}, "Filtered Meme Tokens - Recently Migrated (Solana)"},
      {"get_new_meme_launches", {{"chainId", "56"}}, "New Meme Launches (BSC)"},
      {"get_finalizing_memes", Json::object(), "Finalizing Memes (90%+ Progress, Solana)"},
      {"get_finalizing_memes", {{"minProgress", 95.5}}, "Finalizing Memes (95.5%+ Progress, Solana)"},
      {"get_migrated_memes", Json::object(), "Recently Migrated Memes (Solana)"},
      {"get_safe_meme_tokens", Json::object(), "Safer Meme Tokens - Dev Sold (Solana)"},
      {"get_pumpfun_tokens", {{"rankType", "migrated"}}, "Pump.fun Tokens - Recently Migrated"},
      {"get_fourmeme_tokens", Json::object(), "Four.meme Tokens (BSC) - New Meme Tokens"},
      {"get_topic_rush", Json::object(), "Topic Rush - Viral Hot Topics (Solana)"},
      {"get_topic_rush", {{"rankType", "rising"}}, "Topic Rush - Rising Hot Topics (Solana)"},
      {"get_filtered_topic_rush", {{"rankType", "latest"}, {"chainId", "56"}}, "Filtered Topics - Latest Hot Topics (BSC)"},
      {"get_viral_topics", Json::object(), "Viral Topics (Solana)"},
  };
  for (const auto& t : titles) {
    const Json out = call(t.tool, t.args);
    EXPECT_EQ(out["data"]["title"], t.title) << t.tool << out.dump();
  }
}

TEST_F(Web3ToolsTest, FilterEchoesSayWhatWasUsed) {
  const Json plain = call("get_filtered_meme_tokens");
  // Filters that were not set appear as null instead of being left out, and the two flags show
  // their defaults, true and false. Comparing the text also fixes the member order.
  EXPECT_EQ(plain["data"]["filters"].dump(),
            R"({"progressMin":null,"progressMax":null,"marketCapMin":null,"marketCapMax":null,"liquidityMin":null,)"
            R"("volumeMin":null,"holdersMin":null,"excludeDevWashTrading":true,"devSoldAll":false,"protocol":null})");
  const Json set = call("get_filtered_meme_tokens", {{"marketCapMin", 50000}, {"excludeDevWashTrading", false},
                                                     {"protocol", {1001}}, {"holdersMin", 10}});
  // The echo gives the number as the caller passed it, although the request to the service carries
  // the text "50000".
  EXPECT_EQ(set["data"]["filters"]["marketCapMin"], 50000);
  EXPECT_EQ(set["data"]["filters"]["excludeDevWashTrading"], false);
  EXPECT_EQ(set["data"]["filters"]["protocol"], Json::array({1001}));
  EXPECT_EQ(set["data"]["filters"]["holdersMin"], 10);

  const Json topics = call("get_filtered_topic_rush", {{"keywords", "cat"}});
  EXPECT_EQ(topics["data"]["filters"].dump(), R"({"keywords":"cat","minNetInflow":null,"minTokens":null})");
  const Json migrated = call("get_migrated_memes");
  // Without a minimum the echo is null, in line with the request, which then has no liquidityMin.
  EXPECT_EQ(migrated["data"]["minLiquidity"], nullptr);
  const Json finalizing = call("get_finalizing_memes");
  // Here the default is echoed, because a progress of 90 really is sent when the caller gives
  // none.
  EXPECT_EQ(finalizing["data"]["minProgress"], 90);
  const Json rush = call("get_topic_rush");
  // The sort stays null even though the request carries a sort code, because this member repeats
  // what the caller chose. The rank type next to it does show its default.
  EXPECT_EQ(rush["data"]["sortBy"], nullptr);
  EXPECT_EQ(rush["data"]["rankType"], "viral");
}

TEST_F(Web3ToolsTest, TopicsAreCutToTheLimitAndNamed) {
  Json topics = Json::array();
  // Twelve topics are enough to tell a default limit of 10 from no limit at all. The numbered ids
  // show which end of the list is cut.
  for (int i = 0; i < 12; ++i) topics.push_back(Json{{"topicId", std::to_string(i)}, {"chainId", "CT_501"}});
  fake.set_data(FakeWeb3::kTopicListPath, topics);
  struct Case {
    std::string tool;
    Json args;
    std::size_t count;
  };
  // The topic requests send no limit, so the cut happens in the tool: 5 of 12 when asked for 5, 10
  // by default, and all 12 when the limit of 50 is larger than the list.
  for (const Case& c : {Case{"get_viral_topics", {{"limit", 5}}, 5}, Case{"get_topic_rush", Json::object(), 10},
                        Case{"get_filtered_topic_rush", {{"limit", 50}}, 12}}) {
    const Json r = call(c.tool, c.args);
    ASSERT_EQ(r["success"], true) << r.dump();
    EXPECT_EQ(r["data"]["count"], c.count) << c.tool;
    // The size is asserted before the first topic is read, and it must agree with the count
    // reported beside it.
    ASSERT_EQ(r["data"]["topics"].size(), c.count) << c.tool;
    // Topic 0 comes first, so the cut keeps the start of the list.
    EXPECT_EQ(r["data"]["topics"][0]["topicId"], "0");
    EXPECT_EQ(r["data"]["topics"][0]["chainName"], "Solana");
  }
}

// Calls the conversion helpers directly, without the fixture, since they need neither a server nor
// an io context.
TEST(Web3Codes, ProtocolNamesAndTopicSorts) {
  EXPECT_EQ(tools::protocol_name(1016), "Orca");
  EXPECT_EQ(tools::protocol_name(2001), "Four.meme");
  EXPECT_EQ(tools::protocol_name(1099), "Protocol-1099");
  struct Sort {
    // Either value may be absent, which is a different case from any named sort or rank.
    std::optional<std::string> sort_by, rank_type;
    int code;
  };
  // An explicit sort wins over the rank type: net_inflow gives 20 and create_time gives 10 even
  // for viral. Without one, viral sorts by 30, and rising or no rank type falls back to 10.
  for (const Sort& s : {Sort{std::nullopt, std::nullopt, 10}, Sort{std::nullopt, "viral", 30},
                        Sort{std::nullopt, "rising", 10}, Sort{"net_inflow", "viral", 20},
                        Sort{"viral_time", std::nullopt, 30}, Sort{"create_time", "viral", 10}})
    EXPECT_EQ(tools::topic_sort_code(s.sort_by, s.rank_type), s.code);
  struct Text {
    double value;
    const char* text;
  };
  // Whole numbers get no decimal point, so 1e6 is written "1000000". Exponents appear only at the
  // extremes: 0.000001 is still written out while 1.5e-7 is not, and 1e21 becomes "1e+21".
  // Thresholds reach the service as such text, so a change here alters the requests.
  for (const Text& t : {Text{50000, "50000"}, Text{0.5, "0.5"}, Text{1e6, "1000000"}, Text{2500.5, "2500.5"},
                        Text{-3.25, "-3.25"}, Text{1e21, "1e+21"}, Text{1.5e-7, "1.5e-7"}, Text{0.000001, "0.000001"},
                        Text{123456789012, "123456789012"}})
    EXPECT_EQ(tools::decimal_text(t.value), t.text) << t.value;
}

}  // namespace
}  // namespace zarno::testing
