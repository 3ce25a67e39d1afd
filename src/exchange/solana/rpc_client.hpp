#pragma once
// The few Solana JSON-RPC 2.0 methods the Jupiter adapter reads, all at
// commitment "confirmed": the current slot, a wallet's lamports, its SPL token
// accounts (parsed JSON), and a mint's decimals (parsed JSON).
//
// Every call is one POST with a time-out. A transport failure or HTTP error
// throws the HttpError wrapped as "Solana RPC <method> failed"; a JSON-RPC
// error answer throws "Solana RPC <method> failed: <code> <message>"; an
// answer of the wrong shape throws "Solana RPC <method> returned an
// unexpected answer".
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "net/http_client.hpp"

namespace zarno::exchange::solana {

// The SPL Token program.
inline constexpr const char* kTokenProgramId = "TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA";

struct TokenAccount {
  std::string mint;
  double amount = 0;  // uiAmountString read as a number
};

class RpcClient {
 public:
  RpcClient(net::HttpClient& http, std::string url, std::chrono::milliseconds timeout);

  boost::asio::awaitable<std::uint64_t> get_slot();
  boost::asio::awaitable<std::uint64_t> get_balance(std::string address);
  boost::asio::awaitable<std::vector<TokenAccount>> get_token_accounts(std::string owner);
  // None when the account does not exist or is not a mint.
  boost::asio::awaitable<std::optional<int>> get_mint_decimals(std::string mint);

  const std::string& url() const { return url_; }

 private:
  boost::asio::awaitable<Json> call(std::string method, Json params);

  net::HttpClient& http_;
  std::string url_;
  std::chrono::milliseconds timeout_;
  int next_id_ = 1;
};

}  // namespace zarno::exchange::solana
