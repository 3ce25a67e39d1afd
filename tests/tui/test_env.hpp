/*
 * Overrides environment variables in constructors and puts the old values back in destructors, so
 * a test sees a fresh directory as HOME and no ZARNO_CONFIG_PATH. The environment belongs to the
 * whole process, so overrides of one variable must nest.
 */
#pragma once
// A temporary HOME for front-end tests, restored afterwards, with helpers to
// write and read files below it.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/child_process.hpp"

namespace zarno::testing {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied before setenv, which may invalidate the pointer; an empty old_ means the variable was
    // unset and gets unset again.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

struct TempHome {
  std::string home = make_temp_dir();
  // Must follow home, whose value it reads during member initialisation.
  ScopedEnv home_env{"HOME", home};
  ScopedEnv config_env{"ZARNO_CONFIG_PATH", std::nullopt};

  ~TempHome() {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
  std::string data_dir() const { return home + "/.zarno"; }
  std::string settings_path() const { return data_dir() + "/settings.json"; }
  void write(const std::string& path, const std::string& text) const {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  void write_settings(const std::string& text) const { write(settings_path(), text); }
};

}  // namespace zarno::testing
