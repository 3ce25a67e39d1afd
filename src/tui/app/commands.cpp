/*
 * Looks up, filters and lays out two fixed tables, one of slash commands and one of palette
 * actions. Typed input goes through parse_slash_command or slash_completions, whose codes
 * slash_info turns back into table entries. For the palette, palette_matches picks codes in
 * display order, palette_rows puts them under group headers, and palette_row_of finds the row of a
 * match. The lookups by code work only while each table keeps the order of its enum.
 */
#include "tui/app/commands.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace zarno::tui {

// Entries must follow the enum, since slash_info uses the code as an index. Names must stay lower
// case behind one slash: the searches skip the first character and compare the rest as written.
const std::array<SlashCommandInfo, 11> kSlashCommands = {{
    {SlashCommand::Theme, "/theme", "open theme picker to change UI color theme"},
    {SlashCommand::Config, "/config", "open config folder"},
    {SlashCommand::Status, "/status", "show core process & RPC connection status"},
    {SlashCommand::Help, "/help", "show all available slash commands"},
    {SlashCommand::Clear, "/clear", "clear chat history, logs, and input field"},
    {SlashCommand::Stop, "/stop", "stop the currently streaming AI response"},
    {SlashCommand::Session, "/session", "browse and switch between saved chat sessions"},
    {SlashCommand::New, "/new", "create new chat session (backgrounds current if active)"},
    {SlashCommand::Provider, "/provider", "open picker to switch LLM provider"},
    {SlashCommand::Model, "/model", "open picker to switch LLM model for current provider"},
    {SlashCommand::Quit, "/quit", "exit the Zarno TUI application"},
}};

// The code is the index here too, for palette_info. Keywords are compared as written, so one with
// an upper-case letter could miss the lower-cased query. The vectors are filled at start-up, so a
// global in another file must not read this table in its own initialiser.
const std::array<PaletteActionInfo, 15> kPaletteActions = {{
    {PaletteAction::AddSymbol, "Add symbol", "Add a symbol to watchlist", {"watchlist", "add", "symbol", "market"},
     "Watchlist"},
    {PaletteAction::EditSelected, "Edit selected", "Edit selected symbol", {"watchlist", "edit", "rename", "symbol"},
     "Watchlist"},
    {PaletteAction::DeleteSelected, "Delete selected", "Delete selected symbol",
     {"watchlist", "delete", "remove", "symbol"}, "Watchlist"},
    {PaletteAction::NewSession, "New session", "Create a new chat session",
     {"new", "session", "chat", "fresh", "create"}, "Chat"},
    {PaletteAction::ClearChat, "Clear chat", "Clear chat history and logs",
     {"clear", "reset", "clean", "chat", "history"}, "Chat"},
    {PaletteAction::StopResponse, "Stop response", "Stop AI response stream", {"stop", "cancel", "abort", "stream"},
     "Chat"},
    {PaletteAction::SwitchSession, "Switch session", "Browse and switch sessions",
     {"session", "switch", "list", "browse", "history"}, "Chat"},
    {PaletteAction::ViewStatus, "View status", "Show connections and model info",
     {"status", "info", "connection", "mcp", "rpc"}, "Agent"},
    {PaletteAction::SwitchProvider, "Switch provider", "Switch LLM provider",
     {"provider", "llm", "switch", "api", "anthropic", "openai"}, "Agent"},
    {PaletteAction::SwitchModel, "Switch model", "Switch LLM model", {"model", "switch", "change", "gpt", "claude", "llm"},
     "Agent"},
    {PaletteAction::ChangeTheme, "Change theme", "Open theme picker", {"theme", "color", "appearance", "dark", "light"},
     "Appearance"},
    {PaletteAction::ToggleSidebar, "Toggle sidebar", "Show or hide sidebar (Ctrl+B)",
     {"sidebar", "toggle", "hide", "show", "panel"}, "Quick Actions"},
    {PaletteAction::Help, "Help", "Show all commands and shortcuts", {"help", "commands", "shortcuts", "guide"},
     "Quick Actions"},
    {PaletteAction::OpenConfig, "Open config", "Open config folder", {"config", "settings", "folder", "open"},
     "Quick Actions"},
    {PaletteAction::Quit, "Quit", "Exit the application", {"quit", "exit", "close"}, "Quick Actions"},
}};

// palette_rows compares these with each action's group as text; an action whose group is not
// listed gets no row.
const std::array<std::string_view, 5> kPaletteGroups = {"Chat", "Agent", "Watchlist", "Appearance", "Quick Actions"};

namespace {

// Indexes into kPaletteActions, arranged to follow kPaletteGroups: 3 to 6 are Chat, 7 to 9 Agent,
// 0 to 2 Watchlist. If the two disagreed, match indexes would no longer rise from row to row.
constexpr std::array<int, 15> kPaletteOrder = {3, 4, 5, 6, 7, 8, 9, 0, 1, 2, 10, 11, 12, 13, 14};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string_view strip_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  return text;
}

}  // namespace

const SlashCommandInfo& slash_info(SlashCommand code) { return kSlashCommands[static_cast<std::size_t>(code)]; }

const PaletteActionInfo& palette_info(PaletteAction code) { return kPaletteActions[static_cast<std::size_t>(code)]; }

std::optional<SlashCommand> parse_slash_command(std::string_view text) {
  // Trimming first lets the slashes be found behind leading spaces. A space after the slash stays,
  // so "/ theme" names no command, and a lone "/" leaves an empty text that equals no name.
  const std::string wanted = to_lower_ascii(strip_slashes(trim_view(text)));
  for (const auto& c : kSlashCommands)
    if (c.name.substr(1) == wanted) return c.code;
  return std::nullopt;
}

std::vector<SlashCommand> slash_completions(std::string_view input) {
  const std::string query = to_lower_ascii(trim_view(strip_slashes(input)));
  std::vector<SlashCommand> out;
  // "/st" gives Status, Clear and Stop: Clear matches through "history" in its description.
  for (const auto& c : kSlashCommands)
    if (query.empty() || contains(c.name.substr(1), query) || contains(to_lower_ascii(c.description), query))
      out.push_back(c.code);
  return out;
}

std::vector<PaletteAction> palette_matches(std::string_view query_text) {
  const std::string query = to_lower_ascii(query_text);
  std::vector<PaletteAction> out;
  for (int index : kPaletteOrder) {
    const auto& a = kPaletteActions[static_cast<std::size_t>(index)];
    bool match = query.empty() || contains(to_lower_ascii(a.label), query) ||
                 contains(to_lower_ascii(a.description), query) ||
                 std::any_of(a.keywords.begin(), a.keywords.end(), [&](std::string_view k) { return contains(k, query); });
    if (match) out.push_back(a.code);
  }
  return out;
}

// The query "switch" matches SwitchSession, SwitchProvider and SwitchModel, which become seven
// rows: header, match 0, blank, header, match 1, match 2, blank.
std::vector<PaletteRow> palette_rows(const std::vector<PaletteAction>& matches) {
  std::vector<PaletteRow> rows;
  for (std::string_view group : kPaletteGroups) {
    bool header = false;
    for (std::size_t i = 0; i < matches.size(); ++i) {
      if (palette_info(matches[i]).group != group) continue;
      if (!header) {
        rows.push_back(PaletteRow{PaletteRow::Kind::Header, group, std::nullopt, 0});
        header = true;
      }
      rows.push_back(PaletteRow{PaletteRow::Kind::Action, group, matches[i], i});
    }
    if (header) rows.push_back(PaletteRow{PaletteRow::Kind::Blank, group, std::nullopt, 0});
  }
  return rows;
}

std::optional<std::size_t> palette_row_of(const std::vector<PaletteRow>& rows, std::size_t match_index) {
  // Header and blank rows also hold match_index 0, so without the test of the kind, match 0 would
  // resolve to a header.
  for (std::size_t r = 0; r < rows.size(); ++r)
    if (rows[r].kind == PaletteRow::Kind::Action && rows[r].match_index == match_index) return r;
  return std::nullopt;
}

std::vector<std::string> model_entries(const std::vector<std::string>& models, std::string_view query) {
  const std::string wanted = to_lower_ascii(query);
  std::vector<std::string> out;
  for (const auto& m : models)
    if (contains(to_lower_ascii(m), wanted)) out.push_back(m);
  // Added even when no model matches, so the list is never empty and this entry's index equals the
  // number of matches.
  out.emplace_back(kCustomModelEntry);
  return out;
}

}  // namespace zarno::tui
