/*
 * Places and paints the chat view's scroll position, selection, toast, banner and particle. Apart
 * from the banner text, built once, nothing is kept between calls: the result depends on the
 * arguments, and drawing goes straight into the caller's frame. The selection only recolours cells
 * already there, so it has to come after the chat text and use the same scroll offset. Rectangles
 * are checked or clamped before use, so small areas lead to cut or skipped drawing.
 */
#include "tui/view/chat_parts.hpp"

#include <algorithm>
#include <cmath>

#include "widgets/render.hpp"
#include "widgets/text.hpp"
#include "widgets/theme.hpp"

namespace zarno::tui::view {

using widgets::Line;
using widgets::Role;
using widgets::Style;
using widgets::theme_color;
namespace colors = widgets::colors;

// With 50 lines and a height of 20 the largest offset is 30: following gives 30, and a request for
// 45 is cut to 30. The comparison comes before the unsigned subtraction, which would wrap when the
// text is shorter than the view.
std::size_t scroll_offset(std::size_t requested, bool follow, std::size_t total_lines, std::size_t height) {
  std::size_t largest = total_lines > height ? total_lines - height : 0;
  return follow ? largest : std::min(requested, largest);
}

// Anchor and cursor count lines of the whole text, not screen rows, and may come in either order.
// A selection entirely outside the visible lines leaves first_line above last_line, so nothing is
// painted.
void highlight_selection(Buffer& frame, const Rect& chat, TextPos anchor, TextPos cursor, std::size_t offset,
                         int theme) {
  auto before = [](const TextPos& a, const TextPos& b) {
    return a.line < b.line || (a.line == b.line && a.column <= b.column);
  };
  TextPos start = before(anchor, cursor) ? anchor : cursor;
  TextPos end = before(anchor, cursor) ? cursor : anchor;
  Rect area = widgets::intersect(chat, frame.area());
  // This return also guarantees a height of at least 1, without which the last_line sum below
  // could wrap at offset 0.
  if (widgets::is_empty(area)) return;
  // At most 200 columns of a line are painted.
  std::size_t limit = static_cast<std::size_t>(std::min(chat.width, 200));
  Style paint{colors::kBackground, theme_color(Role::Accent, theme), 0};
  std::size_t first_line = std::max(start.line, offset);
  std::size_t last_line = std::min(end.line, offset + static_cast<std::size_t>(chat.height) - 1);
  for (std::size_t line = first_line; line <= last_line; ++line) {
    int y = chat.y + static_cast<int>(line - offset);
    if (y < area.y || y >= area.y + area.height) continue;
    std::size_t from = line == start.line ? start.column : 0;
    std::size_t to = line == end.line ? std::min(end.column + 1, limit) : limit;  // exclusive
    for (std::size_t col = from; col < to; ++col) {
      int x = chat.x + static_cast<int>(col);
      if (x < area.x || x >= area.x + area.width) continue;
      auto& cell = frame.at(x, y);
      cell.style.fg = paint.fg;
      cell.style.bg = paint.bg;
    }
  }
}

std::optional<Rect> toast_rect(const Rect& chat, std::string_view text) {
  if (chat.width <= 19 || chat.height <= 2) return std::nullopt;
  int width = widgets::display_width(widgets::sanitize(text)) + 4;
  // The cap comes last, so it beats the minimum of 24: a chat 20 wide gets a toast of 18.
  width = std::min(std::max(width, 24), chat.width - 2);
  return Rect{chat.x + chat.width - width - 1, chat.y, width, 3};
}

void draw_toast(Buffer& frame, const Rect& chat, std::string_view text, int level, int theme) {
  auto rect = toast_rect(chat, text);
  if (!rect) return;
  widgets::Block box;
  box.border_style = Style{theme_color(level == 0 ? Role::Ok : Role::Warn, theme), std::nullopt, 0};
  box.background = Style{std::nullopt, colors::kBackground, 0};
  box.render(frame, *rect);
  Rect inner = box.inner(*rect);
  std::string shown = " ";
  shown += text;
  widgets::render_line(frame, inner.x, inner.y, inner.width, Line(shown, Style{colors::kBright, std::nullopt, 0}));
}

const std::vector<std::string>& banner_lines() {
  static const std::vector<std::string> lines = {
      "",
      "███████╗ █████╗ ██████╗ ███╗   ██╗ ██████╗ ",
      "╚══███╔╝██╔══██╗██╔══██╗████╗  ██║██╔═══██╗",
      "  ███╔╝ ███████║██████╔╝██╔██╗ ██║██║   ██║",
      " ███╔╝  ██╔══██║██╔══██╗██║╚██╗██║██║   ██║",
      "███████╗██║  ██║██║  ██║██║ ╚████║╚██████╔╝",
      "╚══════╝╚═╝  ╚═╝╚═╝  ╚═╝╚═╝  ╚═══╝ ╚═════╝ ",
  };
  return lines;
}

void draw_banner(Buffer& frame, const Rect& area, int theme) {
  if (widgets::is_empty(area)) return;
  const auto& lines = banner_lines();
  int widest = 0;
  for (const auto& l : lines) widest = std::max(widest, widgets::display_width(l));
  int count = static_cast<int>(lines.size());
  // A third of the spare rows goes above the banner: 22 rows less 7 leave 15, so it starts 5 down.
  int free = std::max(0, area.height - count);
  int x = area.x + std::max(0, (area.width - widest) / 2);
  int y = area.y + free / 3;
  int room = area.x + area.width - x;
  for (int i = 0; i < count; ++i) {
    int row = y + i;
    if (row >= area.y + area.height) break;
    // The blank first line counts here, so only one visible row gets the lightest colour.
    Role role = i < 2 ? Role::AccentLight : i < 4 ? Role::Accent : Role::AccentDim;
    widgets::render_line(frame, x, row, room,
                         Line(lines[static_cast<std::size_t>(i)], Style{theme_color(role, theme), std::nullopt, 0}));
  }
}

void draw_particle(Buffer& frame, const Rect& area, const ParticleSpot& particle, int theme) {
  // The negated comparisons also reject NaN, which `particle.x < 0` would let through.
  if (widgets::is_empty(area) || !(particle.x >= 0) || !(particle.y >= 0)) return;
  int col = area.x + static_cast<int>(std::floor(particle.x * area.width / 80.0));
  int row = area.y + area.height - 1 - static_cast<int>(std::floor(particle.y * area.height / 30.0));
  // Particle positions lie on an 80 by 30 grid with y pointing up. A y of 30 or more sticks to the
  // top row, whereas an x of 80 or more fails the check below and is dropped.
  row = std::max(row, area.y);
  if (!widgets::contains(area, col, row) || !widgets::contains(frame.area(), col, row)) return;
  Role role = particle.glyph == "o" ? Role::Accent : particle.glyph == "●" ? Role::AccentLight : Role::AccentDim;
  Style style{theme_color(role, theme), colors::kBackground, 0};
  std::string glyph = widgets::sanitize(particle.glyph);
  auto clusters = widgets::graphemes(glyph);
  if (!clusters.empty()) widgets::put_grapheme(frame, col, row, clusters.front(), style, area.x + area.width);
}

}  // namespace zarno::tui::view
