#pragma once
// What drawing the transcript produces and keeps: the styled lines, the
// click targets of tool entries and the plain text of every line, cached
// under the (revision, width, theme) they were made for.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "widgets/text.hpp"

namespace zarno::tui {

// A clickable range of transcript lines (line numbers count from the first
// rendered line).
struct ClickTarget {
  std::size_t message_index = 0;
  std::size_t first_line = 0;
  std::size_t last_line = 0;
  std::size_t group_first = 0;  // first and last message of the tool run
  std::size_t group_last = 0;
  bool clickable = false;     // a tool line that toggles its details
  bool group_header = false;  // the "View (n tools)" line of a tool run
  bool operator==(const ClickTarget&) const = default;
};

struct RenderedTranscript {
  std::vector<widgets::Line> lines;
  std::vector<ClickTarget> click_targets;
  std::vector<std::string> plain_lines;
};

struct RenderCache {
  std::uint64_t revision = 0;
  int width = 0;
  int theme = 0;
  RenderedTranscript rendered;
};

}  // namespace zarno::tui
