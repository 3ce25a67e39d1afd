/*
 * Strips control sequences from text, measures it in terminal cells, and cuts, pads or wraps it,
 * both as plain strings and as styled lines. Spans pass their text through sanitize when built or
 * extended, and the measuring code relies on that. Measuring, cutting and wrapping share the
 * clusters found by graphemes, so a cut falls between clusters and widths agree with what gets
 * drawn. Those clusters are views into the input, which must outlive them; wrap_line likewise
 * works on pieces pointing into its line and builds owned spans only at the end.
 */
#include "widgets/text.hpp"

#include <utf8proc.h>

#include <algorithm>

namespace zarno::widgets {

namespace {

constexpr char32_t kEsc = 0x1b;
constexpr char32_t kBel = 0x07;

using term::append_utf8;
using term::next_utf8_char;

bool is_control(char32_t c) { return c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0); }
bool is_regional_indicator(char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }

// Skips a string-type sequence body (OSC, DCS, ...) up to BEL, ST (ESC \) or
// the 8-bit ST (U+009C).
void skip_string_body(std::string_view s, std::size_t& i) {
  // A body with no terminator swallows the rest of the text, so a sequence cut short leaves no
  // remains on the screen.
  while (i < s.size()) {
    char32_t c = next_utf8_char(s, i);
    if (c == kBel || c == 0x9c) return;
    // An ESC ends the body even without a backslash after it. That ESC is consumed, and the
    // character behind it is then treated as ordinary text.
    if (c == kEsc) {
      std::size_t j = i;
      if (j < s.size() && s[j] == '\\') i = j + 1;
      return;
    }
  }
}

// Skips the parameters and final byte of a CSI sequence.
void skip_csi_body(std::string_view s, std::size_t& i) {
  while (i < s.size()) {
    char32_t c = next_utf8_char(s, i);
    // For ESC [ 3 1 m the loop passes over "3" and "1" and stops after "m", so the text behind it
    // is kept.
    if (c >= 0x40 && c <= 0x7e) return;
    if (c < 0x20 || c > 0x7e) return;  // malformed: stop at anything outside the sequence range
  }
}

}  // namespace

std::string sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // Plain ASCII fast path.
    auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7f) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    char32_t c = next_utf8_char(text, i);
    if (c == '\t') {
      out.push_back(' ');
    } else if (c == kEsc) {
      if (i >= text.size()) break;
      char32_t k = next_utf8_char(text, i);
      if (k == '[') skip_csi_body(text, i);
      else if (k == ']' || k == 'P' || k == '_' || k == '^' || k == 'X') skip_string_body(text, i);
      // any other escape: the ESC and its one following character are gone
    } else if (c == 0x9b) {
      skip_csi_body(text, i);
    } else if (c == 0x9d || c == 0x90 || c == 0x9f || c == 0x9e || c == 0x98) {
      // These are the 8-bit forms of the string introducers handled above; they have no ESC, so
      // the body starts right after them.
      skip_string_body(text, i);
    } else if (!is_control(c)) {
      // Line feeds count as control characters and are dropped here, so text of several lines has
      // to be split before it is sanitised.
      append_utf8(out, c);
    }
  }
  return out;
}

std::vector<Grapheme> graphemes(std::string_view text) {
  std::vector<Grapheme> out;
  utf8proc_int32_t state = 0;
  char32_t prev = 0;
  std::size_t start = 0;
  int width = 0;
  bool has_spacing = false;
  bool emoji_presentation = false;
  int regional = 0;
  auto finish = [&](std::size_t end) {
    if (end == start) return;
    int w = width;
    // The width came from the first spacing character, which may be 1; a request for emoji
    // presentation raises the cluster to two cells.
    if (emoji_presentation && has_spacing) w = 2;
    if (regional >= 2) w = 2;
    out.push_back(Grapheme{text.substr(start, end - start), w});
  };
  out.reserve(text.size());
  bool prev_ascii = true;
  for (std::size_t i = 0; i < text.size();) {
    // Fast path: an ASCII character between ASCII characters is a cluster
    // of its own (sanitised text holds no CR LF pair).
    auto b = static_cast<unsigned char>(text[i]);
    // The next byte is checked because a combining mark could follow: the "e" of "e" plus U+0301
    // takes the slow path, and both become one cluster of width 1. After a non-ASCII character the
    // slow path also decides whether this one joins it.
    if (b < 0x80 && prev_ascii && (i + 1 == text.size() || static_cast<unsigned char>(text[i + 1]) < 0x80)) {
      finish(i);
      out.push_back(Grapheme{text.substr(i, 1), 1});
      // Moving start past this character makes at equal to start for the next one, which skips the
      // break test; the state is reset since a new cluster begins there.
      start = ++i;
      width = 0;
      has_spacing = false;
      emoji_presentation = false;
      regional = 0;
      state = 0;
      prev = b;
      continue;
    }
    std::size_t at = i;
    char32_t c = next_utf8_char(text, i);
    prev_ascii = c < 0x80;
    if (at > start &&
        utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                         static_cast<utf8proc_int32_t>(c), &state)) {
      finish(at);
      start = at;
      width = 0;
      has_spacing = false;
      emoji_presentation = false;
      regional = 0;
    }
    prev = c;
    // A control character counts as one cell, the same as on the fast path.
    int cw = is_control(c) ? 1 : utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
    if (cw < 0) cw = 1;
    if (!has_spacing && cw > 0) {
      width = cw;
      has_spacing = true;
    }
    if (c == 0xFE0F) emoji_presentation = true;
    if (is_regional_indicator(c)) ++regional;
  }
  finish(text.size());
  return out;
}

namespace {

bool plain_ascii(std::string_view text) {
  for (char ch : text) {
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b >= 0x7f) return false;
  }
  return true;
}

}  // namespace

int display_width(std::string_view text) {
  // In printable ASCII each byte is one cluster of one cell, so the byte count is the width.
  if (plain_ascii(text)) return static_cast<int>(text.size());
  int total = 0;
  for (const auto& g : graphemes(text)) total += g.width;
  return total;
}

std::string cut_to_width(std::string_view text, int width) {
  if (plain_ascii(text)) return std::string(text.substr(0, static_cast<std::size_t>(std::max(0, width))));
  int used = 0;
  std::size_t end = 0;
  for (const auto& g : graphemes(text)) {
    if (used + g.width > width) break;
    used += g.width;
    // The cluster is a view into `text`, so the pointer difference gives the byte offset of its
    // end.
    end = static_cast<std::size_t>(g.text.data() + g.text.size() - text.data());
  }
  return std::string(text.substr(0, end));
}

std::string cut_with_ellipsis(std::string_view text, int width) {
  if (width <= 0) return {};
  if (display_width(text) <= width) return std::string(text);
  // There is no room for both text and dots here, so only dots are given. From width 4 on three
  // cells are reserved for them: "abcdefg" at 5 becomes "ab...".
  if (width <= 3) return std::string(static_cast<std::size_t>(width), '.');
  return cut_to_width(text, width - 3) + "...";
}

std::string pad_to_width(std::string_view text, int width) {
  std::string out = cut_to_width(text, width);
  int w = display_width(out);
  // The cut can fall short when a wide cluster straddles the limit: two wide characters cut to 3
  // cells leave 2, and one space is added.
  if (w < width) out.append(static_cast<std::size_t>(width - w), ' ');
  return out;
}

Style patch(Style base, const Style& over) {
  if (over.fg) base.fg = over.fg;
  if (over.bg) base.bg = over.bg;
  base.flags = static_cast<std::uint16_t>(base.flags | over.flags);
  return base;
}

int Line::width() const {
  int w = 0;
  for (const auto& s : spans) w += s.width();
  return w;
}

std::string Line::plain() const {
  std::string out;
  for (const auto& s : spans) out += s.text();
  return out;
}

namespace {

// One cluster of a line being wrapped. Both the text and the style pointer refer to the source
// line, which must stay alive and unchanged meanwhile.
struct Piece {
  std::string_view text;
  int width;
  const Style* style;
  bool space;
};

std::vector<Piece> pieces_of(const Line& line) {
  std::vector<Piece> out;
  for (const auto& span : line.spans)
    for (const auto& g : graphemes(span.text()))
      out.push_back(Piece{g.text, g.width, &span.style, g.text == " "});
  return out;
}

// Joins pieces into spans, merging neighbours of the same style.
Line join(const std::vector<Piece>& pieces, std::size_t from, std::size_t to) {
  Line line;
  std::string text;
  const Style* style = nullptr;
  for (std::size_t k = from; k < to; ++k) {
    // Styles are compared by value, so neighbouring spans that look the same come out merged.
    if (style && !(*style == *pieces[k].style)) {
      line.spans.emplace_back(text, *style);
      text.clear();
    }
    style = pieces[k].style;
    text += pieces[k].text;
  }
  if (style && !text.empty()) line.spans.emplace_back(text, *style);
  return line;
}

}  // namespace

// Takes one word per round, with the spaces before it, and records each finished line as a range
// of pieces. "ab cd ef" at width 5 gives [0, 5) and [6, 8): "ab cd" and "ef", with the space
// between them in neither range.
std::vector<Line> wrap_line(const Line& line, int width) {
  if (width < 1) return {line};
  auto pieces = pieces_of(line);
  std::vector<Line> out;
  // Ranges [from, to) of pieces per output line.
  std::size_t n = pieces.size();
  std::size_t k = 0;
  std::size_t line_start = 0;
  int used = 0;
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  std::size_t line_end = 0;  // end of the last word placed on the line
  bool line_has_word = false;
  while (k < n) {
    // Spaces before the next word.
    int space_w = 0;
    while (k < n && pieces[k].space) space_w += pieces[k++].width;
    if (k == n) break;  // trailing spaces are dropped
    std::size_t word_start = k;
    int word_w = 0;
    while (k < n && !pieces[k].space) word_w += pieces[k++].width;
    std::size_t word_end = k;
    if (!line_has_word) {
      // Leading spaces of the text's first line are kept (indentation).
      if (ranges.empty() && line_start == 0 && used == 0) {
        used = space_w;
        line_start = 0;
        if (used >= width) {  // indentation alone fills the line: drop it
          used = 0;
          line_start = word_start;
        }
      } else {
        line_start = word_start;
        used = 0;
      }
    } else if (used + space_w + word_w <= width) {
      used += space_w;
    } else {
      // The range ends at the last word placed, not at the current position, which leaves out the
      // spaces at the break.
      ranges.emplace_back(line_start, line_end);
      line_start = word_start;
      used = 0;
      line_has_word = false;
    }
    if (used + word_w <= width) {
      used += word_w;
      line_end = word_end;
      line_has_word = true;
      continue;
    }
    // The word does not fit on a line of its own: break it between clusters.
    std::size_t j = word_start;
    // A long word starts on its own line if words precede it, and its tail stays open for the next
    // word: "ab abcdefgh x" at width 5 gives "ab", "abcde" and "fgh x".
    while (j < word_end) {
      if (pieces[j].width > width) {  // a cluster wider than the whole line is left out
        ++j;
        continue;
      }
      if (used + pieces[j].width > width) {
        if (line_has_word || used > 0) ranges.emplace_back(line_start, j);
        line_start = j;
        used = 0;
      }
      used += pieces[j].width;
      line_has_word = true;
      ++j;
    }
    line_end = word_end;
  }
  // Text that is empty or only spaces reaches this point with no ranges and yields one empty line,
  // so callers get at least one.
  if (line_has_word || ranges.empty()) ranges.emplace_back(line_start, line_has_word ? line_end : line_start);
  for (auto [a, b] : ranges) out.push_back(join(pieces, a, b));
  return out;
}

std::vector<std::string> wrap_text(std::string_view text, int width) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  // A line feed at the end gives a last empty line: "a\n" becomes "a" and "".
  while (true) {
    std::size_t nl = text.find('\n', pos);
    std::string_view part = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    for (const auto& l : wrap_line(Line(part), width)) out.push_back(l.plain());
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

Line cut_line(const Line& line, int width, bool ellipsis) {
  if (width <= 0) return {};
  if (line.width() <= width) return line;
  int room = width;
  bool dots = ellipsis && width > 3;
  if (dots) room = width - 3;
  else if (ellipsis) return Line(std::string(static_cast<std::size_t>(width), '.'),
                                 line.spans.empty() ? Style{} : line.spans.back().style);
  Line out;
  int used = 0;
  Style last{};
  for (const auto& span : line.spans) {
    int w = span.width();
    // Remembers the style of the span where the cut falls, so the dots look like the text they
    // replace.
    last = span.style;
    if (used + w <= room) {
      out.spans.push_back(span);
      used += w;
      continue;
    }
    // Spans "abc" and "defgh" at width 7 with dots have room for 4 cells: "abc" goes in whole, one
    // cell is left for "d", and the result is "abcd...".
    std::string part = cut_to_width(span.text(), room - used);
    if (!part.empty()) out.spans.emplace_back(part, span.style);
    break;
  }
  if (dots) out.spans.emplace_back("...", last);
  return out;
}

}  // namespace zarno::widgets
