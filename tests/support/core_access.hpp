#pragma once
// Reaching a core that the front end launched: it requires the launcher's
// access token first on every connection.
#include <string>

namespace zarno::testing {

// The ZARNO_RPC_TOKEN the launcher gave the zarno-core process whose
// ZARNO_RPC_PORT is `port` (read from /proc/<pid>/environ, which only the
// same user can read); empty when no such process is found.
std::string launched_core_token(int port);

// The authenticating first line for `token`, with its LF; empty for an empty token.
std::string authenticate_line(const std::string& token);

}  // namespace zarno::testing
