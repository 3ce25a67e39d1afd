/*
 * Gives a test a fake exchange, an event loop and a client wired together. A test sets up the
 * fake, calls connected() to own a client whose connect has finished, then runs further client
 * calls on the same io. Results are read back from the requests the fake recorded, through param,
 * or from the captured lines, through console_has.
 */
#pragma once
// A BinanceClient on a test loop, pointed at the fake Binance, with the
// exchange layer's console lines captured.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "support/async_run.hpp"
#include "exchange/binance_client.hpp"
#include "exchange/console.hpp"
#include "fakes/binance/fake_binance.hpp"
#include "net/http_client.hpp"

namespace zarno::testing {

class BinanceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink holds this, so TearDown has to put the old one back before the fixture is
    // destroyed.
    previous_sink_ = exchange::set_console_sink([this](const std::string& line) { console.push_back(line); });
  }
  void TearDown() override { exchange::set_console_sink(previous_sink_); }

  exchange::BinanceConfig config(bool with_keys = true) {
    exchange::BinanceConfig c;
    if (with_keys) {
      c.api_key = fakes::FakeBinance::kApiKey;
      c.secret = fakes::FakeBinance::kSecret;
    }
    c.spot_url = c.usdm_url = c.coinm_url = fake.url();
    c.request_timeout = std::chrono::milliseconds(3000);
    return c;
  }

  std::unique_ptr<exchange::BinanceClient> connected(exchange::BinanceConfig c) {
    auto client = std::make_unique<exchange::BinanceClient>(http, std::move(c));
    run_task(io, client->connect());
    return client;
  }
  std::unique_ptr<exchange::BinanceClient> connected() { return connected(config()); }

  bool console_has(const std::string& text) const {
    for (const auto& l : console)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  fakes::FakeBinance fake;
  boost::asio::io_context io{1};
  // Built from io, so it must stay declared after it.
  net::HttpClient http{io};
  std::vector<std::string> console;

 private:
  exchange::ConsoleSink previous_sink_;
};

// Null means the parameter was not sent; otherwise the pointer looks into r and must not outlive
// it.
inline const std::string* param(const fakes::RecordedRequest& r, const std::string& name) {
  auto it = r.params.find(name);
  return it == r.params.end() ? nullptr : &it->second;
}

}  // namespace zarno::testing
