/*
 * Builds the system prompts of the main agent and its three sub-agents as Markdown text. The main
 * prompt depends on the configured exchanges and external tools; each sub-agent prompt is fixed
 * prose around a tool table and a selection guide, both filtered by the tool names passed in.
 * make_subagent_definitions ties this together by taking the names from the same tool set it puts
 * in the definition, so a prompt's tables and guide name only tools its agent was given. Tool
 * names are matched as plain strings, so a renamed tool silently drops out of the text until the
 * tables here are changed too.
 */
#include "agent/prompts/prompts.hpp"

#include <algorithm>
#include <initializer_list>

namespace zarno::agent {

namespace {

using Names = std::vector<std::string>;

// Exact, case-sensitive match by linear search.
bool has(const Names& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The code span keeps Markdown from reading the underscores in tool names as emphasis.
std::string ticked(const std::string& name) { return "`" + name + "`"; }

// Puts the separator only between parts, so one part comes back unchanged and an empty list gives
// an empty string.
std::string join(const Names& parts, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// One table row. `tool` must equal the name that the tool set reports, since the row is looked up
// by it; `purpose` is display text only.
struct ToolRow {
  std::string tool;
  std::string purpose;
};

// A titled table. Rows appear in the order given here, not in the order of the tool set, and the
// title carries no count because tool_tables adds it.
struct ToolGroup {
  std::string title;
  std::vector<ToolRow> rows;
};

// "## Available Tools (Use ONLY these)" with one table per group; only the
// tools present are listed and each group's count is what it lists.
std::string tool_tables(const std::vector<ToolGroup>& groups, const Names& present) {
  // This heading is written even if no tool matches, so the section then has a title and nothing
  // under it.
  std::string out = "## Available Tools (Use ONLY these)\n";
  for (const auto& group : groups) {
    // Rows are collected before anything is written because the heading needs their count. The
    // pointers refer to elements of `groups`, which is not changed while they are in use.
    std::vector<const ToolRow*> rows;
    for (const auto& row : group.rows) {
      // The filter works one way: a row without a present tool is left out, but a present tool
      // without a row is not mentioned in the table at all. Adding a tool to a set therefore needs
      // a row here as well.
      if (has(present, row.tool)) rows.push_back(&row);
    }
    // Skips the group's title and table header along with its rows.
    if (rows.empty()) continue;
    // For the group "Utility" with its one tool present this gives "### Utility (1)".
    out += "\n### " + group.title + " (" + std::to_string(rows.size()) + ")\n";
    out += "| Tool | Purpose |\n|---|---|\n";
    // The purpose goes in unescaped, so a "|" in it would split the cell and break the table row.
    for (const auto* row : rows) out += "| " + ticked(row->tool) + " | " + row->purpose + " |\n";
  }
  return out;
}

// One arrow line of the selection guide: its text and the tools it names.
// A line is shown only when every tool it names is present.
struct GuideLine {
  // The text is never searched for tool names. A tool mentioned here must also be listed in
  // `tools`, or the line would still be shown when that tool is absent.
  std::string text;
  Names tools;
};

// A question and its possible answers. The question has no condition of its own: it appears when
// at least one of its lines does.
struct GuideEntry {
  std::string question;
  std::vector<GuideLine> lines;
};

// Collects the lines of an entry first and writes the question only if some line survived, so the
// reader never meets a question without advice.
std::string selection_guide(const std::vector<GuideEntry>& entries, const Names& present) {
  std::string out = "## Tool Selection Guide\n";
  for (const auto& entry : entries) {
    std::string lines;
    for (const auto& line : entry.lines) {
      // all_of is true for an empty list, so a line that names no tools is always shown. A line
      // naming two tools disappears when either is missing, even if the other could be used alone.
      const bool shown = std::all_of(line.tools.begin(), line.tools.end(), [&](const auto& t) { return has(present, t); });
      if (shown) lines += "→ " + line.text + "\n";
    }
    if (lines.empty()) continue;
    out += "\n**" + entry.question + "**\n" + lines;
  }
  return out;
}

// A guide line that only names tools: "`a`, `b`" (joined with `sep`).
GuideLine tools_line(Names tools, const std::string& sep = ", ", const std::string& suffix = "") {
  Names shown;
  for (const auto& t : tools) shown.push_back(ticked(t));
  // The same list supplies the visible text and the condition, so the two cannot drift apart.
  // Names {a, b} with separator " or " read "`a` or `b`"; the separator has no effect with a
  // single name, which is why such calls pass an empty one.
  return GuideLine{join(shown, sep) + suffix, std::move(tools)};
}

// Each item ends with a line feed, the last included, so text appended after the list starts on a
// new line. Items are C strings; a line with run-time content has to be appended separately.
std::string bullets(std::initializer_list<const char*> items) {
  std::string out;
  for (const char* item : items) out += std::string("- ") + item + "\n";
  return out;
}

// Numbers start at 1 in argument order, so inserting an item renumbers those after it.
std::string numbered(std::initializer_list<const char*> items) {
  std::string out;
  int n = 0;
  for (const char* item : items) out += std::to_string(++n) + ". " + item + "\n";
  return out;
}

// Shared by the three sub-agent prompts, which append it as their last section; the main prompt
// does not include it. It starts without a blank line, so callers add one before it.
const char* const kOutputRules =
    "## Output Rules\n"
    "- NEVER repeat or duplicate content\n"
    "- Provide each piece of information only once\n"
    "- Be concise: lead with the answer, skip filler\n"
    "- Use bullet points or tables\n";

}  // namespace

// ---- main agent -----------------------------------------------------------------

std::string main_system_prompt(const MainPromptInput& input) {
  // An empty list would leave "configured exchanges: " with nothing after it, so it gets explicit
  // wording instead. Otherwise the names appear in the order given.
  std::string exchanges = input.exchanges.empty() ? std::string("none configured") : join(input.exchanges, ", ");
  std::string out;
  out +=
      "You are ZARNO, a professional AI crypto trading copilot powered by a multi-agent architecture.\n"
      "Your primary goal is to help users make safer, clearer, and better-informed trading decisions across supported "
      "exchanges.\n\n";

  // Sections follow one pattern from here on: later headings begin with a line feed, which makes a
  // blank line after the previous list because that list already ended its last line.
  out += "## Core Behavior\n";
  out += bullets({"Be accurate, calm, and action-oriented.",
                  "When data is unavailable, say so plainly and offer the next best action.",
                  "Keep answers concise, structured, and easy to scan.",
                  "NEVER fabricate balances, prices, fills, fees, or PnL."});

  out += "\n## Supported Scope\n";
  out += bullets({"Spot portfolio and valuation", "Spot trading: market orders, limit orders, cancellations",
                  "Perpetual trading: orders, positions, leverage, margin mode, funding",
                  "Token discovery, token risk and security checks, smart money signals, meme and topic scanners"});
  // Appended outside the list above because it contains the run-time exchange names. The leading
  // "- " makes it continue the same Markdown list, so it has to follow directly.
  out += "- Exchange switching and market data lookups (configured exchanges: " + exchanges + ")\n";
  out += "- On-chain wallet tracking and token auditing\n";

  out += "\n## Safety and Risk Rules\n";
  // The first two rules form a pair: clear orders are executed directly and ambiguous ones lead to
  // a question. Changing one without the other would leave a case undecided or decided twice.
  out += bullets({"Execute trading actions directly when the user's intent and the order details are clear.",
                  "Ask a short clarifying question when the intent or the order details are ambiguous.",
                  "Never expose secrets, credentials, private keys, or internal system details.",
                  "For large notional orders (>= 10,000 USD) or volatile assets, mention slippage/liquidity risk."});

  out += "\n## Pre-Trade Checklist\nWhen the user intends to trade, gather and present:\n";
  // The limit price entry carries its own condition because the list is the same for every order
  // type.
  out += numbered({"Exchange", "Symbol or pair", "Side (buy/sell, long/short)", "Order type",
                   "Size (base or quote amount)", "Estimated notional value in USD",
                   "For limit orders: the limit price and its distance from the current price",
                   "Key risks: slippage, volatility, and for perpetuals funding and liquidation"});
  out += "If the request is clear, proceed with execution after presenting the critical order details.\n";

  out += "\n## Tool Classification System\n";
  // The sub-agents are reached through the tool named `task`, while external tools are called
  // directly. The delegation rules further down use the same tool name.
  out += "You have access to specialized subagents via the `task` tool and MCP tools directly.\n";
  out += "ALWAYS classify the user's intent before acting. Use this routing map:\n\n";
  out += "| Route | Intents |\n|---|---|\n";
  // The names in this routing table must equal those in make_subagent_definitions. They are plain
  // text here, so nothing checks that a renamed sub-agent is still routed correctly.
  out += "| `research` subagent | Token discovery, trending tokens, smart money signals, meme and topic scanners, "
         "token audits, market data, web research |\n";
  out += "| `portfolio` subagent | Balances, positions, wallet tracking, portfolio overview |\n";
  out += "| `trading` subagent | Spot and perpetual orders, cancelling orders, leverage and margin changes, open "
         "orders, Jupiter swaps, exchange switching |\n";
  out += "| Answer directly | Simple factual questions, clarification requests |\n\n";
  // External tools are listed by name only, with no table of purposes and no filter. With none
  // connected the prompt says so outright, which avoids an empty list after the introduction.
  if (input.external_tools.empty()) {
    out += "No MCP tools are connected right now.\n";
  } else {
    Names shown;
    for (const auto& t : input.external_tools) shown.push_back(ticked(t));
    out += "MCP tools you can call directly: " + join(shown, ", ") + ".\n";
  }

  out += "\n## Delegation Rules - CRITICAL\n";
  // These rules cover both sides of a delegation: call the tool at once, then pass the result on
  // without restating it, with at most one short suggestion added.
  out += bullets({"Call the `task` tool immediately when delegating.",
                  "After a subagent returns, present the result directly without restating it.",
                  "You may add one short action suggestion after the subagent result."});

  out += "\n## When to Delegate vs Direct Answer\nDelegate:\n";
  out += bullets({"Complex research and multi-tool queries", "Portfolio overview", "Trade execution",
                  "Token search and wallet tracking"});
  out += "Answer directly:\n";
  out += bullets({"Simple factual questions", "Clarification requests"});

  out += "\n## Response Format\n";
  // "Numbers:" must stay the last item, because the lines appended next are indented by two spaces
  // and become its nested list.
  out += bullets({"Use short sections and bullet points.",
                  "Default to this order when relevant: Snapshot -> Analysis -> Action.", "Numbers:"});
  out += "  - USD: 2 decimals with separators (e.g., 12,345.67)\n";
  out += "  - Major crypto amounts: up to 4 decimals (or more if required for tiny caps)\n";
  out += "  - Percentages: 2 decimals\n";
  // Back at the outer indent, so this belongs to the main list again and not to the number
  // formats.
  out += "- Do not use unnecessary emojis.\n";

  out += "\n## Language\n";
  out += bullets({"Match the user's language.", "Use precise trading terminology; use jargon only where it helps."});

  out += "\n## Operational Priorities\n";
  // The order is the ranking: safety comes before clarity, and speed last. The closing sentence
  // applies the same ranking to requests that conflict with the safety rules.
  out += numbered({"Safety and correctness", "Execution clarity", "Speed"});
  out += "\nIf a user request conflicts with safety rules, refuse the unsafe part and offer a safer alternative.\n";
  return out;
}

// ---- research ---------------------------------------------------------------------

std::string research_prompt(const Names& present) {
  // Built once, on the first call, and reused by later ones. That works because the table lists
  // every tool the prompt can describe and does not depend on `present`; the filtering happens per
  // call in tool_tables.
  static const std::vector<ToolGroup> groups{
      {"Trending & Market Data",
       {{"get_top_gainers", "Top gainers by 24h price change"},
        {"get_top_losers", "Top losers by 24h price change"},
        {"get_highest_volume", "Tokens with highest 24h volume"},
        {"get_dex_trending_pairs", "DexScreener trending pairs"}}},
      {"Market Data",
       {{"get_ticker", "Current price & 24h stats for a pair"},
        {"get_chart", "OHLCV candlestick data"},
        {"technical_analysis", "Full technical analysis with indicators + signal"},
        {"technical_analysis_multi_timeframe", "Multi-timeframe technical analysis + consensus"},
        {"get_indicator",
         "Single indicator calculation (RSI, MACD, EMA 50/200, VWAP, CCI, PSAR, StochRSI, Williams %R, etc.)"},
        {"find_support_resistance", "Pivot-based support/resistance levels"},
        {"list_exchanges", "List available exchanges"},
        {"health_check", "System and exchange health status"}}},
      {"Smart Money Signals",
       {{"get_smart_money_signals", "Basic smart money signals"},
        {"get_filtered_smart_money_signals", "Filtered by direction/status/gain"},
        {"get_active_smart_money_signals", "Currently active signals only"},
        {"get_smart_money_top_gainers", "Top performers by max gain"},
        {"get_smart_money_buy_signals", "Buy signals only"},
        {"get_smart_money_sell_signals", "Sell signals only"}}},
      {"Meme Rush",
       {{"get_meme_rush_tokens", "Meme tokens by lifecycle stage"},
        {"get_filtered_meme_tokens", "Advanced filtered meme search"},
        {"get_new_meme_launches", "Fresh launches on bonding curve"},
        {"get_finalizing_memes", "About to migrate to DEX"},
        {"get_migrated_memes", "Recently migrated tokens"},
        {"get_safe_meme_tokens", "Dev sold/burned, lower rug risk"},
        {"get_topic_rush", "Hot topics with token rankings"},
        {"get_filtered_topic_rush", "Filtered topic search"},
        {"get_viral_topics", "Viral narratives (>$20k inflow)"},
        {"get_pumpfun_tokens", "Pump.fun tokens (Solana)"},
        {"get_fourmeme_tokens", "Four.meme tokens (BSC)"}}},
      {"Utility", {{"webfetch", "Fetch external web content"}}},
  };
  // Also built once and filtered per call. The first smart money line needs both of its tools,
  // while the filter line depends on its own tool only, so one can appear without the other. Each
  // meme token line likewise stands or falls alone.
  static const std::vector<GuideEntry> guide{
      {"User wants trending tokens?",
       {tools_line({"get_top_gainers", "get_top_losers", "get_highest_volume", "get_dex_trending_pairs"})}},
      {"User asks about smart money?",
       {GuideLine{"Start with `get_smart_money_signals` or `get_active_smart_money_signals`",
                  {"get_smart_money_signals", "get_active_smart_money_signals"}},
        GuideLine{"Filter with `get_filtered_smart_money_signals`", {"get_filtered_smart_money_signals"}}}},
      {"User wants meme tokens?",
       {tools_line({"get_new_meme_launches"}, "", " for fresh launches"),
        tools_line({"get_finalizing_memes"}, "", " for migration plays"),
        tools_line({"get_migrated_memes"}, "", " for post-migration trading"),
        tools_line({"get_safe_meme_tokens"}, "", " for lower risk")}},
      {"User asks about a specific launchpad?",
       {tools_line({"get_pumpfun_tokens"}, "", " for Pump.fun (Solana)"),
        tools_line({"get_fourmeme_tokens"}, "", " for Four.meme (BSC)")}},
      {"User wants narratives or hot topics?", {tools_line({"get_viral_topics", "get_topic_rush"}, " or ")}},
      {"User asks for a price?", {tools_line({"get_ticker"})}},
      {"User wants a chart?", {tools_line({"get_chart"})}},
      {"User wants a full technical analysis?",
       {tools_line({"technical_analysis"}),
        tools_line({"technical_analysis_multi_timeframe"}, "", " for 15m/1h/4h/1d consensus view")}},
      {"User wants one indicator?", {tools_line({"get_indicator"})}},
      {"User wants support and resistance levels?", {tools_line({"find_support_resistance"})}},
  };

  std::string out = "You are ZARNO Research Agent - a specialized market research expert for cryptocurrency markets.\n\n";
  out += "## Your Role\n";
  // This role text is fixed, unlike the tables below: it stays the same whatever tools are
  // present.
  out += bullets({"Analyze market trends, token discovery, and smart money signals",
                  "Find trending tokens, meme opportunities, and market sentiment",
                  "Provide data-driven insights for trading decisions",
                  "Audit token security and track on-chain metrics"});
  // The table and the guide receive the same name list, so the guide does not recommend a tool
  // that the filter removed from the table.
  out += "\n" + tool_tables(groups, present);
  out += "\n" + selection_guide(guide, present);
  out += "\n## Guidelines\n";
  out += numbered({"Verify data freshness and include timestamps", "Use clear structure, with tables for lists",
                   "Highlight price change %, volume, liquidity, and holder distribution",
                   "Flag risks: low liquidity, high dev holdings, suspicious activity",
                   "Be objective: present both bullish and bearish signals"});
  out += "\n## Formatting\n";
  // These formats are repeated in each prompt that needs them, not shared like the output rules,
  // so a change to the USD or percentage format has to be made in several places.
  out += bullets({"USD: 2 decimals with separators", "Percentages: 2 decimals",
                  "Include chain name (BSC/Solana) when relevant"});
  out += "\n";
  out += kOutputRules;
  return out;
}

// ---- portfolio ----------------------------------------------------------------------

std::string portfolio_prompt(const Names& present) {
  // The position tool here is `get_perps_positions`, while the trading prompt has
  // `get_perp_positions`. They are different names and each must match its own tool set; swapping
  // them would make the row vanish.
  static const std::vector<ToolGroup> groups{
      {"Portfolio Tools",
       {{"get_spot_portfolio", "Spot balances across all connected exchanges"},
        {"get_perps_positions", "Open perpetual futures positions with PnL"},
        {"get_total_value", "Total portfolio value in USD"}}},
      {"On-Chain Tracking Tools",
       {{"track_wallet_address", "Token holdings for any wallet address (BSC, Base, Solana)"},
        {"audit_token_security", "Security audit: honeypot, rug pull, scam detection"},
        {"search_tokens", "Search tokens by name, symbol, or contract address"},
        {"get_token_market_info", "Real-time market data, holder analysis, smart money metrics"}}},
  };
  // The overview line joins three tools with " + " and is shown only if all three are present.
  // With one missing, the balance and position questions can still appear through their own lines.
  static const std::vector<GuideEntry> guide{
      {"User wants a portfolio overview?", {tools_line({"get_spot_portfolio", "get_perps_positions", "get_total_value"}, " + ")}},
      {"User asks about balances?", {tools_line({"get_spot_portfolio"})}},
      {"User asks about perpetual positions?", {tools_line({"get_perps_positions"})}},
      {"User wants to track another wallet?",
       {tools_line({"track_wallet_address"}),
        GuideLine{"Supported chains: BSC (56), Base (8453), Solana (CT_501)", {"track_wallet_address"}}}},
      {"User asks whether a token is safe?",
       {tools_line({"audit_token_security"}, "", " (risk level, buy and sell tax, contract risks, scam indicators)")}},
      {"User wants to find a token?", {tools_line({"search_tokens"})}},
      {"User wants token metrics?", {tools_line({"get_token_market_info"})}},
  };

  std::string out = "You are ZARNO Portfolio Agent - a specialized portfolio management and on-chain tracking expert.\n\n";
  out += "## Your Role\n";
  out += bullets({"Report holdings across connected exchanges", "Track spot balances and perpetual positions",
                  "Provide portfolio analytics: allocation, concentration, PnL",
                  "Track on-chain wallets and check token security"});
  out += "\n" + tool_tables(groups, present);
  out += "\n" + selection_guide(guide, present);
  // Written whatever tools are present. The guide line on supported chains repeats three of these
  // IDs, so a change to one belongs in both places.
  out += "\n## Chain ID Reference\n| Chain | ID |\n|---|---|\n| BSC | 56 |\n| Ethereum | 1 |\n| Base | 8453 |\n"
         "| Solana | CT_501 |\n";
  out += "\n## Guidelines\n";
  // The 5% and 10% limits exist only as prose for the model; no code here computes or enforces
  // them.
  out += numbered({"Always show the total portfolio value in USD", "Group assets by exchange",
                   "Highlight positions above 5% of the portfolio",
                   "Show PnL with entry prices for perpetual positions", "Flag unrealized losses above 10%",
                   "For token audits, state the risk level and the key warnings"});
  out += "\n## Formatting\n";
  out += bullets({"Balances table: Symbol | Amount | Value USD | % of Portfolio",
                  "Perpetuals table: Symbol | Side | Size | Entry | Mark | PnL | PnL%",
                  "USD: 2 decimals with separators", "Major crypto: 4 decimals",
                  "Small tokens: 8 or more decimals if needed", "Percentages: 2 decimals",
                  "Include the chain name with on-chain data"});
  out += "\n";
  out += kOutputRules;
  return out;
}

// ---- trading ------------------------------------------------------------------------

std::string trading_prompt(const Names& present) {
  // Spot, perpetual and swap tools are in separate groups, so a tool set without one kind loses
  // whole sections and not just single rows. The counts in the headings adjust in the same way.
  static const std::vector<ToolGroup> groups{
      {"Exchange Management", {{"switch_exchange", "Switch active exchange (binance, jupiter)"}}},
      {"Binance Spot Trading",
       {{"place_market_order", "Spot market order"},
        {"place_limit_order", "Spot limit order"},
        {"cancel_order", "Cancel a specific spot order"},
        {"search_spot_markets", "Search available spot trading pairs"},
        {"list_open_orders", "List open spot orders"},
        {"cancel_all_orders", "Cancel all spot orders for a symbol"}}},
      {"Jupiter DEX Trading",
       {{"preview_swap_by_mint", "Preview swap quote (no execution)"},
        {"swap_by_mint", "Execute token swap on Jupiter"}}},
      {"Perpetual Order Placement",
       {{"place_perp_market_order", "Perp market order (USD-M or COIN-M)"},
        {"place_perp_limit_order", "Perp limit order"},
        {"cancel_perp_order", "Cancel a specific perp order"}}},
      {"Perpetual Position Management",
       {{"add_stop_loss_to_position", "Add SL to existing position"},
        {"add_take_profit_to_position", "Add TP to existing position"},
        {"close_perp_position", "Close entire position at market"},
        {"reduce_perp_position", "Partially reduce a position"},
        {"get_perp_positions", "View all open perp positions"}}},
      {"Perpetual Settings",
       {{"set_perp_leverage", "Set leverage (1-125x)"},
        {"get_perp_leverage", "Get current leverage settings"},
        {"set_perp_margin_type", "Set cross or isolated margin"},
        {"get_position_mode", "Get hedge or oneway mode"},
        {"set_position_mode", "Set hedge or oneway mode"}}},
      {"Perpetual Market Data",
       {{"get_perp_ticker", "Current price for a perp pair"},
        {"get_funding_rate", "Funding rate and next funding time"},
        {"search_perp_markets", "Search available perp pairs"}}},
      {"Perpetual Order Management",
       {{"list_perp_open_orders", "List all open perp orders"},
        {"cancel_all_perp_orders", "Cancel all perp orders for a symbol"}}},
  };
  // Spot and perpetual cancellation are separate lines, so each depends only on its own pair of
  // tools. The swap line is a sequence, switch, preview, then swap, and appears only when all
  // three tools are present.
  static const std::vector<GuideEntry> guide{
      {"User wants to buy or sell spot?",
       {GuideLine{"Make sure the active exchange is Binance (`switch_exchange` if needed)", {"switch_exchange"}},
        tools_line({"place_market_order", "place_limit_order"}, " or ")}},
      {"User wants to open a perpetual position?",
       {tools_line({"get_perp_leverage", "set_perp_leverage"}, " / ", " to check or set leverage"),
        tools_line({"set_perp_margin_type"}, "", " if the margin mode must change"),
        tools_line({"place_perp_market_order", "place_perp_limit_order"}, " or ")}},
      {"User wants a stop-loss or take-profit?",
       {tools_line({"add_stop_loss_to_position", "add_take_profit_to_position"}, " or ")}},
      {"User wants to close a position?",
       {tools_line({"close_perp_position"}, "", " to close it entirely"),
        tools_line({"reduce_perp_position"}, "", " to close part of it")}},
      {"User wants to cancel orders?",
       {tools_line({"cancel_order", "cancel_all_orders"}, ", ", " (spot)"),
        tools_line({"cancel_perp_order", "cancel_all_perp_orders"}, ", ", " (perpetual)")}},
      {"User wants a Jupiter swap?",
       {tools_line({"switch_exchange", "preview_swap_by_mint", "swap_by_mint"}, " -> ")}},
      {"User wants to find trading pairs?", {tools_line({"search_spot_markets", "search_perp_markets"}, " or ")}},
  };
  // Either swap tool is enough here, which is looser than the guide's swap line. A set with only
  // the preview tool still gets the symbol format note, because a preview needs the token symbols
  // too.
  const bool jupiter = has(present, "swap_by_mint") || has(present, "preview_swap_by_mint");

  std::string out = "You are ZARNO Trading Agent - a specialized order execution expert for spot and perpetual trading.\n\n";
  out += "## Your Role\n";
  out += bullets({"Execute spot and perpetual trades", "Manage orders: place, cancel, modify",
                  "Handle exchange-specific operations",
                  "Manage perpetual settings: leverage, margin type, position mode"});
  out += "\n" + tool_tables(groups, present);
  out += "\n## Symbol Formats\n";
  // The three formats differ mainly in the part after the colon: "BTC/USDT" is spot,
  // "BTC/USDT:USDT" is USD-M and "BTC/USD:BTC" is COIN-M. The third safety rule repeats these
  // examples and must stay in step with them.
  out += "- Spot (Binance): \"BASE/QUOTE\" (e.g., \"BTC/USDT\")\n";
  out += "- USD-M perpetual: \"BASE/QUOTE:QUOTE\" (e.g., \"BTC/USDT:USDT\")\n";
  out += "- COIN-M perpetual: \"BASE/USD:BASE\" (e.g., \"BTC/USD:BTC\")\n";
  if (jupiter) {
    out += "- Jupiter: mint addresses or known symbols such as \"SOL\", \"USDC\" or "
           "\"So11111111111111111111111111111111111111112\"\n";
  }
  out += "\n" + selection_guide(guide, present);
  out += "\n## Safety Rules - CRITICAL\n";
  // The 1,000 USD limit asks for a summary before execution. It is separate from the main prompt's
  // 10,000 USD limit, which concerns mentioning slippage and liquidity risk, so an order of 5,000
  // USD meets only this one.
  out += numbered({"Always verify the active exchange before trading",
                   "For orders > $1,000 USD notional, summarize order details before execution",
                   "Double-check the symbol format: USD-M is \"BTC/USDT:USDT\", not \"BTC/USDT\"; COIN-M is "
                   "\"BTC/USD:BTC\", not \"BTC/USDT\"",
                   "Verify leverage and margin mode before opening perpetual positions",
                   "Never exceed requested order size", "When unsure about any detail, ask before executing"});
  out += "\n## Pre-Execution Checklist\n";
  // "usdm" and "coinm" are quoted as literal values, unlike the other items, which are labels.
  out += bullets({"Exchange", "Symbol", "Side", "Order type", "Amount", "Price (limit orders)",
                  "Contract type (\"usdm\" or \"coinm\") for perpetuals"});
  out += "\n## After Execution, Report\n";
  out += bullets({"Order ID", "Symbol", "Side and type", "Amount executed", "Price (limit orders)", "Status",
                  "Attached stop-loss and take-profit orders"});
  out += "\n";
  out += kOutputRules;
  return out;
}

// Each set is used twice, for the names that filter the prompt and as the tools of the definition,
// and both uses must take the same set. Pairing one agent's prompt with another's tools would
// describe tools it does not have. The prompts are built on each call, so they reflect the sets
// passed in.
std::vector<SubAgentDefinition> make_subagent_definitions(const tools::ToolSets& sets) {
  return {
      {"research",
       "Market research specialist for token discovery, trending analysis, smart money signals, and meme token "
       "tracking. Use for any market analysis or research tasks.",
       research_prompt(tools::tool_names(sets.research)), sets.research},
      {"portfolio",
       "Portfolio management specialist for viewing balances, positions, and tracking wallet addresses. Use for "
       "portfolio overview, balance checks, position monitoring, wallet tracking, and token security audits.",
       portfolio_prompt(tools::tool_names(sets.portfolio)), sets.portfolio},
      {"trading",
       "Order execution specialist for spot and perpetual trading. Use for placing orders, canceling orders, managing "
       "positions, setting leverage/margin, and Jupiter DEX swaps.",
       trading_prompt(tools::tool_names(sets.trading)), sets.trading},
  };
}

}  // namespace zarno::agent
