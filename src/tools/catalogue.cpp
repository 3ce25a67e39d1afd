/*
 * Declares the tools by name, description and parameter schema, and joins them to the code that
 * runs them. The get_ functions each return one group, and build_tool_sets merges the groups into
 * the research, portfolio and trading sets. Research and portfolio groups go through built, which
 * attaches a working body when the needed service exists and otherwise keeps the same declaration
 * with a stand-by body. The trading groups use ready-made tool factories instead, and two of them
 * are added only when their exchange is listed. The exchange directory is required to build the
 * sets; the other services may be absent.
 */
#include "tools/catalogue.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "tools/analysis_tools.hpp"
#include "tools/market_tools.hpp"
#include "tools/perp_tools.hpp"
#include "tools/spot_tools.hpp"
#include "tools/swap_tools.hpp"
#include "tools/trading_params.hpp"
#include "tools/trending_tools.hpp"
#include "tools/web3_api.hpp"
#include "tools/web3_tools.hpp"
#include "tools/web_fetch.hpp"

namespace zarno::tools {

using namespace schema;

namespace {

// The body is made in its own statement because it reads name. Inside the make_tool call, where
// the order of arguments is not fixed, name could already have been moved from.
ToolPtr declared(std::string name, std::string description, std::vector<Field> fields) {
  ToolBody body = not_available_body(name);
  return make_tool(std::move(name), std::move(description), object(std::move(fields)), std::move(body));
}

// A tool with its body when the service it needs was given, else declared only.
template <class Service, class MakeBody>
ToolPtr built(const std::shared_ptr<Service>& service, MakeBody make_body, std::string name, std::string description,
              std::vector<Field> fields) {
  // Leaves before make_body is called. The factories of the analysis tools throw on a null
  // directory, so calling one first would turn a missing service into a failed assembly.
  if (!service) return declared(std::move(name), std::move(description), std::move(fields));
  // make_body runs here, before built returns, so the callers' lambdas may capture their locals by
  // reference. As in declared, name is read before it is moved.
  ToolBody body = enveloped(name, make_body());
  return make_tool(std::move(name), std::move(description), object(std::move(fields)), std::move(body));
}

// The Web3 wallet API client when the HTTP client and its address were given.
std::shared_ptr<Web3Api> web3_api(const ToolServices& services) {
  // A null client is a normal result: built then declares the tools without a working body. Both
  // the HTTP client and the address are needed.
  if (!services.http || services.web3_url.empty()) return nullptr;
  // Makes a new client per call, so a group calls this once and shares the result among its tools.
  return std::make_shared<Web3Api>(services.http, services.web3_url);
}

// ---- shared parameter types -------------------------------------------------

const char* const kSmartMoneyChainText = "Chain ID (e.g., '56' for BSC, 'CT_501' for Solana). Default: 'CT_501'";
// The chain texts only describe. The accepted values are set in meme_chain, so another chain has
// to be added there and in these texts.
const char* const kMemeChainLongText = "Chain ID: '56' for BSC, 'CT_501' for Solana. Default: 'CT_501'";
const char* const kMemeChainShortText = "Chain ID. Default: 'CT_501' (Solana)";
const char* const kSymbolText = "Trading pair (e.g., 'BTC/USDT', 'ETH/USDT')";
const char* const kTimeframeText = "Chart interval (e.g., '15m', '1h', '4h', '1d'). Default: 1h";

// Accepts exactly these two chains, unlike the smart money and tracking tools, whose chain is a
// free string.
Schema meme_chain(const char* text) { return enumeration({"56", "CT_501"}, text); }
// Stages of a token. Token tools send them as rankType, and the text varies since some tools
// explain the stages and others just name the default.
Schema meme_stage(const char* text) { return enumeration({"new", "finalizing", "migrated"}, text); }
// Stages of a topic. They travel under the same parameter name, rankType, as the token stages but
// share no value with them, so the two helpers are not interchangeable.
Schema topic_stage(const char* text) { return enumeration({"latest", "rising", "viral"}, text); }
// Spot has no value of its own: leaving the parameter out is how a caller asks for it, so the
// field must stay optional.
Schema futures_contract() {
  return enumeration({"usdm", "coinm"}, "Futures contract type. Omit for spot data.");
}
// Restricts every array item to the names get_indicator accepts, so both ways of naming an
// indicator stay in step.
Schema indicator_list(const char* text) { return array(enumeration(indicator_names()), text); }

}  // namespace

// Built once on first use and returned by reference, which stays valid for the rest of the
// program. A name added here is offered by get_indicator and by the subset parameter of both
// analysis tools, and is passed on to the indicator library, which must then know it. The
// description of get_indicator lists the indicators by hand and needs the same change.
const std::vector<std::string>& indicator_names() {
  static const std::vector<std::string> names{"sma",  "ema", "wma", "dema",       "rsi",      "macd",
                                              "bollinger", "atr", "adx", "cci", "psar", "stochastic",
                                              "stochrsi",  "roc", "obv", "vwap", "willr"};
  return names;
}

// ---- research set -------------------------------------------------------------

ToolSet get_trending_tools(const ToolServices& services) {
  // A reference into services, not a copy. It is good enough because the factories below run
  // before this function returns.
  const auto& exchanges = services.exchanges;
  // A lambda rather than a shared value, so that every tool gets a field of its own. The accepted
  // range is 1 to 50.
  auto limit = [] { return optional_field("limit", integer("Max items to return").range(1, 50)); };
  // Two steps: body(list) returns a factory, and built calls that factory only if the directory
  // exists. The inner lambda copies list because the outer call, which owns it, has ended by then.
  auto body = [&](TrendingList list) { return [&exchanges, list] { return trending_body(exchanges, list); }; };
  // The DEX tool depends on the exchange directory like its neighbours, although its description
  // names DexScreener as the source; without a directory it too is merely declared.
  return {
      built(exchanges, body(TrendingList::top_gainers), "get_top_gainers",
            "Get top gainers from exchange spot market by 24h price change.", {limit()}),
      built(exchanges, body(TrendingList::top_losers), "get_top_losers",
            "Get top losers from exchange spot market by 24h price change.", {limit()}),
      built(exchanges, body(TrendingList::highest_volume), "get_highest_volume",
            "Get tokens with highest 24h quote volume from exchange spot market.", {limit()}),
      built(exchanges, body(TrendingList::dex_pairs), "get_dex_trending_pairs",
            "Get trending DEX pairs from DexScreener (boosted tokens and active pairs).", {limit()}),
  };
}

// The tools differ in their kind, texts and fields, while one body factory and one client serve
// the whole group.
ToolSet get_smart_money_tools(const ToolServices& services) {
  const auto web3 = web3_api(services);
  // Wraps built so that an entry below states just its kind and its declaration. The kind is what
  // tells smart_money_body which tool to make.
  auto sm = [&](SmartMoneyTool kind, std::string name, std::string description, std::vector<Field> fields) {
    return built(web3, [&] { return smart_money_body(web3, kind); }, std::move(name), std::move(description),
                 std::move(fields));
  };
  // The lower bound is fixed at 1 and the upper one is given: limit(50, ...) accepts 1 to 50. The
  // maximum is often repeated in the text, so a change has to be made in both places.
  auto limit = [](int max, const char* text) { return optional_field("limit", integer(text).range(1, max)); };
  // A plain string, so the schema does not hold callers to the two chains named as examples in the
  // text.
  auto chain = [] { return optional_field("chainId", string(kSmartMoneyChainText)); };
  // Shared by the tools with a cap of 100 and a stated default of 10. The filtered and top gainers
  // tools state other numbers and bring their own text.
  const char* const default10 = "Max signals to return (max 100). Default: 10";
  // The direction field is written out twice because its stated default differs: 'all' for the
  // filtered signals, 'buy' for the top gainers.
  return {
      sm(SmartMoneyTool::signals, "get_smart_money_signals",
               "Get on-chain smart money trading signals to track professional investors. Returns recent signals with "
               "price, gain, and exit rate data.",
               {limit(100, default10), chain()}),
      sm(SmartMoneyTool::filtered, "get_filtered_smart_money_signals",
               "Get smart money signals with advanced filtering by direction (buy/sell), status "
               "(active/timeout/completed), minimum smart money count, and minimum gain percentage.",
               {limit(100, "Max signals to return (max 100). Default: 20"), chain(),
                optional_field("direction", enumeration({"buy", "sell", "all"},
                                                        "Filter by trade direction: 'buy', 'sell', or 'all'. "
                                                        "Default: 'all'")),
                optional_field("status", enumeration({"active", "timeout", "completed", "all"},
                                                     "Filter by signal status: 'active', 'timeout', 'completed', or "
                                                     "'all'. Default: 'all'")),
                optional_field("minSmartMoneyCount",
                               integer("Minimum number of smart money addresses involved. Default: 1").minimum(1)),
                optional_field("minGain", number("Minimum max gain percentage to filter. Default: 0"))}),
      sm(SmartMoneyTool::active, "get_active_smart_money_signals",
               "Get only currently active smart money signals that haven't timed out or completed. Best for finding "
               "real-time trading opportunities.",
               {limit(100, default10), chain()}),
      sm(SmartMoneyTool::top_gainers, "get_smart_money_top_gainers",
               "Get top performing smart money signals ranked by maximum gain percentage. Useful for analyzing which "
               "tokens had the best returns from smart money entries.",
               {limit(50, "Number of top gainers to return (max 50). Default: 10"), chain(),
                optional_field("direction",
                               enumeration({"buy", "sell", "all"}, "Filter by trade direction. Default: 'buy'"))}),
      sm(SmartMoneyTool::buys, "get_smart_money_buy_signals",
               "Get smart money BUY signals only. Useful for finding tokens that professional investors are "
               "accumulating.",
               {limit(100, default10), chain()}),
      sm(SmartMoneyTool::sells, "get_smart_money_sell_signals",
               "Get smart money SELL signals only. Useful for identifying tokens that professional investors are "
               "exiting or reducing positions.",
               {limit(100, default10), chain()}),
  };
}

// Covers two kinds of subject, tokens and topics, through one client and one body factory. The
// kind decides which is meant, and the stage helper used for rankType has to match it.
ToolSet get_meme_rush_tools(const ToolServices& services) {
  const auto web3 = web3_api(services);
  auto meme = [&](MemeRushTool kind, std::string name, std::string description, std::vector<Field> fields) {
    return built(web3, [&] { return meme_rush_body(web3, kind); }, std::move(name), std::move(description),
                 std::move(fields));
  };
  // The caps differ by tool, from 20 for viral topics to 100 for the broad token lists, so the
  // maximum is passed in beside the text that may mention it.
  auto limit = [](int max, const char* text) { return optional_field("limit", integer(text).range(1, max)); };
  // The schema carries neither unit nor range for these amounts, so the text has to say that they
  // are in USD.
  auto usd = [](const char* name, const char* text) { return optional_field(name, number(text)); };
  // Accepts the same chains as the fields with the long text; only the description is shorter.
  auto short_chain = [] { return optional_field("chainId", meme_chain(kMemeChainShortText)); };
  // Shared by the Pump.fun and Four.meme tools. There is no chainId because their descriptions tie
  // each launchpad to one chain, Solana or BSC. Each call builds a new vector, as the tool takes
  // its fields over.
  auto launchpad_fields = [&] {
    return std::vector<Field>{
        optional_field("rankType", meme_stage("Stage: 'new', 'finalizing', or 'migrated'. Default: 'new'")),
        limit(50, "Max tokens. Default: 20")};
  };
  // Parameter names are what callers send, so near twins must not be merged: the filtered tool has
  // progressMin with 0 to 100, while the finalizing tool has minProgress with 80 to 100 and a
  // stated default of 90.
  return {
      meme(MemeRushTool::meme_rush, "get_meme_rush_tokens",
               "Get real-time meme token lists from launchpads like Pump.fun, Four.meme, etc. Shows tokens at "
               "different lifecycle stages: new (freshly created), finalizing (about to migrate), or migrated (just "
               "moved to DEX).",
               {optional_field("chainId", meme_chain(kMemeChainLongText)),
                optional_field("rankType", meme_stage("Stage: 'new' (freshly created), 'finalizing' (about to "
                                                      "migrate), 'migrated' (just migrated to DEX). Default: 'new'")),
                limit(100, "Max tokens to return (max 100). Default: 20")}),
      meme(MemeRushTool::filtered_memes, "get_filtered_meme_tokens",
               "Get meme tokens with advanced filtering by bonding curve progress, market cap, liquidity, volume, "
               "holders, and dev behavior. Use for targeted meme token discovery.",
               {optional_field("chainId", meme_chain(kMemeChainLongText)),
                optional_field("rankType", meme_stage("Stage filter. Default: 'new'")),
                limit(100, "Max tokens to return. Default: 20"),
                optional_field("progressMin", number("Minimum bonding curve progress (0-100%)").range(0, 100)),
                optional_field("progressMax", number("Maximum bonding curve progress (0-100%)").range(0, 100)),
                usd("marketCapMin", "Minimum market cap in USD"), usd("marketCapMax", "Maximum market cap in USD"),
                usd("liquidityMin", "Minimum liquidity in USD"), usd("volumeMin", "Minimum 24h volume in USD"),
                optional_field("holdersMin", integer("Minimum holder count")),
                optional_field("excludeDevWashTrading", boolean("Exclude tokens with dev wash trading. Default: true")),
                optional_field("devSoldAll", boolean("Only show tokens where dev sold all position")),
                optional_field("protocol",
                               array(number(), "Filter by protocol codes (e.g., [1001] for Pump.fun only)"))}),
      meme(MemeRushTool::new_launches, "get_new_meme_launches",
               "Get freshly created meme tokens still on bonding curve. Perfect for sniping new launches on Pump.fun, "
               "Four.meme, and other launchpads.",
               {short_chain(), limit(50, "Max tokens. Default: 15")}),
      meme(MemeRushTool::finalizing, "get_finalizing_memes",
               "Get meme tokens about to migrate from bonding curve to DEX. These tokens have nearly completed their "
               "bonding curve and will soon have DEX liquidity. Best for catching early DEX entry.",
               {short_chain(), limit(50, "Max tokens. Default: 15"),
                optional_field("minProgress", number("Minimum bonding curve progress. Default: 90").range(80, 100))}),
      meme(MemeRushTool::migrated, "get_migrated_memes",
               "Get meme tokens that just migrated to DEX. These tokens recently completed their bonding curve and now "
               "have DEX liquidity. Good for post-migration trading opportunities.",
               {short_chain(), limit(50, "Max tokens. Default: 15"), usd("minLiquidity", "Minimum liquidity in USD")}),
      meme(MemeRushTool::safe_memes, "get_safe_meme_tokens",
               "Get meme tokens with safer characteristics: dev has sold all position or burned tokens, excluding wash "
               "trading. Lower rug risk.",
               {short_chain(), optional_field("rankType", meme_stage("Stage filter. Default: 'new'")),
                limit(50, "Max tokens. Default: 15")}),
      meme(MemeRushTool::topic_rush, "get_topic_rush",
               "Get AI-powered market hot topics with associated tokens ranked by net inflow. Discover trending "
               "narratives and their top tokens. Perfect for narrative-based trading.",
               {optional_field("chainId", meme_chain(kMemeChainLongText)),
                optional_field("rankType", topic_stage("Topic stage: 'latest' (newest), 'rising' (ATH inflow "
                                                       "$1k-$20k), 'viral' (ATH inflow >$20k). Default: 'viral'")),
                limit(50, "Max topics to return (max 50). Default: 10"),
                optional_field("sortBy", enumeration({"create_time", "net_inflow", "viral_time"},
                                                     "Sort by: 'create_time', 'net_inflow', or 'viral_time'. Default "
                                                     "based on rankType"))}),
      meme(MemeRushTool::filtered_topics, "get_filtered_topic_rush",
               "Get hot topics with filtering by keywords, minimum net inflow, and minimum associated tokens. For "
               "targeted narrative discovery.",
               {optional_field("chainId", meme_chain("Chain ID. Default: 'CT_501'")),
                optional_field("rankType", topic_stage("Topic stage. Default: 'viral'")),
                limit(50, "Max topics. Default: 10"),
                optional_field("keywords", string("Keyword filter (case-insensitive)")),
                usd("minNetInflow", "Minimum topic net inflow in USD"),
                optional_field("minTokens", integer("Minimum number of associated tokens"))}),
      meme(MemeRushTool::viral_topics, "get_viral_topics",
               "Get viral hot topics with all-time high inflow above $20k. These are the most popular narratives with "
               "significant money flow.",
               {short_chain(), limit(20, "Max topics. Default: 10")}),
      meme(MemeRushTool::pumpfun, "get_pumpfun_tokens",
               "Get meme tokens specifically from Pump.fun launchpad (Solana). Filter by lifecycle stage.",
               launchpad_fields()),
      meme(MemeRushTool::fourmeme, "get_fourmeme_tokens",
               "Get meme tokens specifically from Four.meme launchpad (BSC). Filter by lifecycle stage.",
               launchpad_fields()),
  };
}

// All four tools hang on the exchange directory alone. For health_check the clock is simply handed
// on and has no say in whether the tool gets its body.
ToolSet get_market_tools(const ToolServices& services) {
  const auto& exchanges = services.exchanges;
  // An empty field list declares a tool without parameters. The limit of get_chart is a number
  // without a range, whereas the analysis tools below ask for an integer within bounds.
  return {
      built(exchanges, [&] { return get_ticker_body(exchanges); }, "get_ticker",
            "Get the current price and 24h stats for a trading pair.", {field("symbol", string(kSymbolText))}),
      built(exchanges, [&] { return get_chart_body(exchanges); }, "get_chart",
            "get OHLCV chart data for a crypto trading pair",
            {field("symbol", string(kSymbolText)),
             optional_field("timeframe", string("Chart interval (e.g., '1h', '1d')")),
             optional_field("limit", number("Number of data points to return")),
             optional_field("contractType", futures_contract())}),
      built(exchanges, [&] { return list_exchanges_body(exchanges); }, "list_exchanges",
            "List all available exchanges that can be used for trading.", {}),
      built(exchanges, [&] { return health_check_body(exchanges, services.clock); }, "health_check",
            "Check the health status of the system and connected exchanges.", {}),
  };
}

ToolSet get_technical_analysis_tools(const ToolServices& services) {
  const auto& exchanges = services.exchanges;
  // Made with field, not optional_field, because chart_request reads the symbol with at() and
  // throws when it is missing.
  auto symbol = [] { return field("symbol", string(kSymbolText)); };
  auto timeframe = [] { return optional_field("timeframe", string(kTimeframeText)); };
  // Reaches the exchange through chart_request; when it is left out, the request carries no
  // contract type and means spot.
  auto contract = [] { return optional_field("contractType", futures_contract()); };
  // The lower bounds of limit go with the candle minimums in analysis_tools.cpp: 50 for the full
  // analysis, 30 for a single indicator, 40 for support and resistance, and 80 against a minimum
  // of 50 for several timeframes. Raising a minimum there without raising the bound here would
  // admit requests that cannot succeed. The defaults in the texts, such as 250 candles or a
  // lookback of 120, are applied there as well.
  return {
      built(exchanges, [&] { return technical_analysis_body(exchanges); }, "technical_analysis",
            "Run complete technical analysis for a symbol using OHLCV candles. Returns trend, momentum, volatility, "
            "volume indicators, support/resistance levels, and an overall signal.",
            {symbol(), timeframe(),
             optional_field("limit", integer("Number of candles to analyze (50-500). Default: 250").range(50, 500)),
             optional_field("indicators", indicator_list("Optional indicator subset to include in output")),
             contract()}),
      built(exchanges, [&] { return technical_analysis_multi_timeframe_body(exchanges); },
            "technical_analysis_multi_timeframe",
            "Run technical analysis across multiple timeframes for one symbol and return per-timeframe signals plus "
            "an aggregated consensus.",
            {symbol(),
             optional_field("timeframes",
                            array(string(), "List of timeframes (2-6). Default: ['15m','1h','4h','1d']").length(2, 6)),
             optional_field("limit", integer("Candles to fetch per timeframe. Default: 250").range(80, 500)),
             optional_field("indicators", indicator_list("Optional indicator subset to include for each timeframe")),
             contract()}),
      built(exchanges, [&] { return get_indicator_body(exchanges); }, "get_indicator",
            "Calculate a specific technical indicator for a symbol (SMA, EMA, WMA, DEMA, RSI, MACD, Bollinger, ATR, "
            "ADX, CCI, PSAR, Stochastic, StochRSI, ROC, OBV, VWAP, Williams %R).",
            {symbol(), field("indicator", enumeration(indicator_names(), "Indicator to calculate")), timeframe(),
             optional_field("period", integer("Optional lookback period for applicable indicators").range(2, 400)),
             optional_field("limit", integer("Number of candles to fetch. Default: 250").range(30, 500)),
             contract()}),
      built(exchanges, [&] { return find_support_resistance_body(exchanges); }, "find_support_resistance",
            "Find support and resistance levels using pivot highs/lows and clustered retests from OHLCV candle "
            "data.",
            {symbol(), timeframe(),
             optional_field("lookback", integer("Recent candles used for pivot detection. Default: 120").range(20, 400)),
             optional_field("limit", integer("Number of candles to fetch. Default: 250").range(40, 500)),
             contract()}),
  };
}

// Needs the HTTP client but not the Web3 address, so it can work while the Web3 tools are merely
// declared.
ToolSet get_webfetch_tools(const ToolServices& services) {
  const auto& http = services.http;
  return {
      built(http, [&] { return webfetch_body(http); }, "webfetch",
               "Fetch content from a URL and return as text. Use this to retrieve web pages, API responses, "
               "documentation, or any HTTP resource. HTML pages are automatically converted to readable text.",
               {field("url", string("The full URL to fetch (must start with http:// or https://)").url()),
                optional_field("maxChars",
                               number("Maximum characters to return (default: 10000). Increase for large pages."))}),
  };
}

// ---- portfolio set ------------------------------------------------------------

ToolSet get_portfolio_tools(const ToolServices& services) {
  // The portfolio is a service separate from the exchange directory. Sets can therefore be built
  // without it, and these tools are then declared without a working body.
  const auto& portfolio = services.portfolio;
  // None of these takes parameters: they report on the whole portfolio and cannot be narrowed to
  // one exchange or token.
  return {
      built(portfolio, [&] { return get_spot_portfolio_body(portfolio); }, "get_spot_portfolio",
            "Get the current spot portfolio with all token balances across all exchanges.", {}),
      built(portfolio, [&] { return get_perps_positions_body(portfolio); }, "get_perps_positions",
            "Get all open perpetual futures positions.", {}),
      built(portfolio, [&] { return get_total_value_body(portfolio); }, "get_total_value",
            "Get the total portfolio value across all exchanges.", {}),
  };
}

// Belongs to the portfolio set but works through the Web3 client, on an address, contract or
// keyword given by the caller and not on the portfolio service.
ToolSet get_tracking_tools(const ToolServices& services) {
  // A client of this group's own; the smart money and meme groups make theirs in the same way.
  const auto web3 = web3_api(services);
  auto track = [&](TrackingTool kind, std::string name, std::string description, std::vector<Field> fields) {
    return built(web3, [&] { return tracking_body(web3, kind); }, std::move(name), std::move(description),
                 std::move(fields));
  };
  // The stated default chain here is '56', while the smart money and meme tools state 'CT_501', so
  // their chain texts cannot be reused. The search tool takes several chains as one
  // comma-separated string, for example '56,8453', and not as an array.
  return {
      track(TrackingTool::wallet, "track_wallet_address",
               "Track and query token holdings for any on-chain wallet address. Returns all token balances with prices, "
               "24h changes, and total portfolio value.",
               {field("address", string("Wallet address to query (e.g., '0x1234...' for EVM or Solana address)")),
                optional_field("chainId",
                               string("Chain ID: '56' (BSC), '8453' (Base), 'CT_501' (Solana). Default: '56'")),
                optional_field("offset", integer("Pagination offset. Default: 0").minimum(0))}),
      track(TrackingTool::audit, "audit_token_security",
               "Perform security audit on a token to detect honeypots, rug pulls, scams, and malicious contract "
               "functions. Returns risk level, tax info, and detailed security checks.",
               {field("contractAddress", string("Token contract address to audit")),
                optional_field("chainId", string("Chain ID: '56' (BSC), '8453' (Base), 'CT_501' (Solana), '1' "
                                                 "(Ethereum). Default: '56'"))}),
      track(TrackingTool::search, "search_tokens",
               "Search for tokens by name, symbol, or contract address across multiple chains. Returns matching tokens "
               "with price, volume, market cap, and liquidity data.",
               {field("keyword", string("Search keyword (token name, symbol, or contract address)")),
                optional_field("chainIds",
                               string("Comma-separated chain IDs (e.g., '56,8453,CT_501'). Default: all chains")),
                optional_field("limit", integer("Max results to return. Default: 10").range(1, 50))}),
      track(TrackingTool::market_info, "get_token_market_info",
               "Get comprehensive real-time market data for a token including price, volume, market cap, holder "
               "analysis, and smart money metrics.",
               {field("contractAddress", string("Token contract address")),
                optional_field("chainId",
                               string("Chain ID: '56' (BSC), '8453' (Base), 'CT_501' (Solana). Default: '56'"))}),
  };
}

// ---- trading set ----------------------------------------------------------------

ToolSet get_trading_tools(const ToolServices& services) {
  // Throws where the research and portfolio groups would fall back to a declaration, so this group
  // cannot be had without a directory.
  if (!services.exchanges) throw Error("The trading tools need the exchange directory");
  return {make_switch_exchange_tool(services.exchanges)};
}

// Does not check that the exchange is listed; build_tool_sets does that before it calls this. The
// directory is passed on even when null, since the fallback lies in the tool factories and not in
// built.
ToolSet get_binance_tools(const ToolServices& services) {
  // Each runs behind the Binance guard; without an exchange directory the
  // tools are declared only.
  return {
      place_market_order_tool(services.exchanges),  place_limit_order_tool(services.exchanges),
      cancel_order_tool(services.exchanges),        search_spot_markets_tool(services.exchanges),
      list_open_orders_tool(services.exchanges),    cancel_all_orders_tool(services.exchanges),
      list_spot_order_history_tool(services.exchanges),
  };
}

// Like the Binance group, this relies on build_tool_sets to decide whether the tools belong in the
// set at all.
ToolSet get_jupiter_tools(const ToolServices& services) {
  return {preview_swap_by_mint_tool(services.exchanges), swap_by_mint_tool(services.exchanges)};
}

// Added to the trading set whatever exchanges are listed, unlike the Binance and Jupiter groups.
ToolSet get_perpetual_tools(const ToolServices& services) {
  // No exchange guard: each uses the active exchange and fails with its
  // message. Without an exchange directory the tools are declared only.
  const auto& ex = services.exchanges;
  return {
      place_perp_market_order_tool(ex), place_perp_limit_order_tool(ex), cancel_perp_order_tool(ex),
      add_stop_loss_tool(ex),           add_take_profit_tool(ex),        close_perp_position_tool(ex),
      get_perp_positions_tool(ex),      reduce_perp_position_tool(ex),   set_perp_leverage_tool(ex),
      get_perp_leverage_tool(ex),       set_perp_margin_type_tool(ex),   get_perp_ticker_tool(ex),
      get_funding_rate_tool(ex),        search_perp_markets_tool(ex),    get_position_mode_tool(ex),
      set_position_mode_tool(ex),       list_perp_open_orders_tool(ex),  cancel_all_perp_orders_tool(ex),
      list_perp_order_history_tool(ex),
  };
}

// ---- sets ---------------------------------------------------------------------

namespace {

// Moves the tools out of a group it owns by value, keeping their order. Names are not compared, so
// a name used in two groups would appear twice in the set.
void append(ToolSet& to, ToolSet from) {
  for (auto& t : from) to.push_back(std::move(t));
}

// Only the listed names are lowered, so wanted must already be lower case: "Binance" in the list
// matches "binance", but a wanted "Binance" would match nothing. The whole name has to agree, not
// just a part of it.
bool lists_exchange(const std::vector<std::string>& names, std::string_view wanted) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return to_lower_ascii(n) == wanted; });
}

}  // namespace

ToolSets build_tool_sets(const ToolServices& services) {
  // Checked first because the directory is dereferenced further down to list the exchanges. It
  // also means that the groups below never see a null directory when they are built from here.
  if (!services.exchanges) throw Error("Tool sets need the exchange directory");
  ToolSets sets;
  // The order of these calls is the order of the tools within the set.
  append(sets.research, get_trending_tools(services));
  append(sets.research, get_smart_money_tools(services));
  append(sets.research, get_meme_rush_tools(services));
  append(sets.research, get_market_tools(services));
  append(sets.research, get_technical_analysis_tools(services));
  append(sets.research, get_webfetch_tools(services));

  append(sets.portfolio, get_portfolio_tools(services));
  append(sets.portfolio, get_tracking_tools(services));

  // These are the names of the exchanges, read once. The trading set reflects the list at this
  // moment, so an exchange that joins later needs the sets to be built again.
  const auto exchanges = services.exchanges->list_exchanges();
  append(sets.trading, get_trading_tools(services));
  // An unlisted exchange leaves its tools out altogether, which differs from a missing service,
  // where the tools stay visible as declarations.
  if (lists_exchange(exchanges, "binance")) append(sets.trading, get_binance_tools(services));
  if (lists_exchange(exchanges, "jupiter")) append(sets.trading, get_jupiter_tools(services));
  // Comes last and without a condition, so the trading set holds at least the switch tool and the
  // perpetual tools.
  append(sets.trading, get_perpetual_tools(services));
  return sets;
}

}  // namespace zarno::tools
