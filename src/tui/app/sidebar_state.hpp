#pragma once
// The sidebar's state in `App`: the spot and perps rows built from the
// portfolio answers, the watchlist tickers, the tool-server state from the
// agent's status (with the activity-log lines its changes write), the
// watchlist edits, and the one place where a status-channel message is
// applied.
//
// Watchlist edits write through `App::store_watchlist`; when it throws (the
// settings file could not be written) the edited list stays in memory and is
// shown, and the activity log says the list was not saved.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/app/app.hpp"
#include "tui/app/poller_update.hpp"
#include "wire/records.hpp"

namespace zarno::tui {

// Replaces the spot rows and total; the portfolio selection and scroll are
// kept within the new rows. Errors are left to the poller's own messages.
void apply_spot(App& app, const wire::PortfolioResponse& response);
// Replaces the perps rows; the total is the USD-M and COIN-M sum (0 when
// that sum is not finite).
void apply_perps(App& app, const wire::PerpsResponse& response);
std::vector<TickerRow> ticker_rows(const std::vector<wire::WatchlistTicker>& tickers);
// Tool-server state, model and provider names; logs a new server list, a
// change of connection and a change of the tool count, in that order.
void apply_status(App& app, const wire::AgentStatus& status);

// Trimmed and upper-cased; "/USDT" is appended when there is no "/" (an
// empty text stays empty).
std::string normalize_symbol(std::string_view text);

// Appends the normalised symbol and selects it; nothing for an empty symbol
// or one already listed (ASCII case ignored). True when the list changed.
bool add_watchlist_symbol(App& app, std::string_view text);
// Replaces the entry at `index` (duplicates allowed); nothing for an index
// outside the list or an empty symbol. True when the list changed.
bool replace_watchlist_symbol(App& app, std::size_t index, std::string_view text);
// Removes the entry at `watchlist_selection`; the removed symbol, or nothing
// when the list is empty or the selection outside it.
std::optional<std::string> remove_selected_symbol(App& app);

// Applies one status-channel message. True when it was a status saying the
// agent is connected (the loop then loads the provider list once).
bool apply_poller_update(App& app, const PollerUpdate& update);

}  // namespace zarno::tui
