#pragma once
// A local MCP server: a child process speaking newline-delimited JSON-RPC on
// its standard input and output.
//
// Safe start: the child's environment is only HOME, LOGNAME, PATH, SHELL,
// TERM and USER (those this process has) plus the entry's `env`; it never
// sees this process's other variables (exchange secrets, wallet keys, model
// API keys). It keeps only its three standard descriptors and leads a
// process group of its own. Its standard error is read line by line into the
// log. Closing ends its input, then signals its group (SIGTERM, SIGKILL after
// a grace period) and reaps it.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mcp/transport.hpp"

namespace zarno::mcp {

// The environment a local server starts with: the minimal variables taken
// through `get` (names without a value are left out), then `extra` in order
// (a later name replaces an earlier one).
TextPairs server_environment(const std::function<std::optional<std::string>(const char*)>& get, const TextPairs& extra);

std::unique_ptr<Transport> make_stdio_transport(boost::asio::any_io_executor executor, std::string server,
                                                StdioEntry entry, Logger logger);

}  // namespace zarno::mcp
