/*
 * Draws the bands under the chat area and works out where the terminal cursor belongs. Input text
 * is split into characters by byte offset and measured in cells, and the visible window is chosen
 * from those widths. The drawing of the input box and the cursor cell go through the same row and
 * window functions, so they must be given the same band to agree. The key band reserves room for
 * the hints first and fits the model name and the queue count into what is left.
 */
#include "tui/view/footer.hpp"

#include <algorithm>
#include <limits>

#include "tui/view/transcript.hpp"
#include "widgets/layout.hpp"
#include "widgets/render.hpp"
#include "widgets/theme.hpp"

namespace zarno::tui::view {

using widgets::Line;
using term::Rect;
using widgets::Role;
using widgets::Style;
using widgets::theme_color;
namespace colors = widgets::colors;

namespace {

// Byte offsets of each character of UTF-8 text, and the end.
std::vector<std::size_t> char_offsets(std::string_view text) {
  std::vector<std::size_t> out;
  std::size_t i = 0;
  while (i < text.size()) {
    out.push_back(i);
    term::next_utf8_char(text, i);
  }
  // The end offset closes the list: n characters give n + 1 offsets, character k is the bytes from
  // out[k] to out[k + 1], and an empty text gives just {0}.
  out.push_back(text.size());
  return out;
}

// Each character's cells, from its byte offsets.
std::vector<int> char_widths(std::string_view text, const std::vector<std::size_t>& offsets) {
  // One entry fewer than the offsets, so index k means the same character in both lists. The width
  // is taken after sanitizing the character.
  std::vector<int> out;
  out.reserve(offsets.size());
  for (std::size_t k = 0; k + 1 < offsets.size(); ++k)
    out.push_back(widgets::display_width(widgets::sanitize(text.substr(offsets[k], offsets[k + 1] - offsets[k]))));
  return out;
}

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  // Compares b with the distance to the maximum, because a + b itself could wrap round before it
  // was checked.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

struct TextRow {
  Rect rect;
  std::size_t room = 0;
};

// The input box's text row: the row inside the top and bottom borders,
// narrowed by one column on each side.
std::optional<TextRow> text_row(const Rect& band) {
  // Below three rows there is no row left between the two borders.
  if (band.height < 3 || band.width < 1) return std::nullopt;
  Rect row = widgets::shrink(Rect{band.x, band.y + 1, band.width, 1}, 1, 0, 1, 0);
  // The 2 is the width of the "> " prompt. A band 20 wide gives a row of 18 and room for 16
  // columns of text.
  return TextRow{row, static_cast<std::size_t>(std::max(1, row.width - 2))};
}

}  // namespace

std::string cut_prefix(std::string_view text, std::size_t room) {
  auto offsets = char_offsets(text);
  std::size_t count = offsets.size() - 1;
  if (count <= room) return std::string(text);
  // Three dots need three places, so a room below 4 gets plain characters. "abcdefgh" becomes
  // "abc" in room 3 and "abc..." in room 6.
  if (room < 4) return std::string(text.substr(0, offsets[room]));
  return std::string(text.substr(0, offsets[room - 3])) + "...";
}

InputWindow input_window(const std::vector<int>& widths, std::size_t cursor, std::size_t room) {
  // A room of 0 would make room - 1 below wrap round to a huge number.
  room = std::max<std::size_t>(1, room);
  const std::size_t length = widths.size();
  const std::size_t c = std::min(cursor, length);
  // As far left as the text before the cursor fits in room - 1 columns,
  // leaving the last column for the cursor itself.
  std::size_t start = c;
  std::size_t column = 0;
  // Walks left from the cursor, adding widths while they fit. With ten narrow characters, the
  // cursor at 10 and room 5, start stops at 6 and the cursor's column is 4. With five wide
  // characters, the cursor at 5 and the same room, start is 3 and the column is again 4.
  while (start > 0 && column + static_cast<std::size_t>(widths[start - 1]) <= room - 1) {
    column += static_cast<std::size_t>(widths[start - 1]);
    --start;
  }
  // Fills the window to the right from its start, so text after the cursor shows too. A wide
  // character that would cross the edge is left out.
  std::size_t end = start;
  for (std::size_t cells = 0; end < length && cells + static_cast<std::size_t>(widths[end]) <= room; ++end)
    cells += static_cast<std::size_t>(widths[end]);
  return InputWindow{start, end, column};
}

std::uint64_t transcript_tokens(const std::vector<ChatMessage>& messages) {
  std::uint64_t input = 0, output = 0, total = 0;
  bool any = false;
  for (const auto& m : messages) {
    if (!m.usage) continue;
    any = true;
    const auto& u = *m.usage;
    if (u.input_tokens) input = add_saturating(input, *u.input_tokens);
    if (u.output_tokens) output = add_saturating(output, *u.output_tokens);
    // A message without its own total adds input plus output, but only when both are known; the
    // cast makes that sum 64 bits wide. A total of 100 in one message and 30 in, 20 out in another
    // give 150.
    if (u.total_tokens) total = add_saturating(total, *u.total_tokens);
    else if (u.input_tokens && u.output_tokens)
      total = add_saturating(total, static_cast<std::uint64_t>(*u.input_tokens) + *u.output_tokens);
  }
  if (!any) return 0;
  // The separate sums serve when no total came out: a single message with just 40 input tokens
  // gives 40.
  return total != 0 ? total : add_saturating(input, output);
}

void draw_tip_line(term::Buffer& frame, const App& app, const term::Rect& band) {
  if (widgets::is_empty(band)) return;
  Style muted{colors::kMuted, std::nullopt, 0};
  Line line("tip: ", muted);
  line.push(app.tip, muted);
  widgets::render_line(frame, band.x, band.y, band.width, line);
}

void draw_input_box(term::Buffer& frame, const App& app, const term::Rect& band) {
  if (widgets::is_empty(band)) return;
  Style border{app.input_focused ? theme_color(Role::Accent, app.theme) : colors::kBorder, std::nullopt, 0};
  // The line character takes several bytes in UTF-8, so the rule is built by appending strings,
  // one per column.
  std::string rule;
  for (int k = 0; k < band.width; ++k) rule += "─";
  widgets::render_line(frame, band.x, band.y, band.width, Line(rule, border));
  // In a band of one row the bottom border would fall on the top one.
  if (band.height > 1) widgets::render_line(frame, band.x, band.y + band.height - 1, band.width, Line(rule, border));

  auto row = text_row(band);
  if (!row || widgets::is_empty(row->rect)) return;
  Line line("> ", Style{theme_color(Role::Accent, app.theme), std::nullopt, term::kBold});
  if (app.input.empty()) {
    line.push("Type a message or use / for commands...", Style{colors::kMuted, std::nullopt, 0});
  } else {
    auto offsets = char_offsets(app.input);
    auto window = input_window(char_widths(app.input, offsets), app.input_cursor, row->room);
    std::string_view text(app.input);
    // The window counts characters, so its ends are turned into byte positions through the
    // offsets.
    line.push(text.substr(offsets[window.start], offsets[window.end] - offsets[window.start]),
              Style{colors::kText, std::nullopt, 0});
  }
  widgets::render_line(frame, row->rect.x, row->rect.y, row->rect.width, line);
}

std::optional<CursorCell> input_cursor_cell(const App& app, const term::Rect& band) {
  if (!app.input_focused) return std::nullopt;
  auto row = text_row(band);
  if (!row || widgets::is_empty(row->rect)) return std::nullopt;
  auto offsets = char_offsets(app.input);
  auto window = input_window(char_widths(app.input, offsets), app.input_cursor, row->room);
  // Skips the two prompt columns. With empty input the window's column is 0, which puts the cursor
  // on the placeholder's first character. The limit below keeps it inside a very narrow row.
  int x = row->rect.x + 2 + static_cast<int>(window.cursor_column);
  return CursorCell{std::min(x, row->rect.x + row->rect.width - 1), row->rect.y};
}

void draw_key_band(term::Buffer& frame, const App& app, const term::Rect& band) {
  if (widgets::is_empty(band)) return;
  Style muted{colors::kMuted, std::nullopt, 0};
  Style normal{colors::kText, std::nullopt, 0};
  Line hints;
  if (app.shown().streaming) {
    hints.push("esc ", Style{colors::kProgress, std::nullopt, term::kBold});
    hints.push("stop  ", Style{colors::kProgress, std::nullopt, 0});
  }
  if (app.sidebar_visible) hints.push("tab ", muted).push("toggle  ", normal);
  if (!app.input_focused) hints.push("←→ ", muted).push("switch  ", normal);
  hints.push("/quit ", muted).push("exit  ", normal);
  hints.push("ctrl+p ", Style{colors::kKey, std::nullopt, 0}).push("commands", normal);

  Rect first{band.x, band.y, band.width, 1};
  // Asks for no more columns than the band has.
  int hint_width = std::min(hints.width(), band.width);
  auto parts = widgets::split(first, widgets::Direction::Horizontal, {widgets::min(10), widgets::length(hint_width)});
  const Rect& left = parts[0];
  const Rect& right = parts[1];
  if (!widgets::is_empty(right)) {
    // Aligns the hints to the right edge. If they are wider than their part they start at its left
    // edge and get just its width.
    int x = right.x + std::max(0, right.width - hints.width());
    widgets::render_line(frame, x, right.y, right.x + right.width - x, hints);
  }

  if (left.width >= 1) {
    Style model_style{theme_color(Role::AccentLight, app.theme), std::nullopt, 0};
    Style queue_style{colors::kProgress, std::nullopt, 0};
    std::size_t queued = app.queued_count();
    std::string queue_text = queued ? "  📨 " + std::to_string(queued) + " queued" : "";
    const std::string& model = app.current_model;
    int model_width = widgets::display_width(model);
    Line line;
    // Three cases: both texts fit; the model name alone fills the space, so it is cut and the
    // queue count dropped; or the name stays whole and the queue text is cut to the remainder. A
    // name of 30 plain letters in 20 columns keeps 17 and "...".
    if (model_width + widgets::display_width(queue_text) <= left.width) {
      line.push(model, model_style);
      if (!queue_text.empty()) line.push(queue_text, queue_style);
    } else if (left.width <= model_width) {
      line.push(cut_prefix(model, static_cast<std::size_t>(left.width)), model_style);
    } else {
      line.push(model, model_style);
      std::string rest = cut_prefix(queue_text, static_cast<std::size_t>(left.width - model_width));
      if (!rest.empty()) line.push(rest, queue_style);
    }
    widgets::render_line(frame, left.x, left.y, left.width, line);
  }

  if (band.height >= 2) {
    std::uint64_t tokens = transcript_tokens(app.shown().messages);
    // The count goes on the band's second row, which stays without it while the sum is 0.
    if (tokens != 0) {
      Line line(" " + format_count(tokens) + " tokens", muted);
      widgets::render_line(frame, band.x, band.y + 1, band.width, line);
    }
  }
}

}  // namespace zarno::tui::view
