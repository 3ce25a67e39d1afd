// The slash command and palette tables: parsing, completion, search and the
// palette's rows; the model picker's list; the queue of approval requests.
#include "tui/app/commands.hpp"

#include <gtest/gtest.h>

#include "tui/app/approval_queue.hpp"

namespace zarno::tui {
namespace {

using S = SlashCommand;
using P = PaletteAction;

TEST(SlashCommands, Parse) {
  struct Case {
    const char* text;
    std::optional<S> expected;
  };
  const Case cases[] = {
      {"/theme", S::Theme},  {"/Theme", S::Theme},     {"//theme", S::Theme}, {"  /QUIT  ", S::Quit},
      {"/Quit  ", S::Quit},  {"/quitx", std::nullopt}, {"/the", std::nullopt}, {"theme", S::Theme},
      {"/", std::nullopt},   {"", std::nullopt},       {"/new", S::New},      {"/session", S::Session},
      {"/ new", std::nullopt}, {"/model", S::Model},   {"/CONFIG", S::Config},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_slash_command(c.text), c.expected) << '"' << c.text << '"';
}

TEST(SlashCommands, Completions) {
  struct Case {
    const char* input;
    std::vector<S> expected;
  };
  const std::vector<S> all = {S::Theme, S::Config, S::Status, S::Help,     S::Clear, S::Stop,
                              S::Session, S::New, S::Provider, S::Model, S::Quit};
  const Case cases[] = {
      {"/", all},
      {"//", all},
      // "/stop" by its description ("response"), "/session" by its name,
      // "/new" by its description ("session").
      {"/se", {S::Stop, S::Session, S::New}},
      {"/SE ", {S::Stop, S::Session, S::New}},
      {"/qu", {S::Quit}},
      {"/llm", {S::Provider, S::Model}},
      {"/zzz", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(slash_completions(c.input), c.expected) << c.input;
}

TEST(Palette, Matches) {
  struct Case {
    const char* query;
    std::vector<P> expected;
  };
  const Case cases[] = {
      {"", {P::NewSession, P::ClearChat, P::StopResponse, P::SwitchSession, P::ViewStatus, P::SwitchProvider,
            P::SwitchModel, P::AddSymbol, P::EditSelected, P::DeleteSelected, P::ChangeTheme, P::ToggleSidebar,
            P::Help, P::OpenConfig, P::Quit}},
      {"llm", {P::SwitchProvider, P::SwitchModel}},
      {"LLM", {P::SwitchProvider, P::SwitchModel}},
      {"chat", {P::NewSession, P::ClearChat}},
      {"ctrl+b", {P::ToggleSidebar}},         // description
      {"anthro", {P::SwitchProvider}},        // part of a keyword
      {"symbol", {P::AddSymbol, P::EditSelected, P::DeleteSelected}},
      {"nothing like it", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(palette_matches(c.query), c.expected) << c.query;
}

TEST(Palette, RowsGroupTheMatchesInGroupOrder) {
  auto rows = palette_rows(palette_matches("switch"));
  // Chat: Switch session; Agent: Switch provider, Switch model.
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[0].kind, PaletteRow::Kind::Header);
  EXPECT_EQ(rows[0].group, "Chat");
  EXPECT_EQ(rows[1].action, P::SwitchSession);
  EXPECT_EQ(rows[2].kind, PaletteRow::Kind::Blank);
  EXPECT_EQ(rows[3].group, "Agent");
  EXPECT_EQ(rows[4].action, P::SwitchProvider);
  EXPECT_EQ(rows[5].action, P::SwitchModel);
  EXPECT_EQ(rows[5].match_index, 2u);
  EXPECT_EQ(rows[6].kind, PaletteRow::Kind::Blank);
  EXPECT_EQ(palette_row_of(rows, 2), 5u);
  EXPECT_EQ(palette_row_of(rows, 3), std::nullopt);
  EXPECT_TRUE(palette_rows({}).empty());
}

TEST(ModelPicker, EntriesEndWithCustomModel) {
  const std::vector<std::string> models = {"gpt-4o", "GPT-4o-mini", "o3"};
  EXPECT_EQ(model_entries(models, ""), (std::vector<std::string>{"gpt-4o", "GPT-4o-mini", "o3", "Custom model..."}));
  EXPECT_EQ(model_entries(models, "gpt-4O"), (std::vector<std::string>{"gpt-4o", "GPT-4o-mini", "Custom model..."}));
  EXPECT_EQ(model_entries(models, "claude"), (std::vector<std::string>{"Custom model..."}));
}

wire::TradeApprovalRequest request(std::string id) {
  wire::TradeApprovalRequest r;
  r.approval_id = std::move(id);
  return r;
}

TEST(ApprovalQueue, OldestFirstAndAThreadsRequestsLeaveTogether) {
  ApprovalQueue q;
  q.push("A", request("a1"));
  q.push("B", request("b1"));
  q.push("A", request("a2"));
  ASSERT_NE(q.front(), nullptr);
  EXPECT_EQ(q.front()->request.approval_id, "a1");
  // B is not at the front: dropping it leaves the shown request alone.
  EXPECT_FALSE(q.drop_thread("B"));
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.pop_front()->request.approval_id, "a1");
  EXPECT_EQ(q.front()->request.approval_id, "a2");
  EXPECT_TRUE(q.drop_thread("A"));
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.front(), nullptr);
  EXPECT_EQ(q.pop_front(), std::nullopt);
}

}  // namespace
}  // namespace zarno::tui
