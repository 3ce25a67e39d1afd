/*
 * Serves a scripted HTTP API from a background thread, so a client can be tested without the real
 * service. A handler first logs the request; if the test stored a whole answer for that path, it
 * is sent and nothing else is checked. Otherwise the handler validates the input, takes the test's
 * data or a built-in default, and wraps it in a success envelope. The test thread and the server's
 * handlers share the data, answers and request log, all reached under one mutex. Routes are
 * installed before the port is bound, and the server is stopped before its thread is joined.
 */
#include "fakes/web3/fake_web3.hpp"

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <mutex>
#include <stdexcept>
#include <thread>

namespace zarno::fakes {

namespace {

Json ok(Json data) {
  return Json{{"code", "000000"}, {"message", nullptr}, {"messageDetail", nullptr}, {"data", std::move(data)},
              {"success", true}};
}

Json refused(const std::string& message) {
  return Json{{"code", "000002"}, {"message", message}, {"messageDetail", nullptr}, {"data", nullptr},
              {"success", false}};
}

Json cut(const Json& list, long long n) {
  Json out = Json::array();
  // A value that is not an array passes through uncut, so a test can serve null or an object as
  // the data. With five items and n = 2 the first two remain; zero or a negative n gives an empty
  // array.
  if (!list.is_array()) return list;
  for (const auto& item : list) {
    if (static_cast<long long>(out.size()) >= n) break;
    out.push_back(item);
  }
  return out;
}

}  // namespace

// Lives on the heap behind impl_, which keeps httplib out of the header and gives the handlers and
// the thread a stable address to refer to.
struct FakeWeb3::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  mutable std::mutex mutex;
  std::map<std::string, Json> data;
  std::map<std::string, std::pair<int, std::string>> answers;
  std::vector<Web3Request> requests;

  void send(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
  }

  // Records the request; answers a replaced answer when one is set.
  bool record(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    Web3Request r;
    r.method = req.method;
    r.path = req.path;
    // A parameter sent twice keeps one value here, while raw_query still shows both.
    for (const auto& [k, v] : req.params) r.query[k] = v;
    const auto q = req.target.find('?');
    if (q != std::string::npos) r.raw_query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) r.headers[k] = v;
    r.body = req.body;
    requests.push_back(std::move(r));
    // The lookup comes after the push, so a request that gets a replaced answer is logged too. The
    // answer is not used up: it serves later requests until it is overwritten.
    auto it = answers.find(req.path);
    if (it == answers.end()) return false;
    res.status = it->second.first;
    res.set_content(it->second.second, "application/json");
    return true;
  }

  // Returns a copy made under the lock, so a handler can trim or edit it without touching the
  // stored data. It locks by itself; a caller must not already hold the mutex.
  Json data_of(const std::string& path, Json fallback) {
    std::lock_guard lock(mutex);
    auto it = data.find(path);
    return it == data.end() ? fallback : it->second;
  }

  // A POST route taking a JSON object body with the required members.
  void post(const char* path, std::vector<std::string> required, std::function<Json(const Json&)> answer) {
    server.Post(path, [this, path, required, answer](const httplib::Request& req, httplib::Response& res) {
      if (record(req, res)) return;
      // A substring test, so "application/json; charset=utf-8" passes. A wrong type gets 415,
      // before the body is parsed.
      if (req.get_header_value("Content-Type").find("application/json") == std::string::npos)
        return send(res, 415, Json{{"error", "Unsupported Media Type"}});
      Json body = Json::parse(req.body, nullptr, false);
      if (body.is_discarded() || !body.is_object()) return send(res, 400, Json{{"error", "Bad Request"}});
      // Only presence counts: a member set to null passes. The refusal has HTTP status 200, so a
      // client must read the success flag, and it names just the first missing member.
      for (const auto& key : required)
        if (!body.contains(key)) return send(res, 200, refused(key + " is required"));
      send(res, 200, answer(body));
      (void)path;
    });
  }

  void get(const char* path, std::vector<std::string> required, std::function<Json(const httplib::Request&)> answer) {
    server.Get(path, [this, required, answer](const httplib::Request& req, httplib::Response& res) {
      if (record(req, res)) return;
      for (const auto& key : required)
        if (!req.has_param(key)) return send(res, 200, refused(key + " is required"));
      send(res, 200, answer(req));
    });
  }

  void install() {
    post(kSignalsPath, {"page", "pageSize", "chainId", "smartSignalType"}, [this](const Json& body) {
      return ok(cut(data_of(kSignalsPath, Json::array()), body["pageSize"].get<long long>()));
    });
    get(kWalletPath, {"address", "chainId", "offset"}, [this](const httplib::Request&) {
      return ok(data_of(kWalletPath, Json{{"offset", 0}, {"addressStatus", nullptr}, {"list", Json::array()}}));
    });
    post(kAuditPath, {"binanceChainId", "contractAddress", "requestId"}, [this](const Json& body) {
      Json d = data_of(kAuditPath, Json{{"hasResult", true}, {"isSupported", true}, {"riskLevelEnum", "LOW"},
                                        {"riskLevel", 1}, {"extraInfo", Json::object()}, {"riskItems", Json::array()}});
      // Echoes the caller's id even into data set by a test. The check matters for null, which
      // indexing by a key would turn into an object.
      if (d.is_object()) d["requestId"] = body["requestId"];
      return ok(d);
    });
    get(kSearchPath, {"keyword"}, [this](const httplib::Request&) { return ok(data_of(kSearchPath, Json::array())); });
    get(kMarketInfoPath, {"chainId", "contractAddress"},
        [this](const httplib::Request&) { return ok(data_of(kMarketInfoPath, Json::object())); });
    post(kMemeListPath, {"chainId", "rankType", "limit"}, [this](const Json& body) {
      return ok(cut(data_of(kMemeListPath, Json::array()), body["limit"].get<long long>()));
    });
    get(kTopicListPath, {"chainId", "rankType", "sort"},
        [this](const httplib::Request&) { return ok(data_of(kTopicListPath, Json::array())); });
  }
};

FakeWeb3::FakeWeb3() : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  // This callback replaces httplib's own, so the defaults are applied by hand first. TCP_NODELAY
  // then lets small answers leave without being held back for batching.
  s.server.set_socket_options([](socket_t sock) {
    httplib::default_socket_options(sock);
    int one = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  });
  s.install();
  s.port = s.server.bind_to_any_port("127.0.0.1");
  // The loop below holds the constructor until the listener runs, so a test can send its first
  // request at once.
  s.thread = std::thread([&s] { s.server.listen_after_bind(); });
  while (!s.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeWeb3::~FakeWeb3() {
  // Stopping makes listen_after_bind return; joining first would wait forever.
  impl_->server.stop();
  impl_->thread.join();
}

std::string FakeWeb3::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void FakeWeb3::set_data(const std::string& path, Json data) {
  std::lock_guard lock(impl_->mutex);
  impl_->data[path] = std::move(data);
}

void FakeWeb3::set_answer(const std::string& path, int status, std::string body) {
  std::lock_guard lock(impl_->mutex);
  impl_->answers[path] = {status, std::move(body)};
}

std::vector<Web3Request> FakeWeb3::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

Web3Request FakeWeb3::last(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  for (auto it = impl_->requests.rbegin(); it != impl_->requests.rend(); ++it)
    if (it->path == path) return *it;
  throw std::runtime_error("no request of " + path);
}

// Forgets the log only; data and answers set earlier stay in force.
void FakeWeb3::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
}

}  // namespace zarno::fakes
