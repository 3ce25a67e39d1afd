#pragma once
// Text by display width: sanitising, grapheme clusters, cutting, padding and
// wrapping, and the styled spans and lines that widgets draw.
//
// Every string that becomes a Span goes through `sanitize`, so text from the
// model, a tool or a file can never carry a terminal sequence to the screen.
#include <string>
#include <string_view>
#include <vector>

#include "term/buffer.hpp"

namespace zarno::widgets {

using term::Rgb;
using term::Style;

// Removes control characters: C0 (a tab becomes one space), DEL, C1, and
// whole escape sequences (CSI up to its final byte, OSC/DCS/APC/PM/SOS up to
// BEL or ST, any other ESC with its next character). Invalid UTF-8 bytes
// become U+FFFD.
std::string sanitize(std::string_view text);

// One user-perceived character: a grapheme cluster and the cells it takes.
struct Grapheme {
  std::string_view text;
  int width = 0;
};

// Splits sanitised UTF-8 text into grapheme clusters. A cluster takes the
// width of its first spacing character, or two cells when it asks for emoji
// presentation (U+FE0F) or is a flag pair; clusters of width 0 (a lone
// combining mark) are kept with width 0.
std::vector<Grapheme> graphemes(std::string_view text);

// Display width of sanitised text, by grapheme clusters.
int display_width(std::string_view text);

// The longest prefix of whole clusters whose width is at most `width`.
std::string cut_to_width(std::string_view text, int width);
// Text that does not fit in `width` is cut and ends with "...".
std::string cut_with_ellipsis(std::string_view text, int width);
// Cut to `width`, then padded with spaces to exactly `width` cells.
std::string pad_to_width(std::string_view text, int width);

// Patches `over` onto `base`: colours that `over` sets replace those of
// `base`; modifiers are added.
Style patch(Style base, const Style& over);

class Span {
 public:
  Span() = default;
  Span(std::string_view text, Style style = {}) : text_(sanitize(text)), style(style) {}
  const std::string& text() const { return text_; }
  int width() const { return display_width(text_); }
  // Adds more text; it is sanitised on its own, so nothing it carries can
  // join with the end of the present text into a sequence.
  void append(std::string_view more) { text_ += sanitize(more); }

 private:
  std::string text_;

 public:
  Style style;
};

struct Line {
  std::vector<Span> spans;

  Line() = default;
  Line(std::vector<Span> s) : spans(std::move(s)) {}
  Line(std::string_view text, Style style = {}) { spans.emplace_back(text, style); }

  Line& push(std::string_view text, Style style = {}) {
    spans.emplace_back(text, style);
    return *this;
  }
  Line& append(const Line& other) {
    spans.insert(spans.end(), other.spans.begin(), other.spans.end());
    return *this;
  }
  int width() const;
  std::string plain() const;
};

struct Text {
  std::vector<Line> lines;
  void push(Line line) { lines.push_back(std::move(line)); }
};

// Wraps a line at `width` cells: words stay together where they fit, a word
// longer than the width is broken between clusters, spaces at a break are
// dropped. Never returns a line wider than `width` (for width >= 2; a width
// below 1 gives the line unchanged). An empty line gives one empty line.
std::vector<Line> wrap_line(const Line& line, int width);
// The same for plain text; line feeds start new lines.
std::vector<std::string> wrap_text(std::string_view text, int width);

// A line cut to `width` cells; with `ellipsis`, a cut line ends with "...".
Line cut_line(const Line& line, int width, bool ellipsis = false);

}  // namespace zarno::widgets
