#pragma once
// Where things are: the user's home directory and this program's own file.
#include <optional>
#include <string>

namespace zarno::platform {

// $HOME when set and not empty, else the password database's entry; nothing
// when neither is known.
std::optional<std::string> find_home_directory();

// Absolute path of the running executable; nothing when it cannot be found.
std::optional<std::string> executable_path();

// Opens a folder in the desktop's file manager (xdg-open on Linux, open on
// macOS), without waiting. Returns false when the helper cannot be started.
bool open_folder(const std::string& path);

}  // namespace zarno::platform
