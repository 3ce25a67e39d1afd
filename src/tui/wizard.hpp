#pragma once
// The first-run wizard: the settings gate of the interactive start. When the
// configuration loads it does nothing; otherwise it asks, on the console, for
// what is missing, writes the settings file and checks again.
#include <ostream>
#include <string>

#include "tui/settings.hpp"

namespace zarno::tui {

// Masked form of a secret: trimmed; beyond 6 characters each further
// character is shown as "*".
std::string mask_secret(const std::string& value);

// Runs until the settings loader succeeds and returns what it loaded. Reads
// answers from file descriptor `in_fd`, writes prompts to `out` and
// complaints to `err`. Throws zarno::Error (unreadable or invalid file, write
// failure, input cancelled with Ctrl+C, input ended).
LaunchConfig run_wizard(int in_fd, std::ostream& out, std::ostream& err);

}  // namespace zarno::tui
