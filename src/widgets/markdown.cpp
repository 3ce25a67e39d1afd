/*
 * Turns Markdown text into styled, width-limited terminal lines. The md4c parser walks the source
 * and calls back into one renderer, which keeps stacks of open containers, lists, spans and links.
 * Inline text collects in segments, or in a table cell, until a block boundary, and is then
 * wrapped and given its container prefixes. Code blocks and tables are buffered whole and laid out
 * when they close. Block spacing is recorded as pending and written when the next line arrives.
 */
#include "widgets/markdown.hpp"

#include <md4c.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include "widgets/theme.hpp"

namespace zarno::widgets {

// Headings, emphasis, bullets, quotes, rules, links and inline code text follow the theme's
// colours, while muted, raised, bright and dimmed tones are the same for every theme. The table
// header sets no colours, just bold.
MarkdownStyles markdown_styles(int theme) {
  using term::kBold;
  using term::kCrossedOut;
  using term::kItalic;
  using term::kUnderlined;
  MarkdownStyles s;
  Rgb accent = theme_color(Role::Accent, theme);
  Rgb light = theme_color(Role::AccentLight, theme);
  Rgb dim = theme_color(Role::AccentDim, theme);
  Rgb warn = theme_color(Role::Warn, theme);
  s.heading = Style{accent, std::nullopt, kBold};
  s.strong = Style{light, std::nullopt, kBold};
  s.emphasis = Style{light, std::nullopt, kItalic};
  s.strike = Style{colors::kMuted, std::nullopt, kCrossedOut};
  s.code_inline = Style{warn, colors::kRaised, 0};
  s.code_block = Style{colors::kBright, colors::kRaised, 0};
  s.bullet = Style{accent, std::nullopt, 0};
  s.quote = Style{dim, std::nullopt, 0};
  s.rule = Style{dim, std::nullopt, 0};
  s.table_border = Style{colors::kDimmed, std::nullopt, 0};
  s.table_header = Style{std::nullopt, std::nullopt, kBold};
  s.link = Style{light, std::nullopt, kUnderlined};
  s.link_url = Style{colors::kMuted, std::nullopt, 0};
  return s;
}

namespace {

// A container that prefixes the lines inside it: a block quote's mark or a
// list item's bullet (first line) and its indentation (later lines).
struct Container {
  Line first;
  Line rest;
  bool quote = false;
  // Set once a non-blank line has used `first`; from then on `rest` is the prefix, so a bullet
  // appears once per item.
  bool first_used = false;
};

struct ListState {
  bool ordered = false;
  unsigned next = 1;
  char mark = '.';
};

struct Cell {
  Line content;
  MD_ALIGN align = MD_ALIGN_DEFAULT;
};

// Rows are held back until the table closes, because column widths depend on the content of every
// row.
struct Table {
  std::vector<std::vector<Cell>> rows;
  std::size_t head_rows = 0;
  bool in_head = false;
};

// Returns UTF-8 for the listed names and for numeric references, and the input unchanged for
// others. "&#x20AC;" yields the digits "20AC", hence the three bytes E2 82 AC.
std::string decode_entity(std::string_view e) {
  if (e == "&amp;") return "&";
  if (e == "&lt;") return "<";
  if (e == "&gt;") return ">";
  if (e == "&quot;") return "\"";
  if (e == "&apos;") return "'";
  if (e == "&nbsp;") return " ";
  if (e.size() > 3 && e[1] == '#') {
    bool hex = e[2] == 'x' || e[2] == 'X';
    std::string digits(e.substr(hex ? 3 : 2, e.size() - (hex ? 3 : 2) - 1));
    char* end = nullptr;
    long v = std::strtol(digits.c_str(), &end, hex ? 16 : 10);
    // Rejects trailing junk, zero, surrogates and values past 0x10FFFF, none of which should
    // become encoded output; such a reference stays visible as written.
    if (end && *end == '\0' && v > 0 && v < 0x110000 && !(v >= 0xD800 && v < 0xE000)) {
      std::string out;
      auto c = static_cast<char32_t>(v);
      if (c < 0x80) out += static_cast<char>(c);
      else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
      } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
      return out;
    }
  }
  return std::string(e);
}

// Breaks text into pieces of at most `width` cells, between clusters.
std::vector<std::string> break_by_width(std::string_view text, int width) {
  std::vector<std::string> out;
  std::string cur;
  int used = 0;
  for (const auto& g : graphemes(text)) {
    // A cluster wider than the whole line could fit in no piece, so it is dropped.
    if (g.width > width) continue;
    if (used + g.width > width) {
      out.push_back(std::move(cur));
      cur.clear();
      used = 0;
    }
    cur += g.text;
    used += g.width;
  }
  // Pushed even when empty, so an empty code line still yields one piece and keeps its row. With
  // width 4, "abcdef" gives "abcd" and "ef".
  out.push_back(std::move(cur));
  return out;
}

// Each tab becomes four spaces whatever its column, so tab stops are not aligned.
std::string expand_tabs(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\t') out.append(4, ' ');
    else out += c;
  }
  return out;
}

// Receives the parser's events in document order and builds the output lines. Each enter call
// pushes state that the matching leave call pops, so the calls must stay properly nested. `finish`
// moves the result out and is meant to be called once, after parsing.
class Renderer {
 public:
  Renderer(int width, const MarkdownStyles& styles) : width_(std::max(1, width)), st_(styles) {}

  std::vector<Line> finish() {
    flush_inline();
    return std::move(out_);
  }

  int enter_block(MD_BLOCKTYPE type, void* detail) {
    // Text can still be open here, such as a tight list item's words before a nested list, and
    // must be written ahead of the new block and under the current prefixes. Inside a table, text
    // lives in the cells, so there is nothing to flush.
    if (type != MD_BLOCK_DOC && !table_) flush_inline();
    switch (type) {
      case MD_BLOCK_QUOTE:
        // The separator before a quote is a plain empty line.
        if (pending_blank_ && !out_.empty()) emit_raw(Line{}, true);
        // Cleared before the quote opens, otherwise its first line would add a second separator,
        // this time with a quote mark.
        pending_blank_ = false;
        containers_.push_back(Container{Line("| ", st_.quote), Line("| ", st_.quote), true});
        break;
      case MD_BLOCK_UL: {
        auto* d = static_cast<MD_BLOCK_UL_DETAIL*>(detail);
        (void)d;
        lists_.push_back(ListState{false, 1, '.'});
        break;
      }
      case MD_BLOCK_OL: {
        auto* d = static_cast<MD_BLOCK_OL_DETAIL*>(detail);
        lists_.push_back(ListState{true, d->start, d->mark_delimiter});
        break;
      }
      case MD_BLOCK_LI: {
        auto* d = static_cast<MD_BLOCK_LI_DETAIL*>(detail);
        std::string bullet;
        if (!lists_.empty() && lists_.back().ordered) {
          // The counter begins at the list's own start number and advances per item, so a list
          // starting at 3 shows 3, 4, 5, followed by the source's delimiter.
          bullet = std::to_string(lists_.back().next++) + lists_.back().mark + " ";
        } else {
          // The bullet alternates with nesting depth, and ordered lists count towards that depth
          // too.
          bullet = (lists_.size() % 2 == 1) ? "• " : "◦ ";
        }
        Line first(bullet, st_.bullet);
        if (d && d->is_task) first.push(d->task_mark == ' ' ? "[ ] " : "[x] ", st_.bullet);
        // Padding follows the displayed width, not the byte count, and includes any task box: "10.
        // " gives four spaces, so wrapped lines align under the item's text.
        std::string pad(static_cast<std::size_t>(first.width()), ' ');
        containers_.push_back(Container{first, Line(pad), false});
        break;
      }
      case MD_BLOCK_HR:
        emit(Line(std::string(static_cast<std::size_t>(std::max(1, available())), '-'), st_.rule));
        pending_blank_ = true;
        break;
      case MD_BLOCK_H:
        base_ = st_.heading;
        break;
      case MD_BLOCK_CODE:
        in_code_ = true;
        code_.clear();
        break;
      case MD_BLOCK_TABLE:
        table_.emplace();
        break;
      case MD_BLOCK_THEAD:
        if (table_) table_->in_head = true;
        break;
      case MD_BLOCK_TBODY:
        if (table_) table_->in_head = false;
        break;
      case MD_BLOCK_TR:
        if (table_) {
          table_->rows.emplace_back();
          // Updated on each head row, so it ends as the number of rows above the header rule.
          if (table_->in_head) table_->head_rows = table_->rows.size();
        }
        break;
      case MD_BLOCK_TH:
      case MD_BLOCK_TD:
        if (table_ && !table_->rows.empty()) {
          auto* d = static_cast<MD_BLOCK_TD_DETAIL*>(detail);
          table_->rows.back().push_back(Cell{Line{}, d ? d->align : MD_ALIGN_DEFAULT});
          // Points into the row's vector, which may move when another cell is added. That is fine
          // because leaving the cell clears it and the next cell sets it anew.
          cell_ = &table_->rows.back().back().content;
          base_ = type == MD_BLOCK_TH ? st_.table_header : Style{};
        }
        break;
      default:
        break;
    }
    return 0;
  }

  // Closes what `enter_block` opened. Text is flushed before a container is popped, or the last
  // lines of a quote or item would lose their prefix.
  int leave_block(MD_BLOCKTYPE type, void*) {
    switch (type) {
      case MD_BLOCK_P:
      case MD_BLOCK_H:
        flush_inline();
        base_ = Style{};
        pending_blank_ = true;
        break;
      case MD_BLOCK_HTML:
        flush_inline();
        pending_blank_ = true;
        break;
      case MD_BLOCK_QUOTE:
        flush_inline();
        if (!containers_.empty()) containers_.pop_back();
        pending_blank_ = true;
        break;
      case MD_BLOCK_LI:
        flush_inline();
        if (!containers_.empty()) containers_.pop_back();
        break;
      case MD_BLOCK_UL:
      case MD_BLOCK_OL:
        if (!lists_.empty()) lists_.pop_back();
        // Only the end of the outermost list asks for a separator, so a nested list does not force
        // a gap before its parent's next item.
        if (lists_.empty()) pending_blank_ = true;
        break;
      case MD_BLOCK_CODE:
        in_code_ = false;
        emit_code();
        pending_blank_ = true;
        break;
      case MD_BLOCK_TH:
      case MD_BLOCK_TD:
        cell_ = nullptr;
        base_ = Style{};
        break;
      case MD_BLOCK_TABLE:
        emit_table();
        table_.reset();
        pending_blank_ = true;
        break;
      default:
        break;
    }
    return 0;
  }

  // Every span type pushes exactly one style, even an unknown one, because `leave_span` pops one
  // without looking at the type.
  int enter_span(MD_SPANTYPE type, void* detail) {
    switch (type) {
      case MD_SPAN_EM: spans_.push_back(st_.emphasis); break;
      case MD_SPAN_STRONG: spans_.push_back(st_.strong); break;
      case MD_SPAN_DEL: spans_.push_back(st_.strike); break;
      case MD_SPAN_U: spans_.push_back(Style{std::nullopt, std::nullopt, term::kUnderlined}); break;
      case MD_SPAN_CODE: spans_.push_back(st_.code_inline); break;
      case MD_SPAN_A: {
        auto* d = static_cast<MD_SPAN_A_DETAIL*>(detail);
        links_.push_back(LinkState{d ? std::string(d->href.text, d->href.size) : std::string(), {}});
        spans_.push_back(st_.link);
        break;
      }
      case MD_SPAN_IMG:
        spans_.push_back(Style{colors::kMuted, std::nullopt, term::kItalic});
        break;
      default:
        spans_.push_back(Style{});
        break;
    }
    return 0;
  }

  int leave_span(MD_SPANTYPE type, void*) {
    if (!spans_.empty()) spans_.pop_back();
    if (type == MD_SPAN_A && !links_.empty()) {
      // Taken off the stack before the address is added, so the suffix does not become part of the
      // link's own text.
      LinkState link = std::move(links_.back());
      links_.pop_back();
      // The target is shown only when it tells the reader something new: not for a bare address
      // whose text equals its target, nor for a mail address that differs just by "mailto:".
      if (!link.href.empty() && link.href != link.text && "mailto:" + link.text != link.href)
        add_text(" (" + link.href + ")", st_.link_url);
    }
    return 0;
  }

  int text(MD_TEXTTYPE type, std::string_view s) {
    // Code is gathered verbatim, with no styles or wrapping; `emit_code` splits it into lines when
    // the block ends.
    if (in_code_) {
      code_ += s;
      return 0;
    }
    switch (type) {
      case MD_TEXT_BR:
        // A table cell is a single line, so a hard break becomes a space there; elsewhere it
        // starts a new segment that wraps separately.
        if (cell_) add_text(" ", current());
        else segments_.emplace_back();
        break;
      // A line end in the source is just a space, which lets the paragraph be wrapped afresh to
      // the target width.
      case MD_TEXT_SOFTBR: add_text(" ", current()); break;
      case MD_TEXT_NULLCHAR: add_text("\xEF\xBF\xBD", current()); break;
      case MD_TEXT_ENTITY: add_text(decode_entity(s), current()); break;
      default: add_text(s, current()); break;
    }
    return 0;
  }

 private:
  struct LinkState {
    std::string href;
    std::string text;
  };

  // Layers the open spans over the block's base style from outermost to innermost, so nested
  // emphasis inside a heading builds on the heading's style.
  Style current() const {
    Style s = base_;
    for (const auto& o : spans_) s = patch(s, o);
    return s;
  }

  // Appends to the open cell if there is one, otherwise to the last segment. Open links also
  // record the text for the later comparison with their target. Neighbouring text of equal style
  // joins the previous span.
  void add_text(std::string_view s, const Style& style) {
    for (auto& l : links_) l.text += s;
    Line* target = cell_;
    if (!target) {
      if (segments_.empty()) segments_.emplace_back();
      target = &segments_.back();
    }
    if (!target->spans.empty() && target->spans.back().style == style) {
      target->spans.back().append(s);
    } else {
      target->push(s, style);
    }
  }

  // Measuring `rest` is enough, since a container's first prefix has the same width: quotes use
  // one mark for both and items pad to their bullet.
  int prefix_width() const {
    int w = 0;
    for (const auto& c : containers_) w += c.rest.width();
    return w;
  }
  int available() const { return std::max(1, width_ - prefix_width()); }

  // Adds the prefixes of all open containers, outermost first. A blank line leaves `first_used`
  // alone, so a separator before an item's first line does not consume its bullet.
  void emit_raw(Line content, bool blank) {
    Line line;
    for (auto& c : containers_) {
      if (blank) {
        // Blank separator lines keep only the quote marks.
        if (c.quote) line.append(c.rest);
        continue;
      }
      line.append(c.first_used ? c.rest : c.first);
      c.first_used = true;
    }
    line.append(content);
    // Needed when prefixes eat up the width: at width 4, two quote marks take 4 cells, yet at
    // least one cell of content is still laid out, making 5.
    if (line.width() > width_) line = cut_line(line, width_);
    out_.push_back(std::move(line));
  }

  // Writes the postponed separator first. Since it waits for a following line, output neither
  // starts nor ends with a separator, and several requests in a row collapse into one.
  void emit(Line content) {
    if (pending_blank_ && !out_.empty()) emit_raw(Line{}, true);
    pending_blank_ = false;
    emit_raw(std::move(content), false);
  }

  void flush_inline() {
    if (segments_.empty()) return;
    auto segs = std::move(segments_);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly before new text
    // arrives.
    segments_.clear();
    // Nothing but whitespace: nothing to show.
    bool any = false;
    for (const auto& s : segs)
      for (const auto& sp : s.spans)
        if (sp.text().find_first_not_of(' ') != std::string::npos) any = true;
    if (!any) return;
    int avail = available();
    for (const auto& seg : segs)
      for (auto& l : wrap_line(seg, avail)) emit(std::move(l));
  }

  void emit_code() {
    std::string text = expand_tabs(code_);
    // Drops just the newline that ends the last line, which would otherwise show as an extra empty
    // row; blank lines before it stay.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    int avail = available();
    // One cell of padding on each side if there is room: 20 available cells leave 18 for code,
    // while below 3 the padding is given up.
    int inner = avail >= 3 ? avail - 2 : avail;
    std::size_t pos = 0;
    while (true) {
      std::size_t nl = text.find('\n', pos);
      std::string_view raw = std::string_view(text).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      std::string clean = sanitize(raw);
      for (const auto& piece : break_by_width(clean, inner)) {
        // Short pieces are padded to the full inner width so the background forms an even block.
        std::string shown = avail >= 3 ? " " + pad_to_width(piece, inner) + " " : pad_to_width(piece, inner);
        emit(Line(shown, st_.code_block));
      }
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
  }

  void emit_table() {
    if (!table_ || table_->rows.empty()) return;
    const auto& rows = table_->rows;
    std::size_t ncols = 0;
    for (const auto& r : rows) ncols = std::max(ncols, r.size());
    if (ncols == 0) return;
    std::vector<int> widths(ncols, 1);
    for (const auto& r : rows)
      for (std::size_t c = 0; c < r.size(); ++c) widths[c] = std::max(widths[c], r[c].content.width());
    int avail = available();
    // Borders take 3 cells per column and one more: "│ a │ b │".
    int chrome = static_cast<int>(3 * ncols + 1);
    auto total = [&] {
      int t = chrome;
      for (int w : widths) t += w;
      return t;
    };
    // Narrows the widest column one cell at a time, sparing small ones. Widths 10 and 4 plus 7
    // border cells make 21; for 17 available, the first shrinks to 6. Once all columns are down to
    // 1 it stops, and `emit_raw` cuts what still sticks out.
    while (total() > avail) {
      auto widest = std::max_element(widths.begin(), widths.end());
      if (*widest <= 1) break;
      --*widest;
    }
    const Style& border = st_.table_border;
    auto rule = [&](const char* left, const char* mid, const char* right) {
      std::string s = left;
      for (std::size_t c = 0; c < ncols; ++c) {
        // The two extra cells match the spaces around each cell's content, keeping junctions above
        // the vertical bars.
        for (int k = 0; k < widths[c] + 2; ++k) s += "─";
        s += c + 1 < ncols ? mid : right;
      }
      emit(Line(s, border));
    };
    rule("┌", "┬", "┐");
    for (std::size_t r = 0; r < rows.size(); ++r) {
      Line line("│", border);
      for (std::size_t c = 0; c < ncols; ++c) {
        Line content;
        MD_ALIGN align = MD_ALIGN_DEFAULT;
        // Rows with fewer cells than the widest row are filled up with blank ones, so the right
        // border stays straight.
        if (c < rows[r].size()) {
          content = cut_line(rows[r][c].content, widths[c], true);
          align = rows[r][c].align;
        }
        int gap = widths[c] - content.width();
        // An odd gap leaves the extra cell on the right when centring: a gap of 5 becomes 2 and 3.
        int left = align == MD_ALIGN_RIGHT ? gap : align == MD_ALIGN_CENTER ? gap / 2 : 0;
        line.push(std::string(static_cast<std::size_t>(left + 1), ' '));
        line.append(content);
        line.push(std::string(static_cast<std::size_t>(gap - left + 1), ' '));
        line.push("│", border);
      }
      emit(std::move(line));
      // The header rule is drawn only if body rows follow; otherwise it would sit directly on the
      // bottom border.
      if (r + 1 == table_->head_rows && r + 1 < rows.size()) rule("├", "┼", "┤");
    }
    rule("└", "┴", "┘");
  }

  int width_;
  // Held by reference, so the caller's styles must outlive the renderer.
  const MarkdownStyles& st_;
  std::vector<Line> out_;
  std::vector<Container> containers_;
  std::vector<ListState> lists_;
  std::vector<Line> segments_;  // inline content of the open block, split at hard breaks
  std::vector<Style> spans_;
  std::vector<LinkState> links_;
  // Style of the enclosing heading or table cell, beneath all spans; reset when that block closes.
  Style base_;
  bool pending_blank_ = false;
  bool in_code_ = false;
  std::string code_;
  std::optional<Table> table_;
  // Non-null only between entering and leaving a table cell, and redirects inline text there.
  Line* cell_ = nullptr;
};

}  // namespace

// Runs the parser with the renderer passed as user data, so each captureless callback can cast it
// back and forward the event. The closing `finish` flushes text that no block end has written yet.
std::vector<Line> render_markdown(std::string_view markdown, int width, const MarkdownStyles& styles) {
  Renderer r(width, styles);
  MD_PARSER parser{};
  parser.abi_version = 0;
  // Besides tables, strikethrough, task lists and bare links, raw HTML recognition is switched
  // off, so tags in the source arrive as ordinary text.
  parser.flags = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_TASKLISTS | MD_FLAG_PERMISSIVEAUTOLINKS |
                 MD_FLAG_NOHTML;
  parser.enter_block = [](MD_BLOCKTYPE t, void* d, void* u) { return static_cast<Renderer*>(u)->enter_block(t, d); };
  parser.leave_block = [](MD_BLOCKTYPE t, void* d, void* u) { return static_cast<Renderer*>(u)->leave_block(t, d); };
  parser.enter_span = [](MD_SPANTYPE t, void* d, void* u) { return static_cast<Renderer*>(u)->enter_span(t, d); };
  parser.leave_span = [](MD_SPANTYPE t, void* d, void* u) { return static_cast<Renderer*>(u)->leave_span(t, d); };
  parser.text = [](MD_TEXTTYPE t, const MD_CHAR* s, MD_SIZE n, void* u) {
    return static_cast<Renderer*>(u)->text(t, std::string_view(s, n));
  };
  md_parse(markdown.data(), static_cast<MD_SIZE>(markdown.size()), &parser, &r);
  return r.finish();
}

}  // namespace zarno::widgets
