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
struct HeldToolSpec {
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
ToolPtr make_held_exchange_tool(HeldToolSpec<Args> spec_in, std::shared_ptr<ExchangeDirectory> exchanges) {
  auto spec = std::make_shared<const HeldToolSpec<Args>>(std::move(spec_in));
  HeldAction action;
  action.intent = [spec, exchanges](const Json& args, ToolContext&) -> boost::asio::awaitable<OrderIntent> {
    if (!exchanges) throw Error(spec->name + " is not available yet");
    if (spec->required_exchange) {
      if (auto failure = exchange_guard_failure(*exchanges, *spec->required_exchange)) throw Error(*failure);
    }
    co_return co_await spec->intent(*exchanges, decode_args<Args>(args));
  };
  action.execute = [spec, exchanges](const OrderIntent& intent, const Json& args,
                                     ToolContext& ctx) -> boost::asio::awaitable<std::string> {
    if (!exchanges) co_return error_response(spec->name, spec->name + " is not available yet");
    if (spec->required_exchange) {
      // The active exchange may have been switched while the request waited.
      if (auto failure = exchange_guard_failure(*exchanges, *spec->required_exchange)) {
        co_return error_response(spec->name, *failure);
      }
    }
    DataBody body = [spec, exchanges, intent](const Json& a, ToolContext&) {
      return spec->execute(*exchanges, decode_args<Args>(a), intent);
    };
    co_return co_await enveloped(spec->name, std::move(body))(args, ctx);
  };
  return make_held_tool(spec->name, spec->description, args_schema<Args>(), std::move(action));
}

}  // namespace zarno::tools
