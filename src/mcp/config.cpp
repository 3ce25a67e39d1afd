/*
 * Turns the parsed server configuration into checked `ServerEntry` values without touching the
 * file system. `config_path` picks the file, `server_map` finds the map inside its JSON, and
 * `parse_entries` checks each member and builds a local or a remote connection from it. The
 * helpers report a broken rule through `reject`, which throws, so one bad entry means that no list
 * is returned at all.
 */
#include "mcp/config.hpp"

#include <algorithm>

#include <filesystem>

#include "common/text.hpp"

namespace zarno::mcp {

namespace {

[[noreturn]] void reject(const std::string& server, const std::string& why) {
  throw ConfigError("MCP server \"" + server + "\": " + why);
}

// An absent member gives an empty list, while one that is present must be an object holding only
// text values.
TextPairs text_object(const std::string& server, const Json& entry, const char* member) {
  TextPairs out;
  auto it = entry.find(member);
  if (it == entry.end()) return out;
  if (!it->is_object()) reject(server, std::string("\"") + member + "\" is not an object");
  for (const auto& [k, v] : it->items()) {
    if (!v.is_string()) reject(server, std::string("\"") + member + "." + k + "\" is not text");
    out.emplace_back(k, v.get<std::string>());
  }
  return out;
}

// Both members are read even when the first is found, so that a contradiction is noticed. Values
// are compared in lower case: "HTTP" and "http" agree and give "http". No value means that neither
// member is present.
std::optional<std::string> transport_name(const std::string& server, const Json& entry) {
  std::optional<std::string> found;
  for (const char* member : {"transport", "type"}) {
    auto it = entry.find(member);
    if (it == entry.end()) continue;
    if (!it->is_string()) reject(server, std::string("\"") + member + "\" is not text");
    std::string value = to_lower_ascii(it->get<std::string>());
    if (found && *found != value) reject(server, "\"transport\" and \"type\" disagree");
    found = value;
  }
  return found;
}

// `entry` must contain "command", because `[]` on a const JSON object does not handle a missing
// key; `parse_entries` checks this first. "args" is required even for a program without arguments,
// where it is an empty list; "env" and "cwd" may be left out.
StdioEntry stdio_entry(const std::string& server, const Json& entry) {
  StdioEntry out;
  const Json& command = entry["command"];
  if (!command.is_string() || command.get<std::string>().empty()) reject(server, "\"command\" is not a program name");
  out.command = command.get<std::string>();
  auto args = entry.find("args");
  if (args == entry.end()) reject(server, "\"args\" is missing");
  if (!args->is_array()) reject(server, "\"args\" is not a list");
  for (const auto& a : *args) {
    if (!a.is_string()) reject(server, "an argument is not text");
    out.args.push_back(a.get<std::string>());
  }
  out.env = text_object(server, entry, "env");
  if (auto cwd = entry.find("cwd"); cwd != entry.end()) {
    if (!cwd->is_string()) reject(server, "\"cwd\" is not text");
    out.cwd = cwd->get<std::string>();
  }
  return out;
}

// Needs "url" to be present, for the same reason as "command" in `stdio_entry`.
HttpEntry http_entry(const std::string& server, const Json& entry, const std::optional<std::string>& transport) {
  HttpEntry out;
  const Json& url = entry["url"];
  if (!url.is_string()) reject(server, "\"url\" is not text");
  out.url = url.get<std::string>();
  const std::string lower = to_lower_ascii(out.url);
  if (lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0)
    reject(server, "\"url\" is not an http or https address");
  out.headers = text_object(server, entry, "headers");
  if (!transport || *transport == "http" || *transport == "streamable_http" || *transport == "streamable-http") {
    out.kind = HttpEntry::Kind::streamable;
  } else if (*transport == "sse") {
    out.kind = HttpEntry::Kind::legacy_sse;
  } else {
    reject(server, "transport \"" + *transport + "\" does not go with a URL");
  }
  return out;
}

}  // namespace

// A value of only white space counts as unset. For example, " conf/m.json " with working directory
// "/w" gives "/w/conf/m.json".
std::string config_path(const std::optional<std::string>& env_value, const std::string& working_dir,
                        const std::string& home) {
  if (env_value) {
    std::string value = trim(*env_value);
    if (!value.empty()) {
      std::filesystem::path p(value);
      if (p.is_absolute()) return value;
      return (std::filesystem::path(working_dir) / p).string();
    }
  }
  return (std::filesystem::path(home) / ".zarno" / "mcp-servers.json").string();
}

// When "mcpServers" exists but is not an object, the whole file becomes the map. That member is
// then taken for a server, and `parse_entries` rejects it by that name.
Json server_map(const Json& file) {
  if (!file.is_object()) return Json::object();
  if (auto it = file.find("mcpServers"); it != file.end() && it->is_object()) return *it;
  return file;
}

std::vector<ServerEntry> parse_entries(const Json& map) {
  std::vector<ServerEntry> out;
  if (!map.is_object()) return out;
  for (const auto& [name, entry] : map.items()) {
    if (!entry.is_object()) reject(name, "the entry is not an object");
    const bool has_command = entry.contains("command");
    const bool has_url = entry.contains("url");
    if (has_command && has_url) reject(name, "the entry has both \"command\" and \"url\"");
    std::optional<std::string> transport = transport_name(name, entry);
    ServerEntry e;
    e.name = name;
    if (has_command) {
      if (transport && *transport != "stdio") reject(name, "transport \"" + *transport + "\" does not go with a command");
      e.connection = stdio_entry(name, entry);
    } else if (has_url) {
      e.connection = http_entry(name, entry, transport);
    } else {
      reject(name, "the entry has neither \"command\" nor \"url\"");
    }
    if (auto it = entry.find("approval"); it != entry.end()) {
      // Unlike transport names, these values are matched with their case, so "Always" is rejected.
      if (!it->is_string() || (*it != "always" && *it != "never")) {
        reject(name, "\"approval\" must be \"always\" or \"never\"");
      }
      e.approval_never = *it == "never";
    }
    if (auto it = entry.find("autoApprove"); it != entry.end()) {
      if (!it->is_array()) reject(name, "\"autoApprove\" must be an array of tool names");
      for (const auto& tool : *it) {
        if (!tool.is_string()) reject(name, "\"autoApprove\" must be an array of tool names");
        e.auto_approve.push_back(tool.get<std::string>());
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

// `approval_never` wins over the list. Otherwise a tool waits unless its exact name is listed:
// with `auto_approve` holding "read", "read" runs at once and "Read" waits.
bool ServerEntry::holds(const std::string& tool) const {
  if (approval_never) return false;
  return std::find(auto_approve.begin(), auto_approve.end(), tool) == auto_approve.end();
}

}  // namespace zarno::mcp
