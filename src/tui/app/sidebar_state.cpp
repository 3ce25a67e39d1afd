/*
 * Folds poller messages into the sidebar fields of `App` and carries out the watchlist edits.
 * Messages enter through apply_poller_update, which picks the handler by the message's type;
 * portfolio answers replace their rows whole and then pull the cursor back into range. Spot and
 * perps share one selection and one scroll value, so an answer for either can move them. An edit
 * changes the list in memory first and then hands the whole list to the store callback.
 */
#include "tui/app/sidebar_state.hpp"

#include <algorithm>
#include <cmath>

#include "common/error.hpp"
#include "common/text.hpp"

namespace zarno::tui {

namespace {

void clamp_portfolio(App& app, std::size_t rows) {
  // Zero rows need their own case because rows - 1 would wrap to the largest value and limit
  // nothing. With 4 rows, selection 7 and scroll 5 both become 3.
  const std::size_t last = rows == 0 ? 0 : rows - 1;
  app.portfolio_selection = std::min(app.portfolio_selection, last);
  app.portfolio_scroll = std::min(app.portfolio_scroll, last);
}

std::string join(const std::vector<std::string>& names, std::string_view separator) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += separator;
    out += n;
  }
  return out;
}

// Call after the list has been changed. A failed save is logged here and not passed on, so the
// edit functions still report their change; without a callback the edit lives in memory alone.
void store(App& app) {
  if (!app.store_watchlist) return;
  try {
    app.store_watchlist(app.watchlist_symbols);
  } catch (const std::exception& e) {
    app.push_log(LogLevel::Error, "watchlist > not saved: " + error_message(e));
  }
}

}  // namespace

void apply_spot(App& app, const wire::PortfolioResponse& response) {
  app.spot_total_usd = response.total_usd;
  app.paper_trading = !response.paper_trading.empty();
  app.spot_loading = false;
  app.spot_rows.clear();
  for (const auto& a : response.assets) app.spot_rows.push_back(PortfolioRow{a.symbol, a.network, a.amount, a.value_usd});
  clamp_portfolio(app, app.spot_rows.size());
}

void apply_perps(App& app, const wire::PerpsResponse& response) {
  app.perps_loading = false;
  const double total = response.usdm_total_usd + response.coinm_total_usd;
  // The test is on the sum, so a NaN or infinity in either part, or an overflow of the addition,
  // gives 0 for the whole total.
  app.perps_total = std::isfinite(total) ? total : 0;
  app.perps_rows.clear();
  // The row type is shared with spot, but its last field holds the profit in percent here and a
  // USD value there.
  for (const auto& p : response.positions)
    app.perps_rows.push_back(PortfolioRow{p.symbol + " (" + p.side + ")", p.exchange, p.size, p.pnl_percent});
  clamp_portfolio(app, app.perps_rows.size());
}

std::vector<TickerRow> ticker_rows(const std::vector<wire::WatchlistTicker>& tickers) {
  std::vector<TickerRow> rows;
  rows.reserve(tickers.size());
  for (const auto& t : tickers) rows.push_back(TickerRow{t.symbol, t.last, t.change_24h});
  return rows;
}

void apply_status(App& app, const wire::AgentStatus& status) {
  // The old values are copied before the assignments below overwrite them; the log lines further
  // down depend on the difference.
  const bool was_connected = app.mcp_connected;
  const std::uint32_t old_count = app.tools_count;
  const std::vector<std::string> old_servers = app.mcp_servers;

  app.mcp_connected = status.connected;
  app.tools_count = status.tools_count;
  // A status without a server list counts as an empty list, while a missing model or provider
  // keeps the name already shown.
  app.mcp_servers = status.mcp_servers.value_or(std::vector<std::string>{});
  if (status.model) app.current_model = *status.model;
  if (status.provider) app.current_provider = *status.provider;

  // The vectors are compared in order, so the same servers in another order are logged again. A
  // first connection with servers a and b and 5 tools writes three lines: "MCP > a, b connected",
  // "tools > MCP connected 5 tools" and "tools > 5 available".
  if (app.mcp_connected && app.mcp_servers != old_servers && !app.mcp_servers.empty())
    app.push_log(LogLevel::Ok, "MCP > " + join(app.mcp_servers, ", ") + " connected");
  if (app.mcp_connected != was_connected) {
    if (app.mcp_connected)
      app.push_log(LogLevel::Ok, "tools > MCP connected " + std::to_string(app.tools_count) + " tools");
    else
      app.push_log(LogLevel::Error, "tools > MCP disconnected");
  }
  if (app.tools_count != old_count) app.push_log(LogLevel::Ok, "tools > " + std::to_string(app.tools_count) + " available");
  // Acts on a change of the flag, so repeated statuses with the same value do not fill the log.
  if (status.order_log_unavailable != app.order_log_unavailable) {
    app.order_log_unavailable = status.order_log_unavailable;
    if (app.order_log_unavailable) {
      app.push_log(LogLevel::Error, "orders > order log unavailable: no order is sent until it can be written");
    } else {
      app.push_log(LogLevel::Ok, "orders > order log available");
    }
  }
}

std::string normalize_symbol(std::string_view text) {
  std::string s = trim(text);
  // Changes the bytes a to z and leaves the bytes of non-ASCII characters intact. " btc " becomes
  // "BTC/USDT" and "eth/btc" becomes "ETH/BTC".
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (s.empty() || s.find('/') != std::string::npos) return s;
  return s + "/USDT";
}

bool add_watchlist_symbol(App& app, std::string_view text) {
  std::string s = normalize_symbol(text);
  if (s.empty()) return false;
  // Listed entries are folded too, so one held as "btc/usdt" still blocks "BTC/USDT".
  const std::string folded = to_lower_ascii(s);
  for (const auto& existing : app.watchlist_symbols)
    if (to_lower_ascii(existing) == folded) return false;
  app.watchlist_symbols.push_back(std::move(s));
  app.watchlist_selection = app.watchlist_symbols.size() - 1;
  store(app);
  return true;
}

bool replace_watchlist_symbol(App& app, std::size_t index, std::string_view text) {
  if (index >= app.watchlist_symbols.size()) return false;
  std::string s = normalize_symbol(text);
  if (s.empty()) return false;
  app.watchlist_symbols[index] = std::move(s);
  store(app);
  return true;
}

std::optional<std::string> remove_selected_symbol(App& app) {
  auto& list = app.watchlist_symbols;
  if (list.empty() || app.watchlist_selection >= list.size()) return std::nullopt;
  std::string removed = list[app.watchlist_selection];
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(app.watchlist_selection));
  // The index stays put and so lands on the following entry; after removing the last one it steps
  // back, from 2 to 1 in a list of three.
  app.watchlist_selection = list.empty() ? 0 : std::min(app.watchlist_selection, list.size() - 1);
  store(app);
  return removed;
}

bool apply_poller_update(App& app, const PollerUpdate& update) {
  using namespace poller;
  bool connected_status = false;
  std::visit(
      [&](const auto& u) {
        using T = std::decay_t<decltype(u)>;
        if constexpr (std::is_same_v<T, Spot>) {
          apply_spot(app, u.response);
        } else if constexpr (std::is_same_v<T, Perps>) {
          apply_perps(app, u.response);
        } else if constexpr (std::is_same_v<T, Watchlist>) {
          app.watchlist_loading = false;
          app.watchlist_tickers = ticker_rows(u.tickers);
          const std::size_t n = app.watchlist_tickers.size();
          // Limited by the rows just received: selection 5 with 3 tickers becomes 2, and with none
          // 0.
          app.watchlist_selection = std::min(app.watchlist_selection, n == 0 ? 0 : n - 1);
        } else if constexpr (std::is_same_v<T, WatchlistLoading>) {
          app.watchlist_loading = u.loading;
        } else if constexpr (std::is_same_v<T, SpotLoading>) {
          app.spot_loading = u.loading;
        } else if constexpr (std::is_same_v<T, PerpsLoading>) {
          app.perps_loading = u.loading;
        } else if constexpr (std::is_same_v<T, SpotError>) {
          // The rows and total of the last good answer stay in place; an error sets its text and
          // ends the loading state.
          app.spot_error = u.text;
          app.spot_loading = false;
        } else if constexpr (std::is_same_v<T, PerpsError>) {
          app.perps_error = u.text;
          app.perps_loading = false;
        } else if constexpr (std::is_same_v<T, Status>) {
          apply_status(app, u.status);
          connected_status = u.status.connected;
        } else if constexpr (std::is_same_v<T, RpcHealth>) {
          app.rpc_connected = u.connected;
        } else {
          // Takes every remaining message type. A new type in the variant needs its own branch
          // above, or it must have `ok` and `text` to compile and will be written to the log.
          app.push_log(u.ok ? LogLevel::Ok : LogLevel::Error, u.text);
        }
      },
      update);
  return connected_status;
}

}  // namespace zarno::tui
