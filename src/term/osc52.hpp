#pragma once
// The terminal's own clipboard request (OSC 52): it reaches the clipboard of
// the machine the terminal runs on, also over SSH. Pure text, no I/O.
#include <string>
#include <string_view>

namespace zarno::term {

// "ESC ] 52 ; c ; <base64 of text> BEL". Inside tmux (`in_tmux`), the same
// request follows once more wrapped for tmux's passthrough ("ESC P tmux;",
// each ESC doubled, "ESC \"), which tmux forwards when passthrough is
// allowed; the plain one is what tmux itself takes when its clipboard
// setting is on.
std::string osc52_copy(std::string_view text, bool in_tmux);

}  // namespace zarno::term
