// The sidebar's state: portfolio and ticker rows, the agent status with its
// log lines, and the watchlist edits written through the store.
#include "tui/app/sidebar_state.hpp"

#include <cmath>
#include <limits>

#include "app_fixture.hpp"

namespace zarno::tui::testing {
namespace {

using Symbols = std::vector<std::string>;

class SidebarState : public AppTest {
 protected:
  App with_watchlist(Symbols symbols) {
    App app = make_app(AppPreferences{std::nullopt, std::move(symbols)});
    app.store_watchlist = [this](const Symbols& list) {
      stored.push_back(list);
      if (fail_saves) throw std::runtime_error("cannot write settings.json");
    };
    return app;
  }
  std::vector<Symbols> stored;
  bool fail_saves = false;
};

TEST_F(SidebarState, SpotRowsReplaceTheOldOnesAndClampTheSelection) {
  App app = make_app();
  app.portfolio_selection = 5;
  app.portfolio_scroll = 3;
  app.spot_error = "old";
  wire::PortfolioResponse r;
  r.total_usd = 31025;
  r.assets = {{"BTC", 0.5, 31000, "binance", "Binance", 1.2}, {"USDT", 25, 25, "binance", std::nullopt, std::nullopt}};
  apply_spot(app, r);
  EXPECT_EQ(app.spot_rows, (std::vector<PortfolioRow>{{"BTC", "binance", 0.5, 31000}, {"USDT", "binance", 25, 25}}));
  EXPECT_EQ(app.spot_total_usd, 31025);
  EXPECT_FALSE(app.spot_loading);
  EXPECT_EQ(std::tie(app.portfolio_selection, app.portfolio_scroll), std::make_tuple(1u, 1u));
  EXPECT_EQ(app.spot_error, "old");  // errors are the poller's to clear
  r.assets.clear();
  apply_spot(app, r);
  EXPECT_EQ(std::tie(app.portfolio_selection, app.portfolio_scroll), std::make_tuple(0u, 0u));
}

TEST_F(SidebarState, PerpsRowsAndTotal) {
  App app = make_app();
  wire::PerpsResponse r;
  r.positions = {{"BTC/USDT:USDT", "long", "binance", 0.01, 60000, 61000, 10, 1.67, 5}};
  r.usdm_total_usd = 1000.5;
  r.coinm_total_usd = 234;
  apply_perps(app, r);
  EXPECT_EQ(app.perps_rows, (std::vector<PortfolioRow>{{"BTC/USDT:USDT (long)", "binance", 0.01, 1.67}}));
  EXPECT_DOUBLE_EQ(app.perps_total, 1234.5);
  EXPECT_FALSE(app.perps_loading);
  for (double bad : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    r.usdm_total_usd = bad;
    apply_perps(app, r);
    EXPECT_EQ(app.perps_total, 0) << bad;
  }
}

TEST_F(SidebarState, StatusLogsServersConnectionAndToolCountInOrder) {
  App app = make_app();
  wire::AgentStatus s;
  s.connected = true;
  s.tools_count = 12;
  s.model = "claude";
  s.provider = "anthropic";
  s.mcp_servers = Symbols{"fs", "web"};
  apply_status(app, s);
  ASSERT_EQ(app.logs.size(), 2u);
  EXPECT_EQ(app.logs[0].text, "MCP > fs, web connected");
  EXPECT_EQ(app.logs[1].text, "tools > 12 available");
  EXPECT_EQ(std::tie(app.current_model, app.current_provider), std::make_tuple("claude", "anthropic"));

  // The same status again logs nothing; a status without names keeps them.
  s.model.reset();
  s.provider.reset();
  apply_status(app, s);
  EXPECT_EQ(app.logs.size(), 2u);
  EXPECT_EQ(app.current_model, "claude");

  // Disconnected: the connection line at Error, the count line; never the
  // server list.
  s.connected = false;
  s.tools_count = 0;
  s.mcp_servers = Symbols{"other"};
  apply_status(app, s);
  ASSERT_EQ(app.logs.size(), 4u);
  EXPECT_EQ(app.logs[2].text, "tools > MCP disconnected");
  EXPECT_EQ(app.logs[2].level, LogLevel::Error);
  EXPECT_EQ(app.logs[3].text, "tools > 0 available");

  s.connected = true;
  s.tools_count = 3;
  s.mcp_servers.reset();  // absent counts as empty: nothing to announce
  apply_status(app, s);
  ASSERT_EQ(app.logs.size(), 6u);
  EXPECT_EQ(app.logs[4].text, "tools > MCP connected 3 tools");
  EXPECT_EQ(app.logs[4].level, LogLevel::Ok);
  EXPECT_TRUE(app.mcp_servers.empty());
}

// The core's order log turning unavailable, and back, is said once each way.
TEST_F(SidebarState, OrderLogUnavailableIsLoggedWhenItChanges) {
  App app = make_app();
  wire::AgentStatus s;
  s.connected = true;
  s.order_log_unavailable = true;
  apply_status(app, s);
  const std::size_t before = app.logs.size();
  apply_status(app, s);
  EXPECT_TRUE(app.order_log_unavailable);
  ASSERT_EQ(app.logs.size(), before);
  ASSERT_GE(before, 1u);
  EXPECT_EQ(app.logs.back().text, "orders > order log unavailable: no order is sent until it can be written");
  EXPECT_EQ(app.logs.back().level, LogLevel::Error);
  s.order_log_unavailable = false;
  apply_status(app, s);
  EXPECT_FALSE(app.order_log_unavailable);
  ASSERT_EQ(app.logs.size(), before + 1);
  EXPECT_EQ(app.logs.back().text, "orders > order log available");
}

TEST_F(SidebarState, NormalizeSymbol) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"btc", "BTC/USDT"}, {"  sol \t", "SOL/USDT"}, {"eth/btc", "ETH/BTC"}, {"", ""}, {"   ", ""},
      {"Sol/Eur", "SOL/EUR"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_symbol(in), out) << in;
}

TEST_F(SidebarState, AddingSkipsDuplicatesAndEmptySymbols) {
  App app = with_watchlist({"BTC/USDT", "SOL/USDT"});
  EXPECT_FALSE(add_watchlist_symbol(app, " sol "));
  EXPECT_FALSE(add_watchlist_symbol(app, "   "));
  EXPECT_TRUE(stored.empty());
  EXPECT_TRUE(add_watchlist_symbol(app, "sol/eur"));
  EXPECT_EQ(app.watchlist_symbols, (Symbols{"BTC/USDT", "SOL/USDT", "SOL/EUR"}));
  EXPECT_EQ(app.watchlist_selection, 2u);
  EXPECT_EQ(stored, (std::vector<Symbols>{{"BTC/USDT", "SOL/USDT", "SOL/EUR"}}));
}

TEST_F(SidebarState, ReplacingStoresEvenADuplicate) {
  App app = with_watchlist({"BTC/USDT", "ETH/USDT"});
  EXPECT_FALSE(replace_watchlist_symbol(app, 2, "sol"));
  EXPECT_FALSE(replace_watchlist_symbol(app, 0, " "));
  EXPECT_TRUE(replace_watchlist_symbol(app, 1, "btc"));
  EXPECT_EQ(app.watchlist_symbols, (Symbols{"BTC/USDT", "BTC/USDT"}));
  EXPECT_EQ(stored.size(), 1u);
}

TEST_F(SidebarState, RemovingKeepsTheSelectionOnTheList) {
  App app = with_watchlist({"A/USDT", "B/USDT", "C/USDT"});
  app.watchlist_selection = 2;
  EXPECT_EQ(remove_selected_symbol(app), "C/USDT");
  EXPECT_EQ(app.watchlist_selection, 1u);
  app = with_watchlist({"A/USDT"});
  EXPECT_EQ(remove_selected_symbol(app), "A/USDT");
  EXPECT_TRUE(app.watchlist_symbols.empty());
  EXPECT_EQ(app.watchlist_selection, 0u);
  EXPECT_EQ(remove_selected_symbol(app), std::nullopt);
  app = with_watchlist({"A/USDT"});
  app.watchlist_selection = 4;
  EXPECT_EQ(remove_selected_symbol(app), std::nullopt);
}

TEST_F(SidebarState, AFailedSaveKeepsTheEditAndSaysSo) {
  App app = with_watchlist({"BTC/USDT"});
  fail_saves = true;
  EXPECT_TRUE(add_watchlist_symbol(app, "eth"));
  EXPECT_EQ(app.watchlist_symbols, (Symbols{"BTC/USDT", "ETH/USDT"}));
  ASSERT_EQ(app.logs.size(), 1u);
  EXPECT_EQ(app.logs[0].text, "watchlist > not saved: cannot write settings.json");
  EXPECT_EQ(app.logs[0].level, LogLevel::Error);
}

TEST_F(SidebarState, PollerUpdatesApplied) {
  App app = make_app();
  app.watchlist_selection = 4;
  wire::WatchlistTicker t{"BTC/USDT", 62000, -1.5, 99};
  EXPECT_FALSE(apply_poller_update(app, poller::Watchlist{{t, t}}));
  EXPECT_EQ(app.watchlist_tickers, (std::vector<TickerRow>{{"BTC/USDT", 62000, -1.5}, {"BTC/USDT", 62000, -1.5}}));
  EXPECT_FALSE(app.watchlist_loading);
  EXPECT_EQ(app.watchlist_selection, 1u);

  apply_poller_update(app, poller::PerpsLoading{true});
  apply_poller_update(app, poller::PerpsError{std::string("down")});
  EXPECT_EQ(std::tie(app.perps_loading, app.perps_error), std::make_tuple(false, std::optional<std::string>("down")));
  apply_poller_update(app, poller::PerpsError{std::nullopt});
  EXPECT_FALSE(app.perps_error);

  apply_poller_update(app, poller::RpcHealth{true});
  EXPECT_TRUE(app.rpc_connected);
  wire::AgentStatus s;
  s.connected = false;
  EXPECT_FALSE(apply_poller_update(app, poller::Status{s}));
  s.connected = true;
  EXPECT_TRUE(apply_poller_update(app, poller::Status{s}));
  apply_poller_update(app, poller::Log{"portfolio.getPerps > 7ms", true});
  EXPECT_EQ(app.logs.back().text, "portfolio.getPerps > 7ms");
  EXPECT_EQ(app.logs.back().level, LogLevel::Ok);
}

}  // namespace
}  // namespace zarno::tui::testing
