#pragma once
// A clickable range of the rendered transcript, as the view reports it for
// the tool toggles of the model.
#include <cstddef>

namespace zarno::tui {

// Line numbers count from the first rendered line.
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

}  // namespace zarno::tui
