#pragma once
// A local Binance Web3 wallet API for tests: one HTTP server on 127.0.0.1
// answering the public paths the smart-money, tracking and meme-rush tools
// use, in the service's {code, message, messageDetail, data, success} shape:
//   POST /bapi/defi/v1/public/wallet-direct/buw/wallet/web/signal/smart-money
//   GET  /bapi/defi/v3/public/wallet-direct/buw/wallet/address/pnl/active-position-list
//   POST /bapi/defi/v1/public/wallet-direct/security/token/audit
//   GET  /bapi/defi/v5/public/wallet-direct/buw/wallet/market/token/search
//   GET  /bapi/defi/v4/public/wallet-direct/buw/wallet/market/token/dynamic/info
//   POST /bapi/defi/v1/public/wallet-direct/buw/wallet/market/token/pulse/rank/list
//   GET  /bapi/defi/v1/public/wallet-direct/buw/wallet/market/token/social-rush/rank/list
// As the service does, it refuses a POST whose body is not JSON (400), answers
// an unsuccessful {success:false} when a required member or query parameter
// is missing, cuts the smart-money list to `pageSize` and the meme list to
// `limit`. Every request is recorded; any path's answer can be replaced.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace zarno::fakes {

struct Web3Request {
  std::string method;
  std::string path;
  std::map<std::string, std::string> query;   // decoded
  std::string raw_query;                      // as sent
  std::map<std::string, std::string> headers;  // names as sent
  std::string body;
};

class FakeWeb3 {
 public:
  static constexpr const char* kSignalsPath = "/bapi/defi/v1/public/wallet-direct/buw/wallet/web/signal/smart-money";
  static constexpr const char* kWalletPath =
      "/bapi/defi/v3/public/wallet-direct/buw/wallet/address/pnl/active-position-list";
  static constexpr const char* kAuditPath = "/bapi/defi/v1/public/wallet-direct/security/token/audit";
  static constexpr const char* kSearchPath = "/bapi/defi/v5/public/wallet-direct/buw/wallet/market/token/search";
  static constexpr const char* kMarketInfoPath =
      "/bapi/defi/v4/public/wallet-direct/buw/wallet/market/token/dynamic/info";
  static constexpr const char* kMemeListPath =
      "/bapi/defi/v1/public/wallet-direct/buw/wallet/market/token/pulse/rank/list";
  static constexpr const char* kTopicListPath =
      "/bapi/defi/v1/public/wallet-direct/buw/wallet/market/token/social-rush/rank/list";

  FakeWeb3();
  ~FakeWeb3();
  FakeWeb3(const FakeWeb3&) = delete;
  FakeWeb3& operator=(const FakeWeb3&) = delete;

  std::string url() const;

  // The `data` a path answers with (success true).
  void set_data(const std::string& path, Json data);
  // A whole answer (status and body text) replacing the path's own.
  void set_answer(const std::string& path, int status, std::string body);

  std::vector<Web3Request> requests() const;
  // The last request of a path; throws when there is none.
  Web3Request last(const std::string& path) const;
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarno::fakes
