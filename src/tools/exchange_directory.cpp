#include "tools/exchange_directory.hpp"

#include "common/text.hpp"
#include "tools/envelope.hpp"

namespace zarno::tools {

namespace {

boost::asio::awaitable<std::string> run_guarded(std::shared_ptr<ExchangeDirectory> exchanges, std::string required,
                                                std::string tool_name, ToolBody body, const Json& args,
                                                ToolContext& ctx) {
  std::optional<std::string> failure;
  try {
    failure = exchange_guard_failure(*exchanges, required);
  } catch (const std::exception& e) {
    failure = error_message(e);
  }
  if (failure) co_return error_response(tool_name, *failure);
  co_return co_await body(args, ctx);
}

boost::asio::awaitable<Json> switch_to(std::shared_ptr<ExchangeDirectory> exchanges, std::string name) {
  co_await exchanges->switch_exchange(name);
  Json data = Json::object();
  data["exchange"] = name;
  co_return data;
}

}  // namespace

std::optional<std::string> exchange_guard_failure(const ExchangeDirectory& exchanges, std::string_view required) {
  const std::string active = exchanges.active_exchange();
  if (to_lower_ascii(active) == required) return std::nullopt;
  return "Error: Active exchange is '" + active + "'. Switch to " + std::string(required) + " first.";
}

ToolBody guarded_by_exchange(std::shared_ptr<ExchangeDirectory> exchanges, std::string required, std::string tool_name,
                             ToolBody body) {
  return [exchanges = std::move(exchanges), required = std::move(required), name = std::move(tool_name),
          body = std::move(body)](const Json& args, ToolContext& ctx) {
    return run_guarded(exchanges, required, name, body, args, ctx);
  };
}

ToolPtr make_switch_exchange_tool(std::shared_ptr<ExchangeDirectory> exchanges) {
  using namespace schema;
  return make_tool("switch_exchange", "Switch to a different exchange.",
                   object({field("exchange", enumeration({"binance", "jupiter"}, "Exchange name ('binance', 'jupiter')"))}),
                   enveloped("switch_exchange", [exchanges](const Json& args, ToolContext&) {
                     return switch_to(exchanges, args.at("exchange").get<std::string>());
                   }));
}

}  // namespace zarno::tools
