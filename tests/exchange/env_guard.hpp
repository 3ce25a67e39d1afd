/*
 * Remembers a variable's value the first time the guard changes it and, on destruction, writes it
 * back or removes the variable if it was not set before.
 */
#pragma once
// Sets environment variables for one test and puts the old values back.
#include <map>
#include <optional>
#include <string>

#include "platform/process_info.hpp"

namespace zarno::testing {

class EnvGuard {
 public:
  ~EnvGuard() {
    for (const auto& [name, old] : saved_) {
      if (old) platform::set_env(name.c_str(), *old, true);
      else platform::unset_env(name.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    save(name);
    platform::set_env(name.c_str(), value, true);
  }
  void unset(const std::string& name) {
    save(name);
    platform::unset_env(name.c_str());
  }

 private:
  void save(const std::string& name) {
    // A second change must not replace the saved value, or the test's own setting would be
    // restored as the old one.
    if (!saved_.count(name)) saved_[name] = platform::get_env(name.c_str());
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace zarno::testing
