#pragma once
// A local Solana swap stack for tests: one HTTP server on 127.0.0.1 that plays
// four outside services in their public shapes, so every base URL of the
// Jupiter adapter can point at it.
//
//   Jupiter API     GET /price/v3?ids=a,b        {mint: {usdPrice, priceChange24h, ...}}
//                   GET /ultra/v1/order?...      {transaction, requestId, inAmount, outAmount, ...}
//                   POST /ultra/v1/execute       {status, signature, ...} or {status "Failed", error, code}
//                   GET /v2/history?mint&interval {data: [[t, o, h, l, c, v], ...]}
//   token list      GET /strict                  [{address, symbol, decimals}, ...]
//   DexScreener     GET /token-pairs/v1/solana/<mint>  [{baseToken, quoteToken, volume: {h24}}, ...]
//   Solana RPC      POST /  JSON-RPC 2.0: getSlot, getBalance, getTokenAccountsByOwner
//                   (jsonParsed), getAccountInfo (jsonParsed mint)
//
// An order with a `taker` answers a real unsigned v0 transaction (built here
// byte for byte) whose fee payer and only required signer is the taker;
// without a taker it answers no transaction, as the service does. Execute
// checks what the service would: the request id is one it issued, the message
// is exactly the one it issued, and the taker's Ed25519 signature over the
// message bytes verifies (OpenSSL). Every request is recorded.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace zarno::fakes {

struct JupiterRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> query;
  std::string api_key;  // x-api-key, empty when absent
  std::string body;
};

struct ExecuteCheck {
  std::string request_id;
  bool known_request = false;
  bool message_matches = false;  // the signed message is the one issued
  bool signature_valid = false;  // the taker's signature verifies
  std::string signature;         // Base58 of the first signature
};

class FakeJupiter {
 public:
  FakeJupiter();
  ~FakeJupiter();
  FakeJupiter(const FakeJupiter&) = delete;
  FakeJupiter& operator=(const FakeJupiter&) = delete;

  std::string url() const;

  // ---- Jupiter
  void set_price(const std::string& mint, double usd, std::optional<double> change_24h = std::nullopt);
  void set_price_status(int status);  // answer every price request with this HTTP status (0: normal)
  // Decimals of a mint for quotes and the RPC node's getAccountInfo (the
  // table tokens are known already).
  void set_mint(const std::string& mint, int decimals);
  // How an order's transaction is built.
  enum class OrderTransaction { wallet_signs, wallet_not_signer, missing_signature_slot };
  void set_order_transaction(OrderTransaction mode);
  // Execute faults: the answer comes `delay` late; or a status (500, 400)
  // with an error body; or a failed swap ({status "Failed"}).
  void set_execute_delay(std::chrono::milliseconds delay);
  void set_execute_status(int status);
  void set_execute_failure(const std::string& error, int code);
  // Execute is checked and recorded as usual, then answered HTTP 200 with
  // this body (a cut answer, a proxy's page).
  void set_execute_raw_answer(const std::string& body);

  // ---- token list and DexScreener
  void add_listed_token(const std::string& mint, const std::string& symbol, int decimals);
  void set_pairs(const std::string& base_mint, Json pairs);

  // ---- Solana RPC node
  void set_lamports(const std::string& owner, std::uint64_t lamports);
  void add_token_account(const std::string& owner, const std::string& mint, const std::string& ui_amount);

  // ---- what happened
  std::vector<JupiterRequest> requests() const;
  std::vector<JupiterRequest> requests_to(const std::string& path) const;
  std::vector<ExecuteCheck> executes() const;
  // JSON-RPC method names in arrival order, and the commitments they asked for.
  std::vector<std::string> rpc_methods() const;
  std::vector<std::string> rpc_commitments() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarno::fakes
