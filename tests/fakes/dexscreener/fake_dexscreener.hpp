#pragma once
// A local DexScreener for tests: one HTTP server on 127.0.0.1 answering the
// two public paths the trending service uses, in DexScreener's shapes:
//   GET /token-boosts/top/v1                      the boosted tokens set
//   GET /token-pairs/v1/<chainId>/<tokenAddress>  the pairs set for that token
// A token without pairs answers []; a failure status can be set per path.
// Every request is recorded (method, path as sent, headers).
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace zarno::fakes {

struct DexRequest {
  std::string method;
  std::string path;  // as sent, still URL-encoded
  std::map<std::string, std::string> headers;
};

class FakeDexScreener {
 public:
  FakeDexScreener();
  ~FakeDexScreener();
  FakeDexScreener(const FakeDexScreener&) = delete;
  FakeDexScreener& operator=(const FakeDexScreener&) = delete;

  std::string url() const;

  void set_boosts(Json items);
  void set_pairs(const std::string& chain_id, const std::string& token_address, Json pairs);
  // The status every later request of that path (as sent) answers with.
  void fail(const std::string& path, int status);

  std::vector<DexRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarno::fakes
