/*
 * Connects the configured MCP servers concurrently and routes tool calls to their sessions.
 * `connect` spawns one coroutine per server, and these share a `Gather` that counts them down and
 * wakes the caller when the last has finished. Sessions enter `sessions_` only after that, and
 * `call` looks them up there by server name. `close` sets a flag that is not reset, so a `connect`
 * still running, or started later, closes what it opened and returns an empty list.
 */
#include "mcp/client.hpp"

// GCC 12 pairs Asio's recycled coroutine-frame allocation with the wrong
// deallocation once it inlines both, and warns about a mismatch that is not
// there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "common/error.hpp"

namespace zarno::mcp {

namespace asio = boost::asio;

namespace {

// `wake` is a timer used as a signal: its expiry is out of reach, so only the cancel at
// `remaining` == 0 ends the wait. A slot of `results` left empty marks a server that failed.
struct Gather {
  explicit Gather(asio::any_io_executor ex, std::size_t n)
      : results(n), remaining(n), wake(ex, asio::steady_timer::time_point::max()) {}
  std::vector<std::optional<ServerTools>> results;
  std::vector<std::shared_ptr<Session>> sessions;
  std::size_t remaining;
  asio::steady_timer wake;
};

asio::awaitable<void> connect_one(std::shared_ptr<Session> session, std::shared_ptr<Gather> gather, std::size_t index,
                                  Logger logger) {
  try {
    co_await session->initialize();
    std::vector<ToolInfo> tools = co_await session->list_tools();
    logger.info("MCP server connected",
                Json{{"server", session->server()}, {"tools", static_cast<std::int64_t>(tools.size())}});
    gather->results[index] = ServerTools{session->server(), std::move(tools)};
  } catch (const std::exception& e) {
    logger.warn("MCP server skipped", Json{{"server", session->server()}, {"error", failure_text(e)}});
  }
  // `co_await` is not allowed inside a catch handler, so the empty result slot carries the failure
  // out to here. The count drops only after the close, so `connect` does not resume while a failed
  // session is still closing.
  if (!gather->results[index]) co_await session->close();
  if (--gather->remaining == 0) gather->wake.cancel();
}

}  // namespace

Client::Client(asio::any_io_executor executor, ClientOptions options)
    : executor_(std::move(executor)), options_(std::move(options)) {}

Client::~Client() = default;

asio::awaitable<std::vector<ServerTools>> Client::connect(std::vector<ServerEntry> entries) {
  auto gather = std::make_shared<Gather>(executor_, entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ServerEntry& entry = entries[i];
    std::shared_ptr<Session> session;
    try {
      auto transport = make_transport(executor_, options_.http, entry, options_.logger);
      session = std::make_shared<Session>(executor_, entry.name, std::move(transport), options_.logger,
                                          options_.timeouts);
    } catch (const std::exception& e) {
      options_.logger.warn("MCP server skipped", Json{{"server", entry.name}, {"error", failure_text(e)}});
      // No coroutine is spawned for this entry, so its share of the count has to be given back
      // here or the wait below would not end.
      if (--gather->remaining == 0) gather->wake.cancel();
      continue;
    }
    gather->sessions.push_back(session);
    asio::co_spawn(executor_, connect_one(session, gather, i, options_.logger), asio::detached);
  }
  // With no entries, or when all failed in the loop, nobody is left to cancel the timer, so the
  // wait must be skipped. `as_tuple` turns the cancellation into a result instead of an exception.
  if (gather->remaining > 0) co_await gather->wake.async_wait(asio::as_tuple(asio::use_awaitable));

  std::vector<ServerTools> out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!gather->results[i]) continue;
    for (auto& s : gather->sessions) {
      if (s->server() == entries[i].name && !s->closed()) sessions_[s->server()] = s;
    }
    out.push_back(std::move(*gather->results[i]));
  }
  if (closed_) {  // closed while connecting: nothing stays open
    for (auto& [name, s] : sessions_) co_await s->close();
    sessions_.clear();
    out.clear();
  }
  co_return out;
}

asio::awaitable<CallOutcome> Client::call(std::string server, std::string tool, Json arguments, CancelSignalPtr cancel) {
  auto it = sessions_.find(server);
  if (it == sessions_.end())
    throw Error("MCP server " + server + " is not connected", "ConnectionError", Fault::connection);
  // The copied pointer keeps the session alive during the call even if `close` empties the map
  // meanwhile.
  std::shared_ptr<Session> session = it->second;
  co_return co_await session->call_tool(std::move(tool), std::move(arguments), std::move(cancel));
}

asio::awaitable<void> Client::close() {
  closed_ = true;
  // Emptying the member before the first suspension makes new calls fail as not connected, and
  // keeps the loop's map from changing under it.
  auto sessions = std::move(sessions_);
  sessions_.clear();
  for (auto& [name, s] : sessions) co_await s->close();
}

}  // namespace zarno::mcp
