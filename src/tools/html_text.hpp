#pragma once
// Plain readable text from an HTML page, and the character counting of the
// web fetch tool. Pure functions, no I/O; fuzzed (fuzz/fuzz_html_text.cpp).
//
// html_to_text applies these rules in this order to the whole text (tag
// names compared without regard to case):
//  1. each script, style, noscript, header, footer and nav element is removed
//     with its content, from its opening tag ("<name" not followed by a letter,
//     digit or "_", up to the next ">") to the nearest following "</name>",
//     across lines, one name after the other; an element without its closing
//     tag stays (its opening tag then falls under rule 7);
//  2. comments ("<!--" to the next "-->") are removed;
//  3. a br tag ("<br", blanks, an optional "/", ">") becomes one line break;
//  4. "</p>" becomes two line breaks, "</div>" and "</li>" one;
//  5. an opening li tag with any attributes becomes "- ";
//  6. closing and opening heading tags (h1 to h6) become two line breaks;
//  7. every other tag ("<", at least one character that is not ">", ">")
//     becomes one blank;
//  8. the entities "&nbsp;" (a blank), "&amp;", "&lt;", "&gt;", "&quot;" and
//     "&#39;", each replaced throughout before the next: "&amp;lt;" ends as
//     "<" while "&amp;nbsp;" ends as "&nbsp;"; no other entity is decoded;
//  9. runs of blanks and tabs become one blank;
// 10. a stretch of white space holding three or more line breaks becomes
//     exactly two line breaks (from its first to its last line break);
// 11. white space at both ends is trimmed.
// Every rule is one forward pass over the text, so the work grows linearly
// with the page and no pass recurses.
#include <cstddef>
#include <string>
#include <string_view>

namespace zarno::tools {

std::string html_to_text(std::string_view html);

// The text with every byte that is not part of well-formed UTF-8 replaced by
// U+FFFD (how a page is read whatever charset it declares).
std::string valid_utf8(std::string_view text);

// Length of valid UTF-8 text in UTF-16 code units (a character outside the
// basic plane counts two).
std::size_t utf16_length(std::string_view text);

// The longest prefix of valid UTF-8 text that holds at most `units` UTF-16
// code units; a character is never split (one that would straddle the limit
// is left out).
std::string_view utf16_prefix(std::string_view text, std::size_t units);

}  // namespace zarno::tools
