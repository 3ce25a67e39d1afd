#pragma once
// Loading the external tools: the configuration file, the MCP client over
// its servers, and one agent tool per server tool.
//
// Never fails: a missing file, a file that is not JSON or holds an entry the
// client rejects gives no external tools (logged); a server that fails is
// left out; tools whose names would break every model request are left out
// (logged with server and tool). An external tool answers the model with the
// text of the server's answer; a failure (an `isError` answer, a time-out, a
// transport error, a server that died) becomes the answer
// "Error: <message>", so a call never ends the agent's run.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/graph/agent_graph.hpp"
#include "common/logger.hpp"
#include "mcp/session.hpp"
#include "net/http_client.hpp"

namespace zarno::core {

struct ExternalToolsOptions {
  std::shared_ptr<net::HttpClient> http;
  mcp::Timeouts timeouts;
  Logger logger;
  std::function<std::optional<std::string>(const char*)> env;  // the core's environment
  std::string working_dir;                                     // for a relative MCP_CONFIG_PATH
  std::string home;                                            // for ~/.zarno/mcp-servers.json
};

// The options from the process: its environment (MCP_CONFIG_PATH and the
// time-outs ZARNO_MCP_CONNECT_TIMEOUT_MS, ZARNO_MCP_LIST_TIMEOUT_MS,
// ZARNO_MCP_CALL_TIMEOUT_MS), working and home directories.
ExternalToolsOptions external_tools_options_from_process(std::shared_ptr<net::HttpClient> http);

boost::asio::awaitable<agent::ExternalTools> load_external_tools(boost::asio::any_io_executor executor,
                                                                 ExternalToolsOptions options);

}  // namespace zarno::core
