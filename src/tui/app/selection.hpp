#pragma once
// The text a chat selection covers, taken from the plain text of the laid-out
// transcript lines. Pure: the mouse handler passes the lines the last frame
// kept and puts the result on the clipboard.
#include <string>
#include <utility>
#include <vector>

#include "tui/app/app.hpp"

namespace zarno::tui {

// The two ends in reading order: the one on the earlier line, or with the
// smaller column on the same line, comes first.
std::pair<TextPosition, TextPosition> ordered(TextPosition a, TextPosition b);

// The selected text between `a` and `b` (in either order), both end columns
// included: on a one-line selection the characters from the start column
// through the end column, else the first line from the start column on,
// whole middle lines and the last line through the end column, joined with
// line feeds. Columns count characters (code points) and are limited to the
// line's length; lines past the end of `lines` are left out.
std::string selected_text(const std::vector<std::string>& lines, TextPosition a, TextPosition b);

}  // namespace zarno::tui
