/*
 * Draws the chat area from the application state in layers: the transcript's lines, then the
 * selection, the scrollbar and last the toast, so that a later layer covers an earlier one. The
 * lines come from the layout cache held in the view state, and one clamped offset feeds the text,
 * the highlight and the scrollbar, which keeps them in step. The start screen has its own path,
 * where the particles go first and the banner is painted over them.
 */
#include "tui/view/chat_view.hpp"

#include <algorithm>

#include "tui/view/chat_parts.hpp"
#include "tui/view/screen_layout.hpp"
#include "tui/view/transcript.hpp"
#include "widgets/render.hpp"
#include "widgets/theme.hpp"

namespace zarno::tui::view {

using widgets::Role;
using widgets::Style;
using widgets::theme_color;

void draw_chat(term::Buffer& frame, const term::Rect& chat, const App& app, ViewState& view) {
  auto geo = chat_geometry(chat);
  int width = geo.content_width;
  const Transcript& transcript = app.shown();
  const std::string& key = app.shown_key();

  const RenderedTranscript* shown = &view.layout_cache.layout(key, transcript.revision, transcript.messages, width,
                                                              app.theme, app.spinner_frame);

  std::size_t height = static_cast<std::size_t>(std::max(0, chat.height));
  view.total_lines = shown->lines.size();
  // Kept at 1 or more even for an area without rows, while the offset below is worked out from the
  // true height.
  view.visible_lines = std::max<std::size_t>(1, height);
  const std::size_t offset =
      scroll_offset(transcript.scroll, transcript.scroll == kScrollFollow, view.total_lines, height);
  view.scroll_offset = offset;

  widgets::render_lines(frame, geo.text, shown->lines, offset);

  // Selection columns count from the first text column, as the copied text does.
  const auto& sel = app.selection;
  if (sel.anchor && sel.cursor)
    highlight_selection(frame, geo.text, TextPos{sel.anchor->line, sel.anchor->column},
                        TextPos{sel.cursor->line, sel.cursor->column}, offset, app.theme);

  // When all lines fit there is no scrollbar. The counts are capped at 2^30 so that the casts to
  // int cannot overflow.
  if (view.total_lines > height)
    widgets::render_scrollbar(frame, geo.scrollbar, static_cast<int>(std::min<std::size_t>(view.total_lines, 1u << 30)),
                              static_cast<int>(height), static_cast<int>(std::min<std::size_t>(offset, 1u << 30)),
                              Style{theme_color(Role::Accent, app.theme), std::nullopt, 0},
                              Style{widgets::colors::kMuted, std::nullopt, 0});

  draw_app_toast(frame, chat, app);
}

void draw_start_screen(term::Buffer& frame, const term::Rect& chat, const App& app) {
  for (const auto& p : app.particles) draw_particle(frame, chat, ParticleSpot{p.x, p.y, p.glyph}, app.theme);
  // The chat area's first row is split off, so the banner is centred in the rest.
  auto parts = widgets::split(chat, widgets::Direction::Vertical, {widgets::length(1), widgets::min(8)});
  draw_banner(frame, parts[1], app.theme);
}

void draw_app_toast(term::Buffer& frame, const term::Rect& chat, const App& app) {
  if (!app.toast) return;
  draw_toast(frame, chat, app.toast->text, app.toast->level == ToastLevel::Info ? 0 : 1, app.theme);
}

}  // namespace zarno::tui::view
