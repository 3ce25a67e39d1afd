#pragma once
// One declaration per exchange tool that changes nothing: its name,
// description, arguments record (tools/typed_args.hpp), the exchange that
// must be active (if any) and the body that answers its `data`.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tools/envelope.hpp"
#include "tools/exchange_directory.hpp"
#include "tools/tool.hpp"
#include "tools/typed_args.hpp"

namespace zarno::tools {

template <class Args>
struct ExchangeToolDeclaration {
  std::string name;
  std::string description;
  // The exchange that must be active ("binance", "jupiter"); none for tools
  // that use whatever is active.
  std::optional<std::string> required_exchange;
  // The success envelope's `data`; throws for the failure envelope. (The
  // record is taken by value: the coroutine keeps its own copy.)
  std::function<boost::asio::awaitable<Json>(std::shared_ptr<ExchangeDirectory>, Args)> data;
};

// Without a directory the tool is declared only ("<name> is not available yet").
template <class Args>
ToolPtr make_exchange_tool(ExchangeToolDeclaration<Args> decl, std::shared_ptr<ExchangeDirectory> exchanges) {
  if (!exchanges) return make_tool(decl.name, decl.description, args_schema<Args>(), not_available_body(decl.name));
  DataBody data = [data = decl.data, exchanges](const Json& args, ToolContext&) {
    return data(exchanges, decode_args<Args>(args));
  };
  ToolBody body = enveloped(decl.name, std::move(data));
  if (decl.required_exchange) body = guarded_by_exchange(exchanges, *decl.required_exchange, decl.name, std::move(body));
  return make_tool(decl.name, decl.description, args_schema<Args>(), std::move(body));
}

}  // namespace zarno::tools
