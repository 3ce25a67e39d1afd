#pragma once
// Runs several tasks at once on the current executor and waits for all of
// them; each outcome is a value or the exception its task ended with.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace zarno::exchange {

template <class T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr error;
};

template <class T>
boost::asio::awaitable<std::vector<Outcome<T>>> run_all(std::vector<std::function<boost::asio::awaitable<T>()>> tasks) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  struct State {
    explicit State(asio::any_io_executor ex, std::size_t n) : results(n), remaining(n), wake(ex, asio::steady_timer::time_point::max()) {}
    std::vector<Outcome<T>> results;
    std::size_t remaining;
    asio::steady_timer wake;
  };
  auto state = std::make_shared<State>(executor, tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    asio::co_spawn(executor, tasks[i](), [state, i](std::exception_ptr e, T value) {
      if (e) state->results[i].error = e;
      else state->results[i].value = std::move(value);
      if (--state->remaining == 0) state->wake.cancel();
    });
  }
  while (state->remaining > 0) co_await state->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return std::move(state->results);
}

}  // namespace zarno::exchange
