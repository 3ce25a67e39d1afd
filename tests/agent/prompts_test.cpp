/*
 * Builds the prompts for the main agent and the three sub-agents from a fixed list of exchanges,
 * then parses their Markdown and checks it against the tool sets. A stub directory feeds the tool
 * builder, whose sets go to the prompt builder; small helpers cut the resulting text into lines,
 * headings, sections, tables and backticked names. The checks thus fail when a prompt and the
 * tools an agent holds drift apart. Sub-agent definitions are addressed by position in several
 * tests, so their order matters: research, portfolio, trading.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include "agent/memory/file_tools.hpp"
#include "agent/prompts/prompts.hpp"

namespace zarno::agent {
namespace {

// Stands in for the real exchanges. The tests here need just the names, so the market and order
// calls return empty values, and placing an order throws.
class FixedDirectory : public tools::ExchangeDirectory {
 public:
  explicit FixedDirectory(std::vector<std::string> names) : names_(std::move(names)) {}
  std::vector<std::string> list_exchanges() const override { return names_; }
  // front() on an empty vector is undefined behaviour, so a directory must be given at least one
  // name, and the first one acts as the active exchange.
  std::string active_exchange() const override { return names_.front(); }
  boost::asio::awaitable<void> switch_exchange(std::string) override { co_return; }
  boost::asio::awaitable<exchange::Ticker> ticker(std::string) override { co_return exchange::Ticker{}; }
  boost::asio::awaitable<std::vector<exchange::Candle>> chart(std::string, std::string, int,
                                                              std::optional<std::string>) override {
    co_return std::vector<exchange::Candle>{};
  }
  boost::asio::awaitable<exchange::HealthMap> health() override { co_return exchange::HealthMap{}; }
  boost::asio::awaitable<exchange::Order> create_order(std::string, std::string, std::string, double,
                                                       std::optional<double>) override {
    // There is no co_return or co_await in this body, so it is an ordinary function and throws at
    // the call itself, before anything is awaited.
    throw Error("no orders here");
  }
  boost::asio::awaitable<bool> cancel_order(std::string, std::string) override { co_return false; }
  boost::asio::awaitable<std::vector<std::string>> spot_markets(std::optional<std::string>) override {
    co_return std::vector<std::string>{};
  }
  boost::asio::awaitable<std::vector<exchange::Order>> open_orders(std::optional<std::string>) override {
    co_return std::vector<exchange::Order>{};
  }
  boost::asio::awaitable<int> cancel_all_orders(std::string) override { co_return 0; }
  boost::asio::awaitable<std::vector<exchange::Order>> order_history(std::string, std::optional<int>) override {
    co_return std::vector<exchange::Order>{};
  }

 private:
  std::vector<std::string> names_;
};

// The exchange names are the one input that varies between the tests; the trading prompt, for
// instance, gains its swap parts when "jupiter" is among them.
tools::ToolSets sets_for(std::vector<std::string> exchanges) {
  return tools::build_tool_sets(tools::ToolServices{std::make_shared<FixedDirectory>(std::move(exchanges))});
}

// getline drops the line feed and adds no empty line for one at the very end, so the last element
// is the last line of text. Empty text gives an empty list.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> headings(const std::string& prompt) {
  std::vector<std::string> out;
  for (const auto& line : lines_of(prompt)) {
    // A "### " line does not match, because its third character is a hash and not a blank; only
    // second-level headings are collected, without their marker.
    if (line.rfind("## ", 0) == 0) out.push_back(line.substr(3));
  }
  return out;
}

// Only names made of lower-case letters and underscores match, so backticked text with digits,
// capitals or blanks is passed over. Order and repeats are kept, and the pattern is compiled once.
std::vector<std::string> backticked(const std::string& text) {
  std::vector<std::string> out;
  static const std::regex re("`([a-z_]+)`");
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) out.push_back((*it)[1]);
  return out;
}

// declared_count is the number printed in the table's heading, kept apart from the rows found so
// that the two can be compared.
struct Table {
  std::string title;
  int declared_count = 0;
  std::vector<std::string> tools;
};

// The "### Title (n)" tool tables of a prompt's tool section.
std::vector<Table> tool_tables(const std::string& prompt) {
  std::vector<Table> tables;
  static const std::regex header(R"(### (.+) \((\d+)\))");
  bool in_section = false;
  for (const auto& line : lines_of(prompt)) {
    // Each second-level heading switches the flag on or off, so table rows in later sections are
    // not taken for tools. The "### " table headings leave it as it is.
    if (line.rfind("## ", 0) == 0) in_section = line == "## Available Tools (Use ONLY these)";
    if (!in_section) continue;
    std::smatch m;
    if (std::regex_match(line, m, header)) {
      tables.push_back(Table{m[1], std::stoi(m[2]), {}});
    } else if (!tables.empty() && line.rfind("| `", 0) == 0) {
      // The first backticked name of a row is the tool; further names in the same row are ignored.
      // front() needs a match, so the row must hold at least one name that backticked accepts.
      tables.back().tools.push_back(backticked(line).front());
    }
  }
  return tables;
}

// Returns the heading line and what follows, up to the line feed before the next second-level
// heading or the end of the prompt. Third-level headings stay inside. A missing heading gives
// empty text, so a search in it finds nothing.
std::string section(const std::string& prompt, const std::string& heading) {
  const auto start = prompt.find("## " + heading + "\n");
  if (start == std::string::npos) return {};
  const auto end = prompt.find("\n## ", start + 3);
  return prompt.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

struct SubAgentCase {
  const char* name;
  std::vector<std::string> exchanges;
  std::set<std::string> unlisted;  // tools of the set that the tables leave out
};

class SubAgentPrompts : public ::testing::TestWithParam<SubAgentCase> {};

// Compares in both directions: the tables must list the whole set except the named omissions, and
// no backticked name may lie outside the set. The omitted tools are left out of the expected list
// but still count as held, so the prose may mention them.
TEST_P(SubAgentPrompts, TablesListTheSetsToolsWithTrueCountsAndNameNothingElse) {
  const auto& c = GetParam();
  const auto sets = sets_for(c.exchanges);
  const auto defs = make_subagent_definitions(sets);
  // The iterator points into defs, which therefore has to stay alive for the whole test.
  const auto it = std::find_if(defs.begin(), defs.end(), [&](const auto& d) { return d.name == c.name; });
  ASSERT_NE(it, defs.end());
  const auto names = tools::tool_names(it->tools);
  const std::set<std::string> in_set(names.begin(), names.end());

  std::set<std::string> listed;
  for (const auto& table : tool_tables(it->system_prompt)) {
    EXPECT_EQ(table.declared_count, static_cast<int>(table.tools.size())) << table.title;
    EXPECT_FALSE(table.tools.empty()) << table.title;
    // insert reports false for a name already present, which catches a tool listed in two tables
    // or twice in one.
    for (const auto& t : table.tools) EXPECT_TRUE(listed.insert(t).second) << "listed twice: " << t;
  }
  std::set<std::string> expected;
  for (const auto& n : in_set) {
    if (!c.unlisted.count(n)) expected.insert(n);
  }
  EXPECT_EQ(listed, expected);

  // Every tool the prompt names anywhere is one the agent holds.
  for (const auto& t : backticked(it->system_prompt)) EXPECT_TRUE(in_set.count(t)) << c.name << " names " << t;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SubAgentPrompts,
    ::testing::Values(SubAgentCase{"research", {"binance", "jupiter"}, {}},
                      SubAgentCase{"portfolio", {"binance", "jupiter"}, {}},
                      SubAgentCase{"trading", {"binance", "jupiter"}, {"list_spot_order_history", "list_perp_order_history"}},
                      SubAgentCase{"trading", {"binance"}, {"list_spot_order_history", "list_perp_order_history"}}),
    [](const auto& info) {
      // Test names must be unique within a suite, and trading appears twice; adding the number of
      // exchanges gives trading_2 and trading_1.
      return std::string(info.param.name) + "_" + std::to_string(info.param.exchanges.size());
    });

TEST(SubAgentPrompts, HeadingsInOrder) {
  const auto defs = make_subagent_definitions(sets_for({"binance", "jupiter"}));
  const std::vector<std::vector<std::string>> expected{
      {"Your Role", "Available Tools (Use ONLY these)", "Tool Selection Guide", "Guidelines", "Formatting",
       "Output Rules"},
      {"Your Role", "Available Tools (Use ONLY these)", "Tool Selection Guide", "Chain ID Reference", "Guidelines",
       "Formatting", "Output Rules"},
      {"Your Role", "Available Tools (Use ONLY these)", "Symbol Formats", "Tool Selection Guide",
       "Safety Rules - CRITICAL", "Pre-Execution Checklist", "After Execution, Report", "Output Rules"},
  };
  // The size is asserted first because the loop indexes expected by the position of each
  // definition.
  ASSERT_EQ(defs.size(), 3u);
  for (std::size_t i = 0; i < defs.size(); ++i) EXPECT_EQ(headings(defs[i].system_prompt), expected[i]) << defs[i].name;
}

TEST(SubAgentPrompts, EveryRoleHasFourBulletsAndEveryGuideQuestionHasArrowLines) {
  for (const auto& def : make_subagent_definitions(sets_for({"binance", "jupiter"}))) {
    const auto role = lines_of(section(def.system_prompt, "Your Role"));
    EXPECT_EQ(std::count_if(role.begin(), role.end(), [](const auto& l) { return l.rfind("- ", 0) == 0; }), 4)
        << def.name;
    const auto guide = lines_of(section(def.system_prompt, "Tool Selection Guide"));
    for (std::size_t i = 0; i < guide.size(); ++i) {
      // A guide question is a line that opens with two asterisks. It must close with two as well,
      // and the length check demands text between them, since "****" has just 4 characters. The
      // line below has to start with an arrow, and the assertion on i + 1 keeps that access within
      // the guide.
      if (guide[i].rfind("**", 0) != 0) continue;
      EXPECT_TRUE(guide[i].size() > 4 && guide[i].substr(guide[i].size() - 2) == "**") << guide[i];
      ASSERT_LT(i + 1, guide.size()) << def.name;
      EXPECT_EQ(guide[i + 1].rfind("→ ", 0), 0u) << def.name << ": " << guide[i];
    }
  }
}

// Index 2 is the trading agent. The absent texts are checked one by one because they belong to
// different parts of the prompt: tool names, a heading, a token address and a guide question.
TEST(TradingPrompt, WithoutJupiterNothingAboutSwapsRemains) {
  const auto defs = make_subagent_definitions(sets_for({"binance"}));
  const std::string& prompt = defs[2].system_prompt;
  EXPECT_EQ(prompt.find("swap_by_mint"), std::string::npos);
  EXPECT_EQ(prompt.find("Jupiter DEX Trading"), std::string::npos);
  EXPECT_EQ(prompt.find("So11111111111111111111111111111111111111112"), std::string::npos);
  EXPECT_EQ(prompt.find("Jupiter swap?"), std::string::npos);
  // The spot guide still tells the agent to switch to Binance first.
  EXPECT_NE(section(prompt, "Tool Selection Guide").find("`switch_exchange` if needed"), std::string::npos);

  // This has to be a copy: the vector of definitions is a temporary that dies at the end of the
  // statement, so a reference to its prompt would dangle.
  const std::string with = make_subagent_definitions(sets_for({"binance", "jupiter"}))[2].system_prompt;
  EXPECT_NE(with.find("So11111111111111111111111111111111111111112"), std::string::npos);
  EXPECT_NE(section(with, "Tool Selection Guide").find("`preview_swap_by_mint`"), std::string::npos);
}

TEST(SubAgentDefinitions, NamesOrderAndToolSets) {
  const auto sets = sets_for({"binance", "jupiter"});
  const auto defs = make_subagent_definitions(sets);
  ASSERT_EQ(defs.size(), 3u);
  EXPECT_EQ(defs[0].name, "research");
  EXPECT_EQ(defs[1].name, "portfolio");
  EXPECT_EQ(defs[2].name, "trading");
  EXPECT_EQ(defs[0].tools, sets.research);
  EXPECT_EQ(defs[1].tools, sets.portfolio);
  EXPECT_EQ(defs[2].tools, sets.trading);
  for (const auto& d : defs) EXPECT_FALSE(d.description.empty());
}

TEST(MainPrompt, HeadingsInOrder) {
  const std::vector<std::string> expected{"Core Behavior",
                                          "Supported Scope",
                                          "Safety and Risk Rules",
                                          "Pre-Trade Checklist",
                                          "Tool Classification System",
                                          "Delegation Rules - CRITICAL",
                                          "When to Delegate vs Direct Answer",
                                          "Response Format",
                                          "Language",
                                          "Operational Priorities"};
  // The first braces hold the exchange names and the second the external tool names, here none.
  const std::string prompt = main_system_prompt({{"binance"}, {}});
  EXPECT_EQ(headings(prompt), expected);
  EXPECT_EQ(prompt.rfind("You are ZARNO, ", 0), 0u);
  // The safety fallback is the prompt's last line.
  const auto lines = lines_of(prompt);
  EXPECT_EQ(lines.back(), "If a user request conflicts with safety rules, refuse the unsafe part and offer a safer alternative.");
}

TEST(MainPrompt, RoutingMapRoutesToTheThreeSubAgentsThenDirectAnswers) {
  const std::string map = section(main_system_prompt({{"binance"}, {}}), "Tool Classification System");
  std::vector<std::string> routes;
  for (const auto& line : lines_of(map)) {
    // Takes the first cell of each table row: it starts after "| " and ends before the next " |",
    // so a row "| Answer directly | ..." gives "Answer directly". The header row is skipped by its
    // word Route.
    if (line.rfind("| ", 0) == 0 && line.rfind("| Route", 0) != 0) routes.push_back(line.substr(2, line.find(" |", 2) - 2));
  }
  EXPECT_EQ(routes, (std::vector<std::string>{"`research` subagent", "`portfolio` subagent", "`trading` subagent",
                                              "Answer directly"}));
  const auto subagents = make_subagent_definitions(sets_for({"binance"}));
  // Ties the map to the real definitions, so renaming a sub-agent without changing the main prompt
  // fails here.
  for (const auto& d : subagents) EXPECT_NE(map.find("`" + d.name + "` subagent"), std::string::npos);
}

// Both lists are joined with a comma and a blank, the tools each in backticks. With no external
// tools a plain sentence takes the place of the list.
TEST(MainPrompt, NamesTheConfiguredExchangesAndTheExternalTools) {
  const std::string none = main_system_prompt({{"binance"}, {}});
  EXPECT_NE(section(none, "Supported Scope").find("configured exchanges: binance)"), std::string::npos);
  EXPECT_NE(section(none, "Tool Classification System").find("No MCP tools are connected right now."),
            std::string::npos);

  const std::string some = main_system_prompt({{"binance", "jupiter"}, {"web_search", "news"}});
  EXPECT_NE(section(some, "Supported Scope").find("configured exchanges: binance, jupiter)"), std::string::npos);
  EXPECT_NE(section(some, "Tool Classification System").find("MCP tools you can call directly: `web_search`, `news`."),
            std::string::npos);
}

}  // namespace
}  // namespace zarno::agent
