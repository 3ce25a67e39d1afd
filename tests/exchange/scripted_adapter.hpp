#pragma once
// An exchange adapter whose answers a test scripts: stands in for an exchange
// without the optional capabilities (as the Jupiter adapter is).
#include <deque>
#include <functional>

#include "common/error.hpp"
#include "exchange/exchange_adapter.hpp"

namespace zarno::testing {

class ScriptedAdapter final : public exchange::ExchangeAdapter {
 public:
  explicit ScriptedAdapter(std::string name) : name_(std::move(name)) {}

  std::string name() const override { return name_; }
  exchange::Task<void> connect() override {
    ++connects;
    if (!connect_error.empty()) throw Error(connect_error);
    connected = true;
    co_return;
  }
  exchange::Task<void> disconnect() override {
    connected = false;
    co_return;
  }
  bool is_connected() const override { return connected; }
  exchange::Task<exchange::Ticker> fetch_ticker(std::string symbol) override {
    exchange::Ticker t;
    t.symbol = symbol;
    t.last = 1;
    co_return t;
  }
  exchange::Task<std::vector<exchange::Candle>> fetch_chart(std::string, std::string, std::optional<int> limit,
                                                            std::optional<std::string>) override {
    chart_limits.push_back(limit);
    co_return std::vector<exchange::Candle>{};
  }
  // Each call takes the next scripted answer: an error text or the balances.
  exchange::Task<std::vector<exchange::Balance>> fetch_balance() override {
    ++balance_calls;
    if (!balance_errors.empty()) {
      std::string e = balance_errors.front();
      balance_errors.pop_front();
      throw Error(e, "ExchangeError");
    }
    co_return balances;
  }
  exchange::Task<exchange::Order> create_order(std::string, std::string, std::string, double,
                                               std::optional<double>) override {
    co_return exchange::Order{};
  }
  exchange::Task<bool> cancel_order(std::string, std::string) override { co_return false; }

  bool connected = false;
  int connects = 0;
  std::string connect_error;
  int balance_calls = 0;
  std::deque<std::string> balance_errors;
  std::vector<exchange::Balance> balances;
  std::vector<std::optional<int>> chart_limits;

 private:
  std::string name_;
};

}  // namespace zarno::testing
