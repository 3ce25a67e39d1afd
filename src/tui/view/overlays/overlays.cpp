// The content of every overlay but the trade approval dialog
// (`trade_approval.cpp`), and the one entry point that draws the overlay.
#include "tui/view/overlays/overlays.hpp"

#include <algorithm>

#include "tui/app/commands.hpp"
#include "tui/app/line_editor.hpp"
#include "tui/view/footer.hpp"
#include "widgets/theme.hpp"

namespace zarno::tui::view {

using widgets::Line;
using widgets::Role;
using widgets::Style;
using widgets::theme_color;
namespace colors = widgets::colors;

namespace {

// Since the box is sized to its widest line, a separator of this length also sets a least width
// for the lists: 37 columns plus the border, if the area has room.
constexpr int kFixedSeparator = 37;
const Style kMutedStyle{colors::kMuted, std::nullopt, 0};
const Style kNormalStyle{colors::kText, std::nullopt, 0};
const Style kBrightStyle{colors::kBright, std::nullopt, 0};

// The theme's accent is looked up once per content build and passed to the builders that need it,
// so their markers, prompts and key hints agree.
struct Palette {
  term::Rgb accent;
  Style accent_style() const { return Style{accent, std::nullopt, 0}; }
};

// The characters of `text` shown by an input window of `room` columns, and
// the cursor's column in it.
std::pair<std::string, int> input_view(std::string_view text, std::size_t cursor, std::size_t room) {
  // Byte offset of each character, with the text's size added at the end. That extra entry lets a
  // window end one past the last character. For "añb" the offsets are 0, 1, 3, 4, so a window from
  // 1 to 3 copies the 3 bytes of "ñb".
  std::vector<std::size_t> offsets;
  std::vector<int> widths;
  for (std::size_t i = 0; i < text.size();) {
    offsets.push_back(i);
    std::size_t from = i;
    term::next_utf8_char(text, i);
    // Width is measured per character on its sanitized form, so the window is counted in columns
    // while the slice below is taken in bytes of the original text.
    widths.push_back(widgets::display_width(widgets::sanitize(text.substr(from, i - from))));
  }
  offsets.push_back(text.size());
  auto window = input_window(widths, cursor, room);
  return {std::string(text.substr(offsets[window.start], offsets[window.end] - offsets[window.start])),
          static_cast<int>(window.cursor_column)};
}

// Each swatch is coloured with the accent of its own theme `t`, while marker and hints keep the
// accent of the theme in use. Moving the cursor therefore previews the colours without applying
// them.
OverlayContent theme_content(const App& app, const Palette& p) {
  OverlayContent c;
  c.lines.push_back(overlay_header("◐", p.accent, "Theme"));
  c.lines.emplace_back();
  for (int t = 0; t < widgets::kThemeCount; ++t) {
    const bool selected = static_cast<std::size_t>(t) == app.theme_cursor;
    Line line(marker(selected), p.accent_style());
    line.push("▪", Style{theme_color(Role::Accent, t), std::nullopt, 0});
    line.push("  " + std::string(widgets::theme_name(t)), selected ? kBrightStyle : kMutedStyle);
    c.lines.push_back(std::move(line));
  }
  c.lines.emplace_back();
  c.lines.push_back(hint_line({{"↑↓", "select", {}}, {"↵", "apply", {}}, {"esc", "cancel", {}}}, p.accent));
  return c;
}

// Status and Help: the lines after the header and before the hint become
// separators of the overlay's width.
void stretch_ends(OverlayContent& c) {
  // With four lines the two indices are 1 and 2. With three both would be 1, and with fewer they
  // could hit the header or wrap below zero, hence the guard. Call this only after the hint line
  // has been added, because the second index is counted from the end.
  if (c.lines.size() > 3) c.stretched_separators = {1, c.lines.size() - 2};
}

OverlayContent status_content(const App& app, const Palette& p) {
  OverlayContent c;
  c.lines.push_back(overlay_header("i", p.accent, "Status"));
  // This blank and the one before the hint are placeholders: `stretch_ends` marks them and the
  // frame swaps in rules once the width is known.
  c.lines.emplace_back();
  Line theme("theme  ", kMutedStyle);
  theme.push(widgets::theme_name(app.theme), kNormalStyle);
  c.lines.push_back(std::move(theme));
  const Style green{colors::kPositive, std::nullopt, 0};
  const Style red{colors::kNegative, std::nullopt, 0};
  if (app.mcp_connected) {
    Line mcp("mcp    ", kMutedStyle);
    mcp.push("✓", green).push(" (" + std::to_string(app.tools_count) + " tools)", kMutedStyle);
    c.lines.push_back(std::move(mcp));
    for (const auto& server : app.mcp_servers) {
      std::string name = server;
      // Drops the suffix for display only, on a copy: "data-mcp" has 8 bytes and is cut to 4,
      // "data". The length test keeps the subtraction from going below zero.
      if (name.size() >= 4 && name.ends_with("-mcp")) name.resize(name.size() - 4);
      Line line("        ", kMutedStyle);
      line.push("●", Style{colors::kPositive, std::nullopt, term::kBold}).push(" " + name, kNormalStyle);
      c.lines.push_back(std::move(line));
    }
  } else {
    Line mcp("mcp    ", kMutedStyle);
    mcp.push("✗", red).push(" disconnected", kMutedStyle);
    c.lines.push_back(std::move(mcp));
  }
  Line rpc("rpc    ", kMutedStyle);
  rpc.push(app.rpc_connected ? "✓" : "✗", app.rpc_connected ? green : red);
  c.lines.push_back(std::move(rpc));
  Line model("model  ", kMutedStyle);
  model.push(app.current_model, kNormalStyle);
  c.lines.push_back(std::move(model));
  c.lines.emplace_back();
  c.lines.push_back(hint_line({{"↵ esc", "close", {}}}, p.accent));
  stretch_ends(c);
  return c;
}

OverlayContent help_content(const Palette& p) {
  OverlayContent c;
  c.lines.push_back(overlay_header("⌘", p.accent, "Commands"));
  c.lines.emplace_back();
  for (const auto& command : kSlashCommands) {
    // Names are padded to 12 columns so that the descriptions start in one column.
    Line line(widgets::pad_to_width(command.name, 12), Style{colors::kKey, std::nullopt, 0});
    line.push(command.description, kMutedStyle);
    c.lines.push_back(std::move(line));
  }
  c.lines.emplace_back();
  c.lines.push_back(hint_line({{"↵ esc", "close", {}}}, p.accent));
  stretch_ends(c);
  return c;
}

OverlayContent palette_content(const App& app, const Palette& p, int area_width) {
  // The box wants 56 inner columns and gives way on a narrow area: 40 columns leave 38 after the
  // border. The prompt "  > " takes four of them, so the query gets 34.
  const int inner = std::max(0, std::min(56, area_width - 2));
  const std::size_t room = static_cast<std::size_t>(std::max(1, inner - 4));
  OverlayContent c;
  // A cap of 18 leaves 16 inner rows. Four go to the head (title, rule, search, rule) and two to
  // the tail (rule, hints), so up to 10 rows of commands show at once. Head and tail must be
  // changed together with the lines pushed here.
  c.height_cap = 18;
  c.head = 4;
  c.tail = 2;
  c.lines.push_back(overlay_header("⌘", p.accent, "Command Center"));
  c.lines.push_back(separator(inner));
  Line search("  > ", p.accent_style());
  if (app.palette_query.empty()) {
    search.push(cut_dots("Search commands...", room), kMutedStyle);
    c.cursor = std::pair<std::size_t, int>{2, 4};
  } else {
    auto [shown, column] = input_view(app.palette_query, app.palette_cursor, room);
    search.push(shown, kNormalStyle);
    c.cursor = std::pair<std::size_t, int>{2, 4 + column};
  }
  c.lines.push_back(std::move(search));
  c.lines.push_back(separator(inner));

  const auto matches = palette_matches(app.palette_query);
  auto rows = palette_rows(matches);
  if (!rows.empty()) rows.pop_back();  // no blank after the last group
  for (const auto& row : rows) {
    switch (row.kind) {
      case PaletteRow::Kind::Header:
        c.lines.emplace_back("  " + std::string(row.group), Style{p.accent, std::nullopt, term::kBold});
        break;
      case PaletteRow::Kind::Blank: c.lines.emplace_back(); break;
      case PaletteRow::Kind::Action: {
        const auto& info = palette_info(*row.action);
        // The selection is compared with the row's match index, not its position in the list,
        // because group headers and blanks take up rows too.
        const bool selected = row.match_index == app.palette_selection;
        // Only marker and padded label get the highlight background; on the selected row the
        // description just changes to the normal text colour.
        const Style head = selected ? Style{p.accent, colors::kRowHighlight, 0} : kNormalStyle;
        Line line(marker(selected), head);
        line.push(widgets::pad_to_width(info.label, 15), head);
        line.push(" " + std::string(info.description), selected ? kNormalStyle : kMutedStyle);
        // Must run before the line is pushed: the current size is the index the new line will get.
        // Recorded afterwards, a click would land on the action of the row above.
        c.palette_lines.emplace_back(c.lines.size(), static_cast<std::size_t>(*row.action));
        c.lines.push_back(std::move(line));
        break;
      }
    }
  }
  if (matches.empty()) c.lines.emplace_back("  No matching groups or commands", kMutedStyle);
  c.lines.push_back(separator(inner));
  c.lines.push_back(hint_line({{"↑↓", "move", {}}, {"↵", "run", {}}, {"esc", "close", {}}}, p.accent));
  return c;
}

// Limits how far a long name can widen the box. Exactly 50 characters are kept; 51 or more become
// the first 47 and three dots, 50 again. The second loop needs no end check, since it runs only
// when there are more than 50 characters.
std::string session_name(const std::string& name) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < name.size(); ++count) term::next_utf8_char(name, i);
  if (count <= 50) return name;
  std::size_t i = 0;
  for (std::size_t n = 0; n < 47; ++n) term::next_utf8_char(name, i);
  return name.substr(0, i) + "...";
}

OverlayContent sessions_content(const App& app, const Palette& p) {
  OverlayContent c;
  // Twelve rows with border leave 10 inside, and head and tail take two each, so up to 6 sessions
  // show at once. With 8 sessions the largest offset is 2.
  c.height_cap = 12;
  c.head = 2;
  c.tail = 2;
  c.lines.push_back(overlay_header("📋", p.accent, "Sessions"));
  c.lines.push_back(separator(kFixedSeparator));
  if (app.sessions.empty()) c.lines.emplace_back("  No sessions yet", kMutedStyle);
  for (std::size_t i = 0; i < app.sessions.size(); ++i) {
    const auto& s = app.sessions[i];
    const bool selected = i == app.session_selection;
    // The dot of the open session takes the place of the selection marker. When that session is
    // also selected, only the brighter name tells so. Both are two columns wide, which keeps the
    // names aligned.
    Line line = app.current_thread == s.thread_id ? Line("● ", Style{colors::kPositive, std::nullopt, 0})
                                                  : Line(marker(selected), p.accent_style());
    line.push(session_name(s.name), selected ? kBrightStyle : kNormalStyle);
    // Tasks are looked up by thread id, so a session without one gets no badge. A finished task
    // shows its own label if it has one, else DONE.
    if (auto task = app.background_tasks.find(s.thread_id); task != app.background_tasks.end()) {
      switch (task->second.status) {
        case BackgroundStatus::Running: line.push(" RUNNING", Style{colors::kProgress, std::nullopt, 0}); break;
        case BackgroundStatus::Done:
          line.push(" " + task->second.label.value_or("DONE"), Style{colors::kPositive, std::nullopt, 0});
          break;
        case BackgroundStatus::Failed: line.push(" FAILED", Style{colors::kNegative, std::nullopt, 0}); break;
      }
    }
    // The warning belongs to the armed thread, not to the selected row, so it stays with its
    // session if the selection moves while the arming holds.
    if (app.session_delete_armed == s.thread_id)
      line.push("  press again to delete", Style{colors::kNegative, std::nullopt, term::kBold});
    c.lines.push_back(std::move(line));
  }
  c.lines.push_back(separator(kFixedSeparator));
  c.lines.push_back(hint_line({{"↑↓", "select", {}},
                               {"↵", "switch", {}},
                               {"del", "delete", colors::kNegative},
                               {"esc", "cancel", {}}},
                              p.accent));
  // Both rules are regrown to the inner width, as a long name with its badge can make the box
  // wider than 37. The index of the lower one counts from the end, so this comes after the hint
  // line.
  c.stretched_separators = {1, c.lines.size() - 2};
  return c;
}

OverlayContent provider_content(const App& app, const Palette& p) {
  OverlayContent c;
  c.lines.push_back(overlay_header("🔑", p.accent, "Provider"));
  c.lines.push_back(separator(kFixedSeparator));
  // An empty list is shown as still loading; the loop then adds no rows.
  if (app.providers.empty()) c.lines.emplace_back("  Loading providers...", kMutedStyle);
  for (std::size_t i = 0; i < app.providers.size(); ++i) {
    const auto& provider = app.providers[i];
    const bool selected = i == app.provider_selection;
    // The current provider is matched by `name`, while the row shows `display_name`. The dot
    // replaces the marker here as in the sessions list.
    Line line = provider.name == app.current_provider ? Line("● ", Style{colors::kPositive, std::nullopt, 0})
                                                      : Line(marker(selected), p.accent_style());
    line.push(provider.display_name, selected ? kBrightStyle : kNormalStyle);
    line.push("  ");
    line.push(provider.has_api_key ? "✓" : "✗",
              Style{provider.has_api_key ? colors::kPositive : colors::kNegative, std::nullopt, 0});
    line.push(" ");
    c.lines.push_back(std::move(line));
  }
  c.lines.push_back(separator(kFixedSeparator));
  c.lines.push_back(hint_line({{"↑↓", "select", {}}, {"↵", "choose", {}}, {"esc", "cancel", {}}}, p.accent));
  return c;
}

// Returns null when the selection lies past the list, which covers an empty list too, so callers
// must test the result. The pointer refers into `app.providers` and holds only as long as that
// vector is left unchanged.
const wire::ProviderInfo* selected_provider(const App& app) {
  return app.provider_selection < app.providers.size() ? &app.providers[app.provider_selection] : nullptr;
}

OverlayContent model_content(const App& app, const Palette& p) {
  OverlayContent c;
  c.height_cap = 25;
  // The head is title, search line and blank, the tail blank and hints. The two blanks are turned
  // into rules at the end of this function.
  c.head = 3;
  c.tail = 2;
  const auto* provider = selected_provider(app);
  Line header = overlay_header("🤖", p.accent, "Model");
  if (!app.providers.empty() && provider) header.push(" (" + provider->display_name + ")", kMutedStyle);
  c.lines.push_back(std::move(header));
  const bool empty_query = app.model_query.empty();
  // The caret is part of the text and blinks by the tick count: shown for ticks 0 to 29, a space
  // for 30 to 59, and so on. The space keeps the line's width steady.
  const std::string caret = (app.tick_count / 30) % 2 == 0 ? "▌" : " ";
  c.lines.emplace_back(" search: " + (empty_query ? std::string("___") : app.model_query) + caret,
                       Style{empty_query ? colors::kDimmed : colors::kText, std::nullopt, 0});
  c.lines.emplace_back();
  if (!provider) {
    c.lines.emplace_back("  No provider selected", kMutedStyle);
  } else {
    const auto entries = model_entries(provider->models, app.model_query);
    // One entry is left out of the count of matches. This relies on `model_entries` returning at
    // least one entry, as the unsigned subtraction would wrap on an empty list.
    const std::size_t real = entries.size() - 1;
    // The message appears only when something was typed. With an empty query the list is drawn
    // even if just the uncounted entry is in it.
    if (real == 0 && !empty_query) {
      c.lines.emplace_back("  No models matching \"" + app.model_query + "\"", kMutedStyle);
    } else {
      for (std::size_t i = 0; i < entries.size(); ++i) {
        const bool selected = i == app.model_selection;
        // Provider and model must both match, or a model with the same id under another provider
        // would also get the dot.
        const bool current = provider->name == app.current_provider && entries[i] == app.current_model;
        Line line = current ? Line("● ", Style{colors::kPositive, std::nullopt, 0}) : Line(marker(selected), p.accent_style());
        line.push(entries[i], selected ? kBrightStyle : kNormalStyle);
        c.lines.push_back(std::move(line));
      }
      // The count is added after the entries and so scrolls with them; it is not part of the fixed
      // tail.
      if (!empty_query && real > 0)
        c.lines.emplace_back("  " + std::to_string(real) + " results", Style{colors::kDimmed, std::nullopt, 0});
    }
  }
  c.lines.emplace_back();
  c.lines.push_back(
      hint_line({{"↑↓", "nav", {}}, {"type", "search", {}}, {"↵", "select", {}}, {"esc", "back", {}}}, p.accent));
  if (c.lines.size() > 4) c.stretched_separators = {2, c.lines.size() - 2};
  return c;
}

OverlayContent api_key_content(const App& app, const Palette& p, int area_width) {
  // At 80 columns the inner width is 37 and the input gets 33. At 30 columns they are 28 and 24.
  const int inner = std::max(0, std::min(kFixedSeparator, area_width - 2));
  const std::size_t room = static_cast<std::size_t>(std::max(1, inner - 4));
  OverlayContent c;
  c.lines.push_back(overlay_header("🔑", p.accent, "API Key"));
  c.lines.push_back(separator(inner));
  if (const auto* provider = selected_provider(app)) {
    Line line("  Provider: ", kMutedStyle);
    // The label before the name is 12 columns wide, so an inner width of 37 leaves room for 25
    // characters of the name.
    line.push(cut_dots(provider->display_name, static_cast<std::size_t>(std::max(0, inner - 12))),
              Style{colors::kKey, std::nullopt, 0});
    c.lines.push_back(std::move(line));
  }
  c.lines.push_back(separator(inner));
  Line input("  > ", p.accent_style());
  int column = 0;
  if (app.api_key_input.empty()) {
    input.push(cut_dots("Enter API key...", room), kMutedStyle);
  } else {
    // Only the count of the typed characters is shown, never the key.
    const std::vector<int> widths(char_count(app.api_key_input), 1);
    // Each character appears as one star, so all widths are 1 and the window's size is also the
    // number of stars. The window moves with the cursor when the key is longer than the room.
    auto window = input_window(widths, app.api_key_cursor, room);
    input.push(std::string(window.end - window.start, '*'), kNormalStyle);
    column = static_cast<int>(window.cursor_column);
  }
  // Taken before the push, so the size is the input line's index: 4 when the provider line is
  // present, 3 when it is not. The 4 added to the column is the prompt's width.
  c.cursor = std::pair<std::size_t, int>{c.lines.size(), 4 + column};
  c.lines.push_back(std::move(input));
  c.lines.push_back(separator(inner));
  c.lines.push_back(hint_line({{"↵", "save", {}}, {"esc", "cancel", {}}}, p.accent));
  return c;
}

OverlayContent custom_model_content(const App& app, const Palette& p) {
  OverlayContent c;
  c.lines.push_back(overlay_header("✎", p.accent, "Custom Model"));
  c.lines.push_back(separator(kFixedSeparator));
  if (const auto* provider = selected_provider(app)) {
    Line line("  Provider: ", kMutedStyle);
    line.push(provider->display_name, Style{colors::kKey, std::nullopt, 0});
    c.lines.push_back(std::move(line));
  }
  c.lines.push_back(separator(kFixedSeparator));
  Line input("  > ", p.accent_style());
  // The typed id is added uncut, so the box widens with it until it reaches the area's width.
  if (app.custom_model_input.empty()) input.push("Enter model id...", kMutedStyle);
  else input.push(app.custom_model_input, kNormalStyle);
  c.lines.push_back(std::move(input));
  c.lines.push_back(separator(kFixedSeparator));
  c.lines.push_back(hint_line({{"↵", "switch", {}}, {"esc", "back", {}}}, p.accent));
  return c;
}

OverlayContent quitting_content(const App& app) {
  const term::Rgb warn = theme_color(Role::Warn, app.theme);
  OverlayContent c;
  // The usual cap of area height minus 4 would hide lines on a small screen. These 4 lines need 6
  // rows: an area of 8 would allow only 4 under the cap, but without it all 6 fit.
  c.uncapped = true;
  c.lines.push_back(overlay_header("◌", warn, "Quitting"));
  c.lines.push_back(separator(28));
  // The dot changes between filled and hollow every 12 ticks, to show that the program is still
  // running.
  Line saving((app.tick_count / 12) % 2 == 0 ? "● " : "○ ", Style{warn, std::nullopt, term::kBold});
  saving.push("Saving session...", kBrightStyle);
  c.lines.push_back(std::move(saving));
  c.lines.emplace_back(" Please wait a moment", kMutedStyle);
  return c;
}

// The core ended before it could answer: why, wrapped to the dialog (each
// line of the reason on its own rows), and the way out.
OverlayContent core_failed_content(const App& app, int area_width) {
  const term::Rgb error = theme_color(Role::Error, app.theme);
  // At 80 columns this gives 64, and the reason wraps at 62: one column goes to the leading space
  // and one stays free on the right. The lower bound of 8 keeps the wrap width at 6 or more on
  // very narrow areas.
  const int inner = std::max(8, std::min(64, area_width - 2));
  OverlayContent c;
  c.head = 2;
  c.tail = 2;
  c.lines.push_back(overlay_header("✗", error, "The core service could not start"));
  c.lines.push_back(separator(kFixedSeparator));
  std::string_view rest = app.core_failure;
  // Takes one line of the reason per turn. For "a\nb" the first turn wraps "a" and drops 2 bytes,
  // the second finds no newline, wraps "b" and leaves. The exit test comes after the wrapping, or
  // the last line would be lost.
  while (true) {
    const auto end = rest.find('\n');
    for (auto& part : widgets::wrap_text(rest.substr(0, end), inner - 2)) c.lines.emplace_back(" " + part, kBrightStyle);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  c.lines.push_back(separator(kFixedSeparator));
  c.lines.emplace_back(" Press Enter to exit", kMutedStyle);
  // The rules pushed above sit at index 1 and second from the end, just where this helper expects
  // them, so they grow with the wrapped text.
  stretch_ends(c);
  return c;
}

}  // namespace

// Builds content without drawing or changing any state. Cases without content here return an empty
// line list, which `draw_overlay` takes as nothing to draw.
OverlayContent overlay_content(const App& app, int area_width) {
  const Palette p{theme_color(Role::Accent, app.theme)};
  switch (app.overlay) {
    case Overlay::Theme: return theme_content(app, p);
    case Overlay::Status: return status_content(app, p);
    case Overlay::Help: return help_content(p);
    case Overlay::CommandCenter: return palette_content(app, p, area_width);
    case Overlay::Sessions: return sessions_content(app, p);
    case Overlay::Provider: return provider_content(app, p);
    case Overlay::Model: return model_content(app, p);
    case Overlay::ApiKey: return api_key_content(app, p, area_width);
    case Overlay::CustomModel: return custom_model_content(app, p);
    case Overlay::TradeApproval: return trade_approval_content(app, area_width);
    case Overlay::Quitting: return quitting_content(app);
    case Overlay::CoreFailed: return core_failed_content(app, area_width);
    case Overlay::WatchlistPicker:
    case Overlay::WatchlistInput:
      // The watchlist dialogs' content comes with the sidebar.
    case Overlay::None: return {};
  }
  return {};
}

void draw_overlay(term::Buffer& frame, const App& app, const term::Rect& area, ViewState& view) {
  OverlayContent content = overlay_content(app, area.width);
  if (app.overlay == Overlay::None || content.lines.empty()) {
    view.overlay_rect = {};
    view.palette_targets.clear();
    view.overlay_buttons.clear();
    view.overlay_cursor.reset();
    return;
  }
  // The border has the theme's accent for every overlay drawn here, also for those whose title
  // uses the warning or error colour.
  const term::Rgb border = theme_color(Role::Accent, app.theme);
  // The scroll is passed on as stored. The frame clamps its own copy and reports the largest
  // offset in `view`, while `app` stays unchanged.
  draw_overlay_frame(frame, area, std::move(content), app.overlay_scroll, border, view);
}

}  // namespace zarno::tui::view
