/*
 * Turns the tools of configured MCP servers into agent tools. Loading reads and parses the
 * configuration, connects one shared client to the servers, filters the listed tools and wraps
 * each kept one. A wrapped tool reaches its server through call_external, either directly from its
 * body or, when held, from the execute step that follows approval. The client is shared by the
 * tools' closures and by the handle that closes it at shutdown, so it must be connected before any
 * tool is built.
 */
#include "core/external_tools.hpp"

// GCC 12 pairs Asio's recycled coroutine-frame allocation with the wrong
// deallocation once it inlines both, and warns about a mismatch that is not
// there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <charconv>
#include <map>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/error.hpp"
#include "common/text.hpp"
#include "mcp/client.hpp"
#include "mcp/config.hpp"
#include "mcp/tool_names.hpp"
#include "platform/process_info.hpp"

namespace zarno::core {

namespace asio = boost::asio;

namespace {

// The connections behind the loaded tools, closed at shutdown.
class McpToolClient final : public agent::ExternalToolClient {
 public:
  explicit McpToolClient(std::shared_ptr<mcp::Client> client) : client_(std::move(client)) {}
  asio::awaitable<void> close() override { co_await client_->close(); }

 private:
  std::shared_ptr<mcp::Client> client_;
};

// Takes its arguments by value because the frame outlives the lambda call that starts it. Both an
// error answer and a thrown std::exception end as text starting with "Error: ", so the model reads
// the failure as an answer and the run goes on; only the thrown kind is logged.
asio::awaitable<std::string> call_external(std::shared_ptr<mcp::Client> client, std::string server, std::string tool,
                                           Json arguments, CancelSignalPtr cancel, Logger logger) {
  std::string failure;
  try {
    mcp::CallOutcome outcome = co_await client->call(server, tool, std::move(arguments), std::move(cancel));
    if (!outcome.is_error) co_return outcome.text;
    // Without this fallback an error with empty text would reach the model as a bare "Error: ".
    failure = outcome.text.empty() ? "the tool reported an error without a message" : outcome.text;
  } catch (const std::exception& e) {
    logger.warn("MCP tool call failed", Json{{"server", server}, {"tool", tool}, {"error", failure_text(e)}});
    failure = error_message(e);
  }
  co_return "Error: " + failure;
}

// A server's tool as an agent tool. Unless the server's entry lets it run
// on its own, the tool is held: the user sees the server, the tool and its
// arguments whole, and the call goes to the server only once approved, with
// exactly the arguments shown.
tools::ToolPtr external_tool(std::shared_ptr<mcp::Client> client, mcp::ServerTool entry, bool held, Logger logger) {
  std::string server = entry.server;
  std::string name = entry.tool.name;
  // Not a coroutine itself: it copies the captures and arguments into call_external's frame, so
  // the returned awaitable does not depend on this closure or on args.
  tools::ToolBody body = [client, server, name, logger](const Json& args, tools::ToolContext& ctx) {
    return call_external(client, server, name, args, ctx.cancel, logger);
  };
  tools::ToolPtr tool =
      tools::make_foreign_tool(entry.tool.name, entry.tool.description, entry.tool.input_schema, std::move(body));
  if (!held) return tool;
  tools::HeldAction action;
  // Copies server, tool and arguments into the intent, which is both what the user is shown and
  // what execute later sends. This lambda is a coroutine that reads its captures through the
  // closure, so the HeldAction must live until it finishes.
  action.intent = [server, name](const Json& args, tools::ToolContext&) -> asio::awaitable<tools::OrderIntent> {
    tools::OrderIntent intent;
    intent.venue = tools::Venue::external;
    intent.kind = tools::IntentKind::external_call;
    intent.server = server;
    intent.external_tool = name;
    intent.arguments = args;
    co_return intent;
  };
  // Sends what the intent holds and ignores the second parameter, so arguments that differ from
  // the approved ones cannot slip in here.
  action.execute = [client, logger](const tools::OrderIntent& intent, const Json&,
                                    tools::ToolContext& ctx) -> asio::awaitable<std::string> {
    co_return co_await call_external(client, intent.server, intent.external_tool, intent.arguments, ctx.cancel, logger);
  };
  // The hold is attached to a copy, leaving the tool that make_foreign_tool returned unchanged.
  auto with_hold = std::make_shared<tools::Tool>(*tool);
  with_hold->held = std::make_shared<const tools::HeldAction>(std::move(action));
  return with_hold;
}

// Accepts only a whole positive number, with surrounding blanks trimmed: " 1500 " gives 1500 ms,
// while "1500ms", "0", "-5" and a value too large for long long give nullopt, which leaves the
// caller's default in place.
std::optional<std::chrono::milliseconds> positive_ms(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string t = trim(*text);
  long long value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (ec != std::errc() || end != t.data() + t.size() || value <= 0) return std::nullopt;
  return std::chrono::milliseconds(value);
}

}  // namespace

ExternalToolsOptions external_tools_options_from_process(std::shared_ptr<net::HttpClient> http) {
  ExternalToolsOptions o;
  o.http = std::move(http);
  o.logger = root_logger().child_module("mcp");
  o.env = [](const char* name) { return platform::get_env(name); };
  std::error_code ec;
  // With the error_code overload a working directory that cannot be read gives an empty path
  // instead of an exception.
  o.working_dir = std::filesystem::current_path(ec).string();
  o.home = platform::home_directory();
  if (auto v = positive_ms(o.env("ZARNO_MCP_CONNECT_TIMEOUT_MS"))) o.timeouts.connect = *v;
  if (auto v = positive_ms(o.env("ZARNO_MCP_LIST_TIMEOUT_MS"))) o.timeouts.list = *v;
  if (auto v = positive_ms(o.env("ZARNO_MCP_CALL_TIMEOUT_MS"))) o.timeouts.call = *v;
  return o;
}

asio::awaitable<agent::ExternalTools> load_external_tools(asio::any_io_executor executor, ExternalToolsOptions o) {
  const Logger& log = o.logger;
  const std::string path = mcp::config_path(o.env ? o.env("MCP_CONFIG_PATH") : std::nullopt, o.working_dir, o.home);
  std::error_code ec;
  // The error_code form returns false instead of throwing, so an unreadable path or a directory
  // counts as no configuration and is logged only at debug level.
  if (!std::filesystem::is_regular_file(path, ec)) {
    log.debug("No MCP configuration file", Json{{"path", path}});
    co_return agent::ExternalTools{};
  }
  std::vector<mcp::ServerEntry> entries;
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error("Could not open " + path);
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
    // turns into an error that names the path.
    Json file = Json::parse(text.str(), nullptr, false);
    if (file.is_discarded()) throw mcp::ConfigError("The MCP configuration " + path + " is not JSON");
    entries = mcp::parse_entries(mcp::server_map(file));
  } catch (const std::exception& e) {
    log.warn("MCP configuration refused", Json{{"path", path}, {"error", failure_text(e)}});
    co_return agent::ExternalTools{};
  }
  if (entries.empty()) co_return agent::ExternalTools{};

  mcp::ClientOptions client_options;
  client_options.timeouts = o.timeouts;
  // A plain pointer that owns nothing; the deleter at the end of this function holds the matching
  // shared ownership.
  client_options.http = o.http.get();
  client_options.logger = log;
  auto client = std::make_shared<mcp::Client>(executor, std::move(client_options));
  // Copied before connect() takes the entries by move, since the hold rules are needed once the
  // tools are known. If a name occurs twice, emplace keeps the first entry.
  std::map<std::string, mcp::ServerEntry> policies;
  for (const auto& e : entries) policies.emplace(e.name, e);
  std::vector<mcp::ServerTools> connected = co_await client->connect(std::move(entries));
  if (connected.empty()) {
    co_await client->close();
    co_return agent::ExternalTools{};
  }

  std::vector<std::pair<std::string, std::vector<mcp::ToolInfo>>> listed;
  // Moves out only the tool lists; the server names stay in connected and are read again below.
  for (auto& s : connected) listed.emplace_back(s.server, std::move(s.tools));
  mcp::ToolChoice choice = mcp::choose_tools(listed);
  for (const auto& s : choice.skipped)
    log.warn("MCP tool skipped", Json{{"server", s.server}, {"tool", s.tool}, {"reason", s.reason}});

  agent::ExternalTools out;
  for (const auto& s : connected) out.servers.push_back(s.server);
  for (auto& entry : choice.kept) {
    auto policy = policies.find(entry.server);
    // A tool whose server has no entry under that name is held, so a failed lookup leads to asking
    // the user and not to running unasked.
    const bool held = policy == policies.end() || policy->second.holds(entry.tool.name);
    out.tools.push_back(external_tool(client, std::move(entry), held, log));
  }
  // The HTTP client must outlive the connections that use it.
  auto keep_http = o.http;
  // The deleter's capture keeps the HTTP client alive until after p is deleted, because captures
  // are destroyed only once the deleter has run.
  out.client = std::shared_ptr<agent::ExternalToolClient>(new McpToolClient(client),
                                                          [keep_http](agent::ExternalToolClient* p) { delete p; });
  co_return out;
}

}  // namespace zarno::core
