/*
 * Builds tools, checks the arguments of a call and runs its body. Factories refuse a schema that
 * is not an object before a tool exists. At call time run_tool validates first and then awaits the
 * body, which gives two error paths: bad arguments are thrown to the caller, while failures inside
 * an enveloped body come back as text.
 */
#include "tools/tool.hpp"

#include <optional>

#include "tools/catalogue.hpp"
#include "tools/envelope.hpp"

namespace zarno::tools {

namespace {

// Name and body are copies owned by the coroutine frame; args and ctx are references that the
// caller must keep alive.
boost::asio::awaitable<std::string> run_enveloped(std::string name, DataBody body, const Json& args,
                                                  ToolContext& ctx) {
  std::string failure;
  std::optional<Json> failure_data;
  try {
    Json data = co_await body(args, ctx);
    co_return success_response(name, data);
  } catch (const FailureWithData& e) {
    // Handlers are tried in order, so this one stands before the general one to keep the attached
    // data.
    failure = error_message(e);
    failure_data = e.data();
  } catch (const std::exception& e) {
    failure = error_message(e);
  } catch (...) {
    // Catches thrown values that are not std::exception, which carry no message to pass on.
    failure = "unknown error";
  }
  if (failure_data) co_return error_response(name, failure, *failure_data);
  co_return error_response(name, failure);
}

boost::asio::awaitable<std::string> answer_not_available(std::string name) {
  co_return error_response(name, name + " is not available yet");
}

}  // namespace

Json Tool::parameters_schema() const { return foreign_schema ? *foreign_schema : parameters.to_json_schema(); }

Json Tool::function_declaration() const {
  Json out = Json::object();
  out["name"] = name;
  out["description"] = description;
  out["parameters"] = parameters_schema();
  return out;
}

ToolPtr make_foreign_tool(std::string name, std::string description, Json json_schema, ToolBody body) {
  // Thrown while the tool is being built, so a bad server schema shows up before a model can call
  // it.
  if (!json_schema.is_object()) throw Error("Tool " + name + " needs an object for its argument schema");
  auto tool = std::make_shared<Tool>();
  tool->name = std::move(name);
  tool->description = std::move(description);
  tool->foreign_schema = std::move(json_schema);
  tool->body = std::move(body);
  return tool;
}

ToolPtr make_tool(std::string name, std::string description, Schema parameters, ToolBody body) {
  if (parameters.kind() != Schema::Kind::object) {
    throw Error("Tool " + name + " needs an object schema for its parameters");
  }
  auto tool = std::make_shared<Tool>();
  tool->name = std::move(name);
  tool->description = std::move(description);
  tool->parameters = std::move(parameters);
  tool->body = std::move(body);
  return tool;
}

ToolPtr make_held_tool(std::string name, std::string description, Schema parameters, HeldAction action) {
  // One HeldAction is shared by the body and by tool->held, so the approval gate and a direct run
  // use the same two steps.
  auto held = std::make_shared<const HeldAction>(std::move(action));
  // The name is copied here because the original is moved into make_tool below.
  ToolBody body = [held, tool_name = name](const Json& args, ToolContext& ctx) -> boost::asio::awaitable<std::string> {
    std::optional<OrderIntent> intent;
    std::string refusal;
    try {
      intent = co_await held->intent(args, ctx);
    } catch (const std::exception& e) {
      // Only a failed intent is turned into an envelope here; an exception from execute passes
      // through to the caller.
      refusal = error_response(tool_name, e);
    }
    if (!intent) co_return refusal;
    // Awaited rather than handed back, because execute holds a reference to the intent in this
    // frame.
    co_return co_await held->execute(*intent, args, ctx);
  };
  // make_tool returns a pointer to const, but the object was created non-const, so the cast is
  // valid. It is needed to set held before the tool is shared.
  auto tool = std::const_pointer_cast<Tool>(make_tool(std::move(name), std::move(description), std::move(parameters),
                                                      std::move(body)));
  tool->held = std::move(held);
  return tool;
}

ToolBody enveloped(std::string tool_name, DataBody body) {
  // This lambda only starts the coroutine, which gets its own copies, so the awaitable does not
  // depend on the closure.
  return [name = std::move(tool_name), body = std::move(body)](const Json& args, ToolContext& ctx) {
    return run_enveloped(name, body, args, ctx);
  };
}

ToolBody not_available_body(std::string tool_name) {
  return [name = std::move(tool_name)](const Json&, ToolContext&) { return answer_not_available(name); };
}

Json validate_arguments(const Tool& tool, const Json& raw_args) {
  if (tool.foreign_schema) {
    // The tool's server checks its own arguments; only their shape is ours.
    if (raw_args.is_null()) return Json::object();
    if (!raw_args.is_object()) {
      std::vector<std::string> problems{"arguments: expected object, received " + std::string(raw_args.type_name())};
      throw ArgumentError("Invalid arguments for tool '" + tool.name + "': " + problems.front(), problems);
    }
    return raw_args;
  }
  try {
    return tool.parameters.validate(raw_args.is_null() ? Json::object() : raw_args);
  } catch (const ArgumentError& e) {
    // Rethrown to put the tool's name into the message; the list of problems is kept unchanged.
    throw ArgumentError("Invalid arguments for tool '" + tool.name + "': " + e.message(), e.problems());
  }
}

boost::asio::awaitable<std::string> run_tool(const Tool& tool, Json raw_args, ToolContext& ctx) {
  // Kept in this frame because the body takes it by reference. Being in a coroutine, a validation
  // error surfaces when the result is awaited, not at the call.
  const Json args = validate_arguments(tool, raw_args);
  co_return co_await tool.body(args, ctx);
}

std::vector<std::string> tool_names(const ToolSet& tools) {
  std::vector<std::string> names;
  names.reserve(tools.size());
  for (const auto& t : tools) names.push_back(t->name);
  return names;
}

std::vector<std::string> held_tool_names(const ToolSet& tools) {
  std::vector<std::string> names;
  for (const auto& t : tools) {
    if (t->held) names.push_back(t->name);
  }
  return names;
}

// An exact, case-sensitive search; with duplicate names the first in the set wins.
ToolPtr find_tool(const ToolSet& tools, const std::string& name) {
  for (const auto& t : tools) {
    if (t->name == name) return t;
  }
  return nullptr;
}

}  // namespace zarno::tools
