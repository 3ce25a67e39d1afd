#pragma once
// Runs one coroutine on a test's io_context to completion and returns its
// result (or rethrows its exception).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace zarno::testing {

template <typename T>
T run_async(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.restart();
  io.run();
  return future.get();
}

}  // namespace zarno::testing
