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
#include "tools/order_intent.hpp"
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

// How a tool that acts on the user's money is held. `intent` works out what
// the call would do (reading what it needs from the exchange, sending
// nothing) and throws when the call cannot go ahead; `execute` carries out an
// intent, the one the user approved, and answers the result text. A tool's
// body is the two in a row; the trade-approval gate puts the user's decision
// between them.
struct HeldAction {
  std::function<boost::asio::awaitable<OrderIntent>(const Json& args, ToolContext& ctx)> intent;
  std::function<boost::asio::awaitable<std::string>(const OrderIntent& intent, const Json& args, ToolContext& ctx)>
      execute;
};

struct Tool {
  std::string name;
  std::string description;
  Schema parameters;  // an object schema
  ToolBody body;
  // Set for a tool that places, changes or cancels orders, changes a
  // position's settings, or calls an external server: such a tool is held
  // for the user's decision (the trade-approval gate wraps every tool that
  // has one). Nothing else decides it: no list of names.
  std::shared_ptr<const HeldAction> held;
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
// A held tool: its body works out the intent and carries it out.
ToolPtr make_held_tool(std::string name, std::string description, Schema parameters, HeldAction action);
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
// The names of the tools that are held (have a HeldAction), in order.
std::vector<std::string> held_tool_names(const ToolSet& tools);
// The tool with that name, or null.
ToolPtr find_tool(const ToolSet& tools, const std::string& name);

}  // namespace zarno::tools
