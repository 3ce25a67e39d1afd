/*
 * Wires the core's services together and turns portfolio data into protocol records.
 * build_core_services creates the HTTP client first, then the audit, the exchange manager and the
 * services built on them, and last starts the agent runtime and the exchange warm-up as coroutines
 * on the io_context. Those coroutines hold their own shared pointers and do not refer to the
 * CoreServices value, which is returned to the caller. A failed agent start is recorded in the
 * runtime, so the rest of the core can still serve.
 */
#include "core/core_services.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <filesystem>
#include <iostream>

#include "agent/pipeline/chat_pipeline.hpp"
#include "agent/service/agent_service.hpp"
#include "common/error.hpp"
#include "common/logger.hpp"
#include "common/service_urls.hpp"
#include "core/agent_backend_adapter.hpp"
#include "core/exchange_directory_adapter.hpp"
#include "core/external_tools.hpp"
#include "core/order_valuation_adapter.hpp"
#include "exchange/jupiter_client.hpp"
#include "platform/process_info.hpp"
#include "llm/providers.hpp"
#include "sessions/session_store.hpp"
#include "tools/catalogue.hpp"

namespace zarno::core {

namespace asio = boost::asio;

namespace {

// The agent runtime's start: the tool sets, then the agent service; the
// runtime goes running with it or failed with the failure's message.
void start_agent_runtime(asio::io_context& io, CoreServices& s) {
  // Copied so that the coroutine below can report to the runtime after this function, and its
  // reference to the services, are gone.
  auto runtime = s.runtime;
  auto logger = root_logger().child_module("agent-runtime");
  agent::AgentServiceOptions options;
  try {
    tools::ToolServices tool_services;
    tool_services.exchanges = std::make_shared<ManagerExchangeDirectory>(s.exchanges);
    tool_services.portfolio = s.portfolio_service;
    tool_services.http = s.http;
    tool_services.web3_url = service_urls_from_env().binance_web3;
    options.tool_sets = tools::build_tool_sets(tool_services);
    options.exchanges = s.exchanges->list_exchanges();
    options.db_path = sessions::session_db_path();
    llm::ProviderRegistry::Options provider_options;
    // A raw pointer carries no ownership, so the HTTP client has to outlive the use that the
    // providers make of it.
    provider_options.http = s.http.get();
    options.providers = std::make_shared<llm::ProviderRegistry>(std::move(provider_options));
    options.window = agent::window_settings_from_env();
    options.order_valuation = std::make_shared<ExchangeOrderValuation>(s.exchanges);
    // The agent service is given an audit object even when none was opened, so a null pointer does
    // not reach it from here.
    options.order_audit = s.order_audit ? s.order_audit : exchange::no_order_audit();
    // One exchange on paper is enough to set this, even when others trade for real.
    options.paper_trading = !s.exchanges->paper_exchanges().empty();
  } catch (const std::exception& e) {
    logger.error("Agent service failed to start", Json{{"error", failure_text(e)}});
    runtime->set_failed(error_message(e));
    // The options are incomplete at this point, so no service is created from them; the runtime
    // stays marked as failed with this message.
    return;
  }
  // The external tool servers load in the background once the service is up.
  {
    asio::any_io_executor executor = io.get_executor();
    std::shared_ptr<net::HttpClient> http = s.http;
    // A plain function that hands back the loader's awaitable. The process settings for the
    // external tools are read when it is called, not while the options are put together here.
    options.load_external = [executor, http]() -> asio::awaitable<agent::ExternalTools> {
      return load_external_tools(executor, external_tools_options_from_process(http));
    };
  }

  asio::any_io_executor executor = io.get_executor();
  // The options are moved into the lambda and out again when the service is created, which is why
  // it is mutable. asio::detached discards exceptions, so a creation failure has to be caught and
  // reported inside the body.
  asio::co_spawn(
      io,
      [runtime, executor, logger, options = std::move(options)]() mutable -> asio::awaitable<void> {
        std::shared_ptr<agent::AgentService> service;
        // Carries the failure out of the catch block, so that a single branch below decides
        // between failed and running.
        std::optional<std::string> failure;
        try {
          service = agent::AgentService::create(executor, std::move(options));
        } catch (const std::exception& e) {
          logger.error("Agent service failed to start", Json{{"error", failure_text(e)}});
          failure = error_message(e);
        }
        if (failure) {
          runtime->set_failed(*failure);
        } else {
          // The runtime belongs to the server side, so it receives the service wrapped in the
          // adapter and not the service itself.
          runtime->set_running(std::make_shared<AgentServiceBackend>(std::move(service)));
        }
        co_return;
      },
      asio::detached);
}

// The audit file, or (when it cannot be opened) an audit that says it is
// unavailable: the failure is reported on standard error and in the log, the
// core serves on, and the spending limits refuse what they cannot count.
std::shared_ptr<exchange::OrderAudit> open_order_audit(const CoreConfig& config) {
  // An empty path means that no audit was asked for, which differs from one that could not be
  // opened: the latter yields the unavailable audit below.
  if (config.order_audit_path.empty()) return exchange::no_order_audit();
  auto logger = root_logger().child_module("order-audit");
  try {
    std::error_code ec;
    // The error code form does not throw, so a directory problem is not reported here; opening the
    // file is the step that decides the outcome.
    std::filesystem::create_directories(std::filesystem::path(config.order_audit_path).parent_path(), ec);
    return exchange::open_order_audit_file(config.order_audit_path, nullptr, logger);
  } catch (const std::exception& e) {
    std::cerr << "Order audit log unavailable: " << describe_with_causes(e) << std::endl;
    logger.error("Order audit log unavailable", Json{{"path", config.order_audit_path}, {"error", failure_text(e)}});
    return exchange::unavailable_order_audit(error_message(e));
  }
}

// ZARNO_JUPITER_EXECUTE_TIMEOUT_MS bounds the wait for a swap's execute
// answer (tests shorten it); other requests keep the adapter's default.
exchange::JupiterFactory jupiter_factory(net::HttpClient& http) {
  // The factory keeps a reference to the client, so it must not be called after the client is
  // gone. The timeout variable is read at each call, when an adapter is built, and not when the
  // factory is made.
  return [&http](const exchange::JupiterSettings& s) -> std::shared_ptr<exchange::ExchangeAdapter> {
    exchange::JupiterConfig c;
    c.api_key = s.api_key;
    c.private_key = s.private_key;
    c.solana_rpc_url = s.solana_rpc_url;
    c.order_audit = s.order_audit;
    if (auto ms = platform::get_env("ZARNO_JUPITER_EXECUTE_TIMEOUT_MS"); ms && !ms->empty()) {
      try {
        c.execute_timeout = std::chrono::milliseconds(std::stol(*ms));
      } catch (const std::exception&) {
        root_logger().warn("Ignoring ZARNO_JUPITER_EXECUTE_TIMEOUT_MS: not a number", Json{{"value", *ms}});
      }
    }
    return std::make_shared<exchange::JupiterClient>(http, std::move(c));
  };
}

}  // namespace

CoreServices build_core_services(asio::io_context& io, const CoreConfig& config) {
  CoreServices s;
  // Comes first because the manager, the price service and the Jupiter factory take it by
  // reference.
  s.http = std::make_shared<net::HttpClient>(io);
  // Opened before the manager, which is handed the audit when it is created.
  s.order_audit = open_order_audit(config);
  // The manager reads the exchange settings from the environment itself and
  // builds the Jupiter adapter when a Jupiter or Solana key is configured.
  s.exchanges = std::shared_ptr<exchange::ExchangeManager>(
      exchange::ExchangeManager::from_env(*s.http, jupiter_factory(*s.http), s.order_audit));
  s.prices = std::make_shared<exchange::PriceService>(*s.http);
  // This service and the gateway below are built from references, not shared pointers. The manager
  // and the price service therefore have to stay alive in CoreServices for as long as either is
  // used.
  s.portfolio_service = std::make_shared<exchange::PortfolioService>(*s.exchanges, *s.prices);
  s.portfolio = std::make_shared<ExchangePortfolioGateway>(io, *s.exchanges, *s.portfolio_service);
  s.runtime = std::make_shared<server::AgentRuntime>();
  // Reads the client, audit, manager, portfolio service and runtime out of the struct, so it must
  // come after they are all set.
  start_agent_runtime(io, s);

  // The warm-up holds its own share of the manager, which lets it finish even if the returned
  // services are released first.
  auto exchanges = s.exchanges;
  asio::co_spawn(
      io, [exchanges]() -> asio::awaitable<void> { co_await exchanges->warmup_all(); },
      [](std::exception_ptr e) {
        if (e) root_logger().error("Exchange warm-up failed", Json{{"error", failure_text(e)}});
      });
  return s;
}

asio::awaitable<wire::PortfolioResponse> ExchangePortfolioGateway::spot_portfolio() {
  exchange::SpotPortfolio spot = co_await portfolio_.get_spot_portfolio();
  wire::PortfolioResponse out;
  out.total_usd = spot.total_usd;
  for (const auto& a : spot.assets) {
    wire::AssetBalance row;
    row.symbol = a.symbol;
    row.amount = a.amount;
    row.value_usd = a.value_usd;
    row.network = a.network;
    row.exchange = a.exchange;
    out.assets.push_back(std::move(row));
  }
  // Read after the balances have arrived, so the list shows the manager's state at the end of the
  // wait.
  out.paper_trading = exchanges_.paper_exchanges();
  co_return out;
}

asio::awaitable<wire::PerpsResponse> ExchangePortfolioGateway::perps_portfolio() {
  exchange::PerpsView view = co_await portfolio_.get_perps_positions();
  wire::PerpsResponse out;
  for (const auto& p : view.positions) {
    wire::PerpsPosition row;
    row.symbol = p.symbol;
    row.side = p.side;
    row.exchange = p.exchange;
    row.size = p.size;
    row.entry_price = p.entry_price;
    row.mark_price = p.mark_price;
    row.pnl = p.pnl;
    row.pnl_percent = p.pnl_percent;
    row.leverage = p.leverage;
    out.positions.push_back(std::move(row));
  }
  // The totals are taken from the view as they stand, not summed from the rows, so the rows need
  // not add up to them.
  out.total_pnl = view.total_pnl;
  out.usdm_total_usd = view.usdm_total_usd;
  out.coinm_total_usd = view.coinm_total_usd;
  co_return out;
}

asio::awaitable<wire::WatchlistResponse> ExchangePortfolioGateway::watchlist(std::vector<std::string> symbols) {
  auto tickers = co_await portfolio_.watchlist(std::move(symbols));
  wire::WatchlistResponse out;
  // The ticker is filled by position, so the order here must match the member order of
  // WatchlistTicker; swapping two numeric fields would still compile.
  for (const auto& t : tickers) out.tickers.push_back(wire::WatchlistTicker{t.symbol, t.last, t.change_24h, t.volume});
  co_return out;
}

void ExchangePortfolioGateway::close() {
  // The coroutine captures the manager's address and not this gateway, so the gateway may go
  // first. The manager must live until the closing is done.
  exchange::ExchangeManager* exchanges = &exchanges_;
  // Only starts the closing: the caller returns at once, the io_context has to keep running for it
  // to finish, and a failure is discarded.
  asio::co_spawn(io_, [exchanges]() -> asio::awaitable<void> { co_await exchanges->close_all(); }, asio::detached);
}

}  // namespace zarno::core
