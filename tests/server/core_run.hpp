#pragma once
// One run of the zarno-core program for a test: a fresh home directory, a
// free port, outside services pointed at a loopback port nobody listens on.
#include <string>

#include "support/child_process.hpp"

namespace zarno::testing {

struct CoreRun {
  std::string home = make_temp_dir();
  std::string out = home + "/stdout.txt";
  std::string err = home + "/stderr.txt";
  int port = free_port();
  int closed_port = free_port();

  ChildOptions options() const {
    ChildOptions o;
    o.argv = {ZARNO_CORE_PATH};
    o.env = {{"HOME", home}, {"ZARNO_RPC_PORT", std::to_string(port)}};
    // Outside services on a loopback port nobody listens on: nothing leaves the machine.
    for (const char* var : {"ZARNO_BINANCE_SPOT_URL", "ZARNO_BINANCE_USDM_URL", "ZARNO_BINANCE_COINM_URL",
                            "ZARNO_JUPITER_API_URL", "ANTHROPIC_BASE_URL", "OPENAI_BASE_URL", "OPENROUTER_BASE_URL"})
      o.env[var] = "http://127.0.0.1:" + std::to_string(closed_port);
    o.unset = {"LOG_LEVEL", "NODE_ENV", "LOG_CONSOLE", "ZARNO_RPC_HOST", "ZARNO_RPC_TOKEN", "JUPITER_API_KEY", "SOLANA_PRIVATE_KEY",
               "ANTHROPIC_API_KEY", "OPENAI_API_KEY", "OPENROUTER_API_KEY"};
    o.cwd = home;
    o.stdout_path = out;
    o.stderr_path = err;
    return o;
  }
  std::string log_path() const { return home + "/.zarno/logs/deep-agent.log"; }
};

}  // namespace zarno::testing
