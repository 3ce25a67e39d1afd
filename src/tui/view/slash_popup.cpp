/*
 * Shows which commands fit the text typed so far, as a bordered box drawn over whatever the frame
 * already holds. The matches are worked out again from the input on each draw, and the app's
 * selection is an index into that list. The sizes come first, then the area is cleared, the border
 * drawn and the visible slice of rows written inside it.
 */
#include "tui/view/slash_popup.hpp"

#include <algorithm>

#include "tui/app/commands.hpp"
#include "widgets/render.hpp"
#include "widgets/theme.hpp"

namespace zarno::tui::view {

using widgets::Line;
using widgets::Style;
namespace colors = widgets::colors;

void draw_slash_popup(term::Buffer& frame, const App& app, const term::Rect& input_band) {
  if (!app.slash_popup_open || input_band.width < 2) return;
  const auto matches = slash_completions(app.input);
  if (matches.empty()) return;
  int name_width = 10;
  for (auto m : matches) name_width = std::max(name_width, widgets::display_width(slash_info(m).name));
  int content_width = 0;
  for (auto m : matches)
    content_width = std::max(content_width, name_width + 1 + widgets::display_width(slash_info(m).description));

  // The 2 added columns are the border: names of 10 and a longest description of 30 give 10 + 1 +
  // 30 + 2 = 43, cut to 39 in a band of 40.
  const int width = std::min(input_band.width - 1, std::max(28, content_width + 2));
  const int height = std::min<int>(static_cast<int>(matches.size()), 14) + 2;
  const term::Rect rect{input_band.x + 1, std::max(0, input_band.y - height), width, height};
  const term::Rgb accent = widgets::theme_color(widgets::Role::Accent, app.theme);

  widgets::clear_area(frame, rect, Style{std::nullopt, colors::kRaised, 0});
  widgets::Block block;
  block.border_style = Style{accent, std::nullopt, 0};
  block.background = Style{std::nullopt, colors::kRaised, 0};
  block.title = Line(" commands ", Style{accent, std::nullopt, 0});
  block.render(frame, rect);

  const term::Rect inner = block.inner(rect);
  const std::size_t rows = static_cast<std::size_t>(std::max(0, inner.height));
  const std::size_t n = matches.size();
  std::size_t offset = 0;
  // With 20 matches in 14 rows, selection 12 starts at min(6, 12 - 7) = 5, and selection 19 is
  // held at 6 so that the last page stays full.
  if (n > rows && app.slash_selection > rows / 2) offset = std::min(n - rows, app.slash_selection - rows / 2);
  for (std::size_t row = 0; row < rows && offset + row < n; ++row) {
    const std::size_t index = offset + row;
    const auto& info = slash_info(matches[index]);
    const bool selected = index == app.slash_selection;
    Line line(widgets::pad_to_width(info.name, name_width),
              selected ? Style{accent, colors::kRowHighlight, 0} : Style{colors::kText, std::nullopt, 0});
    line.push(" " + std::string(info.description), Style{colors::kMuted, std::nullopt, 0});
    widgets::render_line(frame, inner.x, inner.y + static_cast<int>(row), inner.width, line);
  }
}

}  // namespace zarno::tui::view
