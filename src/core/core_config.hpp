#pragma once
// The core service's configuration, read once from the environment at start.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/logger.hpp"

namespace zarno::core {

struct CoreConfig {
  std::uint16_t rpc_port = 9100;
  std::string rpc_host = "127.0.0.1";
  std::string binance_api_key;
  std::string binance_secret;
  bool binance_sandbox = false;  // only the exact text "true"
  std::string solana_rpc_url;
  std::string solana_private_key;
  std::string jupiter_api_key;
  LogLevel log_level = LogLevel::debug;
  bool log_console = false;  // only the exact text "true"
  std::string data_dir;      // ~/.zarno
  std::string log_path;      // ~/.zarno/logs/deep-agent.log
  std::string order_audit_path;  // ~/.zarno/logs/orders.jsonl
  // ZARNO_RPC_TOKEN: when set, every connection authenticates with it first.
  // Removed from the environment once read, so no child inherits it.
  std::optional<std::string> rpc_token;
  // The launcher's readiness pipe (ZARNO_READY_FD): the core says "ready" on
  // it once it listens.
  std::optional<int> ready_fd;
  // ZARNO_RPC_LINE_TIMEOUT_MS / ZARNO_RPC_WRITE_TIMEOUT_MS: how long a
  // connection may hold an unfinished line, or leave its output untaken.
  std::chrono::milliseconds rpc_line_timeout{30000};
  std::chrono::milliseconds rpc_write_timeout{30000};
};

CoreConfig read_core_config();

// Parses a decimal port; nothing when it is not a whole number in 1..65535
// (0 is allowed: the system then picks a free port).
std::optional<std::uint16_t> parse_port(const std::string& text);

}  // namespace zarno::core
