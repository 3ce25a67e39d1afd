/*
 * Serves two GET routes from JSON held in memory, on a loopback server that runs on its own
 * thread. Each handler first passes the request to record, which logs it and may answer it with an
 * injected failure; otherwise the stored JSON goes out. One mutex guards the state shared by the
 * handlers and the test's thread, so answers can be changed while the server runs.
 */
#include "fakes/dexscreener/fake_dexscreener.hpp"

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <mutex>
#include <thread>

namespace zarno::fakes {

struct FakeDexScreener::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  mutable std::mutex mutex;
  Json boosts = Json::array();
  // The route matches the decoded path, while failures is looked up by the target as sent, so an
  // escaped address is written differently in the two maps.
  std::map<std::string, Json> pairs;  // "<chain>/<address>" (decoded)
  std::map<std::string, int> failures;
  std::vector<DexRequest> requests;

  // Returns true when the request was answered by an injected failure.
  bool record(const httplib::Request& req, httplib::Response& res) {
    // Released on return. The handlers lock the same non-recursive mutex afterwards, so they must
    // call this before taking it.
    std::lock_guard lock(mutex);
    DexRequest r{req.method, req.target, {}};
    for (const auto& [k, v] : req.headers) r.headers[k] = v;
    requests.push_back(std::move(r));
    // The whole target must match, including any query string.
    auto it = failures.find(req.target);
    if (it == failures.end()) return false;
    res.status = it->second;
    res.set_content(R"({"error":"injected"})", "application/json");
    return true;
  }
};

FakeDexScreener::FakeDexScreener() : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.server.set_socket_options([](socket_t sock) {
    httplib::default_socket_options(sock);
    int one = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  });
  s.server.Get("/token-boosts/top/v1", [&s](const httplib::Request& req, httplib::Response& res) {
    if (s.record(req, res)) return;
    std::lock_guard lock(s.mutex);
    res.set_content(s.boosts.dump(), "application/json");
  });
  s.server.Get(R"(/token-pairs/v1/([^/]+)/(.+))", [&s](const httplib::Request& req, httplib::Response& res) {
    if (s.record(req, res)) return;
    std::lock_guard lock(s.mutex);
    auto it = s.pairs.find(std::string(req.matches[1]) + "/" + std::string(req.matches[2]));
    res.set_content(it == s.pairs.end() ? "[]" : it->second.dump(), "application/json");
  });
  // Binding before the thread starts fixes the port, so url() is valid once the constructor
  // returns.
  s.port = s.server.bind_to_any_port("127.0.0.1");
  s.thread = std::thread([&s] { s.server.listen_after_bind(); });
  while (!s.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeDexScreener::~FakeDexScreener() {
  // Stopping makes listen_after_bind return; without it the join would never end.
  impl_->server.stop();
  impl_->thread.join();
}

std::string FakeDexScreener::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void FakeDexScreener::set_boosts(Json items) {
  std::lock_guard lock(impl_->mutex);
  impl_->boosts = std::move(items);
}

void FakeDexScreener::set_pairs(const std::string& chain_id, const std::string& token_address, Json pairs) {
  std::lock_guard lock(impl_->mutex);
  impl_->pairs[chain_id + "/" + token_address] = std::move(pairs);
}

void FakeDexScreener::fail(const std::string& path, int status) {
  std::lock_guard lock(impl_->mutex);
  impl_->failures[path] = status;
}

std::vector<DexRequest> FakeDexScreener::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

}  // namespace zarno::fakes
