// zarno: the terminal front end. Starts (or finds) the core service and runs
// the interface; "--doctor" or "-d" checks the configuration instead, and
// "--help" / "-h" and "--version" / "-V" print and exit.
#include <string>
#include <vector>

#include "tui/loop/run.hpp"
#include "tui/startup.hpp"
#include "platform/files.hpp"

int main(int argc, char** argv) {
  // Settings, the core's log and everything else below ~/.zarno are the user's only.
  zarno::platform::restrict_new_files_to_owner();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return zarno::tui::run_front_end(args, zarno::tui::embedded_assets(), zarno::tui::loop::run_interface);
}
