#pragma once
// The front end's entry: command line, settings gates, reaching the core
// service, the interface, and the way down again.
#include <exception>
#include <string>
#include <vector>

#include "tui/assets.hpp"

namespace zarno::tui {

// The error's message and, when it wraps others, a blank line, "Caused by:"
// and one indented line per cause (numbered when there are several).
std::string error_with_causes(const std::exception& e);

// Runs the program with the arguments after its name; `assets` holds the
// core program to launch. Returns the exit status.
int run_front_end(const std::vector<std::string>& args, const AssetTable& assets);

}  // namespace zarno::tui
