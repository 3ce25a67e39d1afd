#include "agent/tool_executor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/memory/file_memory.hpp"
#include "common/error.hpp"

namespace zarno::agent {

namespace {

std::string unknown_tool_text(const std::string& name, const tools::ToolSet& tools) {
  std::string names;
  for (const auto& t : tools) {
    if (!names.empty()) names += ", ";
    names += t->name;
  }
  return "Error: Unknown tool '" + name + "'. Available tools: " + names;
}

boost::asio::awaitable<void> run_one(const ToolCallRequest& call, const tools::ToolSet& tools, const RunContext& base,
                                     const AgentEventSink& events, ToolCallResult& result) {
  const std::string run_id = next_run_id();
  Json invocation = Json::object();
  invocation["name"] = call.name;
  invocation["args"] = call.arguments;
  invocation["id"] = call.id;
  invocation["type"] = "tool_call";
  if (events) events(AgentEvent{run_id, call.name, run_event::ToolStart{invocation}, ""});

  result.id = call.id;
  result.name = call.name;
  std::string text;
  if (auto tool = tools::find_tool(tools, call.name)) {
    RunContext ctx = base;
    ctx.tool_call_id = call.id;
    std::exception_ptr failure;
    try {
      text = co_await tools::run_tool(*tool, call.arguments, ctx);
    } catch (const tools::ArgumentError& e) {
      // A model's mistake, not the run's: the model reads the validation
      // message as the call's result and may try again.
      text = e.message();
    } catch (const std::exception& e) {
      if (error_kind(e) == "AbortError") throw;
      failure = std::current_exception();
    }
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        throw Error("Tool '" + call.name + "' failed: " + error_message(e), e);
      }
    }
  } else {
    text = unknown_tool_text(call.name, tools);
  }

  if (events) events(AgentEvent{run_id, call.name, run_event::ToolEnd{text}, ""});
  std::optional<std::string> notice;
  if (base.state && base.clock) notice = evict_large_result(call.name, call.id, text, *base.state, *base.clock);
  result.content = notice ? std::move(*notice) : std::move(text);
}

}  // namespace

std::string next_run_id() {
  static std::atomic<std::uint64_t> counter{0};
  return "run-" + std::to_string(++counter);
}

boost::asio::awaitable<std::vector<ToolCallResult>> run_tool_calls(std::vector<ToolCallRequest> calls,
                                                                   tools::ToolSet tools, RunContext base,
                                                                   AgentEventSink events) {
  auto executor = co_await boost::asio::this_coro::executor;
  const std::size_t n = calls.size();
  std::vector<ToolCallResult> results(n);
  std::exception_ptr first_failure;
  std::size_t remaining = n;
  boost::asio::steady_timer all_done(executor, boost::asio::steady_timer::time_point::max());

  // The calls run under a signal of their own that follows the run's: the
  // first failure fires it, so the calls still running end too instead of
  // keeping a failed run alive (a held trade is withdrawn, not left waiting
  // for a decision that could place an order for a run already lost).
  auto batch_cancel = std::make_shared<CancelSignal>();
  std::size_t forward = 0;
  if (base.cancel) forward = base.cancel->on_cancel([batch_cancel] { batch_cancel->cancel(); });
  RunContext batch_base = base;
  batch_base.cancel = batch_cancel;

  // Every spawned call refers to the locals above; this coroutine does not
  // return before the last of them has finished.
  for (std::size_t i = 0; i < n; ++i) {
    boost::asio::co_spawn(executor, run_one(calls[i], tools, batch_base, events, results[i]),
                          [&](std::exception_ptr e) {
                            if (e && !first_failure) {
                              first_failure = e;
                              batch_cancel->cancel();
                            }
                            if (--remaining == 0) all_done.cancel();
                          });
  }
  while (remaining > 0) {
    boost::system::error_code ec;
    co_await all_done.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
  if (base.cancel) base.cancel->remove(forward);
  if (first_failure) std::rethrow_exception(first_failure);
  co_return results;
}

}  // namespace zarno::agent
