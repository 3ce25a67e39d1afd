#pragma once
// The front end's version, as `zarno --version` prints it and the sidebar's
// title shows it.
namespace zarno::tui {

#define ZARNO_VERSION_TEXT "0.7.7"
inline constexpr const char* kVersion = ZARNO_VERSION_TEXT;

}  // namespace zarno::tui
