#pragma once
// One declaration per held exchange tool: its name, description, arguments
// record (tools/typed_args.hpp), how it works out its intent and how it
// carries one out.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "tools/envelope.hpp"
#include "tools/exchange_directory.hpp"
#include "tools/order_intent.hpp"
#include "tools/tool.hpp"
#include "tools/typed_args.hpp"

namespace zarno::tools {

template <class Args>
struct HeldToolDeclaration {
  std::string name;
  std::string description;
  // The exchange that must be active ("binance" for spot, "jupiter" for
  // swaps); none for the perpetual tools, which use whatever is active.
  std::optional<std::string> required_exchange;
  // What the call would do; sends nothing. Throws when it cannot go ahead.
  // (Records are taken by value: the coroutines keep their own copies.)
  std::function<boost::asio::awaitable<OrderIntent>(ExchangeDirectory&, Args)> intent;
  // Carries out the approved intent; answers the `data` of the success
  // envelope, throws for the failure envelope.
  std::function<boost::asio::awaitable<Json>(ExchangeDirectory&, Args, OrderIntent)> execute;
};

template <class Args>
ToolPtr make_held_exchange_tool(HeldToolDeclaration<Args> declaration, std::shared_ptr<ExchangeDirectory> exchanges) {
  auto decl = std::make_shared<const HeldToolDeclaration<Args>>(std::move(declaration));
  HeldAction action;
  action.intent = [decl, exchanges](const Json& args, ToolContext&) -> boost::asio::awaitable<OrderIntent> {
    if (!exchanges) throw Error(decl->name + " is not available yet");
    if (decl->required_exchange) {
      if (auto failure = exchange_guard_failure(*exchanges, *decl->required_exchange)) throw Error(*failure);
    }
    co_return co_await decl->intent(*exchanges, decode_args<Args>(args));
  };
  action.execute = [decl, exchanges](const OrderIntent& intent, const Json& args,
                                     ToolContext& ctx) -> boost::asio::awaitable<std::string> {
    if (!exchanges) co_return error_response(decl->name, decl->name + " is not available yet");
    if (decl->required_exchange) {
      // The active exchange may have been switched while the request waited.
      if (auto failure = exchange_guard_failure(*exchanges, *decl->required_exchange)) {
        co_return error_response(decl->name, *failure);
      }
    }
    DataBody body = [decl, exchanges, intent](const Json& a, ToolContext&) {
      return decl->execute(*exchanges, decode_args<Args>(a), intent);
    };
    co_return co_await enveloped(decl->name, std::move(body))(args, ctx);
  };
  return make_held_tool(decl->name, decl->description, args_schema<Args>(), std::move(action));
}

}  // namespace zarno::tools
