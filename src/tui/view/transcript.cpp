/*
 * Turns chat messages into styled lines block by block: a user entry gets a bar at its left, an
 * answer is either streamed text with a spinner or finished markdown, and a run of tool entries
 * folds into one group. A full layout is the append applied to an empty result, so both take the
 * same path. Each call builds a short-lived Layout that works out widths and colours once and
 * writes into the caller's result. Click targets hold line numbers counted from the start of that
 * result, so blocks have to be appended in order.
 */
#include "tui/view/transcript.hpp"

#include <algorithm>
#include <cstdio>
#include <set>
#include <string_view>

#include "tui/app/app.hpp"
#include "widgets/markdown.hpp"
#include "widgets/theme.hpp"

namespace zarno::tui::view {

using widgets::Line;
using widgets::Role;
using widgets::Style;
using widgets::theme_color;
namespace colors = widgets::colors;

std::string format_count(std::uint64_t n) {
  if (n < 1000) return std::to_string(n);
  char buf[48];
  if (n < 1000000) std::snprintf(buf, sizeof buf, "%.1fk", static_cast<double>(n) / 1000.0);
  else std::snprintf(buf, sizeof buf, "%.1fm", static_cast<double>(n) / 1000000.0);
  return buf;
}

std::string usage_text(const TokenUsage& usage) {
  if (usage.input_tokens && usage.output_tokens)
    return format_count(*usage.input_tokens) + "/" + format_count(*usage.output_tokens);
  // Reached when input and output are not both known. A total that is present wins even when it is
  // 0, and then the result is empty.
  std::optional<std::uint32_t> n = usage.total_tokens    ? usage.total_tokens
                                   : usage.input_tokens ? usage.input_tokens
                                                        : usage.output_tokens;
  if (!n || *n == 0) return {};
  return format_count(*n) + " tokens";
}

Line completion_line(const ChatMessage& message, int theme) {
  std::string text = message.meta ? *message.meta : "completed";
  if (message.usage) {
    std::string counts = usage_text(*message.usage);
    if (!counts.empty()) text += "  |  " + counts;
  }
  // A failed turn says so in the error colour; every other end is muted.
  const bool failed = message.meta == kFailedMeta;
  Line line(" ", Style{theme_color(failed ? Role::Error : Role::Ok, theme), std::nullopt, 0});
  line.push(text, Style{failed ? theme_color(Role::Error, theme) : colors::kMuted, std::nullopt, term::kItalic});
  return line;
}

namespace {

bool is_blank(std::string_view s) {
  return s.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

constexpr const char* kSpinner[10] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};

}  // namespace

// The remainder keeps the index inside the table for every frame value: 9 shows the last glyph, 10
// the first again, 255 glyph 5.
const char* spinner_glyph(std::uint8_t frame) { return kSpinner[frame % 10]; }

namespace {

// Lays out blocks for one call. It keeps a reference to the messages, so it must not outlive them.
// User text wraps 4 columns short of the content width, markdown 2 short but at no less than 20.
class Layout {
 public:
  Layout(const std::vector<ChatMessage>& messages, int width, int theme, std::uint8_t spinner)
      : messages_(messages),
        theme_(theme),
        spinner_(spinner),
        user_wrap_(streamed_wrap_width(width)),
        markdown_wrap_(std::max(20, width - 2)),
        detail_wrap_(std::max(0, width - 8)),
        accent_(theme_color(Role::Accent, theme)),
        light_(theme_color(Role::AccentLight, theme)),
        ok_(theme_color(Role::Ok, theme)) {}

  // Appends the blocks of messages [first, end) to `out`, which holds the
  // layout of the messages before `first`.
  void append(std::size_t first, std::size_t end, RenderedTranscript& out) {
    out_ = &out;
    std::size_t i = first;
    while (i < end) {
      // The empty line belongs to the block that follows it. The test is on the index in the whole
      // list, not on `first`, so appending from message 5 still separates it from message 4.
      if (i > 0) out.lines.emplace_back();
      const ChatMessage& m = messages_[i];
      if (m.role == ChatRole::tool) {
        // The search for the end of the run looks past `end`, which is why `end` must not split a
        // run: the rest would be laid out here and again by the next append.
        std::size_t stop = transcript_block_end(messages_, i);
        tool_run(i, stop);
        i = stop;
        continue;
      }
      if (m.role == ChatRole::user) user(m);
      else answer(m);
      ++i;
    }
    out_ = nullptr;
  }

 private:
  std::size_t next_line() const { return out_->lines.size(); }

  void user(const ChatMessage& m) {
    Style bar{accent_, std::nullopt, term::kBold};
    Line header("│ ", bar);
    header.push(m.timestamp, Style{colors::kMuted, std::nullopt, 0});
    out_->lines.push_back(std::move(header));
    Style text{light_, std::nullopt, 0};
    for (const auto& row : widgets::wrap_text(m.content, user_wrap_)) {
      Line line("│ ", bar);
      line.push(row, text);
      out_->lines.push_back(std::move(line));
    }
  }

  void answer(const ChatMessage& m) {
    if (m.pending) {
      // Text still arriving is shown as plain wrapped rows; it goes through the markdown renderer
      // once the message is no longer pending.
      if (shows_streamed_text(m)) append_streamed_rows(m.content, user_wrap_, out_->lines);
      out_->lines.push_back(spinner_line(spinner_, theme_));
      return;
    }
    // Built at the first finished answer and reused for the later ones, so a call with none does
    // not build them.
    if (!styles_) styles_ = widgets::markdown_styles(theme_);
    for (auto& rendered : widgets::render_markdown(m.content, markdown_wrap_, *styles_)) {
      Line line("  ");
      line.spans.reserve(rendered.spans.size() + 1);
      for (auto& span : rendered.spans) {
        // Spans that already have a colour from the markdown styles keep it.
        if (!span.style.fg) span.style.fg = colors::kBright;
        line.spans.push_back(std::move(span));
      }
      out_->lines.push_back(std::move(line));
    }
    out_->lines.push_back(completion_line(m, theme_));
  }

  void tool_run(std::size_t first, std::size_t end) {
    const Style muted{colors::kMuted, std::nullopt, 0};
    const Style dimmed_italic{colors::kDimmed, std::nullopt, term::kItalic};
    std::set<std::string> names;
    // The set counts a repeated tool once, so entries of a, b and a read "View (2 tools)"; entries
    // without a name are not counted.
    for (std::size_t k = first; k < end; ++k)
      if (auto name = tool_name_of(messages_[k])) names.insert(std::move(*name));
    bool expanded = messages_[first].group_expanded;
    std::size_t last = end - 1;

    Line header("  ");
    header.push(expanded ? "[-] " : "[+] ", muted);
    header.push("View (" + std::to_string(names.size()) + (names.size() == 1 ? " tool)" : " tools)"), dimmed_italic);
    std::size_t header_line = next_line();
    out_->lines.push_back(std::move(header));
    // Added before the return for a folded group, so that the header can be clicked in both
    // states. It covers the header line alone.
    out_->click_targets.push_back(ClickTarget{first, header_line, header_line, first, last, true, true});
    if (!expanded) return;

    std::size_t k = first;
    while (k < end) {
      auto name = tool_name_of(messages_[k]);
      // Neighbours with the same name share one row: a, a, b gives two rows, but a, b, a gives
      // three. Two entries without a name also compare equal.
      std::size_t sub_end = k + 1;
      while (sub_end < end && tool_name_of(messages_[sub_end]) == name) ++sub_end;
      bool details = false;
      // One expanded entry is enough to show the details of the whole sub-run.
      for (std::size_t j = k; j < sub_end; ++j) details = details || messages_[j].details_expanded;

      Line row("    ");
      row.push(details ? "[-] " : "[+] ", muted);
      row.push(name.value_or(""), dimmed_italic);
      std::size_t row_line = next_line();
      out_->lines.push_back(std::move(row));
      if (details)
        for (std::size_t j = k; j < sub_end; ++j) detail(messages_[j]);
      out_->click_targets.push_back(ClickTarget{k, row_line, next_line() - 1, first, last, true, false});
      k = sub_end;
    }
  }

  void detail(const ChatMessage& m) {
    const Style muted{colors::kMuted, std::nullopt, 0};
    Line badge("      ");
    badge.push("[", muted);
    if (m.is_tool_call) badge.push("CALL", Style{accent_, std::nullopt, term::kBold});
    else badge.push("RESULT", Style{ok_, std::nullopt, term::kBold});
    badge.push("]", muted);
    out_->lines.push_back(std::move(badge));
    for (const auto& row : widgets::wrap_text(m.content, detail_wrap_))
      out_->lines.emplace_back("         " + row, muted);
  }

  const std::vector<ChatMessage>& messages_;
  int theme_;
  std::uint8_t spinner_;
  int user_wrap_;
  int markdown_wrap_;
  int detail_wrap_;
  widgets::Rgb accent_, light_, ok_;
  std::optional<widgets::MarkdownStyles> styles_;
  RenderedTranscript* out_ = nullptr;
};

}  // namespace

std::size_t transcript_block_end(const std::vector<ChatMessage>& messages, std::size_t first) {
  if (first >= messages.size()) return messages.size();
  if (messages[first].role != ChatRole::tool) return first + 1;
  std::size_t end = first;
  while (end < messages.size() && messages[end].role == ChatRole::tool) ++end;
  return end;
}

bool shows_streamed_text(const ChatMessage& message) {
  return !is_blank(message.content) && message.content != kThinking;
}

// User rows and streamed rows share this width; with their 2-column prefix they leave 2 columns
// free at the right.
int streamed_wrap_width(int content_width) { return std::max(0, content_width - 4); }

void append_streamed_rows(std::string_view text, int wrap_width, std::vector<widgets::Line>& out) {
  const Style style{colors::kBright, std::nullopt, 0};
  for (const auto& row : widgets::wrap_text(text, wrap_width)) {
    Line line("  ");
    line.push(row, style);
    out.push_back(std::move(line));
  }
}

widgets::Line spinner_line(std::uint8_t frame, int theme) {
  return Line(std::string("  ") + spinner_glyph(frame) + " ",
              Style{theme_color(Role::Warn, theme), std::nullopt, term::kItalic});
}

void append_transcript(const std::vector<ChatMessage>& messages, std::size_t first, std::size_t end,
                       int content_width, int theme, std::uint8_t spinner_frame, RenderedTranscript& out) {
  Layout(messages, content_width, theme, spinner_frame).append(first, end, out);
}

RenderedTranscript render_transcript(const std::vector<ChatMessage>& messages, int content_width, int theme,
                                     std::uint8_t spinner_frame) {
  RenderedTranscript out;
  append_transcript(messages, 0, messages.size(), content_width, theme, spinner_frame, out);
  return out;
}

}  // namespace zarno::tui::view
