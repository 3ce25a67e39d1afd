#pragma once
// The slash commands and the command palette's actions as tables, with the
// pure functions that read them: parsing a typed command, the completion
// list for the input line, the palette's search and its rows. What each
// command does lives with the key handlers (`tui/loop/app_actions.hpp`).
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarno::tui {

enum class SlashCommand { Theme, Config, Status, Help, Clear, Stop, Session, New, Provider, Model, Quit };

struct SlashCommandInfo {
  SlashCommand code;
  std::string_view name;         // with its "/"
  std::string_view description;  // shown in the completion list and in Help
};

// The eleven commands in code order, which is also the completion order.
extern const std::array<SlashCommandInfo, 11> kSlashCommands;

// The command a typed text names: trimmed, every leading "/" removed, ASCII
// letters lower-cased and compared whole with each name ("/Theme" and
// "//theme" are /theme; "/the" and "/quitx" are none).
std::optional<SlashCommand> parse_slash_command(std::string_view text);

// The commands the input line's text completes to, in code order: the query
// is the text without its leading "/" characters, trimmed and lower-cased;
// an empty query matches all; otherwise a command matches when its name or
// its lower-cased description contains the query.
std::vector<SlashCommand> slash_completions(std::string_view input);

const SlashCommandInfo& slash_info(SlashCommand code);

enum class PaletteAction {
  AddSymbol,
  EditSelected,
  DeleteSelected,
  NewSession,
  ClearChat,
  StopResponse,
  SwitchSession,
  ViewStatus,
  SwitchProvider,
  SwitchModel,
  ChangeTheme,
  ToggleSidebar,
  Help,
  OpenConfig,
  Quit,
};

struct PaletteActionInfo {
  PaletteAction code;
  std::string_view label;
  std::string_view description;
  std::vector<std::string_view> keywords;  // lower case
  std::string_view group;
};

// The actions in code order (0..14).
extern const std::array<PaletteActionInfo, 15> kPaletteActions;
// Group names in display order.
extern const std::array<std::string_view, 5> kPaletteGroups;

const PaletteActionInfo& palette_info(PaletteAction code);

// `palette_selection` value that selects nothing.
inline constexpr std::size_t kNoPaletteSelection = 15;

// The actions matching a query, in display order (3..9, 0, 1, 2, 10..14,
// which is also group order): all for an empty query, else those whose
// label, description or one keyword contains the lower-cased query.
std::vector<PaletteAction> palette_matches(std::string_view query);

// One row of the palette's list: a group header, an action, or the blank
// row after each group.
struct PaletteRow {
  enum class Kind { Header, Action, Blank } kind = Kind::Blank;
  std::string_view group;                // Header
  std::optional<PaletteAction> action;   // Action
  std::size_t match_index = 0;           // Action: its place among the matches
};

// For each group with a match: its header, its actions, one blank row.
std::vector<PaletteRow> palette_rows(const std::vector<PaletteAction>& matches);

// The row index (into palette_rows) of the match at `match_index`.
std::optional<std::size_t> palette_row_of(const std::vector<PaletteRow>& rows, std::size_t match_index);

// The entry after a provider's matching models in the model picker.
inline constexpr std::string_view kCustomModelEntry = "Custom model...";

// The model picker's list: the models whose name contains `query`
// (case-insensitive), then "Custom model...".
std::vector<std::string> model_entries(const std::vector<std::string>& models, std::string_view query);

}  // namespace zarno::tui
