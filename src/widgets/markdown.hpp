#pragma once
// Markdown (CommonMark with tables, strikethrough and task lists) turned
// straight into styled lines for the chat view.
#include <string_view>
#include <vector>

#include "widgets/text.hpp"

namespace zarno::widgets {

struct MarkdownStyles {
  Style heading;      // headings of every level
  Style strong;
  Style emphasis;
  Style strike;
  Style code_inline;
  Style code_block;   // code lines, padded to the full width
  Style bullet;       // list bullets and numbers
  Style quote;        // the "| " mark of block quotes
  Style rule;         // horizontal rules
  Style table_border;
  Style table_header;
  Style link;
  Style link_url;     // the address shown after a link's text
};

// The chat view's styles for a theme.
MarkdownStyles markdown_styles(int theme);

// Renders `markdown` into lines no wider than `width` cells. Plain text keeps
// no foreground colour, so the caller decides the colour of body text. Raw
// HTML is shown as text. Blocks are separated by one empty line; items of a
// tight list are not.
std::vector<Line> render_markdown(std::string_view markdown, int width, const MarkdownStyles& styles);

}  // namespace zarno::widgets
