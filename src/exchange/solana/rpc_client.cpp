/*
 * Sends JSON-RPC requests and checks the answers in two stages. The shared call method deals with
 * transport and protocol errors and passes on only the "result" value; each public method then
 * checks that value's shape and converts it. A wrong overall shape throws, while gaps inside a
 * token account or mint are skipped or left at defaults.
 */
#include "exchange/solana/rpc_client.hpp"

#include <cstdlib>

#include "common/error.hpp"

namespace zarno::exchange::solana {

namespace {

// Being noreturn, it lets callers use a value right after the shape check without another branch.
[[noreturn]] void unexpected(const std::string& method) {
  throw Error("Solana RPC " + method + " returned an unexpected answer");
}

// Builds a new object each time, so callers can add "encoding" to theirs without affecting other
// requests.
Json confirmed() { return Json{{"commitment", "confirmed"}}; }

}  // namespace

RpcClient::RpcClient(net::HttpClient& http, std::string url, std::chrono::milliseconds timeout)
    : http_(http), url_(std::move(url)), timeout_(timeout) {}

boost::asio::awaitable<Json> RpcClient::call(std::string method, Json params) {
  // params is moved but method is copied, since the error messages below still need it.
  Json body = {{"jsonrpc", "2.0"}, {"id", next_id_++}, {"method", method}, {"params", std::move(params)}};
  net::HttpRequest req;
  req.method = "POST";
  req.url = url_;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = body.dump();
  req.timeout = timeout_;
  net::HttpResponse res;
  try {
    res = co_await http_.request(std::move(req));
  } catch (const std::exception& e) {
    throw Error("Solana RPC " + method + " failed", e);
  }
  // The false argument turns off parse exceptions: invalid JSON gives a discarded value, which is
  // not an object and ends in the same error as a wrong shape.
  Json answer = Json::parse(res.body, nullptr, false);
  if (!answer.is_object()) unexpected(method);
  // An "error" member that is null counts as success.
  if (auto err = answer.find("error"); err != answer.end() && !err->is_null()) {
    std::string text;
    if (err->is_object()) {
      // Code and message are each optional: -32602 with "Invalid params" gives "-32602 Invalid
      // params", and neither gives "unknown error".
      if (auto c = err->find("code"); c != err->end() && c->is_number_integer()) text += std::to_string(c->get<long long>()) + " ";
      if (auto m = err->find("message"); m != err->end() && m->is_string()) text += m->get<std::string>();
    }
    throw Error("Solana RPC " + method + " failed: " + (text.empty() ? std::string("unknown error") : text));
  }
  auto result = answer.find("result");
  // Only a missing "result" is refused here; a null one goes on to the caller's own check.
  if (result == answer.end()) unexpected(method);
  co_return *result;
}

boost::asio::awaitable<std::uint64_t> RpcClient::get_slot() {
  Json params = Json::array({confirmed()});
  Json r = co_await call("getSlot", std::move(params));
  // The unsigned test also refuses negative and fractional numbers, which the conversion would
  // silently alter.
  if (!r.is_number_unsigned()) unexpected("getSlot");
  co_return r.get<std::uint64_t>();
}

boost::asio::awaitable<std::uint64_t> RpcClient::get_balance(std::string address) {
  Json params = Json::array({address, confirmed()});
  Json r = co_await call("getBalance", std::move(params));
  // Points into r, so it is valid only while r lives and stays unchanged.
  const Json* value = r.is_object() && r.contains("value") ? &r["value"] : nullptr;
  if (!value || !value->is_number_unsigned()) unexpected("getBalance");
  co_return value->get<std::uint64_t>();
}

boost::asio::awaitable<std::vector<TokenAccount>> RpcClient::get_token_accounts(std::string owner) {
  Json options = confirmed();
  options["encoding"] = "jsonParsed";
  Json params = Json::array({owner, Json{{"programId", kTokenProgramId}}, options});
  Json r = co_await call("getTokenAccountsByOwner", std::move(params));
  if (!r.is_object() || !r.contains("value") || !r["value"].is_array()) unexpected("getTokenAccountsByOwner");
  std::vector<TokenAccount> out;
  for (const Json& entry : r["value"]) {
    const Json* info = nullptr;
    try {
      // at() throws on a missing level or a value of the wrong type, so one handler covers the
      // whole path.
      info = &entry.at("account").at("data").at("parsed").at("info");
    } catch (const std::exception&) {
      continue;  // not a parsed token account: nothing to show
    }
    // An account lacking a mint or an amount is still listed, with an empty mint or 0.
    TokenAccount a;
    if (auto m = info->find("mint"); m != info->end() && m->is_string()) a.mint = m->get<std::string>();
    if (auto t = info->find("tokenAmount"); t != info->end() && t->is_object()) {
      if (auto s = t->find("uiAmountString"); s != t->end() && s->is_string())
        a.amount = std::strtod(s->get_ref<const std::string&>().c_str(), nullptr);
    }
    out.push_back(std::move(a));
  }
  co_return out;
}

boost::asio::awaitable<std::optional<int>> RpcClient::get_mint_decimals(std::string mint) {
  Json options = confirmed();
  options["encoding"] = "jsonParsed";
  Json params = Json::array({mint, options});
  Json r = co_await call("getAccountInfo", std::move(params));
  if (!r.is_object()) unexpected("getAccountInfo");
  // r is not const, so a missing "value" is inserted as null and ends up as None, like an account
  // that does not exist.
  const Json& value = r["value"];
  if (value.is_null()) co_return std::nullopt;
  try {
    const Json& d = value.at("data").at("parsed").at("info").at("decimals");
    // Anything outside 0 to 255 falls through to None instead of being narrowed.
    if (d.is_number_integer() && d.get<long long>() >= 0 && d.get<long long>() <= 255) co_return d.get<int>();
  } catch (const std::exception&) {
  }
  co_return std::nullopt;
}

}  // namespace zarno::exchange::solana
