#pragma once
// The part of the exchange layer that the tool conventions need: which
// exchanges exist, which one is active, and switching. The exchange manager
// implements it (an adapter class in the composition root is enough:
// list_exchanges -> listExchanges, active_exchange -> the active name,
// switch_exchange -> setActiveExchange, which connects the adapter first when
// needed and throws "Exchange <name> not supported" for unknown names).
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tool.hpp"

namespace zarno::tools {

class ExchangeDirectory {
 public:
  virtual ~ExchangeDirectory() = default;
  // Names of the configured exchanges, in listing order.
  virtual std::vector<std::string> list_exchanges() const = 0;
  // Name of the active exchange.
  virtual std::string active_exchange() const = 0;
  // Makes `name` active; throws the manager's error when it cannot.
  virtual boost::asio::awaitable<void> switch_exchange(std::string name) = 0;
};

// The guard of the spot ("binance") and swap ("jupiter") tools: none when the
// active exchange, lower-cased, is `required`; otherwise the failure text
// "Error: Active exchange is '<active>'. Switch to <required> first.".
std::optional<std::string> exchange_guard_failure(const ExchangeDirectory& exchanges, std::string_view required);

// Wraps a body so that it first applies the guard and answers the failure
// envelope, without running the body, when the guard fails.
ToolBody guarded_by_exchange(std::shared_ptr<ExchangeDirectory> exchanges, std::string required, std::string tool_name,
                             ToolBody body);

// The `switch_exchange` tool.
ToolPtr make_switch_exchange_tool(std::shared_ptr<ExchangeDirectory> exchanges);

}  // namespace zarno::tools
