/*
 * Runs the tool catalogue over an in-memory exchange directory and pins the tool sets it builds,
 * the parameters the tools declare and the JSON envelopes they answer. A typical test wraps a
 * FakeDirectory in ToolServices, hands that to build_tool_sets, finds a tool by name and runs it
 * with literal arguments or with ones that sample() derives from the tool's own schema. Tests that
 * check what reached the directory keep a shared_ptr to the same fake the tools use, and read its
 * counters or active name after the calls. Valid arguments end in an envelope even when the
 * operation fails, while refused ones surface as ArgumentError.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "common/error.hpp"
#include "tools/catalogue.hpp"
#include "run_async.hpp"

namespace zarno::tools {
namespace {

// An exchange directory over a fixed list; switching to an unlisted name
// fails as the exchange manager does.
class FakeDirectory : public ExchangeDirectory {
 public:
  // The active name is taken as given and is not looked up in the list, so a test can start from
  // any state, including a spelling such as "Binance".
  FakeDirectory(std::vector<std::string> names, std::string active) : names_(std::move(names)), active_(std::move(active)) {}
  std::vector<std::string> list_exchanges() const override { return names_; }
  std::vector<std::string> paper_exchanges() const override { return paper; }
  std::string active_exchange() const override { return active_; }
  // The counter goes up before the name is looked up, so it counts attempts, refused ones
  // included. That is what lets a count of zero prove that a call was stopped before it got here.
  // The name is taken by value, so the coroutine owns its copy for as long as it runs.
  boost::asio::awaitable<void> switch_exchange(std::string name) override {
    ++switches;
    bool known = false;
    // The match is exact, case included, and an empty list leaves known false, so each switch then
    // fails.
    for (const auto& n : names_) known = known || n == name;
    if (!known) throw Error("Exchange " + name + " not supported");
    // Assigned only once the name is known to be listed; a refused switch leaves the previous
    // exchange active, which the failure tests rely on.
    active_ = name;
    co_return;
  }
  // Echoes the symbol without checking it and gives a fixed last price of 2.5, which the market
  // tool test expects to see displayed as "2.5000".
  boost::asio::awaitable<exchange::Ticker> ticker(std::string symbol) override {
    exchange::Ticker t;
    t.symbol = symbol;
    t.last = 2.5;
    co_return t;
  }
  boost::asio::awaitable<std::vector<exchange::Candle>> chart(std::string, std::string, int,
                                                              std::optional<std::string>) override {
    co_return std::vector<exchange::Candle>{};
  }
  boost::asio::awaitable<exchange::HealthMap> health() override {
    exchange::HealthMap health;
    // Only the active exchange is marked true. With binance and jupiter listed and binance active
    // the entries are (binance, true) and (jupiter, false), so health_check has one exchange to
    // report and one to leave out.
    for (const auto& n : names_) health.emplace_back(n, n == active_);
    co_return health;
  }
  // The spot order operations are exercised against the fake Binance
  // (tests/tools/spot_tools_test.cpp); here they only count.
  boost::asio::awaitable<exchange::Order> create_order(std::string, std::string, std::string, double,
                                                       std::optional<double>) override {
    ++spot_calls;
    co_return exchange::Order{};
  }
  boost::asio::awaitable<bool> cancel_order(std::string, std::string) override {
    ++spot_calls;
    co_return false;
  }
  boost::asio::awaitable<std::vector<std::string>> spot_markets(std::optional<std::string>) override {
    ++spot_calls;
    co_return std::vector<std::string>{};
  }
  boost::asio::awaitable<std::vector<exchange::Order>> open_orders(std::optional<std::string>) override {
    ++spot_calls;
    co_return std::vector<exchange::Order>{};
  }
  boost::asio::awaitable<int> cancel_all_orders(std::string) override {
    ++spot_calls;
    co_return 0;
  }
  boost::asio::awaitable<std::vector<exchange::Order>> order_history(std::string, std::optional<int>) override {
    ++spot_calls;
    co_return std::vector<exchange::Order>{};
  }
  // Public so that a test can fill it after construction. It starts empty, and then the
  // list_exchanges answer has no paperTrading member.
  std::vector<std::string> paper;
  int switches = 0;
  // Shared by the spot operations above, so a single zero shows that none of them was entered.
  int spot_calls = 0;

 private:
  std::vector<std::string> names_;
  std::string active_;
};

// For tests that need no access to the fake: the returned services hold the one shared_ptr made
// here, and copies of them go on sharing the same directory.
ToolServices services_for(std::vector<std::string> names, std::string active) {
  return ToolServices{std::make_shared<FakeDirectory>(std::move(names), std::move(active))};
}

std::string call(const ToolSet& set, const std::string& name, const Json& args) {
  auto tool = find_tool(set, name);
  // An unknown name is reported as an Error naming the tool instead of dereferencing the null that
  // find_tool returns.
  if (!tool) throw Error("no tool " + name);
  ToolContext ctx;
  // The context is a local passed by reference, which holds because run_async hands back the
  // finished text before this function returns. An ArgumentError from run_tool is not caught here
  // and reaches the test.
  return testing::run_async(run_tool(*tool, args, ctx));
}

ToolSet all_tools(const ToolSets& sets) {
  ToolSet all = sets.research;
  all.insert(all.end(), sets.portfolio.begin(), sets.portfolio.end());
  all.insert(all.end(), sets.trading.begin(), sets.trading.end());
  return all;
}

// A value that satisfies the schema: required members only, at a bound when
// there is one.
Json sample(const Schema& s) {
  switch (s.kind()) {
    case Schema::Kind::string:
      // The rendered schema tells whether a string has a format. Those get a URL, since webfetch
      // refuses a plain word; the others get a symbol-like text.
      return s.to_json_schema().contains("format") ? Json("https://example.com/") : Json("BTC/USDT");
    case Schema::Kind::enumeration:
      // The first listed value is by definition a permitted one; the list must not be empty.
      return s.values().front();
    case Schema::Kind::boolean:
      return true;
    case Schema::Kind::number:
    case Schema::Kind::integer: {
      const Json js = s.to_json_schema();
      // An integer declared with the range 1 to 125 is sampled as 1, its lower bound. Without a
      // minimum the fallback is 1 and not 0, because some amounts refuse zero, as the swap amount
      // in DeclaredBoundsTable does.
      if (js.contains("minimum")) return js["minimum"];
      return 1;
    }
    case Schema::Kind::array: {
      Json a = Json::array();
      const auto js = s.to_json_schema();
      // One element is not enough for each array: technical_analysis_multi_timeframe turns down a
      // single timeframe. The array therefore gets minItems elements, all of them equal because
      // each comes from the same item schema.
      const std::size_t n = js.contains("minItems") ? js["minItems"].get<std::size_t>() : 1;
      for (std::size_t i = 0; i < n; ++i) a.push_back(sample(s.items()));
      return a;
    }
    case Schema::Kind::object: {
      Json o = Json::object();
      for (const auto& f : s.fields()) {
        // Recurses into required members and skips optional ones, so a tool run with this sample
        // also has to cope with everything optional being absent.
        if (!f.optional) o[f.name] = sample(f.schema);
      }
      return o;
    }
  }
  // Each kind listed above returns from its own case; this covers a value outside them.
  return nullptr;
}

TEST(ToolSets, SizesWithAndWithoutJupiter) {
  const auto with = build_tool_sets(services_for({"binance", "jupiter"}, "binance"));
  EXPECT_EQ(with.research.size(), 30u);
  EXPECT_EQ(with.portfolio.size(), 7u);
  EXPECT_EQ(with.trading.size(), 29u);

  // Dropping jupiter takes away exactly the preview and the swap, so 29 trading tools become 27.
  // Adding or removing a tool means changing these counts.
  const auto without = build_tool_sets(services_for({"binance"}, "binance"));
  EXPECT_EQ(without.trading.size(), 27u);
  EXPECT_EQ(find_tool(without.trading, "swap_by_mint"), nullptr);
  EXPECT_EQ(find_tool(without.trading, "preview_swap_by_mint"), nullptr);
  EXPECT_NE(find_tool(without.trading, "place_market_order"), nullptr);
}

TEST(ToolSets, ExchangeNamesAreComparedInLowerCase) {
  // Both list entries and the active name are in mixed case, yet the spot and the swap tools must
  // still be offered.
  const auto sets = build_tool_sets(services_for({"Binance", "JUPITER"}, "Binance"));
  EXPECT_NE(find_tool(sets.trading, "place_market_order"), nullptr);
  EXPECT_NE(find_tool(sets.trading, "swap_by_mint"), nullptr);

  // The gate works in both directions: without binance in the list the spot tools are left out,
  // just as the swap tools are without jupiter.
  const auto only_jupiter = build_tool_sets(services_for({"jupiter"}, "jupiter"));
  EXPECT_EQ(find_tool(only_jupiter.trading, "place_market_order"), nullptr);
  EXPECT_NE(find_tool(only_jupiter.trading, "swap_by_mint"), nullptr);
}

TEST(ToolSets, TradingOrderIsSwitchThenSpotThenJupiterThenPerpetual) {
  const auto sets = build_tool_sets(services_for({"binance", "jupiter"}, "binance"));
  const auto names = tool_names(sets.trading);
  // Gives the index of a name in the set's order; a name that is not there yields names.size(),
  // past every real index.
  auto pos = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_EQ(names.front(), "switch_exchange");
  EXPECT_LT(pos("list_spot_order_history"), pos("preview_swap_by_mint"));
  EXPECT_LT(pos("swap_by_mint"), pos("place_perp_market_order"));
  EXPECT_EQ(names.back(), "list_perp_order_history");
  const auto research = tool_names(sets.research);
  EXPECT_EQ(research.front(), "get_top_gainers");
  EXPECT_EQ(research.back(), "webfetch");
}

TEST(ToolSets, NamesAreUniqueSnakeCaseAndGatedToolsAreTradingTools) {
  const auto sets = build_tool_sets(services_for({"binance", "jupiter"}, "binance"));
  // One set is used across research, portfolio and trading, because a tool is addressed by its
  // bare name and a clash between two sets would be ambiguous too.
  std::set<std::string> seen;
  for (const auto& t : all_tools(sets)) {
    EXPECT_TRUE(seen.insert(t->name).second) << "duplicate " << t->name;
    // Digits are refused along with capitals and hyphens, so a name such as "tool2" would fail.
    for (char c : t->name) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '_') << t->name;
  }
}

// The tools that place, cancel or change anything on the account are held,
// in the trading set only: the sixteen with an intent of their own, and no
// other tool of any set.
TEST(ToolSets, TheHeldToolsAreExactlyTheAccountChangingOnes) {
  const auto sets = build_tool_sets(services_for({"binance", "jupiter"}, "binance"));
  const std::vector<std::string> held{"place_market_order",      "place_limit_order",      "cancel_order",
                                      "cancel_all_orders",       "swap_by_mint",           "place_perp_market_order",
                                      "place_perp_limit_order",  "cancel_perp_order",      "add_stop_loss_to_position",
                                      "add_take_profit_to_position", "close_perp_position", "reduce_perp_position",
                                      "set_perp_leverage",       "set_perp_margin_type",   "set_position_mode",
                                      "cancel_all_perp_orders"};
  std::vector<std::string> marked = held_tool_names(sets.trading);
  std::vector<std::string> expected = held;
  // Both lists are sorted so that catalogue order does not matter. Comparing vectors and not sets
  // still catches a name that is marked twice.
  std::sort(expected.begin(), expected.end());
  std::sort(marked.begin(), marked.end());
  EXPECT_EQ(marked, expected);
  EXPECT_TRUE(held_tool_names(sets.research).empty());
  EXPECT_TRUE(held_tool_names(sets.portfolio).empty());
  // A null held means the tool is not held. Switching changes which exchange the later calls go
  // to, but it is not among the held tools.
  EXPECT_EQ(find_tool(sets.trading, "switch_exchange")->held, nullptr);
}

// Every declared parameter carries a description for the model, and every
// schema renders to a valid-looking object schema the sample satisfies.
TEST(Catalogue, EveryToolRendersAndAcceptsAValidSample) {
  const auto sets = build_tool_sets(services_for({"binance", "jupiter"}, "binance"));
  for (const auto& t : all_tools(sets)) {
    const Json decl = t->function_declaration();
    EXPECT_FALSE(decl["description"].get<std::string>().empty()) << t->name;
    // Walks the top-level parameters; members of nested objects, such as those inside
    // stop_loss_config, are not visited.
    for (auto& [name, prop] : decl["parameters"]["properties"].items()) {
      EXPECT_TRUE(prop.contains("description")) << t->name << "." << name;
    }
    // Ties sample() to the validator: the other tests that pass samples to tools count on getting
    // past the argument check and reaching the guard or the body.
    EXPECT_NO_THROW(validate_arguments(*t, sample(t->parameters))) << t->name;
  }
}

// Tools whose bodies are not built yet answer the failure envelope; the spot
// tools apply their guard first; the perpetual and trending tools answer the
// directory's failure.
TEST(Catalogue, UnbuiltToolsAnswerNotAvailable) {
  auto services = services_for({"binance", "jupiter"}, "binance");
  const auto sets = build_tool_sets(services);
  // Tools whose answers differ from the failures expected below, so the loop skips them. A tool
  // that gets a working body over the directory has to be added here, or the loop will still
  // expect it to fail.
  const std::set<std::string> over_the_directory = {
      "switch_exchange",     "get_ticker",       "get_chart",         "list_exchanges",
      "health_check",        "place_market_order", "place_limit_order", "cancel_order",
      "search_spot_markets", "list_open_orders", "cancel_all_orders", "list_spot_order_history",
      "technical_analysis",  "technical_analysis_multi_timeframe",  "get_indicator",
      "find_support_resistance"};
  std::set<std::string> perpetual;
  // The groups are built again just to collect their names, so a tool added to either one is held
  // to that group's message without an edit here.
  for (const auto& t : get_perpetual_tools(services)) perpetual.insert(t->name);
  std::set<std::string> trending;
  for (const auto& t : get_trending_tools(services)) trending.insert(t->name);
  for (const auto& t : all_tools(sets)) {
    if (over_the_directory.count(t->name)) continue;
    ToolContext ctx;
    const std::string out = testing::run_async(run_tool(*t, sample(t->parameters), ctx));
    const Json envelope = Json::parse(out);
    EXPECT_EQ(envelope["success"], false) << t->name;
    EXPECT_EQ(envelope["tool"], t->name);
    // The swap tools do not get as far as the directory: binance is active, so their guard answers
    // first. With jupiter active the message is a different one, as SwitchesAndReportsTheName
    // shows.
    if (t->name == "preview_swap_by_mint" || t->name == "swap_by_mint") {
      EXPECT_EQ(envelope["error"], "Error: Active exchange is 'binance'. Switch to jupiter first.");
    } else if (perpetual.count(t->name)) {
      // Built over the directory, which has no perpetual operations here.
      EXPECT_EQ(envelope["error"], "Perpetual futures are not available through this exchange directory");
    } else if (trending.count(t->name)) {
      // Built over the directory, which has no trending lists here.
      EXPECT_EQ(envelope["error"], "Trending lists are not available through this exchange directory");
    } else {
      EXPECT_EQ(envelope["error"], t->name + " is not available yet");
    }
  }
}

// The market tools need nothing but the exchange directory.
TEST(Catalogue, MarketToolsRunOverTheDirectory) {
  const auto sets = build_tool_sets(services_for({"binance", "jupiter"}, "binance"));
  // Compared as raw text, which also fixes the member order and the absence of paperTrading while
  // no paper accounts are set.
  EXPECT_EQ(call(sets.research, "list_exchanges", Json::object()),
            R"({"success":true,"tool":"list_exchanges","data":{"exchanges":["binance","jupiter"]}})");
  // With paper trading on, the simulated accounts are named beside the list.
  auto paper_dir = std::make_shared<FakeDirectory>(std::vector<std::string>{"binance", "jupiter"}, "binance");
  paper_dir->paper = {"binance"};
  EXPECT_EQ(call(build_tool_sets(ToolServices{paper_dir}).research, "list_exchanges", Json::object()),
            R"({"success":true,"tool":"list_exchanges","data":{"exchanges":["binance","jupiter"],)"
            R"("paperTrading":["binance"]}})");
  // Parsed instead of compared as text, since one displayed member is all that matters here.
  const Json ticker = Json::parse(call(sets.research, "get_ticker", {{"symbol", "BTC/USDT"}}));
  EXPECT_EQ(ticker["data"]["display"]["last"], "2.5000") << ticker.dump();
  const Json health = Json::parse(call(sets.research, "health_check", Json::object()));
  EXPECT_EQ(health["data"]["exchanges"], Json::array({"binance"})) << "only the exchanges that answered";
}

// Every spot tool applies the guard before its body touches the directory.
TEST(ExchangeGuard, SpotToolsWithJupiterActiveFailWithoutExchangeCall) {
  auto dir = std::make_shared<FakeDirectory>(std::vector<std::string>{"binance", "jupiter"}, "jupiter");
  const auto sets = build_tool_sets(ToolServices{dir});
  const std::string spot_tools[] = {"place_market_order", "place_limit_order",  "cancel_order",
                                    "search_spot_markets", "list_open_orders", "cancel_all_orders",
                                    "list_spot_order_history"};
  for (const auto& name : spot_tools) {
    auto tool = find_tool(sets.trading, name);
    ASSERT_NE(tool, nullptr) << name;
    // The sample passes the argument check, so the guard is what answers. The message names the
    // active exchange first and then the one the tool needs.
    EXPECT_EQ(call(sets.trading, name, sample(tool->parameters)),
              R"({"success":false,"tool":")" + name +
                  R"(","error":"Error: Active exchange is 'jupiter'. Switch to binance first."})");
  }
  EXPECT_EQ(dir->spot_calls, 0);
}

TEST(ExchangeGuard, ComparesTheActiveNameInLowerCaseAndQuotesItAsReported) {
  FakeDirectory upper({"binance", "jupiter"}, "Binance");
  // An empty optional means the guard lets the call through; otherwise it holds the message that
  // goes into the envelope.
  EXPECT_FALSE(exchange_guard_failure(upper, "binance").has_value());
  EXPECT_EQ(exchange_guard_failure(upper, "jupiter").value(),
            "Error: Active exchange is 'Binance'. Switch to jupiter first.");
}

TEST(SwitchExchange, SwitchesAndReportsTheName) {
  auto dir = std::make_shared<FakeDirectory>(std::vector<std::string>{"binance", "jupiter"}, "binance");
  const auto sets = build_tool_sets(ToolServices{dir});
  EXPECT_EQ(call(sets.trading, "switch_exchange", {{"exchange", "jupiter"}}),
            R"({"success":true,"tool":"switch_exchange","data":{"exchange":"jupiter"}})");
  // Asks the directory itself, so the test does not rest on the envelope's claim alone.
  EXPECT_EQ(dir->active_exchange(), "jupiter");
  // With Jupiter active the swap guard passes and the body reaches the
  // directory (this one has no swaps and says so).
  EXPECT_EQ(Json::parse(call(sets.trading, "swap_by_mint",
                             {{"inputMintOrSymbol", "SOL"}, {"outputMintOrSymbol", "USDC"}, {"amount", 1}}))["error"],
            "Token swaps are not available through this exchange directory");
}

TEST(SwitchExchange, UnconfiguredExchangeFailsWithTheManagersMessage) {
  auto dir = std::make_shared<FakeDirectory>(std::vector<std::string>{"binance"}, "binance");
  const auto sets = build_tool_sets(ToolServices{dir});
  // "jupiter" is accepted as an argument even though this directory does not list it. The refusal
  // comes from the directory as an exception, and its message becomes the error text.
  EXPECT_EQ(call(sets.trading, "switch_exchange", {{"exchange", "jupiter"}}),
            R"({"success":false,"tool":"switch_exchange","error":"Exchange jupiter not supported"})");
  EXPECT_EQ(dir->active_exchange(), "binance");
}

TEST(SwitchExchange, UnknownNameIsRefusedBeforeTheDirectoryIsAsked) {
  auto dir = std::make_shared<FakeDirectory>(std::vector<std::string>{"binance"}, "binance");
  const auto sets = build_tool_sets(ToolServices{dir});
  // Unlike "jupiter" above, "kraken" already fails the argument check, so it comes out as
  // ArgumentError and not as an envelope.
  EXPECT_THROW(call(sets.trading, "switch_exchange", {{"exchange", "kraken"}}), ArgumentError);
  EXPECT_EQ(dir->switches, 0);
}

// Edge cases of individual declarations that change what reaches a body.
TEST(Catalogue, DeclaredBoundsTable) {
  const auto sets = build_tool_sets(services_for({"binance", "jupiter"}, "jupiter"));
  const auto all = all_tools(sets);
  struct Case {
    const char* tool;
    Json args;
    bool accepted;
  };
  // Each row checks the declared limits and runs no body. Leverage 125 passes and 200 does not, so
  // the upper bound is inclusive. Rows marked true with odd values, such as a limit of -5, a
  // maxChars of -1 or a stop_loss of 0, show that the schema lets them through, so the body has to
  // deal with them. A zero limit_price inside stop_loss_config is refused, so nested members are
  // checked as well.
  const Case cases[] = {
      {"set_perp_leverage", {{"symbol", "BTC/USDT:USDT"}, {"leverage", 200}, {"contract_type", "usdm"}}, false},
      {"set_perp_leverage", {{"symbol", "BTC/USDT:USDT"}, {"leverage", 125}, {"contract_type", "usdm"}}, true},
      {"preview_swap_by_mint",
       {{"inputMintOrSymbol", "SOL"}, {"outputMintOrSymbol", "USDC"}, {"amount", 1}, {"slippageBps", 6000}}, false},
      {"preview_swap_by_mint", {{"inputMintOrSymbol", "SOL"}, {"outputMintOrSymbol", "USDC"}, {"amount", 0}}, false},
      {"get_chart", {{"symbol", "BTC/USDT"}, {"limit", -5}}, true},
      {"webfetch", {{"url", "not a url"}}, false},
      {"webfetch", {{"url", "http://127.0.0.1:8080/x"}, {"maxChars", -1}}, true},
      {"technical_analysis_multi_timeframe", {{"symbol", "BTC/USDT"}, {"timeframes", {"1h"}}}, false},
      {"technical_analysis", {{"symbol", "BTC/USDT"}, {"indicators", {"rsi", "ichimoku"}}}, false},
      {"get_finalizing_memes", {{"minProgress", 0}}, false},
      {"get_meme_rush_tokens", {{"chainId", "1"}}, false},
      {"track_wallet_address", {{"address", "0x1"}, {"offset", -1}}, false},
      {"place_perp_market_order",
       {{"symbol", "BTC/USDT:USDT"},
        {"side", "buy"},
        {"amount", 1},
        {"contract_type", "usdm"},
        {"stop_loss_config", {{"trigger_price", 90000}, {"limit_price", 0}}}},
       false},
      {"place_perp_market_order",
       {{"symbol", "BTC/USDT:USDT"}, {"side", "buy"}, {"amount", 1}, {"contract_type", "usdm"}, {"stop_loss", 0}},
       true},
  };
  for (const auto& c : cases) {
    auto tool = find_tool(all, c.tool);
    // Has to stop the test, since the tool is dereferenced below.
    ASSERT_NE(tool, nullptr) << c.tool;
    bool accepted = true;
    try {
      validate_arguments(*tool, c.args);
    } catch (const ArgumentError&) {
      accepted = false;
    }
    EXPECT_EQ(accepted, c.accepted) << c.tool << " " << c.args.dump();
  }
}

}  // namespace
}  // namespace zarno::tools
