#pragma once
// Runs one coroutine to its end on a test's io_context.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>

#include "common/error.hpp"

namespace zarno::testing {

template <class T>
T run_task(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  bool done = false;
  std::exception_ptr error;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
      error = e;
      done = true;
    });
    io.restart();
    while (!done) io.run_one();
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<T> out;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
      error = e;
      if (!e) out = std::move(v);
      done = true;
    });
    io.restart();
    while (!done) io.run_one();
    if (error) std::rethrow_exception(error);
    return std::move(*out);
  }
}

// The failure text ("Kind: message") a task ends with; empty when it succeeds.
template <class T>
std::string failure_of(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  try {
    run_task(io, std::move(task));
  } catch (const std::exception& e) {
    return failure_text(e);
  }
  return "";
}

}  // namespace zarno::testing
