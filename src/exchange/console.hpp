#pragma once
// The exchange layer's console messages ("[Binance] ...", "[ExchangeManager] ..."):
// one line each on standard output, which the launcher keeps in core.log.
// Tests may route them elsewhere.
#include <functional>
#include <string>

namespace zarno::exchange {

void console_line(const std::string& line);
// Replaces the destination (nullptr: back to standard output). Returns the previous one.
using ConsoleSink = std::function<void(const std::string&)>;
ConsoleSink set_console_sink(ConsoleSink sink);

}  // namespace zarno::exchange
