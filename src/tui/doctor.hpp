#pragma once
// The doctor: a read-only check of where the front end looks for its files
// and whether the settings file is usable.
#include <ostream>

namespace zarno::tui {

// Writes the report to `out`. Returns true when a problem was found. Throws
// "failed to resolve home directory" when there is no home directory.
bool run_doctor(std::ostream& out);

}  // namespace zarno::tui
