#pragma once
#include <cstdint>
#include <string>

namespace zarno::server {

// The start banner printed on standard output once listening was requested.
std::string start_banner(const std::string& host, std::uint16_t port);

}  // namespace zarno::server
