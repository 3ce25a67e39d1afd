/*
 * Builds the core's configuration from environment variables on top of the defaults in CoreConfig.
 * Malformed numbers do not stop the start: the port and the timeouts fall back to their defaults
 * with a message on standard error. Reading also changes the environment, because the token and
 * the readiness descriptor are removed, so a second call would no longer find them.
 */
#include "core/core_config.hpp"

#include <charconv>
#include <iostream>

#include "common/service_urls.hpp"
#include "common/text.hpp"
#include "platform/process_info.hpp"

namespace zarno::core {

using platform::get_env;

std::optional<std::uint16_t> parse_port(const std::string& text) {
  std::string_view t = trim_view(text);
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // The whole trimmed text must be used up: " 9100 " gives 9100, while "91a" stops at the "a" and
  // is refused. 70000 parses as a number but does not fit a port.
  if (ec != std::errc() || ptr != t.data() + t.size() || t.empty() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

namespace {
std::chrono::milliseconds duration_from_env(const char* name, std::chrono::milliseconds fallback) {
  auto text = get_env(name);
  if (!text || text->empty()) return fallback;
  std::string_view t = trim_view(*text);
  long long value = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // Zero and negative values are refused along with malformed text, so a timeout cannot be
  // switched off by setting it to 0.
  if (ec != std::errc() || ptr != t.data() + t.size() || value <= 0) {
    std::cerr << "Invalid " << name << " \"" << *text << "\"; using " << fallback.count() << std::endl;
    return fallback;
  }
  return std::chrono::milliseconds(value);
}
}  // namespace

CoreConfig read_core_config() {
  CoreConfig c;
  if (auto port = get_env("ZARNO_RPC_PORT"); port && !port->empty()) {
    if (auto parsed = parse_port(*port)) {
      c.rpc_port = *parsed;
    } else {
      std::cerr << "Invalid ZARNO_RPC_PORT \"" << *port << "\"; using 9100" << std::endl;
    }
  }
  if (auto host = get_env("ZARNO_RPC_HOST"); host && !host->empty()) c.rpc_host = *host;
  c.binance_api_key = get_env("BINANCE_API_KEY").value_or("");
  c.binance_secret = get_env("BINANCE_SECRET").value_or("");
  c.binance_sandbox = get_env("BINANCE_SANDBOX").value_or("") == "true";
  c.solana_rpc_url = service_urls_from_env().solana_rpc;
  c.solana_private_key = get_env("SOLANA_PRIVATE_KEY").value_or("");
  c.jupiter_api_key = get_env("JUPITER_API_KEY").value_or("");
  c.log_level = log_threshold_from(get_env("LOG_LEVEL"), get_env("NODE_ENV"));
  c.log_console = get_env("LOG_CONSOLE").value_or("") == "true";
  c.data_dir = platform::home_directory() + "/.zarno";
  c.log_path = c.data_dir + "/logs/deep-agent.log";
  c.order_audit_path = c.data_dir + "/logs/orders.jsonl";
  if (auto token = get_env("ZARNO_RPC_TOKEN"); token && !token->empty()) c.rpc_token = std::move(*token);
  // Runs even when the variable was empty, so the name is gone from the environment in either
  // case.
  platform::unset_env("ZARNO_RPC_TOKEN");
  // Four digits at most keep std::stoi within range, 9999 being the largest value. Descriptors 0
  // to 2 are the standard streams and are ignored, as is malformed text, without a message.
  if (auto fd = get_env("ZARNO_READY_FD"); fd && !fd->empty() && fd->size() <= 4 &&
                                           fd->find_first_not_of("0123456789") == std::string::npos)
    if (const int n = std::stoi(*fd); n >= 3) c.ready_fd = n;
  platform::unset_env("ZARNO_READY_FD");  // not for the core's own children
  // The field is passed as its own fallback, so the default of 30000 ms stays defined in the
  // struct alone.
  c.rpc_line_timeout = duration_from_env("ZARNO_RPC_LINE_TIMEOUT_MS", c.rpc_line_timeout);
  c.rpc_write_timeout = duration_from_env("ZARNO_RPC_WRITE_TIMEOUT_MS", c.rpc_write_timeout);
  return c;
}

}  // namespace zarno::core
