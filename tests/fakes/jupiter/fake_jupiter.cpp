/*
 * Plays a token-swap service and a Solana JSON-RPC node on one loopback server, from state that
 * the setters change under a mutex. The order route prices a swap and, when a taker is given,
 * builds an unsigned transaction and keeps its message under a new request id. The execute route
 * looks that id up, checks that the returned transaction carries the same message with a valid
 * signature, and records the verdict before it answers. Prices and decimals are shared: they
 * decide whether an order has a route and also feed the price and RPC answers.
 */
#include "fakes/jupiter/fake_jupiter.hpp"

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/base58.hpp"
#include "common/base64.hpp"

namespace zarno::fakes {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Base58 writes each leading zero byte as the digit 1, so these 32 characters decode to 32 zero
// bytes.
const char* const kSystemProgram = "11111111111111111111111111111111";

// Solana's compact length: seven bits per byte, lowest first, with the high bit set while more
// follow. 300 becomes 0xac 0x02; 0 becomes a single zero byte.
void compact_u16(Bytes& out, unsigned v) {
  for (;;) {
    const auto low = static_cast<std::uint8_t>(v & 0x7f);
    v >>= 7;
    if (v == 0) {
      out.push_back(low);
      return;
    }
    out.push_back(low | 0x80);
  }
}

void append(Bytes& out, const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); }

// Text that does not decode to 32 bytes gives 32 zeros, so the fixed-width key table in a message
// keeps its layout.
Bytes key_bytes(const std::string& base58) {
  auto b = zarno::base58::decode(base58);
  if (!b || b->size() != 32) return Bytes(32, 0);
  return *b;
}

// A deterministic 32-byte value for blockhashes and filler keys.
Bytes filler(std::uint8_t seed) {
  // The arithmetic wraps to a byte. Seed 2 starts 63, 70, 77; different seeds give a different
  // first byte, so the keys stay distinct.
  Bytes b(32);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(seed * 31 + i * 7 + 1);
  return b;
}

// Returns false for a key OpenSSL rejects as well as for a bad signature. The caller must supply
// 64 readable bytes at sig.
bool ed25519_verify(const Bytes& key, const std::uint8_t* msg, std::size_t len, const std::uint8_t* sig) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 does its own hashing, so no digest is named and the message is verified in one call.
  // The chain stops at the first failure, and both free calls accept null.
  bool ok = pkey && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, sig, 64, msg, len) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

// What execute needs to judge a returned transaction: the exact message bytes, the key expected to
// have signed, and where its signature sits.
struct IssuedOrder {
  Bytes message;
  std::size_t signer_slot = 0;
  std::size_t signature_count = 1;
  // The taker's key in each order mode, including the one where the taker is not a signer of the
  // message.
  Bytes signer_key;
};

}  // namespace

struct FakeJupiter::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  mutable std::mutex mutex;
  // Used with stopping to cut a delayed execute answer short when the fake is destroyed.
  std::condition_variable stopping_cv;
  bool stopping = false;

  // USD price and optional 24-hour change; a change that is not set is left out of the price
  // answer.
  std::map<std::string, std::pair<double, std::optional<double>>> prices;
  // 0 means normal answers; other values become the HTTP status of the price route.
  int price_status = 0;
  // Also the list of known mints: an order needs an entry here for both sides, and getAccountInfo
  // answers null for a mint without one.
  std::map<std::string, int> decimals{{"So11111111111111111111111111111111111111112", 9},
                                      {"EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v", 6},
                                      {"Es9vMFrzaCERmJfrF4H2FYD4KCoNkY11McCe8BenwNYB", 6}};
  OrderTransaction order_mode = OrderTransaction::wallet_signs;
  std::chrono::milliseconds execute_delay{0};
  int execute_status = 0;
  std::optional<std::pair<std::string, int>> execute_failure;
  std::optional<std::string> execute_raw_answer;
  Json token_list = Json::array();
  std::map<std::string, Json> pairs;
  std::map<std::string, std::uint64_t> lamports;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> token_accounts;

  std::vector<JupiterRequest> log;
  std::vector<ExecuteCheck> executes;
  std::vector<std::string> rpc_methods, rpc_commitments;
  // Keyed by requestId. Entries stay after an execute, so sending the same id again is checked
  // against the same message.
  std::map<std::string, IssuedOrder> issued;
  int next_request = 1;

  static void answer(httplib::Response& res, const Json& body, int status = 200) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
  }

  // Takes the mutex itself, so handlers call it before locking. A query parameter given twice
  // keeps its last value.
  void record(const httplib::Request& req) {
    JupiterRequest r;
    r.method = req.method;
    r.path = req.path;
    for (const auto& [k, v] : req.params) r.query[k] = v;
    r.api_key = req.get_header_value("x-api-key");
    r.body = req.body;
    std::lock_guard lock(mutex);
    log.push_back(std::move(r));
  }

  // 0 stands for no price, which order treats as no route. The caller holds the mutex.
  double price_of(const std::string& mint) {
    auto it = prices.find(mint);
    return it == prices.end() ? 0 : it->second.first;
  }

  // An unsigned v0 transaction: transfer of 1000 lamports from the taker to a
  // filler account, paid by the fee payer.
  IssuedOrder build_transaction(const std::string& taker) {
    // Reads order_mode, so the caller must hold the mutex.
    IssuedOrder o;
    o.signer_key = key_bytes(taker);
    const Bytes system = key_bytes(kSystemProgram);
    // The high bit marks a versioned message; the remaining bits give version 0.
    Bytes message{0x80};
    std::vector<Bytes> keys;
    int required = 1;
    switch (order_mode) {
      case OrderTransaction::wallet_signs:
      case OrderTransaction::missing_signature_slot:
        keys = {o.signer_key, filler(2), system};
        break;
      case OrderTransaction::wallet_not_signer:
        // Signers come first in the key table and the first one pays the fee, so moving the taker
        // to index 1 takes away its signing role.
        keys = {filler(9), o.signer_key, system};  // the taker is only a writable account
        break;
    }
    // The header's three counts: one required signature, no read-only signers, one read-only
    // non-signer. The last covers the final key, the system program, and leaves index 1 writable.
    message.push_back(static_cast<std::uint8_t>(required));
    message.push_back(0);
    message.push_back(1);
    compact_u16(message, static_cast<unsigned>(keys.size()));
    for (const auto& k : keys) append(message, k);
    append(message, filler(5));  // recent blockhash
    // One instruction follows: the program's index in the key table, then the account indices 0
    // (source) and 1 (destination), then its data.
    compact_u16(message, 1);
    message.push_back(2);  // System Program
    compact_u16(message, 2);
    message.push_back(0);
    message.push_back(1);
    // Little-endian fields: a 32-bit 2 selects the transfer instruction, then a 64-bit amount,
    // where e8 03 is 0x03e8 = 1000 lamports.
    const Bytes data{2, 0, 0, 0, 0xe8, 0x03, 0, 0, 0, 0, 0, 0};
    compact_u16(message, static_cast<unsigned>(data.size()));
    append(message, data);
    compact_u16(message, 0);  // no address-table lookups
    o.message = std::move(message);
    // In missing_signature_slot mode the envelope carries no slot although the message header
    // still asks for one signature.
    o.signature_count = order_mode == OrderTransaction::missing_signature_slot ? 0 : 1;
    return o;
  }

  // Writes the signature count, a zeroed 64-byte slot per signature, then the message. With one
  // slot the message starts at byte 65.
  static Bytes serialize(const IssuedOrder& o) {
    Bytes tx;
    compact_u16(tx, static_cast<unsigned>(o.signature_count));
    tx.insert(tx.end(), 64 * o.signature_count, 0);
    append(tx, o.message);
    return tx;
  }

  void order(const httplib::Request& req, httplib::Response& res) {
    const std::string in = req.get_param_value("inputMint");
    const std::string out = req.get_param_value("outputMint");
    const std::string amount = req.get_param_value("amount");
    // Amounts are whole atomic units, so a sign, decimal point or exponent is refused with 400.
    if (in.empty() || out.empty() || amount.empty() || amount.find_first_not_of("0123456789") != std::string::npos) {
      answer(res, Json{{"error", "Invalid request parameters"}}, 400);
      return;
    }
    // Held to the end, because the price lookup, the request counter, build_transaction and issued
    // all rely on it.
    std::lock_guard lock(mutex);
    // Requiring positive prices here also keeps the division below from dividing by zero.
    if (!decimals.count(in) || !decimals.count(out) || price_of(in) <= 0 || price_of(out) <= 0) {
      answer(res, Json{{"error", "No route found"}}, 400);
      return;
    }
    const double in_atomic = std::stod(amount);
    // Atomic input to whole tokens, to USD, to output tokens, to atomic output, rounded down. For
    // 1000000000 units at 9 decimals and 150 USD, into a 1 USD token with 6 decimals: 1 * 150 / 1
    // * 1000000 = 150000000.
    const double out_atomic = std::floor(in_atomic / std::pow(10.0, decimals[in]) * price_of(in) / price_of(out) *
                                         std::pow(10.0, decimals[out]));
    const std::string request_id = "req-" + std::to_string(next_request++);
    Json body = {{"inputMint", in}, {"outputMint", out}, {"inAmount", amount},
                 {"outAmount", std::to_string(static_cast<long long>(out_atomic))},
                 {"slippageBps", std::stoi(req.get_param_value("slippageBps").empty() ? "50" : req.get_param_value("slippageBps"))},
                 {"requestId", request_id}, {"swapType", "aggregator"}};
    const std::string taker = req.get_param_value("taker");
    // Without a taker this is only a quote: nothing enters issued, so executing its requestId is
    // answered as unknown.
    if (taker.empty()) {
      body["transaction"] = nullptr;
    } else {
      IssuedOrder o = build_transaction(taker);
      // Serialize before the move below, which empties the order's message.
      body["transaction"] = zarno::base64::encode(serialize(o));
      issued[request_id] = std::move(o);
    }
    answer(res, body);
  }

  void execute(const httplib::Request& req, httplib::Response& res) {
    // Parsing without exceptions turns malformed JSON into a non-object, which then runs on as a
    // request with an unknown id.
    Json body = Json::parse(req.body, nullptr, false);
    ExecuteCheck check;
    // A unique_lock, because the delay below has to release the mutex while it waits.
    std::unique_lock lock(mutex);
    if (body.is_object() && body.contains("requestId") && body["requestId"].is_string())
      check.request_id = body["requestId"].get<std::string>();
    auto it = issued.find(check.request_id);
    check.known_request = it != issued.end();
    std::optional<Bytes> tx;
    if (body.is_object() && body.contains("signedTransaction") && body["signedTransaction"].is_string())
      tx = zarno::base64::decode(body["signedTransaction"].get<std::string>());
    // Ensures the count byte and one whole signature are present before either is read.
    if (check.known_request && tx && tx->size() > 1 + 64) {
      const IssuedOrder& o = it->second;
      const std::size_t sigs = (*tx)[0];
      // One count byte, then 64 bytes per signature: 65 for a single signature. Reading the count
      // as one byte holds for values below 128.
      const std::size_t message_at = 1 + 64 * sigs;
      if (sigs == o.signature_count && tx->size() >= message_at) {
        // Compares byte for byte, so a wallet that changes the blockhash, an account or the amount
        // fails here.
        check.message_matches = Bytes(tx->begin() + static_cast<std::ptrdiff_t>(message_at), tx->end()) == o.message;
        check.signature_valid = check.message_matches &&
                                ed25519_verify(o.signer_key, tx->data() + message_at, o.message.size(),
                                               tx->data() + 1 + 64 * o.signer_slot);
        // On Solana the first signature identifies the transaction, so this is what the answers
        // report. It is filled in even when verification failed.
        check.signature = zarno::base58::encode(std::span<const std::uint8_t>(tx->data() + 1, 64));
      }
    }
    executes.push_back(check);  // checked on arrival, answered after the delay
    // Waiting frees the mutex, so other requests and the setters go on meanwhile. The settings
    // below are read after the wait, so one changed during the delay affects this answer.
    if (execute_delay.count() > 0) stopping_cv.wait_for(lock, execute_delay, [&] { return stopping; });
    // The configured outcomes come before the real checks, in this order: error status, raw body,
    // failure. Each applies even to a correctly signed request.
    if (execute_status >= 400) {
      answer(res, Json{{"error", "Internal server error"}}, execute_status);
      return;
    }
    if (execute_raw_answer) {
      res.status = 200;
      res.set_content(*execute_raw_answer, "application/json");
      return;
    }
    if (execute_failure) {
      answer(res, Json{{"status", "Failed"}, {"error", execute_failure->first}, {"code", execute_failure->second},
                       {"signature", check.signature}});
      return;
    }
    if (!check.known_request) {
      answer(res, Json{{"status", "Failed"}, {"error", "Unknown requestId"}, {"code", -1}}, 400);
      return;
    }
    // Also catches a changed message or an undecodable transaction, since signature_valid requires
    // message_matches. Unlike an unknown id, this is answered with HTTP 200.
    if (!check.signature_valid) {
      answer(res, Json{{"status", "Failed"}, {"error", "Invalid signature"}, {"code", -3}});
      return;
    }
    answer(res, Json{{"status", "Success"}, {"signature", check.signature}, {"slot", "123456"}, {"code", 0}});
  }

  void rpc(const httplib::Request& req, httplib::Response& res) {
    Json call = Json::parse(req.body, nullptr, false);
    // A refused envelope returns before its method is noted, so it shows up in the request log but
    // not in rpc_methods.
    if (!call.is_object() || call.value("jsonrpc", "") != "2.0" || !call.contains("method")) {
      answer(res, Json{{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32600}, {"message", "Invalid request"}}}});
      return;
    }
    const std::string method = call["method"].get<std::string>();
    const Json params = call.value("params", Json::array());
    std::lock_guard lock(mutex);
    rpc_methods.push_back(method);
    // Calls without a commitment add nothing, so this list does not line up entry by entry with
    // rpc_methods.
    for (const Json& p : params)
      if (p.is_object() && p.contains("commitment")) rpc_commitments.push_back(p["commitment"].get<std::string>());
    Json reply = {{"jsonrpc", "2.0"}, {"id", call["id"]}};
    const Json context = {{"slot", 123456}};
    if (method == "getSlot") {
      reply["result"] = 123456;
    } else if (method == "getBalance" && params.size() >= 1 && params[0].is_string()) {
      auto it = lamports.find(params[0].get<std::string>());
      // An owner that was never set has a balance of 0, not an error.
      reply["result"] = {{"context", context}, {"value", it == lamports.end() ? 0 : it->second}};
    } else if (method == "getTokenAccountsByOwner" && params.size() >= 3 && params[0].is_string()) {
      const bool token_program = params[1].value("programId", "") == "TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA";
      const bool parsed = params[2].value("encoding", "") == "jsonParsed";
      // Only the SPL Token program with jsonParsed encoding is served; other combinations get
      // invalid params.
      if (!token_program || !parsed) {
        reply["error"] = {{"code", -32602}, {"message", "Invalid params"}};
      } else {
        Json value = Json::array();
        int n = 0;
        // Indexing adds an empty entry for an unknown owner, which yields an empty list.
        for (const auto& [mint, ui] : token_accounts[params[0].get<std::string>()]) {
          const int d = decimals.count(mint) ? decimals[mint] : 6;
          Json info = {{"isNative", false}, {"mint", mint}, {"owner", params[0]}, {"state", "initialized"},
                       {"tokenAmount", {{"amount", "0"}, {"decimals", d}, {"uiAmount", std::stod(ui)}, {"uiAmountString", ui}}}};
          // Seeds from 100 upwards give the accounts of one answer different addresses, and the
          // same ones on each call.
          value.push_back({{"pubkey", zarno::base58::encode(filler(static_cast<std::uint8_t>(100 + n++)))},
                           {"account", {{"data", {{"program", "spl-token"}, {"parsed", {{"info", info}, {"type", "account"}}}, {"space", 165}}},
                                        {"executable", false}, {"lamports", 2039280},
                                        {"owner", "TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA"}}}});
        }
        reply["result"] = {{"context", context}, {"value", value}};
      }
    } else if (method == "getAccountInfo" && params.size() >= 1 && params[0].is_string()) {
      auto it = decimals.find(params[0].get<std::string>());
      // An unknown mint answers a null value, as a node does for an account that does not exist.
      if (it == decimals.end()) {
        reply["result"] = {{"context", context}, {"value", nullptr}};
      } else {
        Json info = {{"decimals", it->second}, {"isInitialized", true}, {"supply", "1000000000"}};
        reply["result"] = {{"context", context},
                           {"value", {{"data", {{"program", "spl-token"}, {"parsed", {{"info", info}, {"type", "mint"}}}, {"space", 82}}},
                                      {"executable", false}, {"lamports", 1461600},
                                      {"owner", "TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA"}}}};
      }
    } else {
      // Also reached when a supported method arrives with too few parameters or a first parameter
      // that is not a string.
      reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
    }
    answer(res, reply);
  }

  // Each handler records first and locks afterwards, since the mutex is not recursive. The order,
  // execute and rpc methods lock for themselves, so their handlers must not.
  void install() {
    server.Get("/price/v3", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      std::lock_guard lock(mutex);
      if (price_status) {
        answer(res, Json{{"error", "price service failure"}}, price_status);
        return;
      }
      Json body = Json::object();
      std::string ids = req.get_param_value("ids");
      std::size_t start = 0;
      // Splits the comma-separated ids. For "a,b" the comma at 1 yields "a" and moves start to 2,
      // and the last pass yields "b". Empty ids give one empty piece and normally an empty object.
      while (start <= ids.size()) {
        const std::size_t comma = ids.find(',', start);
        const std::string id = ids.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // Mints without a price are left out of the answer, not reported as errors.
        if (auto it = prices.find(id); it != prices.end()) {
          Json e = {{"usdPrice", it->second.first}, {"blockId", 1}, {"decimals", decimals.count(id) ? decimals[id] : 6}};
          if (it->second.second) e["priceChange24h"] = *it->second.second;
          body[id] = e;
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      answer(res, body);
    });
    server.Get("/ultra/v1/order", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      order(req, res);
    });
    server.Post("/ultra/v1/execute", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      execute(req, res);
    });
    server.Get("/v2/history", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      Json data = Json::array();
      // Five fixed rows one hour apart, whatever the query asks for. Row 2 is 1700007200000, 102,
      // 103, 101, 102.5, 1000.
      for (int i = 0; i < 5; ++i) data.push_back(Json::array({1700000000000LL + i * 3600000LL, 100 + i, 101 + i, 99 + i, 100.5 + i, 1000}));
      answer(res, Json{{"data", data}});
    });
    server.Get("/strict", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      std::lock_guard lock(mutex);
      answer(res, token_list);
    });
    server.Get(R"(/token-pairs/v1/solana/([A-Za-z0-9]+))", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      std::lock_guard lock(mutex);
      auto it = pairs.find(req.matches[1]);
      answer(res, it == pairs.end() ? Json::array() : it->second);
    });
    server.Post("/", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      rpc(req, res);
    });
  }
};

FakeJupiter::FakeJupiter() : impl_(std::make_unique<Impl>()) {
  impl_->install();
  // Several workers let other requests be answered while a delayed execute occupies one. The
  // server takes ownership of the pool.
  impl_->server.new_task_queue = [] { return new httplib::ThreadPool(8); };
  impl_->server.set_socket_options([](socket_t sock) {
    httplib::default_socket_options(sock);
    int one = 1;
    // Turns off Nagle's algorithm, so small answers are not held back waiting for an
    // acknowledgement.
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  });
  // Routes, pool and socket options are set before this point, and the port is known before the
  // thread starts.
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeJupiter::~FakeJupiter() {
  {
    // Setting the flag under the mutex keeps a waiting execute from missing the wake-up between
    // its test and its sleep. Without the flag, shutdown would last until the delay ran out.
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->stopping_cv.notify_all();
  impl_->server.stop();
  impl_->thread.join();
}

std::string FakeJupiter::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void FakeJupiter::set_price(const std::string& mint, double usd, std::optional<double> change_24h) {
  std::lock_guard lock(impl_->mutex);
  impl_->prices[mint] = {usd, change_24h};
}
void FakeJupiter::set_price_status(int status) {
  std::lock_guard lock(impl_->mutex);
  impl_->price_status = status;
}
// Makes the mint known, but an order still has no route until set_price gives it a positive price.
void FakeJupiter::set_mint(const std::string& mint, int decimals) {
  std::lock_guard lock(impl_->mutex);
  impl_->decimals[mint] = decimals;
}
void FakeJupiter::set_order_transaction(OrderTransaction mode) {
  std::lock_guard lock(impl_->mutex);
  impl_->order_mode = mode;
}
void FakeJupiter::set_execute_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mutex);
  impl_->execute_delay = delay;
}
// Values below 400 leave the normal answer in place, so 0 switches the failure off.
void FakeJupiter::set_execute_status(int status) {
  std::lock_guard lock(impl_->mutex);
  impl_->execute_status = status;
}
// Wins over set_execute_failure when both are set, but gives way to an error status.
void FakeJupiter::set_execute_raw_answer(const std::string& body) {
  std::lock_guard lock(impl_->mutex);
  impl_->execute_raw_answer = body;
}
void FakeJupiter::set_execute_failure(const std::string& error, int code) {
  std::lock_guard lock(impl_->mutex);
  impl_->execute_failure = std::make_pair(error, code);
}
// Registers the decimals too, so a listed token needs only a price to be routable.
void FakeJupiter::add_listed_token(const std::string& mint, const std::string& symbol, int decimals) {
  std::lock_guard lock(impl_->mutex);
  impl_->token_list.push_back({{"address", mint}, {"symbol", symbol}, {"decimals", decimals}, {"name", symbol + " token"}});
  impl_->decimals[mint] = decimals;
}
void FakeJupiter::set_pairs(const std::string& base_mint, Json pairs) {
  std::lock_guard lock(impl_->mutex);
  impl_->pairs[base_mint] = std::move(pairs);
}
void FakeJupiter::set_lamports(const std::string& owner, std::uint64_t lamports) {
  std::lock_guard lock(impl_->mutex);
  impl_->lamports[owner] = lamports;
}
// Appends, so calling it twice for one mint gives two accounts. The amount must be numeric text,
// because the RPC answer converts it with std::stod.
void FakeJupiter::add_token_account(const std::string& owner, const std::string& mint, const std::string& ui_amount) {
  std::lock_guard lock(impl_->mutex);
  impl_->token_accounts[owner].emplace_back(mint, ui_amount);
}
std::vector<JupiterRequest> FakeJupiter::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}
// Locks only through requests(), which returns a copy; locking here as well would deadlock. The
// path is compared without its query string.
std::vector<JupiterRequest> FakeJupiter::requests_to(const std::string& path) const {
  std::vector<JupiterRequest> out;
  for (auto& r : requests())
    if (r.path == path) out.push_back(r);
  return out;
}
// An entry appears before its answer is sent, so a test can see an execute that is still being
// delayed.
std::vector<ExecuteCheck> FakeJupiter::executes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->executes;
}
// In order of arrival, including methods that were answered with an error.
std::vector<std::string> FakeJupiter::rpc_methods() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->rpc_methods;
}
std::vector<std::string> FakeJupiter::rpc_commitments() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->rpc_commitments;
}

}  // namespace zarno::fakes
