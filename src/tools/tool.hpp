#pragma once
// Tools: a name, the description the model reads, a parameter schema and an
// asynchronous body that answers with a text (the result envelope for the
// core's own tools).
//
// Bodies run on the core's event loop; the tool calls of one model answer run
// at the same time. A caller keeps the arguments and the context alive until
// the body's awaitable completes (co_await it directly).
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/cancel.hpp"
#include "common/json.hpp"
#include "common/logger.hpp"
#include "tools/schema.hpp"

namespace zarno::tools {

// What a body may know about the call it serves. The agent framework passes
// a subclass of its own that adds the run's thread state.
struct ToolContext {
  virtual ~ToolContext() = default;
  std::string tool_call_id;
  std::string thread_id;
  CancelSignalPtr cancel;  // may be null
  Logger logger;
};

// A body takes the validated arguments and answers with the result text.
using ToolBody = std::function<boost::asio::awaitable<std::string>(const Json& args, ToolContext& ctx)>;
// A body that produces only the `data` object; see enveloped().
using DataBody = std::function<boost::asio::awaitable<Json>(const Json& args, ToolContext& ctx)>;

struct Tool {
  std::string name;
  std::string description;
  Schema parameters;  // an object schema
  ToolBody body;
  // Held for the user's decision before the body runs (the trade-approval
  // gate wraps every tool that says so). make_tool sets it for the names in
  // trade_approval_tool_names() (catalogue.hpp).
  bool requires_approval = false;
  // A JSON Schema written by someone else (an external tool server) and
  // handed to the model as it is, with forms `parameters` cannot express
  // (oneOf, $ref, ...). When set, `parameters` is unused and arguments pass
  // through unchanged once they are an object.
  std::optional<Json> foreign_schema;

  // The JSON Schema the model receives for the arguments.
  Json parameters_schema() const;
  // {"name", "description", "parameters": JSON Schema}, the form every
  // provider's function-calling declaration is made from.
  Json function_declaration() const;
};

using ToolPtr = std::shared_ptr<const Tool>;
using ToolSet = std::vector<ToolPtr>;

ToolPtr make_tool(std::string name, std::string description, Schema parameters, ToolBody body);
// A tool whose argument schema is foreign JSON Schema (must be an object).
ToolPtr make_foreign_tool(std::string name, std::string description, Json json_schema, ToolBody body);

// Turns a data body into a body that never throws: its result becomes the
// success envelope, any failure the failure envelope with the error's message
// (a FailureWithData, envelope.hpp, adds its data).
ToolBody enveloped(std::string tool_name, DataBody body);

// The body of a tool whose implementation has not been built yet: the failure
// envelope "<name> is not available yet".
ToolBody not_available_body(std::string tool_name);

// Validates a model's arguments against the tool's schema and returns them
// cleaned (see Schema::validate). A missing or null argument value counts as
// an empty object. Throws ArgumentError whose message names the tool:
// "Invalid arguments for tool '<name>': <problems>".
Json validate_arguments(const Tool& tool, const Json& raw_args);

// Validates, then runs the body. Invalid arguments never reach the body; the
// ArgumentError propagates (the agent framework hands its message back to
// the model as the call's result). The
// tool and the context must outlive the returned awaitable.
boost::asio::awaitable<std::string> run_tool(const Tool& tool, Json raw_args, ToolContext& ctx);

std::vector<std::string> tool_names(const ToolSet& tools);
// The tool with that name, or null.
ToolPtr find_tool(const ToolSet& tools, const std::string& name);

}  // namespace zarno::tools
