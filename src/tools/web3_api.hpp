#pragma once
// The Binance Web3 wallet API as the smart-money, tracking and meme-rush
// tools use it: a public service on its own host (ZARNO_BINANCE_WEB3_URL),
// no credentials, no time limit of its own, no retry.
//
// Every request sends "Accept-Encoding: identity" and a User-Agent
// ("binance-web3/1.0 (Agent)" unless the request names another); a POST
// sends its JSON body with "Content-Type: application/json". Answers are
// {success, data, message}; `answered_data` turns one into its `data` or the
// caller's failure texts. Transfer failures (refused, DNS, ...) propagate as
// the HTTP client's errors.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "net/http_client.hpp"

namespace zarno::tools {

using Web3Headers = std::vector<std::pair<std::string, std::string>>;
using Web3Query = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char* kWeb3UserAgent = "binance-web3/1.0 (Agent)";
inline constexpr const char* kWeb3AuditUserAgent = "binance-web3/1.4 (Agent)";

class Web3Api {
 public:
  Web3Api(std::shared_ptr<net::HttpClient> http, std::string base_url);

  // The raw answer (any status); headers in the order sent: the caller's
  // first (Content-Type for a POST leads), then Accept-Encoding, User-Agent.
  boost::asio::awaitable<net::HttpResponse> post(std::string path, Json body, Web3Headers extra = {},
                                                 std::string user_agent = kWeb3UserAgent);
  boost::asio::awaitable<net::HttpResponse> get(std::string path, Web3Query query, Web3Headers extra = {},
                                                std::string user_agent = kWeb3UserAgent);

 private:
  std::shared_ptr<net::HttpClient> http_;
  std::string base_url_;
};

// What an answer fails with: `http` for a status outside 2xx, `unsuccessful`
// (given the parsed answer) when `success` is not true or `data` is missing
// or null.
struct Web3Failures {
  std::function<std::string(long status)> http;
  std::function<std::string(const Json& answer)> unsuccessful;
};
Json answered_data(const net::HttpResponse& response, const Web3Failures& failures);

// "HTTP <status>: <status text>", and the answer's `message` or "Unknown API error".
Web3Failures standard_web3_failures();

// application/x-www-form-urlencoded, as URLSearchParams writes it.
std::string form_encode(const Web3Query& query);

// A number as decimal text, as JavaScript's String(n) writes it for the
// values filters take ("50000", "0.5", "90").
std::string decimal_text(double value);

// A number or numeric text; none for anything else.
std::optional<double> numeric(const Json& value);

// A fresh random identifier in UUID version-4 form.
std::string random_uuid_v4();

}  // namespace zarno::tools
