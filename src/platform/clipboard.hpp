#pragma once
// The local clipboard programs. Text goes to the program on a pipe, never on
// a command line; the program is looked up on the search path (PATH).
#include <string>
#include <vector>

namespace zarno::platform {

// The programs tried in order, each with its arguments (macOS: pbcopy;
// otherwise wl-copy, xclip, xsel).
const std::vector<std::vector<std::string>>& clipboard_programs();

// Puts text on the system clipboard through the first of the programs that
// starts, reads all of it and exits with 0. False when none did.
bool copy_to_clipboard(const std::string& text);

}  // namespace zarno::platform
