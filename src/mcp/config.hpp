#pragma once
// The external tool servers' configuration file: where it is, which part of
// it is the server map, and each server's connection entry (no I/O).
//
// The file is a JSON object. Its `mcpServers` member is the server map when
// it is an object; otherwise the whole object is. Anything else means no
// servers. Each member of the map is one server, by name:
//   local:  {"command": text, "args": [text...], "env"?: {text}, "cwd"?: text,
//            "transport"|"type"?: "stdio"}
//   remote: {"url": text, "headers"?: {text}, "transport"|"type"?: "http" | "sse"}
// ("http" is the Streamable HTTP transport and the default for a URL; "sse"
// the older HTTP+SSE one). Either form may also carry
//   "approval"?: "always" | "never"   whether the server's tool calls wait
//                                     for the user's approval (default always)
//   "autoApprove"?: [text...]         tools of the server that run without it
// An entry that breaks these rules is rejected with ConfigError naming the
// server and the rule.
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace zarno::mcp {

class ConfigError : public Error {
 public:
  explicit ConfigError(std::string message) : Error(std::move(message), "McpConfigError") {}
};

using TextPairs = std::vector<std::pair<std::string, std::string>>;

struct StdioEntry {
  std::string command;
  std::vector<std::string> args;
  TextPairs env;    // added to the minimal environment, in file order
  std::string cwd;  // empty: the core's working directory
};

struct HttpEntry {
  enum class Kind { streamable, legacy_sse };
  std::string url;
  TextPairs headers;  // sent with every request; never logged
  Kind kind = Kind::streamable;
};

struct ServerEntry {
  std::string name;
  std::variant<StdioEntry, HttpEntry> connection;
  bool approval_never = false;            // "approval": "never"
  std::vector<std::string> auto_approve;  // "autoApprove"

  // Whether a call of the server's tool `tool` waits for the user's approval.
  bool holds(const std::string& tool) const;
};

// The file to read: `env_value` (MCP_CONFIG_PATH) trimmed when that is not
// empty, taken relative to `working_dir` unless absolute; otherwise
// `home`/.zarno/mcp-servers.json.
std::string config_path(const std::optional<std::string>& env_value, const std::string& working_dir,
                        const std::string& home);

// The server map of a parsed file: an object, empty when there is none.
Json server_map(const Json& file);

// Every entry of the map, in file order. Throws ConfigError for the first
// entry that breaks the rules.
std::vector<ServerEntry> parse_entries(const Json& map);

}  // namespace zarno::mcp
