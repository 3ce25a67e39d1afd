/*
 * Passes each message to one process-wide sink or, while none is set, to standard output, flushed
 * line by line.
 */
#include "exchange/console.hpp"

#include <iostream>

namespace zarno::exchange {

namespace {
ConsoleSink& sink() {
  static ConsoleSink s;
  return s;
}
}  // namespace

void console_line(const std::string& line) {
  if (sink()) {
    sink()(line);
    return;
  }
  std::cout << line << std::endl;
}

ConsoleSink set_console_sink(ConsoleSink s) {
  ConsoleSink old = std::move(sink());
  sink() = std::move(s);
  return old;
}

}  // namespace zarno::exchange
