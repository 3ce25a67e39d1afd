/*
 * Finds a launched core's access token by scanning the environments of running processes under
 * /proc, and wraps a token in the JSON-RPC line that authenticates a connection. An empty string
 * means no token in both functions, so the result of the first can go straight into the second.
 */
#include "support/core_access.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace zarno::testing {

std::string launched_core_token(int port) {
  const std::string wanted_port = "ZARNO_RPC_PORT=" + std::to_string(port);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Process directories have all-digit names; the rest of /proc is skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    if (!in) continue;
    std::string environ((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string token;
    bool port_matches = false;
    // Entries in environ are separated by NUL bytes, and port and token may come in either order,
    // so both are collected before deciding.
    for (std::size_t start = 0; start < environ.size();) {
      std::size_t end = environ.find('\0', start);
      if (end == std::string::npos) end = environ.size();
      const std::string var = environ.substr(start, end - start);
      if (var == wanted_port) port_matches = true;
      if (var.rfind("ZARNO_RPC_TOKEN=", 0) == 0) token = var.substr(16);
      start = end + 1;
    }
    if (port_matches && !token.empty()) return token;
  }
  return {};
}

std::string authenticate_line(const std::string& token) {
  if (token.empty()) return {};
  return R"({"jsonrpc":"2.0","method":"rpc.authenticate","params":{"token":")" + token + "\"}}\n";
}

}  // namespace zarno::testing
