// Every held tool's intent: what its arguments, the exchange's market lists,
// the open positions and the symbol's leverage make of a call, worked out
// before anything is sent, against an exchange directory held in memory.
#include <gtest/gtest.h>

#include <map>

#include "common/error.hpp"
#include "run_async.hpp"
#include "tools/catalogue.hpp"
#include "tools/exchange_directory.hpp"

namespace zarno::tools {
namespace {

namespace asio = boost::asio;

// Markets, positions and leverages in memory. Any call that would change
// the account fails the test: an intent sends nothing.
class MemoryDirectory final : public ExchangeDirectory {
 public:
  std::vector<std::string> list_exchanges() const override { return {"binance", "jupiter"}; }
  std::string active_exchange() const override { return active; }
  // Parameters are taken by value throughout, as a coroutine may run after the caller's
  // temporaries are gone and a copy in its frame outlives them.
  asio::awaitable<void> switch_exchange(std::string name) override {
    active = name;
    co_return;
  }
  asio::awaitable<exchange::Ticker> ticker(std::string symbol) override {
    exchange::Ticker t;
    t.symbol = symbol;
    // The single quoted price. The market buy case takes its quote amount from it, 0.01 * 60000 =
    // 600.
    t.last = symbol == "BTC/USDT" ? 60000 : 0;
    co_return t;
  }
  asio::awaitable<std::vector<exchange::Candle>> chart(std::string, std::string, int,
                                                       std::optional<std::string>) override {
    co_return std::vector<exchange::Candle>{};
  }
  asio::awaitable<exchange::HealthMap> health() override { co_return exchange::HealthMap{}; }
  asio::awaitable<exchange::Order> create_order(std::string, std::string, std::string, double,
                                                std::optional<double>) override {
    // ADD_FAILURE is used because it records the failure and carries on. The fatal macros contain
    // a plain return, which a coroutine does not allow; the empty order then merely completes the
    // call.
    ADD_FAILURE() << "an intent placed an order";
    co_return exchange::Order{};
  }
  asio::awaitable<bool> cancel_order(std::string, std::string) override {
    ADD_FAILURE() << "an intent cancelled an order";
    co_return false;
  }
  // The filter is a substring match, and without one the full list is returned.
  asio::awaitable<std::vector<std::string>> spot_markets(std::optional<std::string> filter) override {
    std::vector<std::string> out;
    for (const auto& m : spot) {
      if (!filter || m.find(*filter) != std::string::npos) out.push_back(m);
    }
    co_return out;
  }
  // No orders exist here, and the cancel cases still make an intent: it names the order id it was
  // given without looking the order up.
  asio::awaitable<std::vector<exchange::Order>> open_orders(std::optional<std::string>) override {
    co_return std::vector<exchange::Order>{};
  }
  asio::awaitable<int> cancel_all_orders(std::string) override {
    ADD_FAILURE() << "an intent cancelled orders";
    co_return 0;
  }
  asio::awaitable<std::vector<exchange::Order>> order_history(std::string, std::optional<int>) override {
    co_return std::vector<exchange::Order>{};
  }
  // Anything other than usdm gets the COIN-M list, so a misspelt type would not show up here as an
  // empty one.
  asio::awaitable<std::vector<std::string>> perp_markets(std::string contract_type) override {
    co_return contract_type == "usdm" ? usdm : coinm;
  }
  asio::awaitable<std::vector<exchange::Position>> perp_positions() override { co_return positions; }
  // The same figures for each symbol. The 20 reappears as the leverage of the perpetual entry, so
  // that case shows the value was read and not made up.
  asio::awaitable<exchange::LeverageInfo> leverage(std::string symbol, std::string) override {
    co_return exchange::LeverageInfo{symbol, 20, 125, "cross"};
  }

  // Binance is active at the start because the spot and perpetual cases need it; a test may set
  // this member directly.
  std::string active = "binance";
  // The three lists decide how a symbol is classified: the same BTC market appears under a
  // different spelling in each, so a symbol given to the wrong tool can be named in the refusal.
  std::vector<std::string> spot{"BTC/USDT", "ETH/BTC"};
  std::vector<std::string> usdm{"BTC/USDT:USDT", "ETH/USDT:USDT"};
  std::vector<std::string> coinm{"BTC/USD:BTC"};
  // Empty unless a test fills it. It is read when an intent asks for it, so it may be set after
  // the tools are built.
  std::vector<exchange::Position> positions;
};

// Sets the members the cases rely on and leaves the rest, such as prices and profit, at their
// defaults.
exchange::Position position(std::string symbol, std::string side, double size, std::string contract_type) {
  exchange::Position p;
  p.symbol = std::move(symbol);
  p.side = std::move(side);
  p.size = size;
  p.contract_type = std::move(contract_type);
  return p;
}

// Members compared whatever their order.
nlohmann::json unordered(const Json& value) { return nlohmann::json::parse(value.dump()); }

// Builds the tools over the directory in memory and turns each intent, or its refusal, into JSON,
// so that both kinds of outcome fit one table.
class OrderIntentTest : public ::testing::Test {
 protected:
  // The constructor body can use directory because members with initialisers are set before it
  // runs. The tools share that object, so a later change to its positions or active exchange
  // reaches them without a rebuild.
  OrderIntentTest() {
    ToolServices services;
    services.exchanges = directory;
    sets = build_tool_sets(services);
  }

  // The intent as JSON, or the refusal's message.
  Json intent(const std::string& tool_name, const Json& args) {
    // Searches the trading set alone, as held tools are expected there.
    ToolPtr tool = find_tool(sets.trading, tool_name);
    // Guards against two mistakes in a test, an unknown name and a tool that runs without being
    // held; the exception fails the test and cannot pass for a refusal.
    if (!tool || !tool->held) throw Error(tool_name + " is not a held tool");
    ToolContext ctx;
    // Stays outside the try block on purpose. Arguments that break the tool's schema mean the case
    // itself is wrong, so the error has to surface instead of being compared as a refusal.
    const Json validated = validate_arguments(*tool, args);
    try {
      // run_async finishes the coroutine before it returns, so the local ctx and validated
      // arguments are alive for as long as the intent may use them.
      return to_json(testing::run_async(tool->held->intent(validated, ctx)));
    } catch (const Error& e) {
      // The key refused marks a refusal and is absent from the expected intents, so a refusal
      // cannot be mistaken for one.
      return Json{{"refused", e.message()}};
    }
  }

  // Held under its concrete type so that tests can change its data; build_tool_sets gets the same
  // object through the interface.
  std::shared_ptr<MemoryDirectory> directory = std::make_shared<MemoryDirectory>();
  ToolSets sets;
};

TEST_F(OrderIntentTest, EveryHeldToolsArgumentsMakeItsIntent) {
  // One position per symbol with differing sides and sizes, so an intent that picked the wrong
  // position would carry a visibly wrong side or amount. The closing side is the opposite one: buy
  // for the short, sell for the two longs.
  directory->positions = {position("BTC/USDT:USDT", "short", 0.2, "usdm"),
                          position("ETH/USDT:USDT", "long", 1.5, "usdm"),
                          position("BTC/USD:BTC", "long", 5, "coinm")};
  struct Case {
    // The first string describes the case in failure output, the second is the tool to ask.
    std::string what, tool;
    Json args;
    Json expected;  // the intent, whole; or {"refused": message}
  };
  // The table shows which members appear when. A spot buy carries quoteAmount and marketPrice, a
  // spot sell neither. A take_profit of 0 counts as none, so the entry keeps just its stop-loss.
  // Reducing orders name the side of the position and have addsExposure false. Without an amount
  // the stop-loss covers the full 0.2, while a given amount is used as it stands: 2 of the 5
  // COIN-M contracts, or 1 of the 1.5 ETH.
  const std::vector<Case> cases{
      {"a spot market buy fixes its quote amount from the last price", "place_market_order",
       {{"symbol", "BTC/USDT"}, {"side", "buy"}, {"amount", 0.01}},
       {{"venue", "spot"}, {"kind", "market"}, {"symbol", "BTC/USDT"}, {"side", "buy"}, {"amount", 0.01},
        {"unit", "base"}, {"quoteAmount", 600}, {"marketPrice", 60000}, {"addsExposure", true}}},
      {"a spot market sell sends base units and adds nothing", "place_market_order",
       {{"symbol", "BTC/USDT"}, {"side", "sell"}, {"amount", 1}},
       {{"venue", "spot"}, {"kind", "market"}, {"symbol", "BTC/USDT"}, {"side", "sell"}, {"amount", 1},
        {"unit", "base"}, {"addsExposure", false}}},
      {"a perpetual symbol given to a spot tool", "place_market_order",
       {{"symbol", "BTC/USDT:USDT"}, {"side", "sell"}, {"amount", 0.01}},
       {{"refused", "BTC/USDT:USDT is a perpetual market: use the perpetual tools"}}},
      {"a symbol on no list", "place_limit_order", {{"symbol", "XYZ/USDT"}, {"side", "buy"}, {"amount", 1}, {"price", 1}},
       {{"refused", "Unknown spot market: XYZ/USDT"}}},
      {"an amount no order can have", "place_limit_order",
       {{"symbol", "BTC/USDT"}, {"side", "buy"}, {"amount", 1e40}, {"price", 1}},
       {{"refused", "amount must be a finite number above 0 and at most 1e15, not 1e+40"}}},
      {"a spot cancel names the order and no side", "cancel_order", {{"order_id", "77"}, {"symbol", "BTC/USDT"}},
       {{"venue", "spot"}, {"kind", "cancel"}, {"symbol", "BTC/USDT"}, {"orderId", "77"}, {"addsExposure", false}}},
      {"cancel all", "cancel_all_orders", {{"symbol", "ETH/BTC"}},
       {{"venue", "spot"}, {"kind", "cancel_all"}, {"symbol", "ETH/BTC"}, {"addsExposure", false}}},
      {"a perpetual entry carries the leverage and its protection", "place_perp_market_order",
       {{"symbol", "BTC/USDT:USDT"}, {"side", "buy"}, {"amount", 0.01}, {"contract_type", "usdm"},
        {"stop_loss", 55000}, {"take_profit", 0}},
       {{"venue", "usdm"}, {"kind", "market"}, {"symbol", "BTC/USDT:USDT"}, {"side", "buy"}, {"amount", 0.01},
        {"unit", "contracts"}, {"addsExposure", true}, {"leverage", 20}, {"stopLoss", {{"triggerPrice", 55000}}}}},
      {"a reduce-only sell reduces the long, whatever the mode", "place_perp_limit_order",
       {{"symbol", "ETH/USDT:USDT"}, {"side", "sell"}, {"amount", 0.5}, {"price", 3000}, {"contract_type", "usdm"},
        {"reduce_only", true}},
       {{"venue", "usdm"}, {"kind", "limit"}, {"symbol", "ETH/USDT:USDT"}, {"side", "sell"}, {"amount", 0.5},
        {"unit", "contracts"}, {"price", 3000}, {"positionSide", "long"}, {"reduceOnly", true},
        {"addsExposure", false}}},
      {"a reduce-only sell that names the short contradicts itself", "place_perp_market_order",
       {{"symbol", "ETH/USDT:USDT"}, {"side", "sell"}, {"amount", 0.5}, {"contract_type", "usdm"},
        {"reduce_only", true}, {"position_side", "short"}},
       {{"refused", "A reduce-only sell reduces a long position; position_side 'short' contradicts it"}}},
      {"a COIN-M symbol under USD-M", "place_perp_market_order",
       {{"symbol", "BTC/USD:BTC"}, {"side", "buy"}, {"amount", 1}, {"contract_type", "usdm"}},
       {{"refused", "BTC/USD:BTC is a COIN-M market: set contract_type to 'coinm'"}}},
      {"a spot symbol given to a perpetual tool", "place_perp_market_order",
       {{"symbol", "BTC/USDT"}, {"side", "buy"}, {"amount", 1}, {"contract_type", "usdm"}},
       {{"refused", "BTC/USDT is a spot market: use the spot tools"}}},
      {"a close of a short is a buy of its size", "close_perp_position",
       {{"symbol", "BTC/USDT:USDT"}, {"contract_type", "usdm"}},
       {{"venue", "usdm"}, {"kind", "close"}, {"symbol", "BTC/USDT:USDT"}, {"side", "buy"}, {"amount", 0.2},
        {"unit", "contracts"}, {"positionSide", "short"}, {"reduceOnly", true}, {"addsExposure", false}}},
      {"a close with no position", "close_perp_position",
       {{"symbol", "ETH/USDT:USDT"}, {"contract_type", "usdm"}, {"position_side", "short"}},
       {{"refused", "No open short position found for ETH/USDT:USDT (USDM)"}}},
      {"a reduction of a COIN-M long", "reduce_perp_position",
       {{"symbol", "BTC/USD:BTC"}, {"amount", 2}, {"contract_type", "coinm"}},
       {{"venue", "coinm"}, {"kind", "reduce"}, {"symbol", "BTC/USD:BTC"}, {"side", "sell"}, {"amount", 2},
        {"unit", "contracts"}, {"positionSide", "long"}, {"reduceOnly", true}, {"addsExposure", false}}},
      {"a stop-loss protects the whole position by default", "add_stop_loss_to_position",
       {{"symbol", "BTC/USDT:USDT"}, {"contract_type", "usdm"}, {"trigger_price", 65000}},
       {{"venue", "usdm"}, {"kind", "stop_loss"}, {"symbol", "BTC/USDT:USDT"}, {"side", "buy"}, {"amount", 0.2},
        {"unit", "contracts"}, {"triggerPrice", 65000}, {"positionSide", "short"}, {"reduceOnly", true},
        {"addsExposure", false}}},
      {"a take-profit with a limit", "add_take_profit_to_position",
       {{"symbol", "ETH/USDT:USDT"}, {"contract_type", "usdm"}, {"trigger_price", 4000}, {"limit_price", 3990},
        {"amount", 1}},
       {{"venue", "usdm"}, {"kind", "take_profit"}, {"symbol", "ETH/USDT:USDT"}, {"side", "sell"}, {"amount", 1},
        {"unit", "contracts"}, {"price", 3990}, {"triggerPrice", 4000}, {"positionSide", "long"},
        {"reduceOnly", true}, {"addsExposure", false}}},
      {"a perpetual cancel", "cancel_perp_order",
       {{"order_id", "9"}, {"symbol", "BTC/USD:BTC"}, {"contract_type", "coinm"}},
       {{"venue", "coinm"}, {"kind", "cancel"}, {"symbol", "BTC/USD:BTC"}, {"orderId", "9"}, {"addsExposure", false}}},
      {"cancel all perpetual orders", "cancel_all_perp_orders", {{"symbol", "BTC/USDT:USDT"}, {"contract_type", "usdm"}},
       {{"venue", "usdm"}, {"kind", "cancel_all"}, {"symbol", "BTC/USDT:USDT"}, {"addsExposure", false}}},
      {"a leverage change", "set_perp_leverage", {{"symbol", "BTC/USDT:USDT"}, {"leverage", 125}, {"contract_type", "usdm"}},
       {{"venue", "usdm"}, {"kind", "set_leverage"}, {"symbol", "BTC/USDT:USDT"}, {"newLeverage", 125},
        {"addsExposure", false}}},
      {"a margin type change", "set_perp_margin_type",
       {{"symbol", "BTC/USDT:USDT"}, {"margin_type", "isolated"}, {"contract_type", "usdm"}},
       {{"venue", "usdm"}, {"kind", "set_margin_type"}, {"symbol", "BTC/USDT:USDT"}, {"marginType", "isolated"},
        {"addsExposure", false}}},
      {"a position mode change", "set_position_mode",
       {{"symbol", "BTC/USD:BTC"}, {"mode", "hedge"}, {"contract_type", "coinm"}},
       {{"venue", "coinm"}, {"kind", "set_position_mode"}, {"symbol", "BTC/USD:BTC"}, {"positionMode", "hedge"},
        {"addsExposure", false}}},
  };
  for (const auto& c : cases) {
    // Names the case in any failure below, since the cases share one loop and one expectation.
    SCOPED_TRACE(c.what);
    // The whole object is compared, so an unexpected extra member fails just like a missing or
    // wrong one; both sides go through unordered so that member order does not count.
    EXPECT_EQ(unordered(intent(c.tool, c.args)), unordered(c.expected));
  }
}

// Swaps belong to Jupiter: refused while Binance is active (the guard's
// text), a swap of the input amount while Jupiter is.
TEST_F(OrderIntentTest, SwapIntentIsTheInputAmountBehindTheJupiterGuard) {
  // The same arguments serve both calls, so the different outcomes come from the active exchange
  // alone.
  const Json args{{"inputMintOrSymbol", "SOL"}, {"outputMintOrSymbol", "USDC"}, {"amount", 2}};
  // The extra parentheses around the Json keep the macro from splitting its arguments at the
  // commas inside the braces.
  EXPECT_EQ(intent("swap_by_mint", args),
            (Json{{"refused", "Error: Active exchange is 'binance'. Switch to jupiter first."}}));
  // Written straight into the directory. The guard reads the active exchange on each call, so the
  // tools built in the constructor see the change at once.
  directory->active = "jupiter";
  // The amount of 2 counts in the input token, SOL, and the symbol is put together from both
  // tokens as input/output. No output amount or price is part of the intent.
  EXPECT_EQ(intent("swap_by_mint", args),
            (Json{{"venue", "jupiter"}, {"kind", "swap"}, {"symbol", "SOL/USDC"}, {"inputToken", "SOL"},
                  {"outputToken", "USDC"}, {"amount", 2}, {"unit", "base"}, {"addsExposure", true}}));
  // The spot tools' guard holds the other way.
  EXPECT_EQ(intent("place_market_order", {{"symbol", "BTC/USDT"}, {"side", "buy"}, {"amount", 1}}),
            (Json{{"refused", "Error: Active exchange is 'jupiter'. Switch to binance first."}}));
}

}  // namespace
}  // namespace zarno::tools
