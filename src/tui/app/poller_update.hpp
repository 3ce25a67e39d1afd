#pragma once
// The messages of the status channel: what the status poller learnt about
// the core (status, spot portfolio, perpetual positions, watchlist tickers),
// its loading flags and errors, and activity-log lines. The poller only
// sends them; the interface loop applies them to `App` on its ticks
// (`apply_poller_update`, sidebar_state.hpp).
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "wire/records.hpp"

namespace zarno::tui {

namespace poller {
struct Spot {
  wire::PortfolioResponse response;
};
struct Perps {
  wire::PerpsResponse response;
};
struct Watchlist {
  std::vector<wire::WatchlistTicker> tickers;
};
struct WatchlistLoading {
  bool loading = false;
};
struct SpotLoading {
  bool loading = false;
};
struct PerpsLoading {
  bool loading = false;
};
struct SpotError {
  std::optional<std::string> text;  // nothing clears the error
};
struct PerpsError {
  std::optional<std::string> text;
};
struct Status {
  wire::AgentStatus status;
};
struct RpcHealth {
  bool connected = false;
};
struct Log {
  std::string text;
  bool ok = false;
};
}  // namespace poller

using PollerUpdate = std::variant<poller::Spot, poller::Perps, poller::Watchlist, poller::WatchlistLoading,
                                  poller::SpotLoading, poller::PerpsLoading, poller::SpotError, poller::PerpsError,
                                  poller::Status, poller::RpcHealth, poller::Log>;

}  // namespace zarno::tui
